/* Stream URLs: confirm the file exists and learn its size by opening it, then
 * answer {"url","size"}. An entry that carries only a bare name is resolved
 * through the locator an earlier listing gave it. */
#include <stdio.h>
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters.h"

namespace {

/* Room for an entry's path, NUL included; a longer one is refused. */
constexpr size_t H_ENTRY_PATH_CAP = 2056;

/* Opens share/file on the call's session, reads the size and closes the
 * handle, then ends the call. The size, or a negative result with the error
 * reply written. */
long long probe(vhb_rch_call *c, const char *share, const char *file, char *out, int cap) {
  const int h = vhsmb1c_sess_open(c->s, share, file);
  if (h < 0) return vhb_rch_call_fail(c, vhb_rch_name_to_vhrch(h), out, cap);
  const long long size = vhsmb1c_sess_size(c->s, h);
  /* A size fails only for a handle that is not open: nothing to close. */
  if (size < 0) return vhb_rch_call_fail(c, VHRCH_E_NOTFOUND, out, cap);
  vhsmb1c_sess_close(c->s, h);
  vhb_rch_call_end(c);
  return size;
}

int answer(const vhb_rch_call *c, const char *tail, long long size, char *out, int cap) {
  char url[H_LOCATOR_CAP];
  vhb_adapt_locator(url, sizeof url, c->host, c->port, nullptr, tail);
  vhb_buf b = {};
  vhb_json_out os = {&b};
  vhb_json_writer w(os);
  w.StartObject();
  w.Key("url");
  w.String(url);
  w.Key("size");
  w.Int64(size);
  w.EndObject();
  int rc = VHRCH_E_PROTOCOL;
  if (!b.oom && b.p) rc = vhb_rch_put_out(b.p, out, cap);
  vhb_buf_free(&b);
  return rc;
}

}  // namespace

int vhb_rch_stream(const velkanor_io *io, const char *settings, const char *entry, char *out,
                   int cap) {
  if (!settings || !entry) return vhb_rch_put_err(VHRCH_E_CONFIG, "no entry", out, cap);
  char path[H_ENTRY_PATH_CAP];
  char loc[H_LOCATOR_CAP] = "";
  bool folder = false;
  {
    vhb_jdoc doc;
    const char *p = nullptr;
    if (vhb_json_parse(&doc, entry, strlen(entry)) == 0)
      p = vhb_json_str(vhb_json_get(&doc, "path"), nullptr);
    if (!p || !p[0]) return vhb_rch_put_err(VHRCH_E_CONFIG, "entry has no path", out, cap);
    /* A path or locator cut to fit would name another file. */
    if (strlen(p) >= sizeof path)
      return vhb_rch_put_err(VHRCH_E_CONFIG, "entry path too long", out, cap);
    memcpy(path, p, strlen(p) + 1);
    const vhb_jval *f = vhb_json_get(&doc, "folder");
    folder = f && f->IsBool() && f->GetBool();
    /* One that does not fit is no locator of the library's. */
    const char *l = vhb_json_str(vhb_json_get(&doc, "locator"), nullptr);
    if (l && strlen(l) < sizeof loc) memcpy(loc, l, strlen(l) + 1);
  }

  char share[H_SHARE_CAP], file[H_SUB_CAP];
  /* A bare name says nothing about its share: the locator does. */
  if (!strchr(path, '/') &&
      vhb_adapt_locator_read(loc, share, sizeof share, file, sizeof file) == 0) {
    vhb_rch_call c;
    const int rc = vhb_rch_setup(&c, io, settings, out, cap);
    if (rc != 0) return rc;
    const long long size = probe(&c, share, file, out, cap);
    if (size < 0) return static_cast<int>(size);
    char tail[H_LOCATOR_CAP];
    snprintf(tail, sizeof tail, "%s/%s", share, file);
    return answer(&c, tail, size, out, cap);
  }

  if (folder)
    return vhb_rch_put_err(VHRCH_E_NOTFOUND, "entry is a folder: a folder has no stream URL", out,
                           cap);
  const int split = vhsmb1c_split_path(path, share, sizeof share, file, sizeof file);
  if (split != 0)
    return vhb_rch_put_err(vhb_rch_name_to_vhrch(split), vhsmb1c_last_error(), out, cap);
  vhb_rch_call c;
  const int rc = vhb_rch_setup(&c, io, settings, out, cap);
  if (rc != 0) return rc;
  const long long size = probe(&c, share, file, out, cap);
  if (size < 0) return static_cast<int>(size);
  return answer(&c, path, size, out, cap);
}
