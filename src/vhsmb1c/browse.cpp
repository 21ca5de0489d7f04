/* The browsing calls: the server's share list, folder listings (the engine
 * writes the listing text; these calls hand it out whole or item by item),
 * the hidden-name rule and the split of a path into share and folder. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

/* Room for a folder joined with the caller's path: "%s/%s". */
constexpr size_t BR_JOIN_CAP = 2052;

int br_sep(char c) {
  return c == '/' || c == '\\';
}

int br_connected(void) {
  return g_s.authenticated != 0;
}

/* Splits path into its first component (the share) and the rest, which is
 * normalised into sub unless sub is null. */
int br_split(const char *path, char *share, size_t share_cap, char *sub, size_t sub_cap) {
  const char *s = path;
  while (*s && br_sep(*s)) s++;
  size_t n = 0;
  while (s[n] && !br_sep(s[n])) n++;
  if (n == 0) return vhb_fail(VHSMB1C_E_ARG, "the path does not name a share");
  if (n >= share_cap || n > VHB_SHARE_NAME_MAX)
    return vhb_fail(VHSMB1C_E_ARG, "share name longer than %d bytes", VHB_SHARE_NAME_MAX);
  memcpy(share, s, n);
  share[n] = '\0';
  if (!sub) return 0;
  return vhb_vpath(s + n, sub, sub_cap);
}

/* ---- items of the listing -------------------------------------------------
 * vhsmb1c_item_json answers with an item's compact text. Parsing the whole
 * listing for each call would make a walk over its items quadratic, so the
 * first call for a listing text parses it once and keeps where each item's
 * compact text already stands in it (the engine writes items compactly);
 * a text whose items are not written that way keeps the parse instead. */

struct br_span {
  size_t off, len;
};

struct br_items {
  const char *text; /* the listing text this was built from */
  unsigned gen;     /* its vhb_list_gen */
  int built;
  size_t n;               /* items; 0 when the text has no "items" array */
  vhb_vec<br_span> spans; /* one per item, unless doc is set */
  vhb_jdoc *doc;          /* the kept parse */
  const vhb_jval *items;  /* its "items" array */
};

br_items g_items;

void br_items_drop(void) {
  vhb_vec_free(&g_items.spans);
  delete g_items.doc;
  g_items = br_items{};
}

int br_items_current(void) {
  return g_items.built && g_items.text == g_s.list.json && g_items.gen == vhb_list_gen();
}

/* Finds each item's compact text in the listing: right after the opening
 * text, items separated by commas. Every span is checked against the item
 * written anew, so a span is only ever kept where it holds exactly that. */
int br_spans(const char *t, size_t n, const vhb_jval *items, size_t count) {
  static const char head[] = "{\"items\":[";
  const size_t head_n = sizeof head - 1;
  if (n < head_n || memcmp(t, head, head_n) != 0) return -1;
  if (vhb_vec_reserve(&g_items.spans, count) != 0) return -1;
  size_t pos = head_n;
  vhb_buf w{};
  int rc = 0;
  for (size_t k = 0; k < count && rc == 0; k++) {
    if (k) {
      if (pos >= n || t[pos] != ',') {
        rc = -1;
        break;
      }
      pos++;
    }
    w.n = 0; /* one buffer for every item */
    if (w.p) w.p[0] = '\0';
    if (vhb_json_write(&w, &(*items)[(rapidjson::SizeType)k]) != 0 || !w.p || w.n > n - pos ||
        memcmp(t + pos, w.p, w.n) != 0) {
      rc = -1;
      break;
    }
    rc = vhb_vec_push(&g_items.spans, br_span{pos, w.n});
    pos += w.n;
  }
  vhb_buf_free(&w);
  if (rc != 0) vhb_vec_free(&g_items.spans);
  return rc;
}

/* Builds g_items for the current listing text; -1 (nothing kept) only when
 * there is no memory for the parse. A text that does not parse, or has no
 * "items" array, is kept as one without items. */
int br_items_build(void) {
  br_items_drop();
  const char *t = g_s.list.json;
  const size_t n = strlen(t);
  vhb_jdoc *doc = new (std::nothrow) vhb_jdoc;
  if (!doc) return -1;
  g_items.text = t;
  g_items.gen = vhb_list_gen();
  g_items.built = 1;
  const vhb_jval *items = nullptr;
  if (vhb_json_parse(doc, t, n) == 0) items = vhb_json_get(doc, "items");
  if (!items || !items->IsArray()) {
    delete doc;
    return 0;
  }
  g_items.n = items->Size();
  if (br_spans(t, n, items, g_items.n) == 0) {
    delete doc;
    return 0;
  }
  g_items.doc = doc;
  g_items.items = items;
  return 0;
}

}  // namespace

