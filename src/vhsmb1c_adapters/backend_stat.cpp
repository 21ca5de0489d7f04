/* Backend stat and locator. A path's entry comes from the library's stat
 * (one query of the path, not a listing of its folder). Paths inside the share
 * may carry the share's name in front or not. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters.h"

namespace {

bool is_sep(char ch) {
  return ch == '/' || ch == '\\';
}

/* The last component of p (trailing separators ignored): start and length. */
const char *last_component(const char *p, size_t *len) {
  size_t end = strlen(p);
  while (end > 0 && is_sep(p[end - 1])) end--;
  size_t start = end;
  while (start > 0 && !is_sep(p[start - 1])) start--;
  *len = end - start;
  return p + start;
}

char *copy_n(const char *s, size_t n) {
  char *d = static_cast<char *>(malloc(n + 1));
  if (d) {
    memcpy(d, s, n);
    d[n] = '\0';
  }
  return d;
}

/* Replaces the stat texts with copies; 0 or VHFFA_E_NOMEM. */
int keep_texts(vhb_ffa_context *c, const char *name, size_t name_n, const char *path,
               const char *loc) {
  vhb_ffa_clear_stat(c);
  c->strs[0] = copy_n(name, name_n);
  c->strs[1] = copy_n(path, strlen(path));
  if (loc) c->strs[2] = copy_n(loc, strlen(loc));
  if (!c->strs[0] || !c->strs[1] || (loc && !c->strs[2])) {
    vhb_ffa_clear_stat(c);
    return VHFFA_E_NOMEM;
  }
  return VHFFA_OK;
}

int answer_folder(vhb_ffa_context *c, vhffa_item *out, const char *name, size_t name_n,
                  const char *path) {
  const int rc = keep_texts(c, name, name_n, path, nullptr);
  if (rc != VHFFA_OK) return rc;
  out->name = c->strs[0];
  out->path = c->strs[1];
  out->is_folder = 1;
  out->fields = 0;
  out->size = -1;
  out->mtime_ms = -1;
  return VHFFA_OK;
}

/* The locator of a file of the backend's share. A path given without the
 * share in front gets it, so that the locator names the share. */
void file_locator(const vhb_ffa_context *c, const char *path, bool prefixed, char *buf,
                  size_t cap) {
  vhb_adapt_locator(buf, cap, c->host, c->port, prefixed ? nullptr : c->share, path);
}

/* Opens rem as a file of the share for its size. The size, or a library code. */
long long file_size(const vhb_ffa_context *c, const char *rem) {
  const int h = vhsmb1c_sess_open(c->sess, c->share, rem);
  if (h < 0) return h;
  const long long size = vhsmb1c_sess_size(c->sess, h);
  vhsmb1c_sess_close(c->sess, h);
  return size;
}

}  // namespace

/* The path inside the backend's share: what follows "share/" (its leading
 * separators skipped) when the path begins so, else the path as given; the
 * exported call it goes to joins and normalises it. 0, or the library's
 * code when it is too long; *prefixed tells which case applied. */
int vhb_ffa_remainder_of(const vhb_ffa_context *c, const char *path, char *rem, size_t cap,
                         bool *prefixed) {
  const size_t sn = strlen(c->share);
  *prefixed = strncmp(path, c->share, sn) == 0 && path[sn] == '/';
  const char *rest = path;
  if (*prefixed) {
    rest = path + sn + 1;
    while (is_sep(*rest)) rest++;
  }
  const size_t n = strlen(rest);
  if (n >= cap) return vhb_fail(VHSMB1C_E_ARG, "name longer than %d bytes", (int)cap - 1);
  memcpy(rem, rest, n + 1);
  return 0;
}

int vhb_ffa_stat(void *ctx, const char *path, vhffa_item *out) {
  vhb_ffa_context *c = static_cast<vhb_ffa_context *>(ctx);
  if (!c) return VHFFA_E_ARG;
  if (!c->sess) return VHFFA_E_NOSESSION;
  if (!out) return VHFFA_E_ARG;
  if (vhb_ffa_is_root(path)) return answer_folder(c, out, "", 0, "/");

  if (!c->share[0]) {
    char sh[F_SHARE_CAP], sub[F_PATH_CAP];
    const int r = vhsmb1c_split_path(path, sh, sizeof sh, sub, sizeof sub);
    if (r != 0) return vhb_ffa_name_to_vhffa(r);
    /* Below a share, but no share to work in yet. */
    if (sub[0]) return VHFFA_E_NOTFOUND;
    return answer_folder(c, out, sh, strlen(sh), path);
  }

  char rem[F_PATH_CAP];
  bool prefixed = false;
  const int r = vhb_ffa_remainder_of(c, path, rem, sizeof rem, &prefixed);
  if (r != 0) return vhb_ffa_name_to_vhffa(r);
  if (!rem[0]) return answer_folder(c, out, c->share, strlen(c->share), path);

  size_t name_n = 0;
  const char *name = last_component(rem, &name_n);
  vhsmb1c_entry e;
  const int st = vhsmb1c_sess_stat(c->sess, c->share, rem, &e);
  if (st != 0) return vhb_ffa_name_to_vhffa(st);
  if (e.folder) return answer_folder(c, out, name, name_n, path);
  char loc[H_LOCATOR_CAP];
  file_locator(c, path, prefixed, loc, sizeof loc);
  const int rc = keep_texts(c, name, name_n, path, loc);
  if (rc != VHFFA_OK) return rc;
  out->name = c->strs[0];
  out->path = c->strs[1];
  out->locator = c->strs[2];
  out->is_folder = 0;
  out->fields = VHFFA_FIELD_SIZE | VHFFA_FIELD_LOCATOR;
  out->size = e.size;
  out->mtime_ms = -1;
  return VHFFA_OK;
}

int vhb_ffa_locator(void *ctx, const char *path, char *out, size_t n) {
  vhb_ffa_context *c = static_cast<vhb_ffa_context *>(ctx);
  if (!c) return VHFFA_E_ARG;
  if (!c->sess) return VHFFA_E_NOSESSION;
  if (vhb_ffa_is_root(path) || !out || n == 0) return VHFFA_E_ARG;
  if (!c->share[0]) return VHFFA_E_NOTFOUND;
  char rem[F_PATH_CAP];
  bool prefixed = false;
  const int r = vhb_ffa_remainder_of(c, path, rem, sizeof rem, &prefixed);
  if (r != 0) return vhb_ffa_name_to_vhffa(r);
  if (!rem[0]) return VHFFA_E_NOTFOUND;
  const long long size = file_size(c, rem);
  if (size < 0) return vhb_ffa_name_to_vhffa(static_cast<int>(size));
  char loc[H_LOCATOR_CAP];
  file_locator(c, path, prefixed, loc, sizeof loc);
  const size_t len = strlen(loc);
  if (len >= n) return VHFFA_E_ARG;
  memcpy(out, loc, len + 1);
  return VHFFA_OK;
}
