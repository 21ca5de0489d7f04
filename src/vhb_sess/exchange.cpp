/* The one request/reply exchange of the engine: the request is framed, given
 * a MID, signed while the session signs, sent through the transport, and the
 * reply is verified and checked to answer this very request before it is
 * kept in g_rep; a failed exchange breaks the connection. Also the
 * status-remembering and status-failing helpers. */
#include <stdio.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_net/vhb_net.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

/* Bytes of a refused reply shown by the header-failure trace. */
enum { EX_TRACE_BYTES = 40 };
/* MAC key: session key, then (non-extended logon) the NT response. */
enum { EX_MAC_KEY_MAX = 16 + VHB_NT_RESP_MAX };

int vhb_sess_signing(void) {
  return g_s.signing_on && g_s.authenticated;
}

int vhb_sess_lost(void) {
  return vhb_fail(VHSMB1C_E_NOSESSION, "the connection to the server was lost; connect again");
}

static size_t ex_mac_key(uint8_t key[EX_MAC_KEY_MAX]) {
  size_t n = sizeof g_s.session_key;
  memcpy(key, g_s.session_key, n);
  if (!g_s.extsec && g_s.nt_len <= VHB_NT_RESP_MAX) {
    memcpy(key + n, g_s.nt_resp, g_s.nt_len);
    n += g_s.nt_len;
  }
  return n;
}

/* MID 0 is never sent: the counter's low 16 bits, skipping zero. */
static unsigned ex_next_mid(void) {
  unsigned mid = (unsigned)(g_s.next_mid & 0xFFFF);
  g_s.next_mid++;
  if (mid == 0) {
    mid = (unsigned)(g_s.next_mid & 0xFFFF);
    g_s.next_mid++;
  }
  return mid;
}

/* AndX commands: their replies may carry another command byte. */
static int ex_andx(unsigned cmd) {
  return cmd == VHB_CMD_SESSION_SETUP_ANDX || cmd == VHB_CMD_LOGOFF_ANDX ||
         cmd == VHB_CMD_TREE_CONNECT_ANDX || cmd == VHB_CMD_NT_CREATE_ANDX ||
         cmd == VHB_CMD_READ_ANDX;
}

static void ex_trace_bad_header(const unsigned char *p, size_t n) {
  if (!vhb_trace_on()) return;
  char line[32 + 3 * EX_TRACE_BYTES];
  int k = snprintf(line, sizeof line, "[hdr-fail] n=%zu:", n);
  for (size_t i = 0; i < n && i < EX_TRACE_BYTES && k > 0 && (size_t)k < sizeof line; i++)
    k += snprintf(line + k, sizeof line - (size_t)k, " %02x", p[i]);
  vhb_trace("%s", line);
}

static const unsigned char HDR_MAGIC[4] = {0xFF, 'S', 'M', 'B'};

/* Steps after the transport: the reply in rep is checked and kept. */
static int ex_accept(unsigned cmd, unsigned mid, int signed_req, unsigned seq, vhb_buf *rep,
                     vhb_reply *out) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(rep->p);
  const size_t n = rep->n;
  if (!out || !p || n < VHB_HDR_LEN || memcmp(p, HDR_MAGIC, sizeof HDR_MAGIC) != 0) {
    ex_trace_bad_header(p, p ? n : 0);
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply is not an SMB1 header (%u bytes)", (unsigned)n);
  }
  /* A signing session trusts nothing of a reply before its signature, and
   * servers sign replies without setting SECURITY_SIGNATURE in them. */
  if (signed_req) {
    uint8_t key[EX_MAC_KEY_MAX];
    const size_t kn = ex_mac_key(key);
    const int ok = vhb_sign_check(key, kn, seq + 1, p, n);
    vhb_wipe(key, sizeof key);
    if (ok < 0) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    if (ok == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply signature does not verify");
  }
  vhb_hdr_parse(p, n, out);
  out->body = nullptr;
  out->body_len = 0;
  if (out->mid != mid)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply mid %u answers another request (%u)", out->mid,
                    mid);
  if (out->cmd != cmd && !ex_andx(cmd))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply command %02x does not answer %02x", out->cmd,
                    cmd);
  /* SMB1 has no asynchronous interim replies; a PENDING is never followed. */
  if (out->status_is_nt && out->status == VHB_ST_PENDING)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "SMB1 has no async interim (PENDING status on the reply)");
  if (n > VHB_MAX_FRAME)
    return vhb_fail(VHSMB1C_E_LIMIT, "the reply frame is %u bytes", (unsigned)n);
  memcpy(g_rep, p, n);
  g_rep_n = n;
  out->body = g_rep + VHB_HDR_LEN;
  out->body_len = n - VHB_HDR_LEN;
  return 0;
}

