/* The fake server's tree document loader over arbitrary text (the input,
 * NUL-terminated). A tree it accepts is walked share by share through the
 * lookup and sort helpers the handlers use. */
#include "fuzz_util.h"
#include "vhb_fake/fake_internal.h"

/* Visits at most *budget nodes below d, sorting each folder as a search does. */
static void walk(vhb_fnode *d, int depth, long *budget) {
  if (!d || depth > VHB_FAKE_MAX_DEPTH + 1 || --*budget < 0) return;
  FZ_CHECK(d->name != nullptr, "a node without a name");
  if (d->type != VHB_FAKE_FOLDER) {
    if (d->size > 0) (void)vhb_fake_file_byte(d, (uint64_t)d->size - 1);
    return;
  }
  vhb_fake_sort_children(d);
  for (size_t i = 0; i < d->nkids; i++) {
    FZ_CHECK(d->kids[i]->parent == d, "a child that names another parent");
    walk(d->kids[i], depth + 1, budget);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fz_text(data, size);
  if (vhb_fake_load(text.c_str()) == 0) {
    FZ_CHECK(vhb_fake_loaded() == 1, "a loaded tree is not served");
    long budget = 20000;
    for (int i = 0; i < g_fake.nsh; i++) {
      vhb_fnode *root = g_fake.sh[i].root;
      walk(root, 0, &budget);
      (void)vhb_fake_resolve(root, "a/b\\c");
    }
  } else {
    FZ_CHECK(vhb_fake_loaded() == 0, "a refused tree is still served");
  }
  return 0;
}
