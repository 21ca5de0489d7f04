/* Directory search entries (FILE_BOTH_DIRECTORY_INFO) as a server sends them:
 * the first input byte picks UTF-16LE (bit 0 set) or 8-bit names, the rest is
 * the data block of one search reply. Every entry is written into a listing
 * the way the engine does, and that listing must stay valid, strict JSON. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int unicode = data[0] & 1;
  qd_state q{};
  strcpy(q.share, "Share");
  strcpy(q.path, "dir");
  const int fed = find_parse(data + 1, size - 1, unicode, qd_feed, &q);
  FZ_CHECK(fed >= 0, "negative entry count");
  FZ_CHECK(q.n + q.n_hidden <= fed, "more items than entries");
  if (!q.names.oom) {
    std::string doc = "[";
    if (q.names.p) doc.append(q.names.p, q.names.n);
    doc += "]";
    vhb_jdoc d;
    FZ_CHECK(vhb_json_parse(&d, doc.data(), doc.size()) == 0, "the listing is not valid JSON");
    FZ_CHECK(d.IsArray() && d.Size() == (rapidjson::SizeType)q.n, "listing item count");
  }
  vhb_buf_free(&q.names);
  return 0;
}
