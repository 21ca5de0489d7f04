/* The folder backend "smb1": its tables, result codes and contexts, and the
 * open/close pair. Unlike the content handler it keeps its session from open
 * to close, so that paging and stat cost no new logon. Each table has a
 * context of its own, reached through the `ctx` the host passes, and each
 * context its own session: the library's one table (vhsmb1c_vhffa_backend)
 * and every table vhsmb1c_vhffa_backend_new makes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

void f_close(void *ctx);
int f_open(void *ctx, const char *cfg);

/* The context of the library's one table. */
f_context f_main;

/* The library's one table; vhsmb1c_vhffa_backend_new copies it. */
vhffa_backend f_backend = {
    sizeof(vhffa_backend), "smb1", 2u, &f_main, f_open, f_list, f_stat, f_locator, f_close,
};

/* A table of its own with its context, in one block; the table comes first,
 * so a pointer to it is a pointer to the block. */
struct f_owned {
  vhffa_backend table;
  f_context ctx;
};

}  // namespace

int f_to_vhffa(int code) {
  switch (code) {
    case VHSMB1C_OK:
      return VHFFA_OK;
    case VHSMB1C_E_AUTH:
      return VHFFA_E_AUTH;
    case VHSMB1C_E_NOTFOUND:
      return VHFFA_E_NOTFOUND;
    case VHSMB1C_E_NOSESSION:
      return VHFFA_E_NOSESSION;
    case VHSMB1C_E_ARG:
    case VHSMB1C_E_LIMIT:
      return VHFFA_E_ARG;
    case VHSMB1C_E_UNSUPPORTED:
      return VHFFA_E_UNSUPPORTED;
    case VHSMB1C_E_NOMEM:
      return VHFFA_E_NOMEM;
    default:
      return VHFFA_E_IO;
  }
}

int f_name_to_vhffa(int code) {
  return code == VHSMB1C_E_ARG ? VHFFA_E_NOTFOUND : f_to_vhffa(code);
}

int f_config_to_vhffa(int code) {
  return code == VHSMB1C_E_ARG ? VHFFA_E_CONFIG : f_to_vhffa(code);
}

int f_is_root(const char *p) {
  return !p || !p[0] || strcmp(p, "/") == 0;
}

void f_clear_stat(f_context *c) {
  for (char *&s : c->strs) {
    free(s);
    s = nullptr;
  }
}

void f_drop_list(f_context *c) {
  vhb_vec_free(&c->list);
  vhb_buf_free(&c->list_text);
  c->listed = 0;
  c->list_path[0] = '\0';
}

namespace {

void f_close(void *ctx) {
  f_context *c = static_cast<f_context *>(ctx);
  if (!c) return;
  f_drop_list(c);
  f_clear_stat(c);
  a_sess_end(&c->sess);
  c->share[0] = '\0';
}

int f_open(void *ctx, const char *cfg) {
  f_context *c = static_cast<f_context *>(ctx);
  if (!c) return VHFFA_E_ARG;
  f_close(c);
  /* The library's one settings reader, as vhsmb1c_connect_json and the
   * content handler read them; a refused setting is VHFFA_E_CONFIG. */
  vhb_settings st;
  int rc = vhb_settings_parse(cfg, &st);
  /* Only the share of "Path" (or of the FullUrl's path) matters: every
   * listed path is relative to it. */
  if (rc == 0 && st.path[0])
    rc = vhsmb1c_split_path(st.path, c->share, sizeof c->share, nullptr, 0);
  if (rc == 0) {
    c->sess = a_sess_new(nullptr);
    rc = c->sess ? vhb_settings_connect_sess(c->sess, &st) : VHSMB1C_E_NOMEM;
  }
  vhb_wipe(st.pass, sizeof st.pass);
  if (rc == 0) {
    /* Locators name the server the session reached, as the session holds it. */
    vhb_hold h(c->sess);
    if (h.get()) {
      snprintf(c->host, sizeof c->host, "%s", c->sess->s->host);
      c->port = c->sess->s->port;
    } else {
      rc = VHSMB1C_E_ARG;
    }
  }
  if (rc != 0) {
    f_close(c);
    return f_config_to_vhffa(rc);
  }
  return VHFFA_OK;
}

}  // namespace

extern "C" {

VHSMB1C_API const void *vhsmb1c_vhffa_backend(void) {
  return &f_backend;
}

VHSMB1C_API const void *vhsmb1c_vhffa_backend_new(void) {
  f_owned *o = static_cast<f_owned *>(calloc(1, sizeof *o));
  if (!o) {
    vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return nullptr;
  }
  o->table = f_backend;
  o->table.ctx = &o->ctx;
  return &o->table;
}

VHSMB1C_API void vhsmb1c_vhffa_backend_free(const void *table) {
  if (!table || table == &f_backend) return;
  f_owned *o = reinterpret_cast<f_owned *>(const_cast<void *>(table));
  f_close(&o->ctx);
  free(o);
}

}  // extern "C"
