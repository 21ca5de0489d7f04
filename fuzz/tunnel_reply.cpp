/* The host tunnel transport against a host whose http_post answers from the
 * input. The first chunk (2-byte length, then bytes) is the host name the
 * tunnel connects with, the byte after it the port selector and whether the
 * record has a free_buf; then each chunk is one post's answer: a control
 * byte (bit 0: the post fails, bit 1: a body, bit 2: an error text, bits
 * 3-7: the HTTP status from a table, 31 for the next two bytes) and the body
 * text. The frame's result must follow from the answer alone (a failed post
 * or another status than 200 a network error, 401 and 403 an
 * authentication error, a missing or non-base64 body a protocol error, else
 * the body's bytes as the reply); the URL must read back as the host and
 * port connected to, the posted body must be the request, and every text
 * handed to the library must come back once. */
#include <ctype.h>
#include <string.h>

#include <set>

#include "fuzz_util.h"
#include "vhb_net/net_internal.h"

namespace {

enum {
  FZ_FAIL = 1,
  FZ_BODY = 2,
  FZ_ERRTEXT = 4,
  FZ_RAW_CODE = 31,
  FZ_NO_FREE_BUF = 0x80,
  FZ_FRAMES = 16
};
/* Statuses an HTTP stack may hand back, and values no HTTP status has. */
const long k_codes[] = {200, 401, 403, 0,   100,  204,         206,          301,         302,
                        400, 404, 407, 500, 502,  503,         199,          201,         299,
                        600, 999, 1,   -1,  -200, 2147483647L, -2147483647L, 401 + 65536L};
const int k_ports[] = {445, 0, 139, 1, 65535, 8445};

const uint8_t k_req[48] = {0xFF, 'S', 'M', 'B', 0x2E, 1, 2, 3, 4, 5, 6, 7, 8};

struct fz_host {
  unsigned ctl;
  long code;
  std::string body;
  std::string sent_url, sent_body, sent_ct;
  int posts;
  bool track; /* the record has a free_buf, so releases can be counted */
  std::set<void *> live;
};
fz_host g_h;

char *fz_give(const std::string &s) {
  char *p = strdup(s.c_str());
  if (!p) abort();
  if (g_h.track) g_h.live.insert(p);
  return p;
}

int fz_http_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                 long *code, char **oe) {
  FZ_CHECK(ctx == &g_h, "the host's context is not passed back");
  FZ_CHECK(url && body && ct && ob && code && oe, "a post without all its arguments");
  FZ_CHECK(!*ob && *code == 0 && !*oe, "the outputs are not preset");
  g_h.posts++;
  g_h.sent_url = url;
  g_h.sent_body = body;
  g_h.sent_ct = ct;
  if (g_h.ctl & FZ_BODY) *ob = fz_give(g_h.body);
  if (g_h.ctl & FZ_ERRTEXT) *oe = fz_give("the host's own words");
  *code = g_h.code;
  return (g_h.ctl & FZ_FAIL) ? -1 : 0;
}

void fz_free_buf(void *ctx, void *p) {
  FZ_CHECK(ctx == &g_h, "the host's context is not passed back");
  FZ_CHECK(g_h.live.erase(p) == 1, "a text released that was not handed out, or twice");
  free(p);
}

const velkanor_io k_with_free = {&g_h, nullptr, fz_http_post, fz_free_buf};
const velkanor_io k_without_free = {&g_h, nullptr, fz_http_post, nullptr};

/* What the frame must return for the answer in g_h. */
int fz_expected(vhb_buf *want) {
  if (g_h.ctl & FZ_FAIL) return VHSMB1C_E_NETWORK;
  if (g_h.code == 401 || g_h.code == 403) return VHSMB1C_E_AUTH;
  if (g_h.code != 200) return VHSMB1C_E_NETWORK;
  if (!(g_h.ctl & FZ_BODY)) return VHSMB1C_E_PROTOCOL;
  return vhb_b64dec(g_h.body.c_str(), want) == 0 ? 0 : VHSMB1C_E_PROTOCOL;
}

