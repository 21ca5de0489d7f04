/* NTLM and SPNEGO for the logon: the NT and NTLMv2 hashes, the NTLMSSP
 * NEGOTIATE / CHALLENGE / AUTHENTICATE messages, the NTLMv2 responses, the
 * DER length helpers and the client's SPNEGO tokens. Builders return 0 or -1
 * (never an error text); parsers read untrusted bytes through vhb_rd only. */
#ifndef VHB_NTLM_H
#define VHB_NTLM_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_util/vhb_util.h"

enum { VHB_TYPE2_TARGET_INFO_MAX = 512 };

/* Parsed NTLM CHALLENGE (type 2) message. */
struct vhb_type2 {
  uint8_t challenge[8];
  uint8_t target_info[VHB_TYPE2_TARGET_INFO_MAX];
  unsigned target_info_len;
};

/* ---- NTLMSSP constants ----------------------------------------------------- */
/* "NTLMSSP" and a zero byte: the first 8 bytes of every NTLMSSP message. */
extern const uint8_t VHB_NTLMSSP_SIG[8];
enum {
  VHB_NTLM_NEGOTIATE_LEN = 32,    /* our NEGOTIATE: no domain, workstation, version */
  VHB_NTLM_CHALLENGE_MIN = 48,    /* CHALLENGE up to and including TargetInfoFields */
  VHB_NTLM_AUTH_HDR = 64,         /* our AUTHENTICATE header: no version, no MIC */
  VHB_NTLM_V2_BLOB_HDR = 28,      /* blob bytes before the AV pairs */
  VHB_NTLM_V2_NONEXT_NT_LEN = 52, /* NTProofStr + the blob with an empty AV list */
  VHB_NTLM_LMV2_LEN = 24,
  VHB_NTLM_NAME_MAX = 128, /* UTF-8 bytes of a user or domain name */
  VHB_NTLM_PASS_MAX = 256, /* UTF-8 bytes of a password */
  VHB_NTLM_BLOB_MAX = 2048,
};
/* The workstation name every AUTHENTICATE carries. */
#define VHB_NTLM_WORKSTATION "VELKANORHAVEN"

/* 1 when p holds at least 8 bytes starting with the NTLMSSP signature. */
int vhb_ntlm_is_ntlmssp(const void *p, size_t n);

/* ---- hashes and the NTLMv2 proof (shared with the server-side check) ------ */
/* NT hash = MD4(UTF-16LE pass); NTLMv2 hash = HMAC-MD5(NT hash, UTF-16LE of
 * upper-cased (ASCII) user followed by domain as given). dom may be null.
 * 0, or -1 (both hashes zero) for a null user/pass, invalid UTF-8 or a text
 * over its limit. */
int vhb_ntlm_hashes_dom(const char *user, const char *dom, const char *pass, uint8_t ntlmhash[16],
                        uint8_t ntv2hash[16]);
/* NTProofStr = HMAC-MD5(NTLMv2 hash, server challenge || blob). */
void vhb_ntlm_v2_proof(const uint8_t ntv2hash[16], const uint8_t server_chal[8],
                       const uint8_t *blob, size_t blob_len, uint8_t proof[16]);
/* Session base key = HMAC-MD5(NTLMv2 hash, NTProofStr). */
void vhb_ntlm_v2_base_key(const uint8_t ntv2hash[16], const uint8_t proof[16],
                          uint8_t session_key[16]);
/* Unix seconds as a Windows FILETIME (100 ns units since 1601-01-01). */
uint64_t vhb_ntlm_time(long long unix_sec);

/* ---- NTLMv2 responses ------------------------------------------------------ */
/* The 8-byte client challenge of one response: random, unless a test fixed it. */
void vhb_ntlm_client_challenge(uint8_t cc[8]);
/* Tests only: every later client challenge is cc8; null returns to random.
 * Safe while logons run in other threads (each takes the old or the new
 * value whole). */
void vhb_ntlm_test_fix_client_challenge(const uint8_t *cc8);
/* Appends the NTLMv2 NT response (NTProofStr, then the blob carrying the
 * time, client challenge and the av_len bytes of AV pairs; an empty list is
 * sent as its lone MsvAvEOL) to out and writes the session base key.
 * 0, or -1 for a blob over VHB_NTLM_BLOB_MAX or out of memory. */
int vhb_ntlm_v2_nt_response(const uint8_t ntv2hash[16], const uint8_t server_chal[8],
                            const uint8_t client_chal[8], const uint8_t *av, size_t av_len,
                            long long now_unix, vhb_buf *out, uint8_t session_key[16]);
/* Non-extended logon: 24-byte LMv2 response into lm_out, 52-byte NTLMv2
 * response appended to the (empty) nt_out, session base key. domain and user
 * may be null. 0; -1 for a null output/challenge/pass, an identity that does
 * not convert or out of memory; -2 for the anonymous identity (empty, or null,
 * user and empty password). Outputs stay zero and nt_out empty on failure. */
int vhb_ntlm_v2_responses(const char *domain, const char *user, const char *pass,
                          const uint8_t challenge[8], long long now_unix, uint8_t lm_out[24],
                          vhb_buf *nt_out, uint8_t session_key[16]);

/* The same from the NTLMv2 hash of the identity (the key a session keeps
 * for logging on again once the password is wiped). 0 or -1 as above. */
int vhb_ntlm_v2_responses_key(const uint8_t ntv2hash[16], const uint8_t challenge[8],
                              long long now_unix, uint8_t lm_out[24], vhb_buf *nt_out,
                              uint8_t session_key[16]);

