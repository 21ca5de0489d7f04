/* The whole client against a scripted server: the host tunnel's http_post
 * answers every request with the next chunk of the input (a 2-byte
 * little-endian length, then a bare SMB1 reply, handed over base64-encoded
 * with HTTP 200); an exhausted input is a transport failure. The first byte
 * holds the flow's flags (client_flow.h). */
#include "client_flow.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"

namespace {

fz_chunks g_script;

int script_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
                char **oe) {
  (void)ctx;
  (void)url;
  (void)body;
  (void)ct;
  (void)oe;
  const uint8_t *p;
  size_t n;
  if (!fz_next(&g_script, &p, &n)) return -1;
  *ob = vhb_b64enc(p, n);
  if (!*ob) return -1;
  *code = 200;
  return 0;
}

const velkanor_io k_script_io = {nullptr, nullptr, script_post, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  static const uint8_t cc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  vhb_ntlm_test_fix_client_challenge(cc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  g_script = fz_chunks{data, size, 1};
  fz_client_flow(&k_script_io, data[0], nullptr);
  return 0;
}
