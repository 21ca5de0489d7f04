/* Writes the seed corpus of every fuzz target (`fuzz_seed_gen <corpus dir>`).
 * Wire seeds come from the library itself: the client flow is run against
 * the in-process fake server through a recording tunnel record, so the
 * requests seed the fake-server targets and the replies the client and
 * reply-parser targets; the client's seeds are replayed once to prove they
 * drive the same flow. Text seeds are written out as they stand. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client_flow.h"
#include "vhb_fake/fake_internal.h"
#include "vhb_net/vhb_net.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

namespace {

using bytes = std::string;

std::string g_root;
int g_files;

void die(const char *what) {
  fprintf(stderr, "fuzz_seed_gen: %s\n", what);
  exit(1);
}

void put(const char *target, const char *name, const bytes &b) {
  const std::string dir = g_root + "/" + target;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create a corpus folder");
  const std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0)
    die("cannot write a seed");
  g_files++;
}

bytes of(const vhb_buf &b) {
  return b.p ? bytes(b.p, b.n) : bytes();
}

bytes b64dec(const char *s) {
  vhb_buf b{};
  if (vhb_b64dec(s, &b) != 0) die("base64 from the fake does not decode");
  bytes r = of(b);
  vhb_buf_free(&b);
  return r;
}

/* ---- recording the client flow against the fake --------------------------- */

std::vector<bytes> g_reqs, g_reps;
/* The requests of the signed recording, for the serve_stream seeds. */
std::vector<bytes> g_signed_reqs;

int rec_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
             char **oe) {
  (void)ctx;
  const velkanor_io *fake = vhsmb1c_io_fake();
  const int rc = fake->http_post(fake->ctx, url, body, ct, ob, code, oe);
  if (rc == 0 && *ob) {
    g_reqs.push_back(b64dec(body));
    g_reps.push_back(b64dec(*ob));
  }
  return rc;
}

void rec_free(void *ctx, void *p) {
  const velkanor_io *fake = vhsmb1c_io_fake();
  (void)ctx;
  fake->free_buf(fake->ctx, p);
}

const velkanor_io k_rec_io = {nullptr, nullptr, rec_post, rec_free};

/* Replays recorded replies, as the client target does. */
size_t g_replay_at;
int replay_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
                char **oe) {
  (void)ctx;
  (void)url;
  (void)body;
  (void)ct;
  (void)oe;
  if (g_replay_at >= g_reps.size()) return -1;
  const bytes &r = g_reps[g_replay_at++];
  *ob = vhb_b64enc(r.data(), r.size());
  *code = 200;
  return *ob ? 0 : -1;
}
const velkanor_io k_replay_io = {nullptr, nullptr, replay_post, nullptr};

/* The fake's switches for a recorded connection; the same bits the
 * fake_session target reads from its first byte. */
enum { SW_SIGN = 1, SW_NO_EXTSEC = 2, SW_PAGE3 = 4 };

void set_switches(unsigned sw) {
  if (vhb_fake_load(FZ_TREE) != 0) die("the fuzz tree does not load");
  vhb_fake_fault("sign_required", sw & SW_SIGN ? 1 : 0);
  vhb_fake_fault("no_extsec", sw & SW_NO_EXTSEC ? 1 : 0);
  if (sw & SW_PAGE3) vhb_fake_fault("page", 3);
}

/* Records one flow; writes the fake_session seed (switches, requests) and,
 * when replayable, the client seed (flags, replies) after checking that the
 * replay runs the flow exactly as the recording did. */
void record(const char *name, unsigned flags, unsigned sw, bool client_seed) {
  g_reqs.clear();
  g_reps.clear();
  set_switches(sw);
  std::string live;
  fz_client_flow(&k_rec_io, flags, &live);
  if (live.rfind("0 ", 0) != 0) die("the recorded flow did not log on");
  bytes sess(1, (char)sw), cli(1, (char)flags);
  for (const bytes &q : g_reqs) fz_put_chunk(&sess, q.data(), q.size());
  for (const bytes &r : g_reps) fz_put_chunk(&cli, r.data(), r.size());
  put("fake_session", name, sess);
  printf("%-20s %zu frames, results: %s\n", name, g_reqs.size(), live.c_str());
  if (!client_seed) return;
  g_replay_at = 0;
  std::string again;
  fz_client_flow(&k_replay_io, flags, &again);
  if (again != live) {
    fprintf(stderr, "recorded: %s\nreplayed: %s\n", live.c_str(), again.c_str());
    die("a client seed does not replay its flow");
  }
  put("client", name, cli);
}