/* ---- NTLMSSP messages ------------------------------------------------------ */
/* Appends the 32-byte NEGOTIATE message. Always 0 (oom shows in b). */
int vhb_ntlm_build_type1(vhb_buf *b);
/* Parses a CHALLENGE message of n bytes into *out (zeroed first). 0 or -1. */
int vhb_ntlm_parse_type2(const uint8_t *msg, size_t n, vhb_type2 *out);
/* Appends the AUTHENTICATE message answering t2 and writes the session base
 * key (zero for an empty user with an empty password, the anonymous logon,
 * which sends no NT response). domain may be null. 0 or -1; after -1 the
 * caller discards b, which may hold part of a message. */
int vhb_ntlm_build_type3(const vhb_type2 *t2, const char *domain, const char *user,
                         const char *pass, long long now_unix, vhb_buf *b, uint8_t session_key[16]);

/* The same from the NTLMv2 hash of user and domain instead of the password;
 * a null hash is the anonymous logon. */
int vhb_ntlm_build_type3_key(const vhb_type2 *t2, const char *domain, const char *user,
                             const uint8_t *ntv2hash, long long now_unix, vhb_buf *b,
                             uint8_t session_key[16]);

/* ---- DER (the subset SPNEGO needs) ---------------------------------------- */
/* Largest content length a DER length here can carry (two long-form octets). */
enum { VHB_DER_LEN_MAX = 65535 };
/* Size of tag plus length octets for content of len bytes: 2, 3 or 4;
 * 0 when len is over VHB_DER_LEN_MAX. */
size_t vhb_der_len_n(size_t len);
/* Appends the length octets of len; -1 (nothing written) over VHB_DER_LEN_MAX. */
int vhb_der_len(vhb_buf *b, size_t len);
/* Reads length octets: short form, or 0x80..0x84 and that many octets
 * (0x80 alone is 0). -1 and r->bad for more octets or too few bytes. */
int vhb_der_read_len(vhb_rd *r, size_t *len);
/* Reads one element (one tag byte, its length): *tag and a reader over its
 * content, r moved past it. -1 and r->bad when it runs past r's end. */
int vhb_der_read_elem(vhb_rd *r, unsigned *tag, vhb_rd *content);

/* ---- SPNEGO, client side --------------------------------------------------- */
/* Object identifiers with tag and length. */
extern const uint8_t VHB_OID_SPNEGO[8];
extern const uint8_t VHB_OID_NTLMSSP[12];
/* NegTokenInit offering NTLMSSP with t1 as mechToken, appended to b.
 * 0, or -1 (nothing appended) when the token is too large for DER lengths. */
int vhb_spnego_wrap_type1(const uint8_t *t1, size_t n, vhb_buf *b);
/* NegTokenResp carrying only responseToken t3, appended to b. 0 or -1 as above. */
int vhb_spnego_wrap_type3(const uint8_t *t3, size_t n, vhb_buf *b);
/* Finds the NTLMSSP message in a server's security blob: *ntlm points into
 * tok, *raw is 1 when tok was a bare NTLMSSP message. 0 or -1. */
int vhb_spnego_unwrap_resp(const uint8_t *tok, size_t n, const uint8_t **ntlm, size_t *ntlm_len,
                           int *raw);

/* ---- platform randomness --------------------------------------------------- */
/* n unpredictable bytes from the system's generator; cannot fail. */
void vhb_random_bytes(void *p, size_t n);

/* ---- server side: checking a client's NTLMv2 response ----------------------
 * Used by the fake server. The server challenge is the caller's, so the check
 * holds for any server that issued it. */
enum {
  VHB_NTLM_VERIFY_AUTH_MIN = 72, /* AUTHENTICATE through its NegotiateFlags, plus room */
  VHB_NTLM_VERIFY_NT_MIN = 44,   /* NTProofStr + the shortest blob (28 bytes) */
  VHB_NTLM_VERIFY_NT_MAX = 1040, /* NTProofStr + a blob of 1024 bytes */
};
/* Checks an NT response (NTProofStr, then the client's blob): recomputes the
 * proof under the NTLMv2 hash of user and dom (dom may be null) over
 * server_chal and the client's own blob, compares in constant time.
 * 0 (match; base_key = the session base key), 1 (no match), -1 (malformed:
 * length outside 44..1040, or the blob's RespType/HiRespType not 1).
 * base_key is zeroed first in every case. */
int vhb_ntlm_verify_v2(const char *user, const char *dom, const char *pass,
                       const uint8_t server_chal[8], const uint8_t *nt, size_t nt_len,
                       uint8_t base_key[16]);
/* Checks the bare AUTHENTICATE message of n bytes answering server_chal.
 * user: the expected name (ASCII case ignored), null or empty for any; pass:
 * its password. 0 verified (session_key written, RC4-unsealed under the base
 * key when the client asked for key exchange), 1 refused (no or other user
 * name, a name without an NT response, wrong proof), 2 anonymous (neither a
 * user name nor an NT response; key zero), -1 malformed. session_key is
 * zeroed first in every case; sets no error text. */
int vhb_ntlm_verify_type3(const uint8_t *msg, size_t n, const uint8_t server_chal[8],
                          const char *user, const char *pass, uint8_t session_key[16]);
/* The UserName of the bare AUTHENTICATE message of n bytes, as UTF-8 into
 * out (cap bytes; "" when it has none or it lies outside the message). 0, or
 * -1 when msg is no AUTHENTICATE or the name does not convert or fit. */
int vhb_ntlm_type3_user(const uint8_t *msg, size_t n, char *out, size_t cap);

#endif
