/* The canned velkanor_io record whose posts the in-process fake server
 * answers, so the host tunnel path runs without a network too; making and
 * freeing records of either kind with a state of their own; and telling
 * the library's own records from a host's. Like the socket record, the
 * fake record takes a NEGOTIATE for the start of a new connection: a new
 * fake connection record, kept in the record's state under its lock. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"

/* -1 with the error text set and, for the caller, a copy it releases
 * through free_buf. */
static int fio_fail(char **oe, const char *why) {
  vhb_set_error("%s", why);
  if (oe) *oe = strdup(why);
  return -1;
}

sio_state g_sio_fake_state = {PTHREAD_MUTEX_INITIALIZER, {-1, {0}, 0}, {0}, 0, nullptr};

/* fio_post with st's lock held. */
static int fio_post_locked(sio_state *st, const char *url, const char *body, char **ob, long *code,
                           char **oe) {
  if (!ob) return fio_fail(oe, "no place for the reply body");
  *ob = nullptr;
  /* The URL must be well formed; which host and port it names is moot. */
  char host[SIO_URL_HOST_CAP];
  int port = 0;
  if (sio_parse_url(url, host, sizeof host, &port) != 0) return fio_fail(oe, "bad smbrpc url");
  if (!vhb_fake_loaded()) return fio_fail(oe, "no fake tree loaded");
  /* The request may be a logon carrying its NTLMv2 response: wiped when done. */
  vhb_buf req{};
  if (vhb_b64dec(body ? body : "", &req) != 0) {
    const int oom = req.oom;
    vhb_buf_wipe_free(&req);
    return fio_fail(oe, oom ? "out of memory" : "bad base64 body");
  }
  /* The tunnel has no connect: as the socket record does, a NEGOTIATE
   * starts a new connection, here the fake's in-process one. */
  if (sio_negotiate(reinterpret_cast<const unsigned char *>(req.p), req.n) || !st->fc) {
    vhb_fake_conn_free(st->fc);
    st->fc = vhb_fake_conn_new_fixed();
    if (!st->fc) {
      vhb_buf_wipe_free(&req);
      return fio_fail(oe, "out of memory");
    }
  }
  vhb_buf o{};
  size_t len = 0;
  const char *why =
      fake_answer(st->fc, reinterpret_cast<const unsigned char *>(req.p), req.n, &o, &len);
  vhb_buf_wipe_free(&req);
  if (why) {
    vhb_buf_free(&o);
    return fio_fail(oe, why);
  }
  char *text = vhb_b64enc(o.p + VHB_NBSS_HDR, len);
  vhb_buf_free(&o);
  if (!text) return fio_fail(oe, "out of memory");
  *ob = text;
  if (code) *code = 200;
  return 0;
}

static int fio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                    long *code, char **oe) {
  (void)ct;
  sio_state *st = ctx ? static_cast<sio_state *>(ctx) : &g_sio_fake_state;
  pthread_mutex_lock(&st->mu);
  const int r = fio_post_locked(st, url, body, ob, code, oe);
  pthread_mutex_unlock(&st->mu);
  return r;
}

static void fio_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

static const velkanor_io g_sio_fake = {nullptr, sio_get, fio_post, fio_free};

const velkanor_io *vhb_velkanor_io_fake(void) {
  return &g_sio_fake;
}

/* The record a state belongs to: only the library's records and copies of
 * them carry its posts, so their ctx is one of its states. */
static const sio_rec *fio_rec_of(const sio_state *st) {
  return reinterpret_cast<const sio_rec *>(reinterpret_cast<const char *>(st) -
                                           offsetof(sio_rec, st));
}

int vhb_io_own_face(const velkanor_io *io) {
  if (!io) return 0;
  const velkanor_io *sock = vhb_velkanor_io_socket();
  if (io == sock) return 1;
  if (io == &g_sio_fake) return 2;
  const int kind = io->http_post == sock->http_post ? 1 : io->http_post == fio_post ? 2 : 0;
  if (!kind || !io->ctx) return 0;
  return fio_rec_of(static_cast<const sio_state *>(io->ctx))->self == io ? kind : 0;
}

sio_state *sio_state_of(const velkanor_io *io) {
  if (!vhb_io_own_face(io)) return nullptr;
  if (io == vhb_velkanor_io_socket()) return &g_sio_socket_state;
  if (io == &g_sio_fake) return &g_sio_fake_state;
  return static_cast<sio_state *>(io->ctx);
}

void sio_drop(const velkanor_io *io) {
  sio_state *st = sio_state_of(io);
  if (!st) return;
  pthread_mutex_lock(&st->mu);
  sio_state_drop(st);
  pthread_mutex_unlock(&st->mu);
}

velkanor_io *sio_rec_new(const velkanor_io *proto) {
  sio_rec *r = static_cast<sio_rec *>(calloc(1, sizeof *r));
  if (!r) return nullptr;
  if (pthread_mutex_init(&r->st.mu, nullptr) != 0) {
    free(r);
    return nullptr;
  }
  r->st.sock.s = -1;
  r->io = *proto;
  r->io.ctx = &r->st;
  r->self = &r->io;
  return &r->io;
}

void sio_rec_free(velkanor_io *io) {
  sio_state *st = sio_state_of(io);
  if (!st || st == &g_sio_socket_state || st == &g_sio_fake_state) return;
  sio_state_drop(st);
  pthread_mutex_destroy(&st->mu);
  free(reinterpret_cast<sio_rec *>(io));
}

velkanor_io *vhb_velkanor_io_new(int fake) {
  return sio_rec_new(fake ? &g_sio_fake : vhb_velkanor_io_socket());
}

void vhb_velkanor_io_free(velkanor_io *io, int fake) {
  if (vhb_io_own_face(io) == (fake ? 2 : 1)) sio_rec_free(io);
}
