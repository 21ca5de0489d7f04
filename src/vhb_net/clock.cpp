/* The two clocks of the library: a monotonic millisecond clock for every
 * deadline (immune to the wall clock being set back) and the wall-clock
 * seconds that stamp NTLMv2 responses. */
#include <time.h>

#include "vhb_net/vhb_net.h"

long long vhb_now_ms(void) {
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return 0;
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

long long vhb_unix_now(void) {
  return (long long)time(nullptr);
}