unsigned cmd_of(const bytes &m) {
  return m.size() > VHB_HDR_CMD ? (uint8_t)m[VHB_HDR_CMD] : 0;
}

/* ---- seeds from the wire ----------------------------------------------------- */

void wire_seeds() {
  record("guest_extsec", 0, 0, true);
  record("guest_plain", 0, SW_NO_EXTSEC, true);
  record("user_plain_domain", FZ_FLOW_USER | FZ_FLOW_DOMAIN, SW_NO_EXTSEC, true);
  /* Signed replies carry a key made from the logon's time stamp, so this
   * connection seeds only the server side. */
  record("user_signed_paged", FZ_FLOW_USER, SW_SIGN | SW_PAGE3, false);
  g_signed_reqs = g_reqs;
  /* The last recording stays in g_reqs / g_reps for the single-frame seeds. */
  record("user_extsec_paged", FZ_FLOW_USER, SW_PAGE3, true);

  /* One request per command (both logon legs), with the state it met. */
  int legs = 0;
  unsigned seen[256] = {};
  for (const bytes &q : g_reqs) {
    const unsigned c = cmd_of(q);
    unsigned st = 1 | 2 | 4; /* a named extended session */
    char name[48];
    if (c == VHB_CMD_NEGOTIATE) {
      st = 0;
    } else if (c == VHB_CMD_SESSION_SETUP_ANDX) {
      st = legs++ ? 2 | 8 : 2;
    } else if (seen[c]++) {
      continue;
    }
    snprintf(name, sizeof name, "cmd%02x_%d", c, legs);
    put("fake_frame", name, bytes(1, (char)st) + q);
  }

  /* Reply headers and search data blocks. */
  bool first_find = true;
  unsigned hseen[256] = {};
  for (const bytes &r : g_reps) {
    const unsigned c = cmd_of(r);
    if (!hseen[c]++) {
      char name[32];
      snprintf(name, sizeof name, "reply%02x", c);
      put("hdr_parse", name, r.substr(0, 48));
    }
    if (c == VHB_CMD_TRANSACTION2 && first_find && r.size() > VHB_HDR_WORDS + 16) {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(r.data());
      const unsigned dcount = vhb_r16(p + VHB_HDR_WORDS + 12);
      const unsigned doff = vhb_r16(p + VHB_HDR_WORDS + 14);
      if (doff && vhb_range_ok(doff, dcount, r.size())) {
        put("find_parse", "fake_unicode_page", bytes(1, '\1') + r.substr(doff, dcount));
        first_find = false;
      }
    }
  }
  if (first_find) die("no search reply was recorded");
}

/* ---- search entries built by hand (8-bit names) ------------------------------- */

void entry(bytes *b, const char *name, bool dir, uint64_t size, bool last) {
  vhb_buf e{};
  const size_t nl = strlen(name);
  const size_t len = 94 + nl;
  vhb_w32(&e, last ? 0 : (uint32_t)((len + 7) & ~(size_t)7));     /* NextEntryOffset */
  vhb_w32(&e, 0);                                                 /* FileIndex */
  for (int i = 0; i < 4; i++) vhb_w64(&e, 0x01D9000000000000ull); /* the four times */
  vhb_w64(&e, size);
  vhb_w64(&e, (size + 65535) & ~65535ull);
  vhb_w32(&e, dir ? 0x10 : 0x20);
  vhb_w32(&e, (uint32_t)nl);
  vhb_w32(&e, 0); /* EaSize */
  vhb_buf_byte(&e, 0);
  vhb_buf_byte(&e, 0);
  for (int i = 0; i < 24; i++) vhb_buf_byte(&e, 0); /* ShortName */
  vhb_buf_put(&e, name, nl);
  while (!last && e.n % 8) vhb_buf_byte(&e, 0);
  b->append(of(e));
  vhb_buf_free(&e);
}