int vhb_items_kind(void) {
  if (!g_s.list.json || !br_items_current()) return VHB_ITEMS_NONE;
  return g_items.doc ? VHB_ITEMS_PARSED : VHB_ITEMS_SPANS;
}

extern "C" {

VHSMB1C_API int vhsmb1c_shares(void) {
  vhb_ensure();
  if (!br_connected()) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  const int rc = vhb_srvsvc_share_enum(&g_s);
  if (rc != 0) return rc;
  return g_s.n_shares;
}

VHSMB1C_API const char *vhsmb1c_share_name(int i) {
  vhb_ensure();
  if (i < 0 || i >= g_s.n_shares || i >= VHB_MAX_SHARES) return "";
  return g_s.share_names[i];
}

VHSMB1C_API int vhsmb1c_split_path(const char *path, char *share, int share_cap, char *sub,
                                   int sub_cap) {
  if (!path || !share || share_cap <= 0 || sub_cap < 0 || (!sub && sub_cap != 0) ||
      (sub && sub_cap == 0))
    return vhb_fail(VHSMB1C_E_ARG, "bad argument");
  return br_split(path, share, (size_t)share_cap, sub, (size_t)sub_cap);
}

VHSMB1C_API int vhsmb1c_list(const char *share, const char *path) {
  vhb_ensure();
  if (!br_connected()) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  if (!share || !share[0]) return vhb_fail(VHSMB1C_E_ARG, "empty share name");
  char name[VHB_SHARE_CAP];
  char folder[VHB_PATH_CAP];
  int rc = br_split(share, name, sizeof name, folder, sizeof folder);
  if (rc != 0) return rc;

  char dir[VHB_PATH_CAP];
  if (path && path[0]) {
    char joined[BR_JOIN_CAP];
    /* A cut join would name another folder: refuse it with the words the
     * normalisation uses for an over-long input. */
    if ((size_t)snprintf(joined, sizeof joined, "%s/%s", folder, path) >= sizeof joined)
      return vhb_fail(VHSMB1C_E_ARG, "name longer than %d bytes", (int)VHB_NAME_MAX_IN);
    rc = vhb_vpath(joined, dir, sizeof dir);
  } else {
    rc = vhb_vpath(folder, dir, sizeof dir);
  }
  if (rc != 0) return rc;

  snprintf(g_s.list.share, sizeof g_s.list.share, "%.80s", name);
  unsigned tid = 0;
  rc = vhb_tree_find_or_connect(&g_s, name, &tid);
  if (rc != 0) return rc;
  rc = vhb_query_directory_all(&g_s, name, dir, tid);
  if (rc != 0) return rc;
  return g_s.list.n_items;
}

VHSMB1C_API const char *vhsmb1c_list_json(void) {
  vhb_ensure();
  return g_s.list.json ? g_s.list.json : "[]";
}

VHSMB1C_API const char *vhsmb1c_item_json(int i) {
  vhb_ensure();
  if (!g_s.list.json) {
    br_items_drop();
    return "";
  }
  if (!br_items_current() && br_items_build() != 0) return "";
  if ((unsigned)i >= g_items.n) return "";
  if (!g_items.doc) {
    const br_span &sp = g_items.spans.p[(unsigned)i];
    char *text = static_cast<char *>(malloc(sp.len + 1));
    if (!text) return "";
    memcpy(text, g_s.list.json + sp.off, sp.len);
    text[sp.len] = '\0';
    return vhb_keep(text);
  }
  vhb_buf b{};
  if (vhb_json_write(&b, &(*g_items.items)[(rapidjson::SizeType)i]) != 0 || !b.p) {
    vhb_buf_free(&b);
    return "";
  }
  return vhb_keep(b.p);
}

VHSMB1C_API int vhsmb1c_list_hidden_count(void) {
  vhb_ensure();
  return g_s.list.n_hidden;
}

VHSMB1C_API int vhsmb1c_is_hidden_name(const char *name) {
  if (!name || !name[0]) return 0;
  return name[0] == '$' || name[0] == '.' || name[0] == '@';
}

}  // extern "C"
