/* The one request/reply exchange of the engine: the request is framed, given
 * a MID, signed while the session signs, sent through the transport, and the
 * reply (read straight into the session's kept reply) is verified and
 * checked to answer this very request before its view is handed out; a
 * failed exchange breaks the connection. Also the status helpers. */
#include <stdio.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_net/vhb_net.h"
#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* Bytes of a refused reply shown by the header-failure trace. */
enum { EX_TRACE_BYTES = 40 };
/* Whether the next request is signed: a signing server, a logon that
 * succeeded and was not a guest one. */
static int ex_signing(const vhb_sess *s) {
  return s->signing_on && s->authenticated;
}

int vhb_sess_lost(void) {
  return vhb_fail(VHSMB1C_E_NOSESSION, "the connection to the server was lost; connect again");
}

size_t vhb_mac_key(const vhb_sess *s, uint8_t key[VHB_MAC_KEY_MAX]) {
  size_t n = sizeof s->session_key;
  memcpy(key, s->session_key, n);
  if (!s->extsec && s->nt_len <= VHB_NT_RESP_MAX) {
    memcpy(key + n, s->nt_resp, s->nt_len);
    n += s->nt_len;
  }
  return n;
}

/* ---- the deadline of one call ------------------------------------------------ */

void vhb_call_begin(vhb_sess *s) {
  s->call_start_ms = vhb_now_ms();
}

int vhb_call_wait(const vhb_sess *s, long long from_ms) {
  if (s->deadline_ms <= 0) return s->timeout_ms;
  const long long left = s->call_start_ms + s->deadline_ms - from_ms;
  if (left <= 0) return 0;
  return left < s->timeout_ms ? (int)left : s->timeout_ms;
}

int vhb_call_late(const vhb_sess *s) {
  return s->deadline_ms > 0 && vhb_now_ms() >= s->call_start_ms + s->deadline_ms;
}

int vhb_call_late_fail(const vhb_sess *s) {
  return vhb_fail(VHSMB1C_E_NETWORK, VHB_DEADLINE_TEXT, s->deadline_ms);
}

/* A wait of `wait` ms that failed with r: when the deadline cut it short
 * and has now passed, the deadline is what ended it. */
static int ex_wait_failed(const vhb_sess *s, int r, int wait) {
  if (r == VHSMB1C_E_NETWORK && wait < s->timeout_ms && vhb_call_late(s))
    return vhb_call_late_fail(s);
  return r;
}

/* MID 0 is never sent: the counter's low 16 bits, skipping zero. */
static unsigned ex_next_mid(vhb_sess *s) {
  unsigned mid = (unsigned)(s->next_mid & 0xFFFF);
  s->next_mid++;
  if (mid == 0) {
    mid = (unsigned)(s->next_mid & 0xFFFF);
    s->next_mid++;
  }
  return mid;
}

/* An SMB2 message (0xFE 'SMB') in answer to NEGOTIATE: a server that speaks
 * only SMB2 and later. */
static int ex_smb2_answer(const vhb_pending *pend, size_t n_pend, const unsigned char *p,
                          size_t n) {
  static const unsigned char smb2[4] = {0xFE, 'S', 'M', 'B'};
  return n_pend == 1 && pend[0].cmd == VHB_CMD_NEGOTIATE && p && n >= sizeof smb2 &&
         memcmp(p, smb2, sizeof smb2) == 0;
}

static void ex_trace_bad_header(const unsigned char *p, size_t n) {
  if (!vhb_trace_on()) return;
  char line[32 + 3 * EX_TRACE_BYTES];
  int k = snprintf(line, sizeof line, "[hdr-fail] n=%zu:", n);
  for (size_t i = 0; i < n && i < EX_TRACE_BYTES && k > 0 && (size_t)k < sizeof line; i++)
    k += snprintf(line + k, sizeof line - (size_t)k, " %02x", p[i]);
  vhb_trace("%s", line);
}