void find_seeds() {
  bytes b(1, '\0');
  entry(&b, ".", true, 0, false);
  entry(&b, "..", true, 0, false);
  entry(&b, "Sub", true, 0, false);
  entry(&b, ".hidden", false, 1, false);
  entry(&b, "caf\xc3\xa9.txt", false, 3, true);
  put("find_parse", "oem_names", b);
}

/* ---- NTLM and SPNEGO tokens ------------------------------------------------------ */

void ntlm_seeds() {
  if (vhb_fake_load(FZ_TREE) != 0) die("the fuzz tree does not load");
  vhb_buf ch{};
  vhb_fake_challenge_msg(&g_fconn, &ch);
  const bytes chal = of(ch);
  put("ntlm_type2", "fake_challenge", chal);
  bytes bare = chal.substr(0, 48);
  for (int i = 40; i < 48; i++) bare[i] = 0; /* no target information */
  put("ntlm_type2", "no_target_info", bare);

  vhb_buf t{};
  vhb_spnego_resp_fake(reinterpret_cast<const uint8_t *>(ch.p), ch.n, &t);
  put("spnego_unwrap", "negtokenresp_challenge", of(t));
  vhb_buf_free(&t);
  put("spnego_unwrap", "accept_completed",
      bytes(reinterpret_cast<const char *>(VHB_SPNEGO_DONE), sizeof VHB_SPNEGO_DONE));
  put("spnego_unwrap", "bare_challenge", chal);

  vhb_type2 t2;
  if (vhb_ntlm_parse_type2(reinterpret_cast<const uint8_t *>(ch.p), ch.n, &t2) != 0)
    die("the fake's challenge does not parse");
  memcpy(t2.challenge, FZ_CHALLENGE, sizeof t2.challenge);
  vhb_buf_free(&ch);
  uint8_t key[16];
  struct {
    const char *name, *dom, *user, *pass;
  } ids[] = {{"user", FZ_DOMAIN, FZ_USER, FZ_PASS},
             {"anonymous", "", "", ""},
             {"other_user", "", "someone", "else"}};
  for (const auto &id : ids) {
    vhb_buf a{};
    if (vhb_ntlm_build_type3(&t2, id.dom, id.user, id.pass, 1700000000, &a, key) != 0)
      die("cannot build an AUTHENTICATE");
    put("ntlm_auth", id.name, of(a));
    if (id.user == ids[0].user) {
      vhb_buf w{};
      vhb_spnego_wrap_type3(reinterpret_cast<const uint8_t *>(a.p), a.n, &w);
      put("ntlm_auth", "user_in_spnego", of(w));
      put("spnego_unwrap", "negtokenresp_authenticate", of(w));
      vhb_buf_free(&w);
      uint8_t k2[16];
      if (vhb_ntlm_verify_type3(reinterpret_cast<const uint8_t *>(a.p), a.n, FZ_CHALLENGE, FZ_USER,
                                FZ_PASS, k2) != 0)
        die("the user's AUTHENTICATE seed does not verify");
    }
    vhb_buf_free(&a);
  }

  vhb_buf t1{}, init{};
  vhb_ntlm_build_type1(&t1);
  vhb_spnego_wrap_type1(reinterpret_cast<const uint8_t *>(t1.p), t1.n, &init);
  put("spnego_init", "negtokeninit", of(init));
  put("spnego_init", "bare_negotiate", of(t1));
  vhb_buf_free(&t1);
  vhb_buf_free(&init);

  uint8_t nth[16], v2[16], cc[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  vhb_ntlm_hashes_dom(FZ_USER, FZ_DOMAIN, FZ_PASS, nth, v2);
  vhb_buf nt{};
  vhb_ntlm_v2_nt_response(v2, FZ_CHALLENGE, cc, t2.target_info, t2.target_info_len, 1700000000, &nt,
                          key);
  put("ntlm_v2", "with_target_info", of(nt));
  uint8_t k2[16];
  if (vhb_ntlm_verify_v2(FZ_USER, FZ_DOMAIN, FZ_PASS, FZ_CHALLENGE,
                         reinterpret_cast<const uint8_t *>(nt.p), nt.n, k2) != 0)
    die("the NT response seed does not verify");
  vhb_buf_free(&nt);
  vhb_ntlm_v2_nt_response(v2, FZ_CHALLENGE, cc, nullptr, 0, 1700000000, &nt, key);
  put("ntlm_v2", "empty_av_list", of(nt));
  vhb_buf_free(&nt);
}

/* ---- srvsvc answers ------------------------------------------------------------------ */

void rpc_seeds(const bytes &answer);

void srvsvc_seeds() {
  const char *trees[][2] = {{"fuzz_tree", FZ_TREE},
                            {"one_share", R"({"shares":[{"name":"Only"}]})"},
                            {"no_shares", R"({"shares":[]})"}};
  for (const auto &t : trees) {
    if (vhb_fake_load(t[1]) != 0) die("a srvsvc tree does not load");
    vhb_buf req{}, ans{};
    vhb_srvsvc_build_request(&req, 2);
    vhb_fake_srvsvc(reinterpret_cast<const uint8_t *>(req.p), req.n, &ans);
    vhb_share_list l{};
    if (vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(ans.p), ans.n, &l) != 0)
      die("the fake's share list does not parse");
    vhb_share_list_free(&l);
    put("srvsvc_parse", t[0], of(ans));
    if (strcmp(t[0], "fuzz_tree") == 0) {
      rpc_seeds(of(ans));
      /* EntriesRead and the array's count whose product with the entry
       * size wraps to 8 where size_t is 32 bits, the real entries, then
       * non-zero bytes in place of the strings and the tail. */
      const uint32_t entries = vhb_r32(ans.p + 36);
      bytes wrap = of(ans).substr(0, 48 + 12 * (size_t)entries) + bytes(64, 'A');
      for (size_t at : {36, 44}) wrap.replace(at, 4, "\x56\x55\x55\x15", 4);
      put("srvsvc_parse", "count_wraps_32bit", wrap);
    }
    vhb_buf_free(&req);
    vhb_buf_free(&ans);
  }
}

