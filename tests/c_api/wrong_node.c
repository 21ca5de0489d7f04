/* Fixture for the exported-symbol check: a shared library whose version
 * script (wrong_node.map) tags a call of a later version node with the
 * first one. Checked against the real script, the check must report it. */
#include "vhsmb1c.h"

const char *vhsmb1c_version(void) {
  return "wrong node";
}

int vhsmb1c_list_skipped(void) {
  return 0;
}
