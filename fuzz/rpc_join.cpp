/* The DCE/RPC fragment join of the share list. Bit 0 of the first byte picks
 * the form of the rest:
 *   0  a pipe answer as the server sent it (the join for call 2, and the
 *      walk that decides whether to read on): a joined answer is the first
 *      24-byte header followed by the stub of every fragment in order, as
 *      their frag_length fields delimit them, and the walk must have called
 *      it whole; the joined PDU then goes to the share-list decoder as the
 *      enumeration hands it over;
 *   1  a stub (a chunk: 2-byte length, bytes) cut into fragments whose stub
 *      sizes the following bytes give (two each, little-endian, taken modulo
 *      what is left plus one): the join of any such cut is the first
 *      fragment's header followed by the whole stub, and the walk calls the
 *      cut whole and each shortened cut short. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/exported_internal.h"

namespace {

enum { FZ_CALL = 2, FZ_HDR = 24, FZ_FLEN_AT = 8, FZ_SPLIT = 1, FZ_MAX_STUB = 0xFFFF - FZ_HDR };

/* The fragments' stubs joined by frag_length alone, for an answer the
 * library accepted. */
std::string fz_model_join(const uint8_t *p, size_t n) {
  std::string out(reinterpret_cast<const char *>(p), FZ_HDR);
  size_t at = 0;
  while (at < n) {
    const size_t flen = vhb_r16(p + at + FZ_FLEN_AT);
    out.append(reinterpret_cast<const char *>(p + at + FZ_HDR), flen - FZ_HDR);
    at += flen;
  }
  return out;
}

void fz_shares(const vhb_buf &whole) {
  vhb_share_list l{};
  (void)vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(whole.p), whole.n, &l);
  vhb_ensure();
  g_s.n_shares = 0;
  vhb_srvsvc_keep_shares(&g_s, &l);
  FZ_CHECK(g_s.n_shares >= 0 && (size_t)g_s.n_shares <= l.v.n, "more shares kept than decoded");
  g_s.n_shares = 0;
  vhb_share_list_free(&l);
}

void fz_raw(const uint8_t *p, size_t n) {
  vhb_buf out{};
  vhb_set_error("%s", "");
  const int rc = vhb_srvsvc_rpc_join(p, n, FZ_CALL, &out);
  const int walk = vhb_rpc_walk(p, n);
  if (rc != 0) {
    FZ_CHECK(rc < 0 && vhb_error()[0], "a refused answer without a text");
  } else {
    FZ_CHECK(walk == VHB_RPC_WALK_WHOLE, "a joined answer the walk would have read on or refused");
    FZ_CHECK(n >= FZ_HDR && !out.oom, "a joined answer shorter than a header");
    const std::string want = fz_model_join(p, n);
    FZ_CHECK(out.n == want.size() && memcmp(out.p, want.data(), out.n) == 0,
             "the joined PDU is not the header and the fragments' stubs");
    fz_shares(out);
  }
  vhb_buf_free(&out);
}

void fz_frag(vhb_buf *b, unsigned flags, const uint8_t *stub, size_t n, const uint8_t *rh) {
  vhb_buf_byte(b, 5);
  vhb_buf_byte(b, 0);
  vhb_buf_byte(b, 2); /* response */
  vhb_buf_byte(b, (int)flags);
  vhb_w32(b, 0x10);
  vhb_w16(b, (unsigned)(FZ_HDR + n));
  vhb_w16(b, 0);
  vhb_w32(b, FZ_CALL);
  vhb_buf_put(b, rh, 8); /* alloc_hint, p_cont_id, cancel_count */
  vhb_buf_put(b, stub, n);
}

void fz_split(const uint8_t *data, size_t size) {
  fz_chunks c{data, size, 0};
  const uint8_t *stub;
  size_t n;
  if (!fz_next(&c, &stub, &n)) return;
  if (n > FZ_MAX_STUB) n = FZ_MAX_STUB;
  static const uint8_t rh[8] = {0x40, 0, 0, 0, 0, 0, 0, 0};
  vhb_buf pdu{};
  size_t at = 0;
  int frags = 0;
  for (;;) {
    size_t part = n - at;
    if (c.off + 2 <= size && frags < VHB_RPC_MAX_FRAGS - 1) {
      part = (data[c.off] | ((size_t)data[c.off + 1] << 8)) % (n - at + 1);
      c.off += 2;
    }
    const bool last = at + part == n;
    fz_frag(&pdu, (frags == 0 ? 1u : 0u) | (last ? 2u : 0u), stub + at, part, rh);
    at += part;
    frags++;
    if (last) break;
  }
  FZ_CHECK(!pdu.oom, "out of memory building fragments");
  const uint8_t *pp = reinterpret_cast<const uint8_t *>(pdu.p);
  FZ_CHECK(vhb_rpc_walk(pp, pdu.n) == VHB_RPC_WALK_WHOLE,
           "the walk does not see a cut answer whole");
  for (size_t cut = 1; cut <= 3 && cut < pdu.n; cut++)
    FZ_CHECK(vhb_rpc_walk(pp, pdu.n - cut) == VHB_RPC_WALK_SHORT,
             "the walk takes a cut-short answer");
  vhb_buf out{};
  FZ_CHECK(vhb_srvsvc_rpc_join(pp, pdu.n, FZ_CALL, &out) == 0, "a well-formed cut is refused");
  FZ_CHECK(out.n == FZ_HDR + n && memcmp(out.p, pdu.p, FZ_HDR) == 0 &&
               (n == 0 || memcmp(out.p + FZ_HDR, stub, n) == 0),
           "the join of a cut is not its first header and the whole stub");
  fz_shares(out);
  vhb_buf_free(&out);
  vhb_buf_free(&pdu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & FZ_SPLIT)
    fz_split(data + 1, size - 1);
  else
    fz_raw(data + 1, size - 1);
  return 0;
}
