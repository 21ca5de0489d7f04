/* NTLMv2 responses: the client challenge (random per response, or pinned by
 * a test), the NT response with its client blob, and the LMv2/NTLMv2 pair of
 * the logon without extended security. */
#include <string.h>

#include <atomic>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_ntlm/vhb_ntlm.h"

/* An AV-pair list holding only MsvAvEOL (AvId 0, AvLen 0). */
static const uint8_t RESP_EMPTY_AV[4] = {0, 0, 0, 0};
/* Zero bytes for the reserved fields and the proof placeholder. */
static const uint8_t RESP_ZERO[16] = {};

/* The pinned challenge, read by every logon in any thread: one atomic word
 * (its 8 bytes in memory order) and whether it is set, published after it. */
static std::atomic<uint64_t> g_fixed_cc{0};
static std::atomic<int> g_cc_fixed{0};

void vhb_ntlm_test_fix_client_challenge(const uint8_t *cc8) {
  if (cc8) {
    uint64_t v = 0;
    memcpy(&v, cc8, sizeof v);
    g_fixed_cc.store(v, std::memory_order_relaxed);
    g_cc_fixed.store(1, std::memory_order_release);
  } else {
    g_cc_fixed.store(0, std::memory_order_release);
    g_fixed_cc.store(0, std::memory_order_relaxed);
  }
}

void vhb_ntlm_client_challenge(uint8_t cc[8]) {
  if (g_cc_fixed.load(std::memory_order_acquire)) {
    const uint64_t v = g_fixed_cc.load(std::memory_order_relaxed);
    memcpy(cc, &v, sizeof v);
  } else {
    vhb_random_bytes(cc, 8);
  }
}

int vhb_ntlm_v2_nt_response(const uint8_t ntv2hash[16], const uint8_t server_chal[8],
                            const uint8_t client_chal[8], const uint8_t *av, size_t av_len,
                            long long now_unix, vhb_buf *out, uint8_t session_key[16]) {
  memset(session_key, 0, 16);
  /* A server that sent no target information still gets a well-formed,
   * terminated AV list, the same blob the non-extended logon sends. */
  if (!av || av_len == 0) {
    av = RESP_EMPTY_AV;
    av_len = sizeof RESP_EMPTY_AV;
  }
  if (av_len > VHB_NTLM_BLOB_MAX - VHB_NTLM_V2_BLOB_HDR - 4) return -1;
  const size_t start = out->n;
  vhb_buf_put(out, RESP_ZERO, 16); /* NTProofStr, filled once the blob is complete */
  vhb_buf_byte(out, 1);            /* RespType */
  vhb_buf_byte(out, 1);            /* HiRespType */
  vhb_buf_put(out, RESP_ZERO, 6);
  vhb_w64(out, vhb_ntlm_time(now_unix));
  vhb_buf_put(out, client_chal, 8);
  vhb_buf_put(out, RESP_ZERO, 4);
  vhb_buf_put(out, av, av_len);
  vhb_buf_put(out, RESP_ZERO, 4);
  if (out->oom) return -1;

  uint8_t *resp = reinterpret_cast<uint8_t *>(out->p) + start;
  uint8_t proof[16];
  vhb_ntlm_v2_proof(ntv2hash, server_chal, resp + 16, out->n - start - 16, proof);
  vhb_ntlm_v2_base_key(ntv2hash, proof, session_key);
  memcpy(resp, proof, sizeof proof);
  vhb_wipe(proof, sizeof proof);
  return 0;
}

/* Empties a caller's buffer, zeroing what it held, without releasing it. */
static void resp_clear(vhb_buf *b) {
  if (b->p) vhb_wipe(b->p, b->cap);
  b->n = 0;
}

int vhb_ntlm_v2_responses(const char *domain, const char *user, const char *pass,
                          const uint8_t challenge[8], long long now_unix, uint8_t lm_out[24],
                          vhb_buf *nt_out, uint8_t session_key[16]) {
  if (!session_key || !lm_out || !challenge || !nt_out) return -1;
  resp_clear(nt_out);
  memset(lm_out, 0, VHB_NTLM_LMV2_LEN);
  memset(session_key, 0, 16);
  if (!pass) return -1;
  /* The anonymous identity has no responses; a named account with an empty
   * password answers from the empty password's hashes. */
  if (!pass[0] && (!user || !user[0])) return -2;

  uint8_t nt[16], v2[16];
  const int hr = vhb_ntlm_hashes_dom(user ? user : "", domain, pass, nt, v2);
  vhb_wipe(nt, sizeof nt);
  const int rc =
      hr != 0 ? -1
              : vhb_ntlm_v2_responses_key(v2, challenge, now_unix, lm_out, nt_out, session_key);
  vhb_wipe(v2, sizeof v2);
  return rc;
}

int vhb_ntlm_v2_responses_key(const uint8_t v2[16], const uint8_t challenge[8], long long now_unix,
                              uint8_t lm_out[24], vhb_buf *nt_out, uint8_t session_key[16]) {
  if (!session_key || !lm_out || !challenge || !nt_out || !v2) return -1;
  resp_clear(nt_out);
  memset(lm_out, 0, VHB_NTLM_LMV2_LEN);
  memset(session_key, 0, 16);
  uint8_t cc[8];
  vhb_ntlm_client_challenge(cc);
  /* LMv2 = HMAC-MD5(NTLMv2 hash, server challenge || client challenge), then
   * the client challenge itself. */
  vhb_hmacmd5_ctx c;
  vhb_hmacmd5_init(&c, v2, 16);
  vhb_hmacmd5_update(&c, challenge, 8);
  vhb_hmacmd5_update(&c, cc, sizeof cc);
  vhb_hmacmd5_final(&c, lm_out);
  memcpy(lm_out + 16, cc, sizeof cc);

  const int rc =
      vhb_ntlm_v2_nt_response(v2, challenge, cc, nullptr, 0, now_unix, nt_out, session_key);
  if (rc != 0) {
    resp_clear(nt_out);
    memset(lm_out, 0, VHB_NTLM_LMV2_LEN);
    vhb_wipe(session_key, 16);
    return -1;
  }
  return 0;
}
