/* A program outside the tree, built against the installed library: it
 * includes the installed header and runs the library's self-test. */
#include <stdio.h>
#include <vhsmb1c/vhsmb1c.h>

int main(void) {
  const int rc = vhsmb1c_selftest();
  printf("vhsmb1c %s selftest %d\n", vhsmb1c_version(), rc);
  return rc == VHSMB1C_OK ? 0 : 1;
}
