/* Session objects: making and freeing them, the default session, the
 * registry of live sessions and the hold each exported call takes.
 *
 * A call finds its session in the registry under the registry's lock, held
 * for that lookup only, and counts itself in the session's `refs`; then it
 * takes the session's own lock for the whole call. Freeing takes the
 * session's lock too (so it waits for the call in progress), drops the
 * session, and under the registry's lock marks it dead and takes it out of
 * the registry; the memory goes when the last call counted in `refs` lets
 * go. A call that waited for the lock of a session freed meanwhile sees
 * `dead` and gives up. The default session is not in the registry: it lives
 * as long as the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

vhsmb1c_sess g_default = {
    .s = &g_s,
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .init = 0,
    .dead = 0,
    .refs = 0,
    .kept = nullptr,
    .item_at = {},
    .stat_keeps_list = 0,
    .stat_name = {},
    .sign_setting = VHSMB1C_SIGNING_DEFAULT,
    .h_number = {},
    .c_number = {},
    .err = {},
    .err_out = {},
    .prev = nullptr,
    .next = nullptr,
};

pthread_mutex_t g_reg_lock = PTHREAD_MUTEX_INITIALIZER;
vhsmb1c_sess *g_reg_head;

constexpr const char SS_NULL[] = "no session (a null session pointer)";
constexpr const char SS_DEAD[] = "not a live session: freed, or not made by vhsmb1c_sess_new";

/* Counts a call in s's refs when s is in the registry. */
bool ss_take(vhsmb1c_sess *s) {
  bool found = false;
  pthread_mutex_lock(&g_reg_lock);
  for (vhsmb1c_sess *p = g_reg_head; p; p = p->next)
    if (p == s) {
      p->refs++;
      found = true;
      break;
    }
  pthread_mutex_unlock(&g_reg_lock);
  return found;
}

/* Ends a call counted by ss_take; the last one out of a freed session
 * releases its memory. */
void ss_release(vhsmb1c_sess *s) {
  pthread_mutex_lock(&g_reg_lock);
  const bool last = --s->refs == 0 && s->dead;
  pthread_mutex_unlock(&g_reg_lock);
  if (!last) return;
  pthread_mutex_destroy(&s->lock);
  free(s->s);
  free(s);
}

}  // namespace

vhsmb1c_sess *vhb_default_sess(void) {
  return &g_default;
}

vhb_hold::vhb_hold(vhsmb1c_sess *s) : s_(nullptr), ref_(0), serial_(0) {
  if (!s) {
    vhb_fail(VHSMB1C_E_ARG, "%s", SS_NULL);
    return;
  }
  if (s != &g_default) {
    if (!ss_take(s)) {
      vhb_fail(VHSMB1C_E_ARG, "%s", SS_DEAD);
      return;
    }
    ref_ = 1;
  }
  pthread_mutex_lock(&s->lock);
  if (s->dead) {
    pthread_mutex_unlock(&s->lock);
    ss_release(s);
    vhb_fail(VHSMB1C_E_ARG, "%s", SS_DEAD);
    return;
  }
  if (!s->init) {
    vhb_sess_clear(s->s);
    s->s->timeout_ms = VHB_DEFAULT_TIMEOUT_MS;
    s->init = 1;
  }
  vhb_call_begin(s->s);
  serial_ = vhb_error_serial();
  s_ = s;
}

vhb_hold::~vhb_hold() {
  if (!s_) return;
  if (vhb_error_serial() != serial_) snprintf(s_->err, sizeof s_->err, "%s", vhb_error());
  pthread_mutex_unlock(&s_->lock);
  if (ref_) ss_release(s_);
}

void vhb_ensure(void) {
  vhb_hold h(&g_default);
}

const char *vhb_sess_keep(vhsmb1c_sess *S, char *text) {
  free(S->kept);
  S->kept = text;
  return text ? text : "";
}

const char *vhb_keep(char *text) {
  vhb_hold h(&g_default);
  return vhb_sess_keep(h.get(), text);
}

