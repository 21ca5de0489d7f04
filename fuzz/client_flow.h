/* The client's whole path against a host tunnel: connect (negotiate and
 * logon), share enumeration, three listings, two opens with reads, then the
 * drop. Shared by the client fuzz target, which answers every post from the
 * input, and the seed generator, which records what the fake server answers. */
#ifndef VHB_FUZZ_CLIENT_FLOW_H
#define VHB_FUZZ_CLIENT_FLOW_H

#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_json.h"
#include "vhsmb1c.h"

/* Bits of the first input byte: a named logon instead of a guest one, and a
 * domain sent with it. */
enum { FZ_FLOW_USER = 1, FZ_FLOW_DOMAIN = 2 };

static inline void fz_check_json(const char *s, const char *what) {
  vhb_jdoc d;
  FZ_CHECK(s && vhb_json_parse(&d, s, strlen(s)) == 0, what);
}

/* Runs the flow over io; each step goes on whatever the one before gave. The
 * result codes, in order, are appended to *trace when it is not null. */
static inline void fz_client_flow(const velkanor_io *io, unsigned flags, std::string *trace) {
  auto note = [trace](long long v) {
    if (trace) *trace += std::to_string(v) + " ";
  };
  /* Every input starts from the same session record, as a fresh process;
   * the record holds the transport selection, so it is cleared first. */
  vhb_sess_clear(&g_s);
  vhsmb1c_use_io(io);
  g_s.timeout_ms = VHB_DEFAULT_TIMEOUT_MS;
  const int user = (flags & FZ_FLOW_USER) != 0;
  const char *dom = (flags & FZ_FLOW_DOMAIN) ? FZ_DOMAIN : "";
  const int rc = vhsmb1c_connect("fuzzhost", 445, dom, user ? FZ_USER : "", user ? FZ_PASS : "");
  note(rc);
  if (rc == 0) {
    fz_check_json(vhsmb1c_session_json(), "the session report is not valid JSON");
    const int ns = vhsmb1c_shares();
    note(ns);
    for (int i = 0; i < ns; i++) FZ_CHECK(strlen(vhsmb1c_share_name(i)) <= 80, "share name length");
    static const char *const lists[][2] = {{"Public", ""}, {"Public", "Docs"}, {"Public/Many", ""}};
    for (const auto &l : lists) {
      const int n = vhsmb1c_list(l[0], l[1]);
      note(n);
      if (n < 0) continue;
      fz_check_json(vhsmb1c_list_json(), "the listing is not valid JSON");
      for (int i = 0; i < n && i < 4; i++)
        fz_check_json(vhsmb1c_item_json(i), "a listing item is not valid JSON");
    }
    static unsigned char buf[2048];
    for (const char *name : {"notes.txt", "big.bin"}) {
      const int h = vhsmb1c_open("Public", name);
      note(h);
      if (h <= 0) continue;
      const long long size = vhsmb1c_size(h);
      FZ_CHECK(size >= 0, "an open file has a negative size");
      const int got = vhsmb1c_read_at(h, 0, buf, (int)sizeof buf);
      FZ_CHECK(got <= (int)sizeof buf && (got < 0 || got <= size), "read more than asked or held");
      note(got);
      note(vhsmb1c_read_at(h, size > 3 ? size - 3 : 0, buf, 16));
      vhsmb1c_close(h);
    }
  }
  vhsmb1c_disconnect();
}

#endif
