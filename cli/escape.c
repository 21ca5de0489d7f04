/* Server text as the human forms print it. A name or a comment from a
 * server may hold control characters (ESC starts the sequences that clear
 * the screen or set the window title, \r and backspace overwrite what was
 * printed) and bidirectional controls (U+202E shows "txt.exe" as
 * "exe.txt"). They are written visibly, as GNU ls -b writes them: the C
 * escapes \a \b \t \n \v \f \r, a backslash as \\, and every other such
 * byte, each byte of a non-ASCII control and of a byte that is no UTF-8, as
 * backslash and three octal digits (ESC is \033, U+202E is \342\200\256). */
#include <string.h>

#include "cli.h"

/* Texts kept at once by each thread, each of up to ESCAPED_CAP bytes:
 * enough for the longest path a message names, with every byte escaped. */
enum { ESCAPED_SLOTS = 16, ESCAPED_CAP = 4 * 4096 + 8 };

/* The length of the UTF-8 sequence at s and its code point, or 0 when the
 * bytes there are no UTF-8 (overlong forms and surrogates included). */
static int utf8_at(const unsigned char *s, unsigned *cp) {
  int n;
  unsigned c = s[0], min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, c &= 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, c &= 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, c &= 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int k = 1; k < n; k++) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

/* The C1 controls and the marks, embeddings, overrides and isolates that
 * reorder text. */
static int hidden_control(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

/* The letter of the C escape of c, or 0. */
static char c_escape(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

static size_t put_octal(char *o, unsigned char c) {
  o[0] = '\\';
  o[1] = (char)('0' + (c >> 6));
  o[2] = (char)('0' + ((c >> 3) & 7));
  o[3] = (char)('0' + (c & 7));
  return 4;
}

const char *cli_shown(const char *s) {
  static _Thread_local char slots[ESCAPED_SLOTS][ESCAPED_CAP];
  static _Thread_local int next;
  char *out = slots[next];
  next = (next + 1) % ESCAPED_SLOTS;
  const unsigned char *p = (const unsigned char *)(s ? s : "");
  size_t n = 0;
  /* Room for the longest escape of one character and "...". */
  while (*p && n + 16 + 4 < ESCAPED_CAP) {
    const char letter = c_escape(*p);
    unsigned cp = 0;
    int len;
    if (letter) {
      out[n++] = '\\';
      out[n++] = letter;
      p++;
    } else if (*p < 0x20 || *p == 0x7F) {
      n += put_octal(out + n, *p++);
    } else if (*p < 0x80) {
      out[n++] = (char)*p++;
    } else if ((len = utf8_at(p, &cp)) == 0) {
      n += put_octal(out + n, *p++);
    } else if (hidden_control(cp)) {
      for (int k = 0; k < len; k++) n += put_octal(out + n, *p++);
    } else {
      memcpy(out + n, p, (size_t)len);
      n += (size_t)len;
      p += len;
    }
  }
  if (*p) {
    memcpy(out + n, "...", 3);
    n += 3;
  }
  out[n] = '\0';
  return out;
}