vhsmb1c_sess *vhb_session_like_default(const velkanor_io *instead) {
  int mode = VHB_MODE_SOCK, sign = VHSMB1C_SIGNING_DEFAULT;
  int timeout_ms = VHB_DEFAULT_TIMEOUT_MS, deadline_ms = 0, reconnect = 0, ahead = 0;
  int extsec = 1;
  const velkanor_io *io = nullptr;
  {
    vhb_hold h(&g_default);
    if (h.get()) {
      mode = g_s.mode;
      io = g_s.host_io;
      sign = g_default.sign_setting;
      timeout_ms = g_s.timeout_ms;
      deadline_ms = g_s.deadline_ms;
      reconnect = g_s.reconnect_max;
      ahead = g_s.read_ahead;
      extsec = !g_s.no_extsec;
    }
  }
  if (mode == VHB_MODE_SOCK && instead) {
    mode = VHB_MODE_IO;
    io = instead;
  }
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) return nullptr;
  int rc = vhsmb1c_sess_set_signing(s, sign);
  if (rc == 0) rc = vhsmb1c_sess_set_timeout(s, timeout_ms);
  if (rc == 0) rc = vhsmb1c_sess_set_deadline(s, deadline_ms);
  if (rc == 0) rc = vhsmb1c_sess_set_reconnect(s, reconnect);
  if (rc == 0) rc = vhsmb1c_sess_set_read_ahead(s, ahead);
  if (rc == 0) rc = vhsmb1c_sess_set_extended_security(s, extsec);
  if (rc == 0 && mode == VHB_MODE_IO) rc = vhsmb1c_sess_use_io(s, io);
  /* The fake's tree is the process's: the one loaded stays. */
  if (rc == 0 && mode == VHB_MODE_FAKE) rc = vhsmb1c_sess_use_fake(s, nullptr);
  if (rc != 0) {
    /* The failure's text outlives the session. */
    char msg[VHB_ERR_CAP];
    snprintf(msg, sizeof msg, "%s", vhb_error());
    vhsmb1c_sess_free(s);
    vhb_set_error("%s", msg);
    return nullptr;
  }
  return s;
}

extern "C" {

VHSMB1C_API vhsmb1c_sess *vhsmb1c_sess_new(void) {
  vhsmb1c_sess *s = static_cast<vhsmb1c_sess *>(calloc(1, sizeof *s));
  vhb_sess *rec = static_cast<vhb_sess *>(calloc(1, sizeof *rec));
  if (!s || !rec || pthread_mutex_init(&s->lock, nullptr) != 0) {
    free(s);
    free(rec);
    vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return nullptr;
  }
  s->s = rec;
  s->sign_setting = VHSMB1C_SIGNING_DEFAULT;
  rec->timeout_ms = VHB_DEFAULT_TIMEOUT_MS;
  s->init = 1;
  pthread_mutex_lock(&g_reg_lock);
  s->next = g_reg_head;
  if (g_reg_head) g_reg_head->prev = s;
  g_reg_head = s;
  pthread_mutex_unlock(&g_reg_lock);
  return s;
}

VHSMB1C_API void vhsmb1c_sess_free(vhsmb1c_sess *s) {
  if (!s) return;
  vhb_hold h(s);
  if (!h.get()) return;
  vhb_sess_drop(s->s);
  vhb_sess_clear(s->s);
  vhb_wipe(s->s, sizeof *s->s);
  free(s->kept);
  s->kept = nullptr;
  vhb_vec_free(&s->item_at);
  pthread_mutex_lock(&g_reg_lock);
  s->dead = 1;
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (g_reg_head == s) g_reg_head = s->next;
  s->prev = s->next = nullptr;
  pthread_mutex_unlock(&g_reg_lock);
  /* The hold's end lets the lock go and, as the last call, the memory. */
}

VHSMB1C_API const char *vhsmb1c_sess_last_error(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return vhb_error();
  memcpy(s->err_out, s->err, sizeof s->err_out);
  return s->err_out;
}

VHSMB1C_API int vhsmb1c_sess_last_code(vhsmb1c_sess *s) {
  vhb_hold h(s);
  return h.get() ? s->s->last_code : VHSMB1C_E_ARG;
}

VHSMB1C_API unsigned int vhsmb1c_sess_last_status(vhsmb1c_sess *s) {
  vhb_hold h(s);
  return h.get() ? s->s->last_status : 0;
}

VHSMB1C_API const char *vhsmb1c_sess_status_name(vhsmb1c_sess *s, unsigned int status) {
  vhb_hold h(s);
  return h.get() ? vhb_status_name(s->s, status) : "";
}

VHSMB1C_API long long vhsmb1c_sess_frame_count(vhsmb1c_sess *s) {
  vhb_hold h(s);
  return h.get() ? s->s->frames_sent : VHSMB1C_E_ARG;
}

VHSMB1C_API const char *vhsmb1c_last_error(void) {
  return vhb_error();
}

VHSMB1C_API int vhsmb1c_last_code(void) {
  return vhsmb1c_sess_last_code(&g_default);
}

VHSMB1C_API unsigned int vhsmb1c_last_status(void) {
  return vhsmb1c_sess_last_status(&g_default);
}

VHSMB1C_API const char *vhsmb1c_status_name(unsigned int status) {
  return vhsmb1c_sess_status_name(&g_default, status);
}

VHSMB1C_API long long vhsmb1c_frame_count(void) {
  return vhsmb1c_sess_frame_count(&g_default);
}

}  // extern "C"
