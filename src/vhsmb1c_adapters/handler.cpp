/* The content-handler table for the runtime type "SMBCIFS": its result codes,
 * the JSON error reply and output rule every operation answers under, and the
 * end of a call, which frees the call's own session. */
#include <stdio.h>
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters.h"

namespace {

int h_download(const velkanor_io *, const char *, const char *, char *out, int cap) {
  return vhb_rch_put_err(
      VHRCH_E_NOTSUPPORTED,
      "SMBCIFS has no download capability (the legacy DownloadAsync returned null)", out, cap);
}

constexpr vhrch_handler h_handler = {
    "SMBCIFS", 0x23u, vhb_rch_validate, vhb_rch_list, vhb_rch_stream, h_download,
};

}  // namespace

int vhb_rch_to_vhrch(int code) {
  switch (code) {
    case VHSMB1C_E_NETWORK:
      return VHRCH_E_NETWORK;
    case VHSMB1C_E_PROTOCOL:
      return VHRCH_E_PROTOCOL;
    case VHSMB1C_E_AUTH:
      return VHRCH_E_AUTH;
    case VHSMB1C_E_NOTFOUND:
      return VHRCH_E_NOTFOUND;
    case VHSMB1C_E_LIMIT:
      return VHRCH_E_PROTOCOL;
    case VHSMB1C_E_UNSUPPORTED:
      return VHRCH_E_NOTSUPPORTED;
    case VHSMB1C_E_NOMEM:
      return VHRCH_E_PROTOCOL;
    default:
      return VHRCH_E_CONFIG;
  }
}

int vhb_rch_name_to_vhrch(int code) {
  return code == VHSMB1C_E_ARG ? VHRCH_E_NOTFOUND : vhb_rch_to_vhrch(code);
}

int vhb_rch_put_out(const char *s, char *out, int cap) {
  if (!s || !out || cap <= 0) return VHRCH_E_BUFFER;
  const size_t n = strlen(s);
  if (n >= static_cast<size_t>(cap)) return VHRCH_E_BUFFER;
  memcpy(out, s, n + 1);
  return 0;
}

int vhb_rch_put_err(int rc, const char *msg, char *out, int cap) {
  vhb_buf b = {};
  vhb_json_out os = {&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("error");
  w.String(msg ? msg : "error");
  w.EndObject();
  if (!b.oom && b.p) vhb_rch_put_out(b.p, out, cap);
  vhb_buf_free(&b);
  return rc;
}

void vhb_rch_call_end(vhb_rch_call *c) {
  vhb_adapt_sess_end(&c->s);
}

int vhb_rch_call_fail(vhb_rch_call *c, int rc, char *out, int cap) {
  vhb_rch_call_end(c);
  return vhb_rch_put_err(rc, vhsmb1c_last_error(), out, cap);
}

extern "C" {

VHSMB1C_API const vhrch_handler *vhrch_get(void) {
  return &h_handler;
}

VHSMB1C_API const void *vhsmb1c_vhrch_handler(void) {
  return &h_handler;
}

}  // extern "C"