/* Steps after the transport: the reply in s->rep (and sink) is checked and
 * viewed as the answer to one of the n pending requests; *which says which.
 * With one request pending its MID must match; with several the reply's MID
 * picks the request (servers may answer them in any order) before its
 * signature is checked with that request's sequence number. */
static int ex_accept(vhb_sess *s, const vhb_pending *pend, size_t n_pend, size_t *which,
                     const vhb_sink *sink, vhb_reply *out) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s->rep.p);
  const size_t n = s->rep.n;
  const size_t tail_n = sink ? sink->got : 0;
  if (!p || n < VHB_HDR_LEN || memcmp(p, VHB_SMB_MAGIC, sizeof VHB_SMB_MAGIC) != 0) {
    ex_trace_bad_header(p, p ? n : 0);
    if (ex_smb2_answer(pend, n_pend, p, n))
      return vhb_fail(VHSMB1C_E_UNSUPPORTED, "%s", VHB_NG_NO_SMB1);
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply is not an SMB1 header (%u bytes)",
                    (unsigned)(n + tail_n));
  }
  size_t k = 0;
  if (n_pend > 1) {
    const unsigned mid = (unsigned)p[VHB_HDR_MID] | ((unsigned)p[VHB_HDR_MID + 1] << 8);
    while (k < n_pend && pend[k].mid != mid) k++;
    if (k == n_pend)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply mid %u answers no request in flight", mid);
  }
  const vhb_pending &q = pend[k];
  /* A signing session trusts nothing of a reply before its signature, and
   * servers sign replies without setting SECURITY_SIGNATURE in them. */
  if (q.signed_req) {
    uint8_t key[VHB_MAC_KEY_MAX];
    const size_t kn = vhb_mac_key(s, key);
    const int ok = vhb_sign_check(key, kn, q.seq + 1, p, n, tail_n ? sink->buf : nullptr, tail_n);
    vhb_wipe(key, sizeof key);
    if (ok < 0) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    if (ok == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply signature does not verify");
  }
  vhb_reply_view(p, n, out);
  if (out->mid != q.mid)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply mid %u answers another request (%u)", out->mid,
                    q.mid);
  /* The header's command is the request's, AndX commands included: a chain
   * answers in the same order, its first command in the header. */
  if (out->cmd != q.cmd)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply command %02x does not answer %02x", out->cmd,
                    q.cmd);
  /* SMB1 has no asynchronous interim replies; a PENDING is never followed. */
  if (out->status_is_nt && out->status == VHB_ST_PENDING)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "SMB1 has no async interim (PENDING status on the reply)");
  if (n + tail_n > VHB_MAX_FRAME)
    return vhb_fail(VHSMB1C_E_LIMIT, "the reply frame is %u bytes", (unsigned)(n + tail_n));
  if (tail_n) {
    out->direct = sink->buf;
    out->direct_n = tail_n;
    out->direct_at = sink->at;
  }
  s->rep_flags2 = out->flags2;
  s->rep_kept = 1;
  *which = k;
  return 0;
}

/* The request of m as it goes out in req: header, MID, words and bytes,
 * signed while sign is set and the session signs; *p what its reply must
 * answer. 0 or a negative code, text set (req then empty). */