static int frame_inner(unsigned cmd, const unsigned char *words, size_t words_len,
                       const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
                       vhb_reply *out) {
  if (g_s.broken) return vhb_sess_lost();
  if (!g_s.io.connect) return vhb_fail(VHSMB1C_E_NOSESSION, "no transport");
  if (words_len > VHB_MAX_WORDS_LEN || bytes_len > VHB_MAX_BYTES_LEN)
    return vhb_fail(VHSMB1C_E_LIMIT, "a request does not fit one SMB1 frame");
  if ((words_len && !words) || (bytes_len && !bytes) || (words_len & 1))
    return vhb_fail(VHSMB1C_E_ARG, "bad request arguments");
  const unsigned mid = ex_next_mid();

  vhb_buf req{};
  vhb_hdr_build(&req, cmd, tid, g_s.uid, mid, (unsigned)(words_len / 2));
  if (words_len) vhb_buf_put(&req, words, words_len);
  vhb_w16(&req, (unsigned)bytes_len);
  if (bytes_len) vhb_buf_put(&req, bytes, bytes_len);
  if (req.oom) {
    vhb_buf_wipe_free(&req); /* a SESSION_SETUP request holds the NTLMv2 response */
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  unsigned char *rq = reinterpret_cast<unsigned char *>(req.p);

  /* Requests and replies each take a sequence number: this request's is
   * even, its reply's the next one. */
  const int signed_req = sign && vhb_sess_signing();
  const unsigned seq = g_s.sign_seq;
  if (signed_req) {
    uint8_t key[EX_MAC_KEY_MAX];
    const size_t kn = ex_mac_key(key);
    const int sr = vhb_sign_frame(key, kn, seq, rq, req.n);
    vhb_wipe(key, sizeof key);
    if (sr != 0) {
      vhb_buf_wipe_free(&req);
      return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    }
    g_s.sign_seq += 2;
    g_s.signs_sent++;
  }

  g_s.frames_sent++;
  vhb_buf rep{};
  int r = vhb_net_frame(&g_s.io, rq, req.n, &rep, g_s.timeout_ms);
  vhb_buf_wipe_free(&req);
  /* After a transport failure, or a reply that does not answer this request,
   * a late reply may still be on its way and the signing sequence is out of
   * step: nothing more can be matched on this connection. Only a lack of
   * memory while checking leaves the stream in order. */
  if (r != 0) {
    g_s.broken = 1;
  } else {
    r = ex_accept(cmd, mid, signed_req, seq, &rep, out);
    if (r != 0 && r != VHSMB1C_E_NOMEM) g_s.broken = 1;
  }
  vhb_buf_free(&rep);
  return r;
}

int vhb_frame(unsigned cmd, const unsigned char *words, size_t words_len,
              const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
              vhb_reply *out) {
  return frame_inner(cmd, words, words_len, bytes, bytes_len, tid, sign, out);
}

int vhb_frame_keep(unsigned cmd, const unsigned char *words, size_t words_len,
                   const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
                   vhb_reply *out) {
  return frame_inner(cmd, words, words_len, bytes, bytes_len, tid, sign, out);
}

void remember_status(const vhb_reply *r) {
  if (!r) {
    g_s.last_status = 0;
    g_s.last_status_is_nt = 1;
    g_s.last_code = VHSMB1C_OK;
    return;
  }
  g_s.last_status = r->status;
  g_s.last_status_is_nt = r->status_is_nt;
  g_s.last_code = vhb_status_code(r->status, r->status_is_nt);
}

int vhb_status_fail(const vhb_reply *r, const char *what) {
  remember_status(r);
  const int code = g_s.last_code;
  /* A warning such as BUFFER_OVERFLOW counts as success in the tables but
   * carries none of the results the command needs. */
  return vhb_fail(code < 0 ? code : VHSMB1C_E_PROTOCOL, "%s: %s", what,
                  vhb_status_name(r ? r->status : 0));
}

int vhb_rep_need(size_t need, const char *what) {
  if (g_rep_n >= need) return 0;
  return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply too short (%zu bytes)", what, g_rep_n);
}

int cmd_ok(unsigned cmd, const unsigned char *words, size_t words_len, const unsigned char *bytes,
           size_t bytes_len, unsigned tid, int sign, const char *what) {
  vhb_reply r{};
  const int rc = vhb_frame_keep(cmd, words, words_len, bytes, bytes_len, tid, sign, &r);
  if (rc != 0) return rc;
  if (r.status != 0) return vhb_status_fail(&r, what);
  return 0;
}
