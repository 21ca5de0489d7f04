/* Folder listings for the host: the share list at the top level, otherwise
 * one entry per record of the engine's listing, with a locator for files.
 * The records are walked in order, so the cost grows with the entry count. */
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

/* The call's last share enumeration's n names as folder items of a listing. */
void h_share_items(vhb_json_writer *w, vhsmb1c_sess *S, int n) {
  for (int i = 0; i < n; i++) {
    const char *s = vhsmb1c_sess_share_name(S, i);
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

/* A RapidJSON output stream that only counts the bytes of a compact text. */
struct count_out {
  typedef char Ch;
  size_t n;
  void Put(char) { n++; }
  void Flush() {}
};

/* Bytes of the entry's listing item as RapidJSON writes it compactly. */
size_t h_item_len(const vhb_item *it, const char *name, const char *path, size_t path_n) {
  count_out cnt = {0};
  rapidjson::Writer<count_out> cw(cnt);
  cw.StartObject();
  cw.Key("name");
  cw.String(name, static_cast<rapidjson::SizeType>(it->name_len));
  cw.Key("path");
  cw.String(path, static_cast<rapidjson::SizeType>(path_n));
  cw.Key("folder");
  cw.Bool(it->folder != 0);
  cw.Key("size");
  cw.Int64(it->size);
  cw.Key("mtime_ms");
  cw.Int64(it->mtime_ms);
  cw.Key("hidden");
  cw.Bool(it->hidden != 0);
  cw.EndObject();
  return cnt.n;
}

/* One listing entry as the host gets it. The listing's item texts were once
 * taken one by one through a buffer of H_ITEM_CAP bytes, which cut longer
 * ones (as RapidJSON writes them) so that they no longer parsed; such an
 * entry, like a missing one, keeps the defaults. */
void h_put_entry(vhb_json_writer *w, const h_call *c, const vhb_listing *l, const vhb_item *it,
                 const char *share) {
  char path[VHB_ITEM_PATH_CAP] = "";
  const char *name = "";
  size_t name_n = 0, path_n = 0;
  if (it) {
    const int pn = vhb_item_path(l, it, path, sizeof path);
    path_n = pn < 0 ? 0 : static_cast<size_t>(pn);
    name = vhb_item_name(l, it);
    name_n = it->name_len;
    if (h_item_len(it, name, path, path_n) >= H_ITEM_CAP) it = nullptr;
  }
  if (!it) {
    name = "";
    name_n = path_n = 0;
    path[0] = '\0';
  }
  const bool folder = it && it->folder;

  w->StartObject();
  w->Key("name");
  w->String(name, static_cast<rapidjson::SizeType>(name_n));
  w->Key("path");
  w->String(path, static_cast<rapidjson::SizeType>(path_n));
  w->Key("folder");
  w->Bool(folder);
  w->Key("size");
  w->Int64(it ? it->size : 0);
  w->Key("mtime_ms");
  w->Int64(it ? it->mtime_ms : 0);
  if (!folder) {
    char loc[H_LOCATOR_CAP];
    h_locator(loc, sizeof loc, c->host, c->port, share, path);
    w->Key("locator");
    w->String(loc);
  }
  w->EndObject();
}

/* Entries of the folder the call just listed, count of them as the listing
 * reported, read from the call's session under its lock. */
void h_put_folder(vhb_json_writer *w, const h_call *c, int count, const char *share) {
  vhb_hold h(c->s);
  if (!h.get()) return;
  const vhb_listing *l = &c->s->s->list;
  for (int i = 0; i < count; i++)
    h_put_entry(w, c, l, vhb_listing_item(l, static_cast<size_t>(i)), share);
}

}  // namespace

int h_list(const velkanor_io *io, const char *settings, const char *folder, char *out, int cap) {
  if (!folder) folder = "";
  h_call c;
  int rc = h_setup(&c, io, settings, out, cap);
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
    const int n = vhsmb1c_sess_shares(c.s);
    if (n < 0) {
      vhb_buf_free(&b);
      return h_call_fail(&c, h_to_vhrch(n), out, cap);
    }
    h_share_items(&w, c.s, n);
  } else {
    char share[H_SHARE_CAP], sub[H_SUB_CAP];
    int n = vhsmb1c_split_path(folder, share, sizeof share, sub, sizeof sub);
    if (n == 0) n = vhsmb1c_sess_list(c.s, share, sub);
    if (n < 0) {
      vhb_buf_free(&b);
      return h_call_fail(&c, h_name_to_vhrch(n), out, cap);
    }
    h_put_folder(&w, &c, n, share);
  }
  w.EndArray();
  w.EndObject();
  h_call_end(&c);
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return VHRCH_E_PROTOCOL;
  }
  rc = h_put_out(b.p, out, cap);
  vhb_buf_free(&b);
  return rc;
}
