/* Folder listings for the host: the share list at the top level, otherwise
 * one entry per visible entry of a listing cursor, with a locator for
 * files, each written once by the exported layer's item writer in
 * RapidJSON's escaping, into the one reply the handler's contract gives. */
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

/* The call's last share enumeration's n names as folder items of a listing. */
void h_share_items(vhb_buf *b, vhsmb1c_sess *S, int n) {
  for (int i = 0; i < n; i++) {
    const char *s = vhsmb1c_sess_share_name(S, i);
    if (i) vhb_buf_byte(b, ',');
    vhb_buf_str(b, "{\"name\":");
    vhb_json_string(b, s, strlen(s), VHB_JSON_RAPID);
    vhb_buf_str(b, ",\"path\":");
    vhb_json_string(b, s, strlen(s), VHB_JSON_RAPID);
    vhb_buf_str(b, ",\"folder\":true,\"size\":-1}");
  }
}

/* One listing entry as the host gets it. The listing's item texts were once
 * taken one by one through a buffer of H_ITEM_CAP bytes, which cut longer
 * ones so that they no longer parsed: the writer stops such an entry at that
 * cap, and it keeps the defaults, as a missing one does. */
void h_put_entry(vhb_buf *b, const vhb_rch_call *c, const vhb_list_view *v,
                 const vhb_list_item *it) {
  char path[VHB_ITEM_PATH_CAP] = "";
  char loc[H_LOCATOR_CAP];
  vhb_item_form form = {VHB_JSON_RAPID, 0, nullptr, H_ITEM_CAP};
  if (it) {
    if (!it->folder) {
      vhb_list_item_path(v, it, path, sizeof path);
      vhb_adapt_locator(loc, sizeof loc, c->host, c->port, v->share, path);
      form.locator = loc;
    }
    if (vhb_list_item_write(b, v, it, &form) == 0) return;
  }
  const vhb_list_view none_v = {v->share, "", 0, 0};
  const vhb_list_item none = {"", 0, 0, 0, 0, 0};
  vhb_adapt_locator(loc, sizeof loc, c->host, c->port, v->share, "");
  form.locator = loc;
  form.cap = 0;
  vhb_list_item_write(b, &none_v, &none, &form);
}

/* Entries asked of the listing cursor at once. */
constexpr int H_BATCH = 256;

/* The visible entries of folder (its share in front) from a listing cursor
 * on the call's session, in the server's order, until the folder ends or
 * the text has outgrown the reply's cap bytes (the reply cannot hold it:
 * reading on would only cost requests). 0, or the library's code. */
int h_put_folder(vhb_buf *b, const vhb_rch_call *c, const char *folder, int cap) {
  char share[H_SHARE_CAP];
  char rel[VHB_PATH_CAP];
  int rc = vhb_share_path(folder, nullptr, share, sizeof share, rel, sizeof rel);
  if (rc != 0) return rc;
  const int cur = vhsmb1c_sess_list_begin(c->s, folder, nullptr);
  if (cur < 0) return cur;
  const vhb_list_view v = {share, rel, strlen(rel), 0};
  vhsmb1c_entry e[H_BATCH];
  int items = 0;
  for (;;) {
    const int n = vhsmb1c_sess_list_next(c->s, cur, e, H_BATCH);
    if (n <= 0) {
      rc = n;
      break;
    }
    for (int i = 0; i < n; i++) {
      if (e[i].hidden) continue;
      if (items++) vhb_buf_byte(b, ',');
      const vhb_list_item it = {e[i].name,     strlen(e[i].name), e[i].size,
                                e[i].mtime_ms, e[i].folder,       e[i].hidden};
      h_put_entry(b, c, &v, &it);
    }
    if (b->oom || b->n >= (size_t)cap) break;
  }
  vhsmb1c_sess_list_end(c->s, cur);
  return rc;
}

}  // namespace

int vhb_rch_list(const velkanor_io *io, const char *settings, const char *folder, char *out,
                 int cap) {
  if (!folder) folder = "";
  vhb_rch_call c;
  int rc = vhb_rch_setup(&c, io, settings, out, cap);
  if (rc != 0) return rc;

  vhb_buf b = {};
  vhb_buf_str(&b, "{\"path\":");
  vhb_json_string(&b, folder, strlen(folder), VHB_JSON_RAPID);
  vhb_buf_str(&b, ",\"items\":[");
  if (!folder[0] || strcmp(folder, "/") == 0) {
    const int n = vhsmb1c_sess_shares(c.s);
    if (n < 0) {
      vhb_buf_free(&b);
      return vhb_rch_call_fail(&c, vhb_rch_to_vhrch(n), out, cap);
    }
    h_share_items(&b, c.s, n);
  } else {
    /* The folder names its share in front: the listing call splits, joins
     * and normalises it once. */
    const int n = h_put_folder(&b, &c, folder, cap);
    if (n < 0) {
      vhb_buf_free(&b);
      return vhb_rch_call_fail(&c, vhb_rch_name_to_vhrch(n), out, cap);
    }
  }
  vhb_buf_str(&b, "]}");
  vhb_rch_call_end(&c);
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return VHRCH_E_PROTOCOL;
  }
  rc = vhb_rch_put_out(b.p, out, cap);
  vhb_buf_free(&b);
  return rc;
}
