/* The canned velkanor_io records as a host's tunnel calls them. The first
 * input byte picks the entry:
 *   0  the smbrpc:// URL reader over the rest (NUL-terminated), with room to
 *      spare and with the host buffer the next byte names; a URL it reads
 *      must write back (host bracketed where it needs to be) to the same
 *      host and port;
 *   1  the fake record's post: a chunk (2-byte length) with the URL, then the
 *      base64 body, against the fuzz tree (bit 7 of the first byte: no tree
 *      loaded); an answer is base64 of an SMB1 reply to the request's command
 *      and MID, a refusal an error text and no body;
 *   2  the socket record's post of the rest as the body to a loopback port
 *      that refuses connections: never an answer, always an error text.
 * Both records refuse GET. Every text handed out goes back through free_buf. */
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhb_wire/vhb_wire.h"

namespace {

enum { FZ_URL = 0, FZ_FAKE_POST = 1, FZ_SOCKET_POST = 2, FZ_NO_TREE = 0x80 };

/* A loopback port bound but never listening: connects to it are refused. */
char g_refused_url[64];
int g_refused_fd = -1;

void fz_bind_refused_port() {
  g_refused_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (g_refused_fd < 0 || bind(g_refused_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(g_refused_fd, reinterpret_cast<sockaddr *>(&a), &al) != 0)
    abort();
  snprintf(g_refused_url, sizeof g_refused_url, "smbrpc://127.0.0.1:%u/frame", ntohs(a.sin_port));
}

void fz_url(const std::string &u, size_t tight) {
  char host[VHB_CANNED_HOST_CAP];
  int port = -7;
  const int rc = vhb_canned_parse_url(u.c_str(), host, sizeof host, &port);
  if (rc == 0) {
    const size_t hl = strnlen(host, sizeof host);
    FZ_CHECK(hl > 0 && hl < sizeof host, "a host that is empty or unterminated");
    FZ_CHECK(port >= 1 && port <= 65535, "a port out of range");
    FZ_CHECK(!memchr(host, '/', hl), "a host with a slash");
    const bool bracket = host[0] == '[' || strchr(host, ':');
    const std::string again = std::string("smbrpc://") + (bracket ? "[" : "") + host +
                              (bracket ? "]" : "") + ":" + std::to_string(port) + "/frame";
    char h2[VHB_CANNED_HOST_CAP];
    int p2 = -7;
    FZ_CHECK(vhb_canned_parse_url(again.c_str(), h2, sizeof h2, &p2) == 0,
             "a URL written back is refused");
    FZ_CHECK(strcmp(h2, host) == 0 && p2 == port, "a URL written back reads as other parts");
  }
  char small[VHB_CANNED_HOST_CAP];
  const size_t hn = tight % sizeof small;
  int p3 = -7;
  const int rc3 = vhb_canned_parse_url(u.c_str(), small, hn, &p3);
  if (rc3 == 0) {
    FZ_CHECK(rc == 0 && strlen(small) < hn, "the host buffer's size is not respected");
    FZ_CHECK(strcmp(small, host) == 0 && p3 == port, "a tight buffer reads other parts");
  } else if (rc == 0) {
    /* The host is measured as written, brackets included. */
    FZ_CHECK(strlen(host) + 2 >= hn, "a host that fits was refused");
  }
}

/* Calls rec's post with the three outputs preset as the host interface says,
 * checks the answer-or-refusal rule and releases what came back. The reply
 * bytes of an answer, else nothing. */
bool fz_post(const velkanor_io *rec, const char *url, const char *body, std::string *reply) {
  char *ob = nullptr, *oe = nullptr;
  long code = 0;
  const int rc =
      rec->http_post(rec->ctx, url, body, "application/x-smb1-nbss+base64", &ob, &code, &oe);
  if (rc == 0) {
    FZ_CHECK(ob && code == 200 && !oe, "an answer without a body or with another status");
    vhb_buf b{};
    FZ_CHECK(vhb_b64dec(ob, &b) == 0, "an answer that is not base64");
    reply->assign(b.p ? b.p : "", b.n);
    vhb_buf_free(&b);
  } else {
    FZ_CHECK(!ob && oe && oe[0], "a refusal without its text, or with a body");
  }
  if (ob) rec->free_buf(rec->ctx, ob);
  if (oe) rec->free_buf(rec->ctx, oe);
  return rc == 0;
}

void fz_fake_post(const uint8_t *data, size_t size, bool tree) {
  if (tree) {
    if (vhb_fake_load(FZ_TREE) != 0) abort();
  } else {
    vhb_fake_load(nullptr);
  }
  fz_chunks c{data, size, 0};
  const uint8_t *u = nullptr;
  size_t un = 0;
  if (!fz_next(&c, &u, &un)) return;
  const std::string url = fz_text(u, un);
  const std::string body = fz_text(data + c.off, size - c.off);
  std::string rep;
  if (!fz_post(vhb_fake_canned(), url.c_str(), body.c_str(), &rep)) return;
  FZ_CHECK(tree, "an answer without a tree");
  vhb_buf req{};
  FZ_CHECK(vhb_b64dec(body.c_str(), &req) == 0, "an answer to a body that is not base64");
  const uint8_t *q = reinterpret_cast<const uint8_t *>(req.p);
  const uint8_t *r = reinterpret_cast<const uint8_t *>(rep.data());
  FZ_CHECK(req.n >= VHB_HDR_LEN && rep.size() >= VHB_HDR_WORDS, "an answer shorter than a header");
  FZ_CHECK(memcmp(r, "\xffSMB", 4) == 0, "an answer without the SMB1 magic");
  FZ_CHECK(r[VHB_HDR_CMD] == q[VHB_HDR_CMD], "an answer to another command");
  FZ_CHECK(memcmp(r + VHB_HDR_MID, q + VHB_HDR_MID, 2) == 0, "an answer to another MID");
  vhb_buf_free(&req);
}

void fz_get(const velkanor_io *rec) {
  char *ob = nullptr, *oe = nullptr;
  long code = 0;
  FZ_CHECK(rec->http_get(rec->ctx, g_refused_url, &ob, &code, &oe) != 0 && !ob && oe,
           "a GET that was not refused with a text");
  rec->free_buf(rec->ctx, oe);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  fz_bind_refused_port();
  fz_get(vhb_fake_canned());
  fz_get(vhb_canned_socket());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  switch ((data[0] & 0x7F) % 3) {
    case FZ_URL:
      if (size >= 2) fz_url(fz_text(data + 2, size - 2), data[1]);
      break;
    case FZ_FAKE_POST:
      fz_fake_post(data + 1, size - 1, (data[0] & FZ_NO_TREE) == 0);
      break;
    case FZ_SOCKET_POST: {
      std::string rep;
      FZ_CHECK(
          !fz_post(vhb_canned_socket(), g_refused_url, fz_text(data + 1, size - 1).c_str(), &rep),
          "an answer from a port that refuses connections");
      break;
    }
  }
  return 0;
}
