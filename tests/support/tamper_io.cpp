// The reply-changing host I/O record of tamper_io.h.
#include "support/tamper_io.h"

#include <cstdlib>

#include "vhb_util/vhb_util.h"

namespace vhbtest {

namespace {

// Decodes a base64 body into a string; false when it is not base64.
bool decode(const char *b64, std::string *out) {
  vhb_buf b{};
  const bool ok = b64 && vhb_b64dec(b64, &b) == 0 && !b.oom;
  if (ok) out->assign(b.p ? b.p : "", b.n);
  vhb_buf_free(&b);
  return ok;
}

int tamper_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
                char **oe) {
  tamper_io *t = static_cast<tamper_io *>(ctx);
  std::string req;
  if (decode(body, &req)) t->requests.push_back(req);
  const int rc = t->inner->http_post(t->inner->ctx, url, body, ct, ob, code, oe);
  if (rc != 0 || !*ob || t->count == 0) return rc;
  if (t->skip > 0) {
    t->skip--;
    return rc;
  }
  std::string rep;
  if (!decode(*ob, &rep) || t->at >= rep.size()) return rc;
  rep[t->at] = static_cast<char>(static_cast<uint8_t>(rep[t->at]) ^ t->mask);
  char *again = vhb_b64enc(rep.data(), rep.size());
  if (!again) return rc;
  t->inner->free_buf(t->inner->ctx, *ob);
  *ob = again;
  t->changed++;
  if (t->count > 0) t->count--;
  return rc;
}

int tamper_get(void *ctx, const char *url, char **ob, long *code, char **oe) {
  tamper_io *t = static_cast<tamper_io *>(ctx);
  if (!t->inner->http_get) return -1;
  return t->inner->http_get(t->inner->ctx, url, ob, code, oe);
}

// Both the inner record's buffers and the re-encoded replies come from malloc.
void tamper_free(void *, void *p) {
  free(p);
}

}  // namespace

tamper_io::tamper_io(const velkanor_io *through) : rec{}, inner(through) {
  rec.ctx = this;
  rec.http_get = tamper_get;
  rec.http_post = tamper_post;
  rec.free_buf = tamper_free;
}

}  // namespace vhbtest
