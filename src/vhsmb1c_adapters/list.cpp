/* Folder listings for the host: the share list at the top level, otherwise
 * one entry per listing item with a locator for files. The listing text is
 * parsed once and walked in order, so the cost grows with the entry count. */
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

/* The last share enumeration's n names as folder items of a listing. */
void h_share_items(vhb_json_writer *w, int n) {
  for (int i = 0; i < n; i++) {
    const char *s = vhsmb1c_share_name(i);
    w->StartObject();
    w->Key("name");
    w->String(s);
    w->Key("path");
    w->String(s);
    w->Key("folder");
    w->Bool(true);
    w->Key("size");
    w->Int(-1);
    w->EndObject();
  }
}

namespace {

/* A RapidJSON output stream that only counts the bytes of a compact text. */
struct count_out {
  typedef char Ch;
  size_t n;
  void Put(char) { n++; }
  void Flush() {}
};

/* One listing entry as the host gets it. The listing's item texts were once
 * taken one by one through a buffer of H_ITEM_CAP bytes, which cut longer
 * ones so that they no longer parsed; such an entry keeps the defaults. */
void put_entry(vhb_json_writer *w, const vhb_jval *e, const char *share) {
  if (e) {
    count_out cnt = {0};
    rapidjson::Writer<count_out> cw(cnt);
    e->Accept(cw);
    if (cnt.n >= H_ITEM_CAP || !e->IsObject()) e = nullptr;
  }
  size_t name_n = 0, path_n = 0;
  const char *name = e ? vhb_json_str(vhb_json_get(e, "name"), &name_n) : nullptr;
  const char *path = e ? vhb_json_str(vhb_json_get(e, "path"), &path_n) : nullptr;
  const vhb_jval *fv = e ? vhb_json_get(e, "folder") : nullptr;
  const bool folder = fv && fv->IsBool() && fv->GetBool();

  w->StartObject();
  w->Key("name");
  w->String(name ? name : "", static_cast<rapidjson::SizeType>(name ? name_n : 0));
  w->Key("path");
  w->String(path ? path : "", static_cast<rapidjson::SizeType>(path ? path_n : 0));
  w->Key("folder");
  w->Bool(folder);
  for (const char *k : {"size", "mtime_ms"}) {
    const vhb_jval *v = e ? vhb_json_get(e, k) : nullptr;
    w->Key(k);
    if (v && v->IsInt64())
      w->Int64(v->GetInt64());
    else if (v && v->IsUint64())
      w->Uint64(v->GetUint64());
    else
      w->Int(0);
  }
  if (!folder) {
    char loc[H_LOCATOR_CAP];
    h_locator(loc, sizeof loc, h_host(), h_port(), share, path ? path : "");
    w->Key("locator");
    w->String(loc);
  }
  w->EndObject();
}

/* Entries of the folder just listed, count of them as the listing reported. */
void put_folder(vhb_json_writer *w, int count, const char *share) {
  const char *text = vhsmb1c_list_json();
  vhb_jdoc doc;
  const vhb_jval *items = nullptr;
  if (vhb_json_parse(&doc, text, strlen(text)) == 0) {
    items = vhb_json_get(&doc, "items");
    if (items && !items->IsArray()) items = nullptr;
  }
  for (int i = 0; i < count; i++) {
    const vhb_jval *e =
        items && static_cast<rapidjson::SizeType>(i) < items->Size() ? &(*items)[i] : nullptr;
    put_entry(w, e, share);
  }
}

}  // namespace

int h_list(const velkanor_io *io, const char *settings, const char *folder, char *out, int cap) {
  if (!folder) folder = "";
  int rc = h_setup(io, settings, out, cap);
  if (rc != 0) return rc;

  vhb_buf b = {};
  vhb_json_out os = {&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("path");
  w.String(folder);
  w.Key("items");
  w.StartArray();
  if (!folder[0] || strcmp(folder, "/") == 0) {
    const int n = vhsmb1c_shares();
    if (n < 0) {
      vhb_buf_free(&b);
      return h_fail_scoped(to_vhrch(n), out, cap);
    }
    h_share_items(&w, n);
  } else {
    char share[H_SHARE_CAP], sub[H_SUB_CAP];
    if (vhsmb1c_split_path(folder, share, sizeof share, sub, sizeof sub) != 0) {
      vhb_buf_free(&b);
      return h_fail_scoped(VHRCH_E_NOTFOUND, out, cap);
    }
    const int n = vhsmb1c_list(share, sub);
    if (n < 0) {
      vhb_buf_free(&b);
      return h_fail_scoped(to_vhrch(n), out, cap);
    }
    put_folder(&w, n, share);
  }
  w.EndArray();
  w.EndObject();
  h_scope_end();
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return VHRCH_E_PROTOCOL;
  }
  rc = put_out(b.p, out, cap);
  vhb_buf_free(&b);
  return rc;
}
