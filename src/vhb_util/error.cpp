/* The per-thread error text. Every failing library call leaves a readable
 * reason here, next to the code it returns; a later success never clears it. */
#include <stdio.h>
#include <string.h>

#include "vhb_util/vhb_util.h"

static thread_local char g_err[VHB_ERR_CAP];
/* Steps on every text set, so a caller can tell whether a stretch of work
 * failed somewhere without clearing the text it may still be asked for. */
static thread_local unsigned g_err_serial;

/* Formats into a scratch copy first: callers often pass vhb_error() itself as
 * an argument to prefix context, and vsnprintf must not read what it writes. */
static void err_format(const char *fmt, va_list ap) {
  char tmp[VHB_ERR_CAP];
  if (!fmt) fmt = "";
  if (vsnprintf(tmp, sizeof tmp, fmt, ap) < 0) {
    /* Unformattable arguments: keep the bare format so a person still sees
     * which failure it was. */
    size_t n = strnlen(fmt, sizeof tmp - 1);
    memcpy(tmp, fmt, n);
    tmp[n] = '\0';
  }
  memcpy(g_err, tmp, sizeof g_err);
  g_err_serial++;
}

void vhb_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  err_format(fmt, ap);
  va_end(ap);
}

int vhb_fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  err_format(fmt, ap);
  va_end(ap);
  return code;
}

const char *vhb_error(void) {
  return g_err;
}

unsigned vhb_error_serial(void) {
  return g_err_serial;
}
