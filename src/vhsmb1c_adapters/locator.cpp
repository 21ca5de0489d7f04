/* Locators and stream URLs: "smb1://host/PORT/share/path", the port segment
 * left empty for the default port. Hosts store these texts, so the form is
 * fixed; reading one back skips the port segment to reach the share. */
#include <stdio.h>
#include <string.h>

#include "vhsmb1c_adapters.h"

namespace {

constexpr char SCHEME[] = "smb1://";
constexpr size_t LOC_SHARE_MAX = 81;

bool all_digits(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

}  // namespace

void vhb_adapt_locator(char *buf, size_t cap, const char *host, int port, const char *share,
                       const char *path) {
  char ps[16] = "";
  if (port != 0) snprintf(ps, sizeof ps, "%d", port);
  if (share)
    snprintf(buf, cap, "%s%s/%s/%s/%s", SCHEME, host, ps, share, path);
  else
    snprintf(buf, cap, "%s%s/%s/%s", SCHEME, host, ps, path);
}

int vhb_adapt_locator_read(const char *loc, char *share, size_t share_cap, char *file,
                           size_t file_cap) {
  if (!loc || strncmp(loc, SCHEME, sizeof SCHEME - 1) != 0) return -1;
  const char *p = strchr(loc + sizeof SCHEME - 1, '/'); /* end of the host part */
  if (!p) return -1;
  p++;
  const char *e = strchr(p, '/');
  if (!e) return -1;
  /* The library writes the port (or nothing, for the default) right after
   * the host; a share name comes only after that segment. */
  if (all_digits(p, static_cast<size_t>(e - p))) {
    p = e + 1;
    e = strchr(p, '/');
    if (!e) return -1;
  }
  const size_t n = static_cast<size_t>(e - p);
  /* A file path cut to fit would name another file. */
  const size_t fn = strlen(e + 1);
  if (n < 1 || n > LOC_SHARE_MAX || n >= share_cap || fn >= file_cap) return -1;
  memcpy(share, p, n);
  share[n] = '\0';
  memcpy(file, e + 1, fn + 1);
  return 0;
}
