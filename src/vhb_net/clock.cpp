/* The two clocks of the library: a monotonic millisecond clock for every
 * deadline (immune to the wall clock being set back) and the wall-clock
 * seconds that stamp NTLMv2 responses. */
#include <stdint.h>
#include <time.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "vhb_net/vhb_net.h"

long long vhb_now_ms(void) {
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return 0;
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The stamp must stay right after January 2038. 32-bit glibc targets are
 * built with a 64-bit time_t. Where time_t is still 32 bits, the kernel's
 * 64-bit clock (Linux 5.1 on) is asked directly, except on Android, whose
 * app sandbox may kill a process for a system call its release does not
 * list; there, and on older kernels, the 32-bit seconds are read as
 * unsigned, which holds until 2106. */
long long vhb_unix_now(void) {
  if constexpr (sizeof(time_t) < 8) {
#if defined(SYS_clock_gettime64) && !defined(__ANDROID__)
    struct {
      int64_t sec;
      int64_t nsec;
    } t64;
    /* The coarse clock is the one time() reads. */
    if (syscall(SYS_clock_gettime64, CLOCK_REALTIME_COARSE, &t64) == 0) return (long long)t64.sec;
#endif
    return (long long)(uint32_t)time(nullptr);
  }
  return (long long)time(nullptr);
}