static int ex_build(vhb_sess *s, const vhb_msg *m, unsigned tid, int sign, vhb_buf *req,
                    vhb_pending *p) {
  if (s->broken) return vhb_sess_lost();
  if (!s->io.connect) return vhb_fail(VHSMB1C_E_NOSESSION, "no transport");
  if (vhb_call_late(s)) return vhb_call_late_fail(s);
  if (m->words.oom || m->bytes.oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  const size_t words_len = m->words.n, bytes_len = m->bytes.n;
  if (words_len > VHB_MAX_WORDS_LEN || bytes_len > VHB_MAX_BYTES_LEN)
    return vhb_fail(VHSMB1C_E_LIMIT, "a request does not fit one SMB1 frame");
  if (words_len & 1) return vhb_fail(VHSMB1C_E_ARG, "bad request arguments");
  *p = vhb_pending{};
  p->cmd = m->cmd;
  p->mid = ex_next_mid(s);

  vhb_hdr_build(req, s, m->cmd, tid, p->mid, (unsigned)(words_len / 2));
  if (words_len) vhb_buf_put(req, m->words.p, words_len);
  vhb_w16(req, (unsigned)bytes_len);
  if (bytes_len) vhb_buf_put(req, m->bytes.p, bytes_len);
  if (req->oom) {
    vhb_buf_wipe_free(req); /* a SESSION_SETUP request holds the NTLMv2 response */
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  /* Requests and replies each take a sequence number: this request's is
   * even, its reply's the next one. */
  p->signed_req = sign && ex_signing(s);
  p->seq = s->sign_seq;
  if (p->signed_req) {
    uint8_t key[VHB_MAC_KEY_MAX];
    const size_t kn = vhb_mac_key(s, key);
    const int sr =
        vhb_sign_frame(key, kn, p->seq, reinterpret_cast<unsigned char *>(req->p), req->n);
    vhb_wipe(key, sizeof key);
    if (sr != 0) {
      vhb_buf_wipe_free(req);
      return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    }
    s->sign_seq += 2;
    s->signs_sent++;
  }
  s->frames_sent++;
  return 0;
}

/* A transport that failed breaks the connection; when it failed as a
 * connection does (closed, reset, out of time, a send that did not go out)
 * the connection is lost, which a reconnect may repair. A transport's
 * refusal of what it read (framing, size) stays final like a refused reply:
 * the peer may be tampering. */
static void ex_transport_failed(vhb_sess *s, int r) {
  s->broken = 1;
  if (r == VHSMB1C_E_NETWORK) s->lost = 1;
}

/* After a transport failure, or a reply that does not answer the request,
 * a late reply may still be on its way and the signing sequence is out of
 * step: nothing more can be matched on this connection. Only a lack of
 * memory while checking leaves the stream in order. A refused reply keeps
 * its header fields (some callers remember its status) but hands out none
 * of its bytes. */
static int ex_collect(vhb_sess *s, const vhb_pending *pend, size_t n_pend, size_t *which,
                      vhb_reply *out, vhb_sink *sink, int r) {
  if (r != 0) {
    ex_transport_failed(s, r);
    return r;
  }
  r = ex_accept(s, pend, n_pend, which, sink, out);
  if (r != 0 && r != VHSMB1C_E_NOMEM) s->broken = 1;
  if (r != 0) {
    out->msg = out->words = out->bytes = vhb_rd{};
    out->direct = nullptr;
    out->direct_n = 0;
  }
  return r;
}

int vhb_exchange(vhb_sess *s, const vhb_msg *m, unsigned tid, int sign, vhb_reply *out,
                 vhb_sink *sink) {
  if (out) memset(out, 0, sizeof *out);
  if (!out) return vhb_fail(VHSMB1C_E_ARG, "bad request arguments");
  if (!s->ahead_busy) vhb_ahead_settle(s);
  vhb_buf req{};
  vhb_pending p{};
  int r = ex_build(s, m, tid, sign, &req, &p);
  if (r != 0) return r;
  p.sent_ms = vhb_now_ms();
  s->last_sent = p;
  const int wait = vhb_call_wait(s, p.sent_ms);
  r = vhb_net_frame(&s->io, reinterpret_cast<const unsigned char *>(req.p), req.n, &s->rep, sink,
                    wait, p.sent_ms);
  vhb_buf_wipe_free(&req);
  if (r != 0) r = ex_wait_failed(s, r, wait);
  size_t which = 0;
  return ex_collect(s, &p, 1, &which, out, sink, r);
}

int vhb_exchange_send(vhb_sess *s, const vhb_msg *m, unsigned tid, vhb_pending *out) {
  if (!s->broken && s->io.connect && !s->io.send)
    return vhb_fail(VHSMB1C_E_UNSUPPORTED, "the transport sends one request at a time");
  if (!s->ahead_busy) vhb_ahead_settle(s);
  vhb_buf req{};
  int r = ex_build(s, m, tid, 1, &req, out);
  if (r != 0) return r;
  out->sent_ms = vhb_now_ms();
  r = vhb_net_send(&s->io, reinterpret_cast<const unsigned char *>(req.p), req.n);
  vhb_buf_wipe_free(&req);
  /* A request that may have gone out in part leaves the stream unusable. */
  if (r != 0) ex_transport_failed(s, r);
  return r;
}

int vhb_exchange_collect(vhb_sess *s, const vhb_pending *pend, size_t n, size_t *which,
                         vhb_reply *out, vhb_sink *sink, long long from_ms) {
  memset(out, 0, sizeof *out);
  if (s->broken) return vhb_sess_lost();
  if (!pend || n == 0) return vhb_fail(VHSMB1C_E_ARG, "no request in flight");
  const int wait = vhb_call_wait(s, from_ms);
  int r = vhb_net_frame(&s->io, nullptr, 0, &s->rep, sink, wait, from_ms);
  if (r != 0) r = ex_wait_failed(s, r, wait);
  return ex_collect(s, pend, n, which, out, sink, r);
}

int vhb_exchange_ok(vhb_sess *s, const vhb_msg *m, unsigned tid, const char *what) {
  vhb_reply r{};
  const int rc = vhb_exchange(s, m, tid, 1, &r);
  if (rc != 0) return rc;
  if (r.status != 0) return vhb_status_fail(s, &r, what);
  return 0;
}

int vhb_reply_words(const vhb_reply *r, unsigned min_wc, const char *what, int say_expected) {
  if (r->msg.n <= VHB_HDR_LEN)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply too short (%zu bytes)", what, r->msg.n);
  if (r->wc < min_wc) {
    if (say_expected)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply WordCount %u (%u expected)", what, r->wc,
                      min_wc);
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply WordCount %u", what, r->wc);
  }
  if (r->words.bad)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply too short (%zu bytes)", what, r->msg.n);
  return 0;
}

void vhb_remember_status(vhb_sess *s, const vhb_reply *r) {
  if (!r) {
    s->last_status = 0;
    s->last_status_is_nt = 1;
    s->last_code = VHSMB1C_OK;
    return;
  }
  s->last_status = r->status;
  s->last_status_is_nt = r->status_is_nt;
  s->last_code = vhb_status_code(r->status, r->status_is_nt);
}

int vhb_status_fail(vhb_sess *s, const vhb_reply *r, const char *what) {
  vhb_remember_status(s, r);
  const int code = s->last_code;
  /* A warning such as BUFFER_OVERFLOW counts as success in the tables but
   * carries none of the results the command needs. */
  return vhb_fail(code < 0 ? code : VHSMB1C_E_PROTOCOL, "%s: %s", what,
                  vhb_status_name(s, r ? r->status : 0));
}

vhb_fail_keep::vhb_fail_keep(vhb_sess *s)
    : s_(s), armed_(0), status_(0), status_is_nt_(0), code_(0) {
  text_[0] = '\0';
}

int vhb_fail_keep::keep(int rc) {
  if (rc == 0 || armed_) return rc;
  armed_ = 1;
  snprintf(text_, sizeof text_, "%s", vhb_error());
  status_ = s_->last_status;
  status_is_nt_ = s_->last_status_is_nt;
  code_ = s_->last_code;
  return rc;
}

vhb_fail_keep::~vhb_fail_keep() {
  if (!armed_) return;
  vhb_set_error("%s", text_);
  s_->last_status = status_;
  s_->last_status_is_nt = status_is_nt_;
  s_->last_code = code_;
}
