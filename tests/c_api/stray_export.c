/* Fixture for the exported-symbol check: a shared library built without the
 * version script, so it exports a public name without its version tag and a
 * helper that is no public name. The check must report both. */
#include "vhsmb1c.h"

__attribute__((visibility("default"))) int vhb_stray_helper(int x);

const char *vhsmb1c_version(void) {
  return "stray";
}

__attribute__((visibility("default"))) int vhb_stray_helper(int x) {
  return x + 1;
}
