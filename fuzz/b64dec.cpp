/* The tunnel's base64 decoder over arbitrary text (the input, NUL-terminated):
 * whatever it decodes must come back the same through the encoder. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_util/vhb_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fz_text(data, size);
  vhb_buf d{};
  if (vhb_b64dec(text.c_str(), &d) == 0) {
    char *e = vhb_b64enc(d.p, d.n);
    FZ_CHECK(e != nullptr, "encoder failed");
    vhb_buf again{};
    FZ_CHECK(vhb_b64dec(e, &again) == 0, "own encoding refused");
    FZ_CHECK(again.n == d.n && (d.n == 0 || memcmp(again.p, d.p, d.n) == 0),
             "decode(encode(x)) != x");
    free(e);
    vhb_buf_free(&again);
  } else {
    FZ_CHECK(d.n == 0, "a refused text appended bytes");
  }
  vhb_buf_free(&d);
  return 0;
}
