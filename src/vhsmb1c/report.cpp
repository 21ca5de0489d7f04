/* The session report: one compact JSON object with what the server
 * negotiated (dialect, security mode, signing, guest, GUID, buffer sizes)
 * and the session's counters, built from the session record at each call
 * and kept by the library until the next kept text replaces it. */
#include <stdio.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

extern "C" VHSMB1C_API const char *vhsmb1c_session_json(void) {
  vhb_ensure();
  char tmp[33];
  vhb_buf b{};
  vhb_json_out os{&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("dialect");
  w.String(g_s.negotiated ? "NT LM 0.12" : "none");
  w.Key("dialect_index");
  snprintf(tmp, sizeof tmp, "0x%04x", static_cast<unsigned>(g_s.dialect_index) & 0xFFFFu);
  w.String(tmp);
  w.Key("security_mode");
  snprintf(tmp, sizeof tmp, "0x%02x", g_s.security_mode & 0xFFu);
  w.String(tmp);
  w.Key("signing");
  w.Bool(g_s.signing_on != 0);
  w.Key("guest");
  w.Bool(g_s.guest_session != 0);
  w.Key("server_guid");
  for (size_t i = 0; i < sizeof g_s.server_guid; i++)
    snprintf(tmp + 2 * i, 3, "%02x", g_s.server_guid[i]);
  w.String(tmp);
  w.Key("max_buffer");
  w.Uint(g_s.max_buffer);
  w.Key("max_raw");
  w.Uint(g_s.max_raw);
  w.Key("max_mpx");
  w.Uint(g_s.max_mpx);
  w.Key("local_port");
  w.Int(g_s.local_port);
  w.Key("shares");
  w.Int(g_s.n_shares);
  w.Key("frames");
  w.Int64(g_s.frames_sent);
  w.EndObject();
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return vhb_keep(nullptr);
  }
  return vhb_keep(b.p);
}
