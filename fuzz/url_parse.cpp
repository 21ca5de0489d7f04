/* smb: URLs and share paths as a host hands them in (the input,
 * NUL-terminated): the URL splitter with room to spare and with tight
 * buffers, and the share/folder splitter. */
#include <string.h>

#include "fuzz_util.h"
#include "vhsmb1c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fz_text(data, size);
  const char *u = text.c_str();
  char host[256], user[129], pass[257], dom[129], path[1026];
  int port = -7;
  if (vhsmb1c_url_parse(u, host, sizeof host, &port, user, sizeof user, pass, sizeof pass, dom,
                        sizeof dom, path, sizeof path) == 0) {
    FZ_CHECK(memchr(host, 0, sizeof host) && memchr(path, 0, sizeof path), "unterminated output");
    FZ_CHECK(port == -7 || (port >= 0 && port <= 65535), "port out of range");
  }
  char h4[4], p4[4];
  port = 0;
  (void)vhsmb1c_url_parse(u, h4, sizeof h4, &port, nullptr, 0, nullptr, 0, nullptr, 0, p4,
                          sizeof p4);
  char share[81], sub[1026];
  if (vhsmb1c_split_path(u, share, sizeof share, sub, sizeof sub) == 0)
    FZ_CHECK(strlen(share) <= 80, "share name over 80 bytes");
  (void)vhsmb1c_split_path(u, share, sizeof share, nullptr, 0);
  return 0;
}