/* Host names the URL must carry as they are: letters, digits, dots,
 * hyphens, colons (an IPv6 literal), or such a text in brackets. */
bool fz_plain_host(const std::string &h) {
  size_t a = 0, b = h.size();
  if (b >= 2 && h[0] == '[' && h[b - 1] == ']') a++, b--;
  if (a >= b) return false;
  for (size_t i = a; i < b; i++) {
    const char ch = h[i];
    if (!(isalnum((unsigned char)ch) || ch == '.' || ch == '-' || ch == ':')) return false;
  }
  return true;
}

void fz_check_url(const std::string &host, int port) {
  char h[VHB_CANNED_HOST_CAP];
  int p = 0;
  const bool read = vhb_canned_parse_url(g_h.sent_url.c_str(), h, sizeof h, &p) == 0;
  if (!fz_plain_host(host)) return;
  FZ_CHECK(read, "the tunnel's URL does not read back");
  const bool bracketed = host[0] == '[';
  const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  FZ_CHECK(bare == h && p == (port ? port : 445), "the tunnel's URL names another server");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz_chunks c{data, size, 0};
  const uint8_t *p;
  size_t n;
  if (!fz_next(&c, &p, &n) || c.off >= size) return 0;
  const std::string host = fz_text(p, n);
  const unsigned sel = data[c.off++];
  const int port = k_ports[(sel & 0x7F) % (sizeof k_ports / sizeof k_ports[0])];
  const velkanor_io *rec = (sel & FZ_NO_FREE_BUF) ? &k_without_free : &k_with_free;
  g_h.track = rec->free_buf != nullptr;

  vhb_io io{};
  FZ_CHECK(vhb_net_io_from_velkanor(&io, rec) == 0, "a tunnel over a host record is refused");
  vhb_buf rep{};
  const bool connected = io.connect(io.ctx, host.c_str(), port, 1000) == 0;
  const size_t hl = strlen(host.c_str());
  FZ_CHECK(connected == (hl > 0 && hl < VHB_HOST_CAP),
           "a host name refused or taken against its length");
  for (int i = 0; i < FZ_FRAMES && fz_next(&c, &p, &n); i++) {
    g_h.ctl = n ? p[0] : 0;
    size_t k = n ? 1 : 0;
    const unsigned ci = g_h.ctl >> 3;
    if (ci == FZ_RAW_CODE && n >= 3) {
      g_h.code = (long)(p[1] | (p[2] << 8));
      k = 3;
    } else {
      g_h.code = k_codes[ci % (sizeof k_codes / sizeof k_codes[0])];
    }
    g_h.body = fz_text(p + k, n - k);
    g_h.posts = 0;
    vhb_set_error("%s", "");
    const int rc = vhb_net_frame(&io, k_req, sizeof k_req, &rep, nullptr, 5000);
    FZ_CHECK(g_h.live.empty(), "a text handed to the library was not released");
    if (!connected) {
      FZ_CHECK(rc < 0 && g_h.posts == 0, "a tunnel that never connected posted");
      break;
    }
    FZ_CHECK(g_h.posts == 1, "one frame is not one post");
    vhb_buf want{};
    const int exp = fz_expected(&want);
    FZ_CHECK(rc == exp, "the frame's result does not follow from the host's answer");
    if (rc == 0) {
      FZ_CHECK(rep.n == want.n && (!rep.n || memcmp(rep.p, want.p, rep.n) == 0),
               "the reply is not the body's bytes");
    } else {
      FZ_CHECK(rep.n == 0 && vhb_error()[0], "a failure with a reply or without a text");
    }
    vhb_buf_free(&want);
    vhb_buf sent{};
    FZ_CHECK(vhb_b64dec(g_h.sent_body.c_str(), &sent) == 0 && sent.n == sizeof k_req &&
                 memcmp(sent.p, k_req, sizeof k_req) == 0,
             "the posted body is not the request");
    vhb_buf_free(&sent);
    FZ_CHECK(g_h.sent_ct == "application/x-smb1-nbss+base64", "another content type");
    fz_check_url(host, port);
  }
  vhb_buf_free(&rep);
  io.close(io.ctx);
  return 0;
}
