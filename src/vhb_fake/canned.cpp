/* The canned velkanor_io record whose posts the in-process fake server
 * answers, so the host tunnel path runs without a network too, and records
 * of its kind with a connection of their own. Like the socket record it
 * takes a NEGOTIATE for the start of a new connection: a new fake
 * connection record, kept in the record's state under its lock. */
#include "fake_internal.h"
#include "vhb_util/vhb_util.h"

static int cf_ready(void) {
  if (vhb_fake_loaded()) return 0;
  vhb_set_error("no fake tree loaded");
  return -1;
}

/* The URL must be well formed; which host and port it names is moot. */
static int cf_open(void **conn, const char *host, int port) {
  (void)host;
  (void)port;
  vhb_fconn *c = vhb_fake_conn_new_fixed();
  if (!c) {
    vhb_set_error("out of memory");
    return -1;
  }
  *conn = c;
  return 0;
}

static int cf_answer(void *conn, const unsigned char *req, size_t n, vhb_buf *rep) {
  return vhb_fake_answer(static_cast<vhb_fconn *>(conn), req, n, rep) == 0 ? 0 : -1;
}

static void cf_close(void *conn) {
  vhb_fake_conn_free(static_cast<vhb_fconn *>(conn));
}

const vhb_canned_peer VHB_CANNED_FAKE = {1, cf_ready, cf_open, cf_answer, cf_close};

extern const velkanor_io g_cf_record;
static vhb_canned_state g_cf_state = VHB_CANNED_STATE_INIT(&VHB_CANNED_FAKE, &g_cf_record);
static int cf_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                   long *code, char **oe) {
  (void)ctx;
  return vhb_canned_post_to(&g_cf_state, url, body, ct, ob, code, oe);
}
const velkanor_io g_cf_record = {&g_cf_state, vhb_canned_get, cf_post, vhb_canned_free_buf};

const velkanor_io *vhb_fake_canned(void) {
  return &g_cf_record;
}