/* ---- transports: NBSS stream, canned records, tunnel answers ------------------------- */

/* The request as a session message of a stream. */
bytes framed(const bytes &q);

/* Streams a client may not send: a second NEGOTIATE, an unsigned
 * SESSION_SETUP after a signed logon, a wrong UID, a TID never connected;
 * each after a logon, so the refusal is met. */
void serve_refusal_seeds() {
  size_t logged = 0; /* the requests up to the logon's last leg */
  for (size_t i = 0; i < g_reqs.size(); i++)
    if (cmd_of(g_reqs[i]) == VHB_CMD_SESSION_SETUP_ANDX) logged = i + 1;
  if (!logged || logged >= g_reqs.size()) die("no logon was recorded");
  bytes again(1, '\xff');
  for (size_t i = 0; i < g_reqs.size(); i++) {
    again += framed(g_reqs[i]);
    if (i + 1 == logged + 1) again += framed(g_reqs[0]);
  }
  put("serve_stream", "second_negotiate", again);

  size_t signed_logged = 0, first_leg = 0;
  for (size_t i = 0; i < g_signed_reqs.size(); i++)
    if (cmd_of(g_signed_reqs[i]) == VHB_CMD_SESSION_SETUP_ANDX) {
      if (!first_leg) first_leg = i + 1;
      signed_logged = i + 1;
    }
  if (!first_leg) die("no signed logon was recorded");
  bytes relogon(1, '\xff');
  for (size_t i = 0; i < g_signed_reqs.size(); i++) {
    relogon += framed(g_signed_reqs[i]);
    if (i + 1 == signed_logged + 1) relogon += framed(g_signed_reqs[first_leg - 1]);
  }
  put("serve_stream", "unsigned_logon_after_signed", relogon);

  /* The UID or the TID of every request after the logon changed. */
  const struct {
    const char *name;
    size_t at;
  } fields[] = {{"wrong_uid", VHB_HDR_UID}, {"unconnected_tid", VHB_HDR_TID}};
  for (const auto &f : fields) {
    bytes v(1, '\xff');
    for (size_t i = 0; i < g_reqs.size(); i++) {
      bytes q = g_reqs[i];
      const unsigned c = cmd_of(q);
      if (i >= logged && c != VHB_CMD_TREE_CONNECT_ANDX && q.size() > f.at + 1) {
        q[f.at] = (char)(q[f.at] ^ 0x77);
        q[f.at + 1] = (char)(q[f.at + 1] ^ 0x01);
      }
      v += framed(q);
    }
    put("serve_stream", f.name, v);
  }
}

