/* vhsmb1c: command-line front end of the library, built on the public header
 * only. Sub-commands grow with the library; today: version and selftest. */
#include <stdio.h>
#include <string.h>

#include "vhsmb1c.h"

static int usage(void) {
  fprintf(stderr,
          "usage: vhsmb1c COMMAND\n"
          "  version    print the library version\n"
          "  selftest   run the built-in cryptographic self-test\n");
  return 2;
}

static int cmd_selftest(void) {
  int rc = vhsmb1c_selftest();
  if (rc != VHSMB1C_OK) {
    printf("selftest: FAILED (%s: %s)\n", vhsmb1c_strerror(rc), vhsmb1c_last_error());
    return 1;
  }
  printf("selftest: ok (library %s)\n", vhsmb1c_version());
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  if (strcmp(argv[1], "version") == 0) {
    printf("%s\n", vhsmb1c_version());
    return 0;
  }
  if (strcmp(argv[1], "selftest") == 0) return cmd_selftest();
  return usage();
}
