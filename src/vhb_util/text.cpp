/* ASCII case folding and the wildcard matcher of directory searches. Only A-Z
 * fold: SMB1 servers compare names case-blind in ASCII, and bytes of UTF-8
 * sequences must never be folded or they would stop being valid UTF-8. */
#include "vhb_util/vhb_util.h"

static unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

int vhb_casecmp(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a ? a : "");
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b ? b : "");
  for (;; x++, y++) {
    unsigned char cx = lower(*x), cy = lower(*y);
    if (cx != cy || cx == 0) return (int)cx - (int)cy;
  }
}

/* '?' is one byte, '*' any run. Only the last star is remembered: on a
 * mismatch it swallows one more name byte and the pattern resumes after it,
 * which keeps the cost at pattern length times name length at worst. */
int vhb_glob_match(const char *pat, const char *name) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pat ? pat : "");
  const unsigned char *s = reinterpret_cast<const unsigned char *>(name ? name : "");
  const unsigned char *star_p = nullptr, *star_s = nullptr;
  while (*s) {
    if (*p == '*') {
      while (*p == '*') p++;
      star_p = p;
      star_s = s;
      continue;
    }
    if (*p && (*p == '?' || lower(*p) == lower(*s))) {
      p++;
      s++;
      continue;
    }
    if (!star_p) return 0;
    s = ++star_s;
    p = star_p;
  }
  while (*p == '*') p++;
  return *p == 0;
}
