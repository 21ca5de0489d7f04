/* Share-relative path validation and normalisation. Servers resolve "." and
 * ".." themselves and Windows silently strips trailing dots and spaces, so
 * such components are refused here rather than letting a name change meaning
 * on the way to the server. Both slash and backslash separate components. */
#include <string.h>

#include "vhb_util/vhb_util.h"

static int vp_sep(unsigned char c) {
  return c == '/' || c == '\\';
}

static int vp_bad_byte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

int vhb_vpath(const char *name_utf8, char *out, size_t cap) {
  const char *s = name_utf8 ? name_utf8 : "";
  size_t in_len = strnlen(s, (size_t)VHB_NAME_MAX_IN + 1);
  if (in_len > VHB_NAME_MAX_IN)
    return vhb_fail(VHSMB1C_E_ARG, "name longer than %d bytes", (int)VHB_NAME_MAX_IN);
  /* The interface takes names as UTF-8: other bytes name nothing, in UTF-16
   * sessions and 8-bit ones alike. */
  if (!vhb_utf8_valid(s)) return vhb_fail(VHSMB1C_E_ARG, "name is not valid UTF-8");

  char path[VHB_PATH_MAX + 1];
  size_t len = 0;
  int depth = 0;
  size_t i = 0;
  for (;;) {
    while (i < in_len && vp_sep((unsigned char)s[i])) i++;
    if (i == in_len) break;
    size_t start = i;
    while (i < in_len && !vp_sep((unsigned char)s[i])) i++;
    const char *c = s + start;
    size_t n = i - start;

    if (n == 1 && c[0] == '.')
      return vhb_fail(VHSMB1C_E_ARG, "\".\" is not a valid name component");
    if (n == 2 && c[0] == '.' && c[1] == '.')
      return vhb_fail(VHSMB1C_E_ARG, "\"..\" is not a valid name component");
    if (n > VHB_COMPONENT_MAX)
      return vhb_fail(VHSMB1C_E_ARG, "name component longer than %d bytes", (int)VHB_COMPONENT_MAX);
    for (size_t k = 0; k < n; k++)
      if (vp_bad_byte((unsigned char)c[k]))
        return vhb_fail(VHSMB1C_E_ARG, "control byte in a name component");
    if (c[n - 1] == '.' || c[n - 1] == ' ')
      return vhb_fail(VHSMB1C_E_ARG, "name component ends in a dot or a space");
    if (depth == VHB_PATH_MAX_DEPTH)
      return vhb_fail(VHSMB1C_E_ARG, "deeper than %d components", (int)VHB_PATH_MAX_DEPTH);
    /* The separator is counted before the first component too. */
    if (len + 1 + n > VHB_PATH_MAX)
      return vhb_fail(VHSMB1C_E_ARG, "path longer than %d bytes", (int)VHB_PATH_MAX);

    if (len) path[len++] = '/';
    memcpy(path + len, c, n);
    len += n;
    depth++;
  }
  path[len] = '\0';

  if (!out || len >= cap)
    return vhb_fail(VHSMB1C_E_BUFFER, "the name needs %d bytes", (int)(len + 1));
  memcpy(out, path, len + 1);
  return 0;
}