bytes nbss_hdr(unsigned type, size_t n) {
  const char h[4] = {(char)type, (char)(n >> 16), (char)(n >> 8), (char)n};
  return bytes(h, 4);
}

bytes framed(const bytes &q) {
  return nbss_hdr(0, q.size()) + q;
}

std::string b64(const bytes &b) {
  char *t = vhb_b64enc(b.data(), b.size());
  if (!t) die("out of memory");
  std::string r = t;
  free(t);
  return r;
}

/* The recorded reply of command cmd (the first one), or nothing. */
const bytes *reply_of(unsigned cmd) {
  for (const bytes &r : g_reps)
    if (cmd_of(r) == cmd) return &r;
  return nullptr;
}

void transport_seeds() {
  /* nbss_stream: flags, sink size (2 bytes), data block start, the stream. */
  bytes s1("\x01\x00\x00\xff", 4);
  for (size_t i = 0; i < g_reps.size() && i < 6; i++)
    s1 += nbss_hdr(0, g_reps[i].size()) + g_reps[i];
  put("nbss_stream", "replies", s1);
  const bytes &neg = g_reps.at(0);
  bytes s2("\x00\x00\x00\xff", 4);
  for (int i = 0; i < 3; i++) s2 += nbss_hdr(0x85, 0);
  s2 += nbss_hdr(0, 0) + nbss_hdr(0, neg.size()) + neg;
  for (int i = 0; i < 17; i++) s2 += nbss_hdr(0x85, 0);
  s2 += nbss_hdr(0, neg.size()) + neg;
  put("nbss_stream", "keepalives", s2);
  const bytes *rd = reply_of(VHB_CMD_READ_ANDX);
  if (!rd) die("no READ reply was recorded");
  bytes s3("\x03\x00\x10\x3c", 4); /* a 4096-byte sink, data from offset 60 */
  s3 += nbss_hdr(0, rd->size()) + *rd + nbss_hdr(0, rd->size()) + *rd + nbss_hdr(0x81, 0);
  put("nbss_stream", "sink_read", s3);
  put("nbss_stream", "cut_frame", bytes("\x01\x00\x00\xff", 4) + nbss_hdr(0, 200) + neg);

  /* serve_stream: the piece size minus one, then a client's stream. */
  bytes v1(1, '\xff');
  v1 += nbss_hdr(0x81, 68) + bytes(68, 'A') + nbss_hdr(0x85, 0);
  for (const bytes &q : g_reqs) v1 += nbss_hdr(0, q.size()) + q;
  put("serve_stream", "session", v1);
  bytes v2(1, '\x06');
  for (size_t i = 0; i < g_reqs.size() && i < 4; i++)
    v2 += nbss_hdr(0, g_reqs[i].size()) + g_reqs[i];
  put("serve_stream", "pieces", v2);
  serve_refusal_seeds();
  put("serve_stream", "oversized", bytes(1, '\x03') + nbss_hdr(0, 65536));
  put("serve_stream", "not_smb", bytes(1, '\x00') + nbss_hdr(0, 5) + "hello");

  /* canned: the entry, then a URL or a post. */
  put("canned", "url", bytes("\0\x20", 2) + "smbrpc://fuzzhost:445/frame");
  put("canned", "url_ipv6", bytes("\0\x05", 2) + "smbrpc://[fe80::1]:1445/frame");
  put("canned", "url_bare_ipv6", bytes("\0\xff", 2) + "smbrpc://::1:139/x");
  const char url[] = "smbrpc://fuzzhost:445/frame";
  for (size_t i = 0; i < 2; i++) {
    bytes post(1, '\1');
    fz_put_chunk(&post, url, sizeof url - 1);
    post += b64(g_reqs.at(i));
    put("canned", i ? "fake_logon" : "fake_negotiate", post);
  }
  put("canned", "socket_negotiate", bytes(1, '\2') + b64(g_reqs.at(0)));
  put("canned", "socket_garbage", bytes(1, '\2') + "not*base64");

  /* tunnel_reply: the host, the port selector, then one answer per post:
   * control byte (bits 3-7 the status from the table), body. */
  bytes t1;
  fz_put_chunk(&t1, "fuzzhost", 8);
  t1 += '\0';
  const struct {
    unsigned ctl;
    std::string body;
  } answers[] = {{0x02, b64(g_reps.at(0))},
                 {0x06, b64(g_reps.at(1))},
                 {0x0A, ""},
                 {0x12, "forbidden"},
                 {0x00, ""},
                 {0x02, "!!not base64!!"},
                 {0x01, b64(g_reps.at(0))},
                 {0x3A, "<html>500</html>"},
                 {0xFA, std::string("\xc8\x00", 2) + b64(g_reps.at(2))}};
  for (const auto &a : answers) {
    const bytes c = bytes(1, (char)a.ctl) + a.body;
    fz_put_chunk(&t1, c.data(), c.size());
  }
  put("tunnel_reply", "answers", t1);
  bytes t2;
  fz_put_chunk(&t2, "[::1]", 5);
  t2 += '\x81'; /* port 0, a record without free_buf */
  const bytes c2 = bytes(1, '\x02') + b64(g_reps.at(0));
  fz_put_chunk(&t2, c2.data(), c2.size());
  put("tunnel_reply", "ipv6_no_free_buf", t2);
}

