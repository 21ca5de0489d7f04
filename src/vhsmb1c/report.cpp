/* The session report: one compact JSON object with what the server
 * negotiated (dialect, security mode, signing, guest, GUID, buffer sizes)
 * and the session's counters, built from the session record at each call
 * and kept by the library until the next kept text replaces it. */
#include <stdio.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

extern "C" VHSMB1C_API const char *vhsmb1c_sess_session_json(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return "";
  const vhb_sess &g = *s->s;
  char tmp[33];
  vhb_buf b{};
  vhb_json_out os{&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("dialect");
  w.String(g.negotiated ? "NT LM 0.12" : "none");
  w.Key("dialect_index");
  snprintf(tmp, sizeof tmp, "0x%04x", static_cast<unsigned>(g.dialect_index) & 0xFFFFu);
  w.String(tmp);
  w.Key("security_mode");
  snprintf(tmp, sizeof tmp, "0x%02x", g.security_mode & 0xFFu);
  w.String(tmp);
  w.Key("signing");
  w.Bool(g.signing_on != 0);
  w.Key("guest");
  w.Bool(g.guest_session != 0);
  w.Key("server_guid");
  for (size_t i = 0; i < sizeof g.server_guid; i++)
    snprintf(tmp + 2 * i, 3, "%02x", g.server_guid[i]);
  w.String(tmp);
  w.Key("max_buffer");
  w.Uint(g.max_buffer);
  w.Key("max_raw");
  w.Uint(g.max_raw);
  w.Key("max_mpx");
  w.Uint(g.max_mpx);
  w.Key("local_port");
  w.Int(g.local_port);
  w.Key("shares");
  w.Int(g.n_shares);
  w.Key("frames");
  w.Int64(g.frames_sent);
  w.Key("reconnects");
  w.Int64(g.reconnects);
  w.EndObject();
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return vhb_sess_keep(s, nullptr);
  }
  return vhb_sess_keep(s, b.p);
}

extern "C" VHSMB1C_API const char *vhsmb1c_session_json(void) {
  return vhsmb1c_sess_session_json(vhb_default_sess());
}
