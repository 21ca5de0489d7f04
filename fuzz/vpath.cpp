/* Share-relative path normalisation over arbitrary text (the input,
 * NUL-terminated): a normalised path is a fixed point, never holds "." or
 * ".." components, and fits the size it reports. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_util/vhb_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fz_text(data, size);
  char out[VHB_PATH_MAX + 1];
  if (vhb_vpath(text.c_str(), out, sizeof out) != 0) return 0;
  char again[VHB_PATH_MAX + 1];
  FZ_CHECK(vhb_vpath(out, again, sizeof again) == 0, "a normalised path is refused");
  FZ_CHECK(strcmp(out, again) == 0, "normalising twice changes the path");
  FZ_CHECK(strchr(out, '\\') == nullptr && out[0] != '/', "separators not normalised");
  const std::string wrapped = "/" + std::string(out) + "/";
  FZ_CHECK(wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos,
           "a dot component survived");
  /* A buffer one byte short must be refused, not overrun. */
  const size_t len = strlen(out);
  char tight[VHB_PATH_MAX + 1];
  FZ_CHECK(vhb_vpath(text.c_str(), tight, len) != 0, "a buffer without room for the NUL");
  return 0;
}