/* ---- rpc_join: a share list's answer whole, in fragments, and cut ----------------------- */

void rpc_seeds(const bytes &answer) {
  put("rpc_join", "whole", bytes(1, '\0') + answer);
  /* The same answer as two fragments. */
  const size_t hdr = 24, stub_n = answer.size() - hdr, first = stub_n / 2;
  bytes f1 = answer.substr(0, hdr) + answer.substr(hdr, first);
  bytes f2 = answer.substr(0, hdr) + answer.substr(hdr + first);
  f1[3] = 1;
  f2[3] = 2;
  f1[8] = (char)(f1.size() & 0xFF), f1[9] = (char)(f1.size() >> 8);
  f2[8] = (char)(f2.size() & 0xFF), f2[9] = (char)(f2.size() >> 8);
  put("rpc_join", "two_fragments", bytes(1, '\0') + f1 + f2);
  bytes cut(1, '\1');
  const bytes stub = answer.substr(hdr);
  fz_put_chunk(&cut, stub.data(), stub.size());
  cut += bytes("\x10\x00\x00\x00\x20\x00", 6);
  put("rpc_join", "cut", cut);
}

/* ---- adapters: calls of the handler and the backend ------------------------------------- */

struct calls {
  bytes b;
  calls &op(unsigned o, int size, std::initializer_list<std::string> texts) {
    bytes c(1, (char)o);
    c += (char)(size & 0xFF);
    c += (char)((size >> 8) & 0xFF);
    bool first = true;
    for (const std::string &t : texts) {
      if (!first) c += '\0';
      c += t;
      first = false;
    }
    fz_put_chunk(&b, c.data(), c.size());
    return *this;
  }
};

