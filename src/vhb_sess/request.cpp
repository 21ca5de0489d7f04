/* The request record the builders fill: parameter words and data bytes, the
 * AndX head of requests that chain nothing, and the one rule for strings in
 * the data bytes (UTF-16LE at an even offset from the header when the
 * session's Flags2 has UNICODE, 8-bit text otherwise). */
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* UTF-16 room for the longest string a request carries (a tree path or a
 * file name of 2048 bytes, a password-sized name). */
enum { RQ_U16_CAP = 4112 };

void vhb_msg_free(vhb_msg *m) {
  vhb_buf_wipe_free(&m->words);
  vhb_buf_wipe_free(&m->bytes);
}

size_t vhb_msg_bytes_at(const vhb_msg *m) {
  return VHB_HDR_WORDS + m->words.n + 2u + m->bytes.n;
}

void vhb_msg_andx_none(vhb_msg *m) {
  vhb_andx_none_put(&m->words);
}

int vhb_sess_unicode(const vhb_sess *s) {
  const unsigned f2 = s->flags2 ? s->flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  return (f2 & VHB_FLAGS2_UNICODE) != 0;
}

int vhb_msg_str(vhb_msg *m, const char *utf8, int unicode) {
  const char *s = utf8 ? utf8 : "";
  if (!unicode) {
    vhb_buf_str(&m->bytes, s);
    vhb_buf_byte(&m->bytes, 0);
    return 0;
  }
  uint8_t u16[RQ_U16_CAP];
  size_t un = 0;
  if (s[0] && vhb_utf8_to_utf16le(s, u16, sizeof u16, &un) != 0) return -1;
  if (vhb_msg_bytes_at(m) & 1) vhb_buf_byte(&m->bytes, 0);
  if (un) vhb_buf_put(&m->bytes, u16, un);
  vhb_w16(&m->bytes, 0);
  return 0;
}
