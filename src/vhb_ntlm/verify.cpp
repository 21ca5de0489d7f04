/* The server side of NTLMv2: checking a client's NT response against a known
 * password, on its own (the logon without extended security) or inside an
 * AUTHENTICATE message, whose fields are read with bounds checks. The proof is
 * recomputed over the client's own blob and compared in constant time. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"

/* AUTHENTICATE field offsets (each "fields" entry: Len, MaxLen, Offset). */
constexpr size_t VFY_OFF_TYPE = 8;
constexpr size_t VFY_OFF_LM = 12;
constexpr size_t VFY_OFF_NT = 20;
constexpr size_t VFY_OFF_DOMAIN = 28;
constexpr size_t VFY_OFF_USER = 36;
constexpr size_t VFY_OFF_WORKSTATION = 44;
constexpr size_t VFY_OFF_SESSION_KEY = 52;
constexpr size_t VFY_OFF_FLAGS = 60;
constexpr uint32_t VFY_NEG_KEY_EXCH = 0x40000000;
/* NT response: NTProofStr, then the blob's RespType and HiRespType (both 1). */
constexpr size_t VFY_PROOF_LEN = 16;
constexpr size_t VFY_SESSION_KEY_LEN = 16;

/* One Len / MaxLen / BufferOffset entry. `inb` is 0 when the buffer it names
 * does not lie inside the message; `data` is null when it is out of bounds or
 * its offset is 0 (no data). */
struct vfy_field {
  unsigned len;
  unsigned maxlen;
  uint32_t off;
  int inb;
  const uint8_t *data;
};

static vfy_field vfy_read_field(const vhb_rd *msg, size_t at) {
  vfy_field f{};
  vhb_rd r = vhb_rd_sub(msg, at, 8);
  f.len = vhb_rd_u16(&r);
  f.maxlen = vhb_rd_u16(&r);
  f.off = vhb_rd_u32(&r);
  f.inb = !r.bad && vhb_range_ok(f.off, f.len, msg->n);
  if (!f.inb)
    vhb_trace("[t3field] off=%u ln=%u msglen=%zu hi=%u\n", (unsigned)f.off, f.len, msg->n,
              f.maxlen);
  if (f.inb && f.off != 0) {
    vhb_rd d = vhb_rd_sub(msg, f.off, f.len);
    f.data = d.bad ? nullptr : d.p;
  }
  return f;
}

/* The UTF-16LE name of field f as UTF-8 into out ("" when it is empty): 0,
 * or -1 when it lies outside the message or does not convert. */
static int vfy_name(const vfy_field *f, char *out, size_t cap) {
  out[0] = '\0';
  if (!f->len) return 0;
  if (!f->data || vhb_utf16_to_utf8(f->data, f->len, out, cap) < 0) return -1;
  return 0;
}

int vhb_ntlm_type3_user(const uint8_t *msg, size_t n, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  out[0] = '\0';
  if (!msg || n < VHB_NTLM_VERIFY_AUTH_MIN || !vhb_ntlm_is_ntlmssp(msg, n)) return -1;
  const vhb_rd m = vhb_rd_make(msg, n);
  vhb_rd t = vhb_rd_sub(&m, VFY_OFF_TYPE, 4);
  if (vhb_rd_u32(&t) != 3 || t.bad) return -1;
  vfy_field usr = vfy_read_field(&m, VFY_OFF_USER);
  if (!usr.inb) usr = vfy_field{};
  return vfy_name(&usr, out, cap);
}

int vhb_ntlm_verify_v2(const char *user, const char *dom, const char *pass,
                       const uint8_t server_chal[8], const uint8_t *nt, size_t nt_len,
                       uint8_t base_key[16]) {
  if (base_key) memset(base_key, 0, 16);
  if (!base_key || !server_chal || !nt || nt_len < VHB_NTLM_VERIFY_NT_MIN ||
      nt_len > VHB_NTLM_VERIFY_NT_MAX)
    return -1;
  vhb_rd r = vhb_rd_make(nt, nt_len);
  vhb_rd_skip(&r, VFY_PROOF_LEN);
  const unsigned resp_type = vhb_rd_u8(&r), hi_resp_type = vhb_rd_u8(&r);
  if (r.bad || resp_type != 1 || hi_resp_type != 1) return -1;
  if (!user || !pass) return 1;

  uint8_t nth[16], v2[16], proof[16];
  const int hr = vhb_ntlm_hashes_dom(user, dom, pass, nth, v2);
  vhb_wipe(nth, sizeof nth);
  if (hr != 0) {
    /* A password or name that cannot be hashed matches no response. */
    vhb_wipe(v2, sizeof v2);
    return 1;
  }
  vhb_ntlm_v2_proof(v2, server_chal, nt + VFY_PROOF_LEN, nt_len - VFY_PROOF_LEN, proof);
  const int match = vhb_ct_equal(proof, nt, VFY_PROOF_LEN);
  if (match) vhb_ntlm_v2_base_key(v2, nt, base_key);
  vhb_wipe(proof, sizeof proof);
  vhb_wipe(v2, sizeof v2);
  return match ? 0 : 1;
}

