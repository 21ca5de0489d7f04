/* Diagnostic lines on standard error. The switches are environment variables
 * looked up at every call, so a host can turn tracing on and off while the
 * library runs. Each call writes one whole line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_util.h"

static void tr_line(const char *fmt, va_list ap) {
  size_t n = strlen(fmt);
  flockfile(stderr);
  vfprintf(stderr, fmt, ap);
  if (n == 0 || fmt[n - 1] != '\n') fputc('\n', stderr);
  funlockfile(stderr);
}

int vhb_trace_on(void) {
  return getenv("VHSMB1C_TRACE") != nullptr;
}

void vhb_trace(const char *fmt, ...) {
  if (!fmt || !vhb_trace_on()) return;
  va_list ap;
  va_start(ap, fmt);
  tr_line(fmt, ap);
  va_end(ap);
}

void vhb_dbg(const char *fmt, ...) {
  if (!fmt || !getenv("VHSMB1C_DBG")) return;
  va_list ap;
  va_start(ap, fmt);
  tr_line(fmt, ap);
  va_end(ap);
}