void adapter_seeds() {
  const std::string user = R"({"HostName":"fake","UserName":"fuzz","Password":"secret"})";
  const std::string guest = R"({"FullUrl":"smb://fake/Public","ID":"x"})";
  const std::string cfg =
      R"({"HostName":"fake","UserName":"fuzz","Password":"secret","Path":"/Public"})";
  calls h;
  h.b = bytes(1, '\0');
  h.op(0, 4096, {user})
      .op(0, 20, {guest})
      .op(1, 4096, {user, ""})
      .op(1, 4096, {user, "Public/Docs"})
      .op(1, 100, {guest, "Public/Many"})
      .op(2, 4096, {user, R"({"path":"Public/notes.txt"})"})
      .op(2, 4096,
          {user, R"({"path":"big.bin","locator":"smb1://fake//Public/big.bin","folder":false})"})
      .op(2, 4096, {user, R"({"path":"Public/Docs","folder":true})"})
      .op(3, 4096, {user, "{}"})
      .op(1, -1, {"not json", ""});
  put("adapters", "handler", h.b);
  calls b;
  b.b = bytes(1, (char)SW_PAGE3);
  b.op(4, 0, {cfg})
      .op(5, 2, {"", ""})
      .op(5, 5, {"Docs", "1"})
      .op(5, 64, {"Public/Many", ""})
      .op(6, 0, {"Docs/a.txt"})
      .op(6, 0, {"Public/Docs"})
      .op(6, 0, {"/"})
      .op(7, 300, {"notes.txt"})
      .op(7, 10, {"Public/big.bin"})
      .op(5 | 0x80, 1, {"Docs", ""})
      .op(8, 0, {})
      .op(5, 3, {"", ""});
  put("adapters", "backend_in_share", b.b);
  calls r;
  r.b = bytes(1, (char)(16 | 2));
  r.op(4, 0, {user})
      .op(5, 3, {"", ""})
      .op(5, 4, {"Public/Docs", ""})
      .op(5, 4, {"Docs/Sub", ""})
      .op(6, 0, {"Public"})
      .op(7, 500, {"Docs/b.txt"})
      .op(9, 445, {"fake", "Public", "Docs/a.txt"})
      .op(9, 0, {"smb1://fake//Public/x", "123", "y"});
  put("adapters", "backend_root_fake_link", r.b);
}

/* ---- text seeds ---------------------------------------------------------------------- */

void text_seeds() {
  put("fake_load", "fuzz_tree", FZ_TREE);
  put("fake_load", "guest_only",
      R"({"guest":true,"shares":[{"name":"G","root":[{"name":"x","size":5,"deny":true}]}]})");
  put("fake_load", "generated",
      R"({"users":[{"name":"a","pass":"b"},{"name":"c"}],"shares":[{"name":"S","root":[)"
      R"({"name":"gen","generate":5,"prefix":"p_","mtime":1},{"name":"d","children":[)"
      R"({"name":"e","children":[{"name":"f","text":"t"}]}]}]}]})");
  put("fake_load", "refused", R"({"shares":[{"name":""}]})");

  put("settings", "full_url",
      R"({"FullUrl":"smb://DOM;user:pw@server:139/Share/dir","LocalPort":8137})");
  put("settings", "fields",
      R"({"HostName":"server","ServerPort":445,"DomainName":"D","UserName":"u","Password":"p","Path":"/Share/a/b"})");
  put("settings", "text_port", R"({"HostName":"h","Port":"139","UserName":true})");
  put("settings", "refused",
      R"({"Path":"a/../b","UserName":["demo"],"Port":-1,"Port":"445","FullUrl":"smb1://h/x"})");

  put("url_parse", "full", "smb://DOM;user:pass@host:445/Share/dir/file");
  put("url_parse", "ipv6", "//[::1]:1445/share");
  put("url_parse", "bare", "host");
  put("url_parse", "share_path", "Share\\folder/sub");

  put("b64dec", "padded", "U01CIHJlcGx5IQ==");
  put("b64dec", "wrapped", "/1NNQnIA\r\nAAAA\n");
  put("b64dec", "urlsafe", "-_-_AA");

  put("vpath", "mixed", "\\Docs/Sub\\\\file.txt/");
  put("vpath", "dot", "a/./b");
  put("vpath", "utf8", "caf\xc3\xa9/\xf0\x9f\x98\x80");

  put("utf", "ascii_utf16", bytes("n\0a\0m\0e\0", 8));
  static const char pair[] = {'=', '\xd8', '\0', '\xde', 'a', '\0'}; /* U+1F600 'a' */
  put("utf", "surrogates_utf16", bytes(pair, sizeof pair));
  put("utf", "utf8_mixed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seed_gen <corpus dir>\n");
    return 2;
  }
  g_root = argv[1];
  if (mkdir(g_root.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create the corpus folder");
  static const uint8_t cc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  vhb_ntlm_test_fix_client_challenge(cc);
  wire_seeds();
  transport_seeds();
  adapter_seeds();
  find_seeds();
  ntlm_seeds();
  srvsvc_seeds();
  text_seeds();
  printf("%d seeds written under %s\n", g_files, g_root.c_str());
  return 0;
}