int vhb_ntlm_verify_type3(const uint8_t *msg, size_t n, const uint8_t server_chal[8],
                          const char *user, const char *pass, uint8_t session_key[16]) {
  if (session_key) memset(session_key, 0, 16);
  if (!session_key || !server_chal || !msg || n < VHB_NTLM_VERIFY_AUTH_MIN ||
      !vhb_ntlm_is_ntlmssp(msg, n))
    return -1;
  const vhb_rd m = vhb_rd_make(msg, n);
  vhb_rd t = vhb_rd_sub(&m, VFY_OFF_TYPE, 4);
  if (vhb_rd_u32(&t) != 3 || t.bad) return -1;

  /* Every entry is examined (and traced when it lies outside) in order. */
  vfy_read_field(&m, VFY_OFF_LM);
  const vfy_field ntf = vfy_read_field(&m, VFY_OFF_NT);
  vfy_field dom = vfy_read_field(&m, VFY_OFF_DOMAIN);
  vfy_field usr = vfy_read_field(&m, VFY_OFF_USER);
  vfy_read_field(&m, VFY_OFF_WORKSTATION);
  const vfy_field key = vfy_read_field(&m, VFY_OFF_SESSION_KEY);
  vhb_rd fr = vhb_rd_sub(&m, VFY_OFF_FLAGS, 4);
  const uint32_t flags = vhb_rd_u32(&fr);

  if (!ntf.inb || ntf.off == 0) return -1;
  /* Names outside the message count as absent. */
  if (!usr.inb) usr = vfy_field{};
  if (!dom.inb) dom = vfy_field{};
  char uname[VHB_NTLM_NAME_MAX + 1] = "", dname[VHB_NTLM_NAME_MAX + 1] = "";
  if (vfy_name(&usr, uname, sizeof uname) != 0) return -1;
  /* Only the empty identity is anonymous: a name without a response proves
   * nothing. */
  if (ntf.len == 0) return uname[0] ? 1 : 2;
  if (ntf.len < VHB_NTLM_VERIFY_NT_MIN || ntf.len > VHB_NTLM_VERIFY_NT_MAX) return -1;
  vhb_rd nr = vhb_rd_sub(&m, ntf.off + VFY_PROOF_LEN, 2);
  if (vhb_rd_u8(&nr) != 1 || vhb_rd_u8(&nr) != 1 || nr.bad) return -1;
  if (dom.len && dom.data && vhb_utf16_to_utf8(dom.data, dom.len, dname, sizeof dname) < 0)
    dname[0] = '\0';

  if (!uname[0]) return 1;
  if (user && user[0] && vhb_casecmp(user, uname) != 0) return 1;

  /* The hash takes the names as the client sent them: the user's case does
   * not matter (it is upper-cased), the domain's does. */
  uint8_t base[16];
  const int v =
      vhb_ntlm_verify_v2(uname, dname, pass ? pass : "", server_chal, ntf.data, ntf.len, base);
  if (v != 0) {
    vhb_wipe(base, sizeof base);
    return v < 0 ? -1 : 1;
  }
  if (flags & VFY_NEG_KEY_EXCH) {
    /* The client chose the session key and sent it RC4-sealed under the base key. */
    if (!key.inb || key.off == 0 || key.len != VFY_SESSION_KEY_LEN || !key.data) {
      vhb_wipe(base, sizeof base);
      return -1;
    }
    memcpy(session_key, key.data, VFY_SESSION_KEY_LEN);
    vhb_rc4_ctx rc;
    vhb_rc4_init(&rc, base, sizeof base);
    vhb_rc4(&rc, session_key, VFY_SESSION_KEY_LEN);
    vhb_wipe(&rc, sizeof rc);
  } else {
    memcpy(session_key, base, sizeof base);
  }
  vhb_wipe(base, sizeof base);
  return 0;
}
