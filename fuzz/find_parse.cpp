/* Directory search entries (FILE_BOTH_DIRECTORY_INFO) as a server sends them:
 * the first input byte picks UTF-16LE (bit 0 set) or 8-bit names, the rest is
 * the data block of one search reply. Every entry of a page that parses is
 * kept in a listing the way the engine does; the records must agree with
 * their counts, and the listing text and items written from them must stay
 * valid, strict JSON. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_json.h"
#include "vhsmb1c/exported_internal.h"

static void fz_check_text(const char *text, const char *what) {
  vhb_jdoc d;
  FZ_CHECK(vhb_json_parse(&d, text, strlen(text)) == 0, what);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int unicode = data[0] & 1;
  vhb_listing_draft q{};
  strcpy(q.list.share, "Share");
  strcpy(q.list.path, "dir");
  const int fed = vhb_find_parse(data + 1, size - 1, unicode, vhb_listing_feed, &q);
  FZ_CHECK(fed >= -1, "a count below -1");
  /* A damaged page: the engine drops what was fed of it. */
  if (fed < 0) {
    vhb_listing_free(&q.list);
    return 0;
  }
  const vhb_listing *l = &q.list;
  FZ_CHECK((size_t)l->n_items == l->visible.n, "visible count");
  FZ_CHECK(l->n_items + l->n_hidden + l->skipped <= fed, "more items than entries");
  FZ_CHECK(l->items.n <= (size_t)fed, "more records than entries");
  for (size_t i = 0; i < l->items.n; i++) {
    const vhb_item &it = l->items.p[i];
    const char *name = vhb_item_name(l, &it);
    FZ_CHECK(strlen(name) == it.name_len && it.name_len > 0, "record name length");
    FZ_CHECK((it.hidden != 0) == (vhb_name_hidden(name) != 0), "hidden flag");
    /* The open's rules: a size no file has is not listed, and a time is
     * whole seconds since 1970 or -1 for none. */
    FZ_CHECK(it.folder ? it.size == -1 : it.size >= 0, "record size");
    FZ_CHECK(it.mtime_ms == -1 || (it.mtime_ms >= 0 && it.mtime_ms % 1000 == 0), "record time");
  }
  if (!l->oom) {
    vhb_ensure();
    vhb_listing_set(&g_s, &q.list);
    g_s.list.made = 1;
    const char *text = vhsmb1c_list_json();
    fz_check_text(text, "the listing is not valid JSON");
    vhb_jdoc d;
    vhb_json_parse(&d, text, strlen(text));
    const vhb_jval *items = vhb_json_get(&d, "items");
    FZ_CHECK(items && items->IsArray() && items->Size() == (rapidjson::SizeType)g_s.list.n_items,
             "listing item count");
    for (int i = 0; i < g_s.list.n_items && i < 4; i++)
      fz_check_text(vhsmb1c_item_json(i), "a listing item is not valid JSON");
  }
  vhb_listing_free(&q.list);
  vhb_listing_free(&g_s.list);
  return 0;
}
