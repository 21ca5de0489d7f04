/* Validating a source: connect, make sure the server lists shares, and hand
 * the host a source identifier when its settings carry none. Identifiers
 * only have to differ between sources; they are not secrets. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters.h"

namespace {

constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr uint64_t XS_MUL = 0x2545F4914F6CDD1Dull;

/* Identifiers made so far in this process; every handler call may take one,
 * from any thread. */
std::atomic<uint64_t> ctr{0};

/* The settings' "ID" when it is a non-empty string. */
bool has_id(const char *settings) {
  vhb_jdoc doc;
  if (!settings || vhb_json_parse(&doc, settings, strlen(settings)) != 0) return false;
  size_t n = 0;
  return vhb_json_str(vhb_json_get(&doc, "ID"), &n) && n > 0;
}

}  // namespace

void vhb_rch_new_id(char *out) {
  /* A time seed spread by the counter, so two identifiers of one second
   * differ; xorshift64* fills the first half, the counter the second. */
  const uint64_t n = ctr.fetch_add(1, std::memory_order_relaxed);
  uint64_t s = static_cast<uint64_t>(time(nullptr)) ^ (n * GOLDEN);
  uint8_t b[16];
  for (int i = 0; i < 8; i++) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    b[i] = static_cast<uint8_t>((s * XS_MUL) >> 56);
  }
  const uint64_t t = (n + 1) * XS_MUL;
  for (int i = 0; i < 8; i++) b[8 + i] = static_cast<uint8_t>(t >> (8 * i));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); /* version 4 */
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); /* RFC 4122 variant */
  snprintf(out, H_ID_LEN + 1,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

int vhb_rch_validate(const velkanor_io *io, const char *settings, char *out, int cap) {
  vhb_rch_call c;
  int rc = vhb_rch_setup(&c, io, settings, out, cap);
  if (rc != 0) return rc;
  const int n = vhsmb1c_sess_shares(c.s);
  vhb_rch_call_end(&c);
  if (n < 0) return vhb_rch_put_err(vhb_rch_to_vhrch(n), vhsmb1c_last_error(), out, cap);
  if (n == 0) {
    return vhb_rch_put_err(VHRCH_E_NOTFOUND, "connected, but the server lists no shares", out, cap);
  }

  vhb_buf b = {};
  vhb_json_out os = {&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("RuntimeType");
  w.String("SMBCIFS");
  if (!has_id(settings)) {
    char id[H_ID_LEN + 1];
    vhb_rch_new_id(id);
    w.Key("ID");
    w.String(id);
  }
  w.EndObject();
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return VHRCH_E_PROTOCOL;
  }
  rc = vhb_rch_put_out(b.p, out, cap);
  vhb_buf_free(&b);
  return rc;
}
