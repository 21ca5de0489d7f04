/* Backend listings: a folder (or the share list at the root) is fetched once,
 * kept parsed, and served page by page; a cursor is the decimal index of the
 * next entry, so paging needs no further traffic. */
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

namespace {

bool cached(const fctx *c, const char *path) {
  return c->list_doc && strcmp(c->list_path, path) == 0;
}

/* Parses text into a fresh cached document; null when it does not parse. */
vhb_jdoc *parse_listing(const char *text) {
  vhb_jdoc *d = new (std::nothrow) vhb_jdoc;
  if (d && vhb_json_parse(d, text, strlen(text)) != 0) {
    delete d;
    d = nullptr;
  }
  return d;
}

/* The share list as a listing: {"items":[{"name","path","folder","size"}...]}. */
int list_shares(fctx *c) {
  const int n = vhsmb1c_shares();
  if (n < 0) return to_vhffa(n);
  vhb_buf b = {};
  vhb_json_out os = {&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("items");
  w.StartArray();
  h_share_items(&w, n);
  w.EndArray();
  w.EndObject();
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return VHFFA_E_NOMEM;
  }
  c->list_doc = parse_listing(b.p);
  vhb_buf_free(&b);
  return VHFFA_OK;
}

/* A fresh listing of path into the cache. folder is the folder part when the
 * share was just taken from the path, else null. */
int list_fresh(fctx *c, const char *path, const char *folder) {
  f_drop_list(c);
  if (c->share[0]) {
    /* Listed items carry share-relative paths ("Movies/Sub"), and the host
     * passes them back: read a path like stat does, dropping a leading
     * "share/" and otherwise taking it as a folder inside the share. */
    char sub[F_PATH_CAP];
    bool prefixed = false;
    if (!folder) {
      if (remainder_of(c, path, sub, sizeof sub, &prefixed) != 0) return VHFFA_E_NOTFOUND;
      folder = sub;
    }
    const int n = vhsmb1c_list(c->share, folder);
    if (n < 0) return to_vhffa(n);
    c->list_doc = parse_listing(vhsmb1c_list_json());
  } else {
    const int rc = list_shares(c);
    if (rc != VHFFA_OK) return rc;
  }
  if (!c->list_doc) return VHFFA_E_NOMEM;
  snprintf(c->list_path, sizeof c->list_path, "%s", path);
  const vhb_jval *items = vhb_json_get(c->list_doc, "items");
  c->list_n = items && items->IsArray() ? items->Size() : 0;
  return VHFFA_OK;
}

void fill_item(vhffa_item *it, const vhb_jval *e) {
  it->fields = 0;
  it->name = vhb_json_str(vhb_json_get(e, "name"), nullptr);
  it->path = vhb_json_str(vhb_json_get(e, "path"), nullptr);
  const vhb_jval *f = vhb_json_get(e, "folder");
  it->is_folder = f && f->IsBool() && f->GetBool() ? 1 : 0;
  it->size = -1;
  it->mtime_ms = -1;
  int64_t v = 0;
  if (vhb_json_int64(vhb_json_get(e, "size"), &v) == 0 && v >= 0) {
    it->size = v;
    it->fields |= VHFFA_FIELD_SIZE;
  }
  if (vhb_json_int64(vhb_json_get(e, "mtime_ms"), &v) == 0 && v >= 0) {
    it->mtime_ms = v;
    it->fields |= VHFFA_FIELD_MTIME;
  }
  if (const char *l = vhb_json_str(vhb_json_get(e, "locator"), nullptr)) {
    it->locator = l;
    it->fields |= VHFFA_FIELD_LOCATOR;
  }
}

}  // namespace

int f_list(void *, const char *path, vhffa_page *pg) {
  fctx *c = &g_f;
  if (is_root(path)) path = "";
  if (!c->open) return VHFFA_E_NOSESSION;
  if (!pg || (!pg->items && pg->cap)) return VHFFA_E_ARG;

  char folder[F_PATH_CAP];
  const char *taken = nullptr;
  if (!c->share[0] && path[0]) {
    char sh[F_SHARE_CAP];
    if (vhsmb1c_split_path(path, sh, sizeof sh, folder, sizeof folder) != 0)
      return VHFFA_E_NOTFOUND;
    memcpy(c->share, sh, sizeof sh);
    f_drop_list(c);
    taken = folder;
  }

  size_t start = 0;
  bool fresh = !cached(c, path);
  if (pg->cursor && pg->cursor[0]) {
    char *end = nullptr;
    start = strtoul(pg->cursor, &end, 10);
    /* A cursor that is not wholly a number cannot come from this cache. */
    if (*end) fresh = true;
  }
  if (fresh) {
    const int rc = list_fresh(c, path, taken);
    if (rc != VHFFA_OK) return rc;
  }

  const vhb_jval *items = vhb_json_get(c->list_doc, "items");
  pg->count = 0;
  for (size_t i = start; i < c->list_n; i++) {
    if (pg->count >= pg->cap) {
      pg->more = 1;
      snprintf(c->cursor, sizeof c->cursor, "%lu", static_cast<unsigned long>(i));
      pg->next_cursor = c->cursor;
      return VHFFA_OK;
    }
    const vhb_jval *e = &(*items)[static_cast<rapidjson::SizeType>(i)];
    if (pg->cancel && *pg->cancel) return VHFFA_E_CANCELLED;
    fill_item(&pg->items[pg->count], e);
    pg->count++;
  }
  pg->more = 0;
  pg->next_cursor = nullptr;
  return VHFFA_OK;
}
