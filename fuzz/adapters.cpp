/* Every host-adapter entry point driven against the in-process fake server
 * with the fuzz tree. The first input byte sets the fake's switches (bit 0
 * signing required, 1 no extended security, 2 pages of three entries, 3 no
 * IPC$), the transport (bit 4: the fake link, whose only host is "fake";
 * otherwise the tunnel over the fake's canned record, any host) and the
 * record handed to the content handler (bit 5: none). Then each chunk
 * (2-byte length, bytes) is one call: an operation byte, a 16-bit size
 * (little-endian) and NUL-separated texts.
 *   0 validate, 1 list, 2 stream_url, 3 download (settings, folder or entry;
 *     the size is the reply buffer's, negative ones too)
 *   4 backend open (configuration), 5 list (path, cursor; the size modulo 65
 *     is the page's capacity, bit 7 of the operation byte a cancel already
 *     set), 6 stat (path), 7 locator (path; the size modulo 2400 is the
 *     buffer's), 8 close
 *   9 locators: reading the first text back, and writing the host, share
 *     and path texts (the size is the port) and reading that back
 * Properties: a handler reply is written only whole with its NUL, within
 * the size given, as JSON, and exactly when a large buffer's reply would
 * fit; file locators in listings and stream URLs read back to their share
 * and path; backend pages hold exactly the entries of a fresh listing of
 * the same folder, in order, and each entry they give is found by stat as
 * the same kind (and size); locator and stat agree; a closed backend
 * answers nothing but NOSESSION. */
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

#include <string.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vhb_fake/vhb_fake.h"
#include "vhsmb1c/exported_internal.h"

namespace {

enum {
  SW_SIGN = 1,
  SW_NO_EXTSEC = 2,
  SW_PAGE3 = 4,
  SW_NO_IPC = 8,
  SW_FAKE_LINK = 16,
  SW_NO_IO_ARG = 32,
  OP_CANCEL = 0x80,
  FZ_GUARD = 64,
  FZ_BIG = 1 << 16, /* far more than any reply over the fuzz tree */
  FZ_CALLS = 24,
  FZ_PAGE_MAX = 64,
  FZ_STATS = 4,
  FZ_LOC_MAX = 2400,
};
constexpr char FZ_PRISTINE = 0x7f;

const vhrch_handler *g_h;
const vhffa_backend *g_b;
const velkanor_io *g_io;
bool g_open;

struct fz_call {
  unsigned op;
  int size;
  std::vector<std::string> t;
  const char *text(size_t i) const { return i < t.size() ? t[i].c_str() : nullptr; }
};

bool fz_json_object(const char *s, vhb_jdoc *d) {
  return vhb_json_parse(d, s, strlen(s)) == 0 && d->IsObject();
}

bool fz_all(const char *p, size_t n, char c) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != c) return false;
  return true;
}

/* A locator of a file of `share` at `path` reads back to them (unless the
 * text was cut). */
void fz_locator_reads_back(const char *loc, const char *share, const char *path) {
  if (strlen(loc) + 1 >= H_LOCATOR_CAP) return;
  char sh[H_SHARE_CAP], file[H_LOCATOR_CAP];
  FZ_CHECK(vhb_adapt_locator_read(loc, sh, sizeof sh, file, sizeof file) == 0,
           "a locator is unreadable");
  FZ_CHECK(strcmp(sh, share) == 0 && strcmp(file, path) == 0,
           "a locator reads back as another share or path");
}

/* ---- content handler ------------------------------------------------------------ */

/* A stream URL names the file its entry named: the share and file of the
 * entry's locator when the entry's path is a bare name, else those of a
 * "share/file" path. */
void fz_stream_names(const char *entry, const char *url) {
  vhb_jdoc d;
  FZ_CHECK(entry && fz_json_object(entry, &d), "a stream URL for an entry that is not an object");
  const char *path = vhb_json_str(vhb_json_get(&d, "path"), nullptr);
  const char *loc = vhb_json_str(vhb_json_get(&d, "locator"), nullptr);
  FZ_CHECK(path, "a stream URL for an entry without a path");
  char share[H_SHARE_CAP], file[H_LOCATOR_CAP];
  if (!strchr(path, '/') && loc &&
      vhb_adapt_locator_read(loc, share, sizeof share, file, sizeof file) == 0) {
    fz_locator_reads_back(url, share, file);
  } else if (vhsmb1c_split_path(path, share, sizeof share, file, sizeof file) == 0 &&
             std::string(share) + "/" + file == path) {
    fz_locator_reads_back(url, share, file);
  }
}

int fz_handler_op(const fz_call &c, char *out, int cap) {
  switch (c.op) {
    case 0:
      return g_h->validate(g_io, c.text(0), out, cap);
    case 1:
      return g_h->list(g_io, c.text(0), c.text(1), out, cap);
    case 2:
      return g_h->stream_url(g_io, c.text(0), c.text(1), out, cap);
    default:
      return g_h->download(g_io, c.text(0), c.text(1), out, cap);
  }
}

/* What a successful listing or stream URL must say of itself. */
void fz_handler_reply(const fz_call &c, const char *text) {
  vhb_jdoc d;
  FZ_CHECK(fz_json_object(text, &d), "a handler reply is not a JSON object");
  if (c.op == 0) {
    const char *rt = vhb_json_str(vhb_json_get(&d, "RuntimeType"), nullptr);
    FZ_CHECK(rt && strcmp(rt, "SMBCIFS") == 0, "validate does not name its runtime type");
  } else if (c.op == 1) {
    const vhb_jval *items = vhb_json_get(&d, "items");
    FZ_CHECK(items && items->IsArray(), "a listing without items");
    const char *folder = c.text(1) ? c.text(1) : "";
    char share[H_SHARE_CAP], sub[H_SUB_CAP];
    const bool in_share = folder[0] && strcmp(folder, "/") != 0 &&
                          vhsmb1c_split_path(folder, share, sizeof share, sub, sizeof sub) == 0;
    for (const vhb_jval &it : items->GetArray()) {
      const char *loc = vhb_json_str(vhb_json_get(&it, "locator"), nullptr);
      const char *path = vhb_json_str(vhb_json_get(&it, "path"), nullptr);
      FZ_CHECK(path, "a listed item without a path");
      if (loc && in_share) fz_locator_reads_back(loc, share, path);
    }
  } else if (c.op == 2) {
    const char *url = vhb_json_str(vhb_json_get(&d, "url"), nullptr);
    const vhb_jval *size = vhb_json_get(&d, "size");
    FZ_CHECK(url && strncmp(url, "smb1://", 7) == 0, "a stream URL of another form");
    FZ_CHECK(size && size->IsInt64() && size->GetInt64() >= 0, "a stream URL without a size");
    fz_stream_names(c.text(1), url);
  }
}

void fz_handler(const fz_call &c) {
  const int cap = c.size;
  const size_t room = (cap > 0 ? (size_t)cap : 0) + FZ_GUARD;
  std::vector<char> small(room, FZ_PRISTINE);
  static char big_buf[FZ_BIG];
  memset(big_buf, FZ_PRISTINE, sizeof big_buf);
  char *const big = big_buf;
  const int rs = fz_handler_op(c, small.data(), cap);
  const int rb = fz_handler_op(c, big, FZ_BIG);
  FZ_CHECK(rs <= 0 && rs >= VHRCH_E_BUFFER && rb <= 0 && rb >= VHRCH_E_BUFFER,
           "a handler result outside its codes");
  FZ_CHECK(fz_all(small.data() + room - FZ_GUARD, FZ_GUARD, FZ_PRISTINE),
           "a handler wrote past the size it was given");
  FZ_CHECK(rb != VHRCH_E_BUFFER, "a reply larger than a large buffer");
  const char *text = big;
  FZ_CHECK(text[0] != FZ_PRISTINE && memchr(text, 0, FZ_BIG), "a handler answered without a reply");
  const size_t len = strlen(text);
  vhb_jdoc d;
  FZ_CHECK(fz_json_object(text, &d), "a handler reply is not a JSON object");
  if (rb == 0) fz_handler_reply(c, text);
  if (c.op == 3) FZ_CHECK(rb == VHRCH_E_NOTSUPPORTED, "a download that was offered");
  const bool fits = cap > 0 && len < (size_t)cap;
  if (fits) {
    FZ_CHECK(rs == rb, "a reply that fits changes the result");
    /* A new source identifier differs from call to call, not in length. */
    if (c.op == 0 && rb == 0)
      FZ_CHECK(strlen(small.data()) == len, "a validate reply of another length");
    else
      FZ_CHECK(strcmp(small.data(), text) == 0, "a reply that fits is another text");
  } else {
    FZ_CHECK(rs == (rb == 0 ? VHRCH_E_BUFFER : rb), "a reply that does not fit, wrongly told");
    FZ_CHECK(fz_all(small.data(), room - FZ_GUARD, FZ_PRISTINE),
             "a reply that does not fit was written");
  }
}

/* ---- folder backend ------------------------------------------------------------- */

void fz_check_item(const vhffa_item &it) {
  FZ_CHECK(it.name && it.path && strlen(it.path) < H_LOCATOR_CAP, "an item without its texts");
  FZ_CHECK(it.is_folder == 0 || it.is_folder == 1, "an item's folder flag");
  FZ_CHECK((it.fields & ~(VHFFA_FIELD_SIZE | VHFFA_FIELD_MTIME)) == 0, "a listed item's fields");
  FZ_CHECK(((it.fields & VHFFA_FIELD_SIZE) != 0) == (it.size >= 0), "size and its field bit");
  FZ_CHECK(((it.fields & VHFFA_FIELD_MTIME) != 0) == (it.mtime_ms >= 0), "time and its field bit");
}

/* One page; its rule whatever the result. The result. */
int fz_page(const char *path, const char *cursor, size_t cap, const volatile int *cancel,
            std::vector<vhffa_item> *items, vhffa_page *pg) {
  items->assign(cap + 1, vhffa_item{});
  for (vhffa_item &it : *items) {
    it.struct_size = sizeof it;
    it.year = -77;
  }
  *pg = vhffa_page{sizeof *pg, cursor, items->data(), cap, 99, 7, "x", cancel};
  const int rc = g_b->list(g_b->ctx, path, pg);
  FZ_CHECK(rc == VHFFA_OK || (rc >= VHFFA_E_NOSESSION && rc <= VHFFA_E_NOMEM),
           "a backend result outside its codes");
  FZ_CHECK((*items)[cap].year == -77 && (*items)[cap].name == nullptr,
           "a page wrote past its capacity");
  if (rc != VHFFA_OK) return rc;
  FZ_CHECK(pg->count <= cap, "a page holds more than its capacity");
  /* A page may end before its capacity and still go on: the first page of a
   * folder is what the first search reply brought. */
  FZ_CHECK(pg->more ? pg->next_cursor != nullptr : !pg->next_cursor,
           "a page's continuation does not match its fill");
  for (size_t i = 0; i < pg->count; i++) fz_check_item((*items)[i]);
  return rc;
}

/* The entries a fresh listing of path gives, as the backend reads the path. */
bool fz_fresh(const char *path, std::vector<std::string> *names) {
  names->clear();
  const vhb_ffa_context *c = static_cast<const vhb_ffa_context *>(g_b->ctx);
  if (!c->sess) return false;
  if (!c->share[0]) {
    const int n = vhsmb1c_sess_shares(c->sess);
    if (n < 0) return false;
    for (int i = 0; i < n; i++) names->push_back(vhsmb1c_sess_share_name(c->sess, i));
    return true;
  }
  char rem[F_PATH_CAP];
  bool prefixed = false;
  if (vhb_ffa_remainder_of(c, vhb_ffa_is_root(path) ? "" : path, rem, sizeof rem, &prefixed) != 0)
    return false;
  const int n = vhsmb1c_sess_list(c->sess, c->share, rem);
  if (n < 0) return false;
  vhb_hold h(c->sess);
  if (!h.get()) return false;
  const vhb_listing *l = &c->sess->s->list;
  for (int i = 0; i < n; i++) names->push_back(vhb_item_name(l, vhb_listing_item(l, (size_t)i)));
  return true;
}

/* What a listed item said, copied: the page's texts point into the
 * backend session's listing, which fz_fresh replaces. */
struct fz_listed {
  std::string path;
  bool folder;
  long long size;
};

void fz_stat_agrees(const fz_listed &it) {
  const bool folder = it.folder;
  const long long size = it.size;
  const std::string &path = it.path;
  vhffa_item st{};
  st.struct_size = sizeof st;
  const int rc = g_b->stat(g_b->ctx, path.c_str(), &st);
  FZ_CHECK(rc == VHFFA_OK, "stat does not find an entry its listing gave");
  FZ_CHECK((st.is_folder != 0) == folder, "stat and the listing disagree on the kind");
  if (!folder) FZ_CHECK(st.size == size, "stat and the listing disagree on the size");
}

void fz_backend_list(const fz_call &c) {
  const char *path = c.text(0);
  const size_t cap = (size_t)(uint16_t)c.size % (FZ_PAGE_MAX + 1);
  const volatile int cancel = 1;
  std::vector<vhffa_item> items;
  vhffa_page pg;
  const int rc = fz_page(path, c.text(1), cap, (c.op & OP_CANCEL) ? &cancel : nullptr, &items, &pg);
  if (!g_open) FZ_CHECK(rc == VHFFA_E_NOSESSION, "a closed backend lists");
  if (rc != VHFFA_OK || cap == 0) return;

  /* The whole listing from its first page on, as a host pages through it. */
  std::vector<std::string> paged;
  std::vector<fz_listed> firsts;
  const char *cursor = nullptr;
  std::string next;
  /* Pages may end short where a search reply ends: twice the full pages
   * bound the walk. */
  for (size_t pages = 0; pages <= 2 * (VHB_MAX_LIST_ITEMS / cap + 1); pages++) {
    if (fz_page(path, cursor, cap, nullptr, &items, &pg) != VHFFA_OK) return;
    for (size_t i = 0; i < pg.count; i++) paged.push_back(items[i].name);
    for (size_t i = 0; i < pg.count && firsts.size() < FZ_STATS; i++)
      firsts.push_back({items[i].path, items[i].is_folder != 0, items[i].size});
    if (!pg.more) break;
    next = pg.next_cursor;
    cursor = next.c_str();
  }
  FZ_CHECK(!pg.more, "paging does not end");
  std::vector<std::string> fresh;
  if (!fz_fresh(path, &fresh)) return;
  FZ_CHECK(paged == fresh, "the pages do not hold exactly the entries of the listing");
  for (const fz_listed &it : firsts) fz_stat_agrees(it);
}

void fz_backend_stat(const fz_call &c) {
  vhffa_item st{};
  st.struct_size = sizeof st;
  const int rc = g_b->stat(g_b->ctx, c.text(0), &st);
  if (!g_open) FZ_CHECK(rc == VHFFA_E_NOSESSION, "a closed backend answers stat");
  if (rc != VHFFA_OK) return;
  FZ_CHECK(st.name && st.path && (st.is_folder == 0 || st.is_folder == 1), "a stat's texts");
  if (st.is_folder) {
    FZ_CHECK(st.fields == 0 && st.size == -1, "a folder with a size");
    return;
  }
  FZ_CHECK(st.fields == (VHFFA_FIELD_SIZE | VHFFA_FIELD_LOCATOR) && st.size >= 0 && st.locator,
           "a file without its size or locator");
  FZ_CHECK(strncmp(st.locator, "smb1://", 7) == 0, "a locator of another form");
}

void fz_backend_locator(const fz_call &c) {
  const size_t n = (size_t)(uint16_t)c.size % FZ_LOC_MAX;
  std::vector<char> out(n + FZ_GUARD, FZ_PRISTINE);
  const int rc = g_b->locator(g_b->ctx, c.text(0), out.data(), n);
  FZ_CHECK(fz_all(out.data() + n, FZ_GUARD, FZ_PRISTINE), "a locator written past its buffer");
  if (!g_open) FZ_CHECK(rc == VHFFA_E_NOSESSION, "a closed backend gives locators");
  if (rc != VHFFA_OK) return;
  FZ_CHECK(memchr(out.data(), 0, n) != nullptr, "a locator without its NUL in the buffer");
  vhffa_item st{};
  st.struct_size = sizeof st;
  FZ_CHECK(g_b->stat(g_b->ctx, c.text(0), &st) == VHFFA_OK && !st.is_folder && st.locator &&
               strcmp(st.locator, out.data()) == 0,
           "locator and stat disagree");
}

/* ---- locators ------------------------------------------------------------------- */

void fz_locators(const fz_call &c) {
  char sh[H_SHARE_CAP], file[H_SUB_CAP];
  if (c.text(0) && vhb_adapt_locator_read(c.text(0), sh, sizeof sh, file, sizeof file) == 0) {
    const size_t n = strlen(sh);
    FZ_CHECK(n >= 1 && n < sizeof sh && !strchr(sh, '/'), "a share read from a locator");
  }
  const char *host = c.text(0), *share = c.text(1), *path = c.text(2);
  if (!host || !share || !path) return;
  const size_t sn = strlen(share);
  /* What a locator can carry: a host and a share without slashes, a share
   * of 1 to 81 bytes. */
  if (strchr(host, '/') || strchr(share, '/') || sn < 1 || sn > 81) return;
  char loc[H_LOCATOR_CAP];
  vhb_adapt_locator(loc, sizeof loc, host, (uint16_t)c.size, share, path);
  fz_locator_reads_back(loc, share, path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  g_h = vhrch_get();
  g_b = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned sw = data[0];
  g_b->close(g_b->ctx);
  g_open = false;
  if (vhsmb1c_use_fake(FZ_TREE) != 0) abort();
  vhb_fake_fault("sign_required", sw & SW_SIGN ? 1 : 0);
  vhb_fake_fault("no_extsec", sw & SW_NO_EXTSEC ? 1 : 0);
  vhb_fake_fault("page", sw & SW_PAGE3 ? 3 : 0);
  vhb_fake_fault("no_ipc", sw & SW_NO_IPC ? 1 : 0);
  if (!(sw & SW_FAKE_LINK) && vhsmb1c_use_io(vhsmb1c_io_fake()) != 0) abort();
  g_io = (sw & SW_NO_IO_ARG) ? nullptr : vhsmb1c_io_fake();

  fz_chunks ch{data, size, 1};
  const uint8_t *p;
  size_t n;
  for (int i = 0; i < FZ_CALLS && fz_next(&ch, &p, &n); i++) {
    if (n < 3) continue;
    fz_call c;
    c.op = p[0];
    c.size = (int16_t)(p[1] | (p[2] << 8));
    for (size_t at = 3; at <= n;) {
      const void *z = memchr(p + at, 0, n - at);
      const size_t end = z ? (size_t)(static_cast<const uint8_t *>(z) - p) : n;
      c.t.push_back(fz_text(p + at, end - at));
      at = end + 1;
    }
    /* Nothing here may reach the network: the fake answers every call. */
    int mode = -1;
    vhb_transport_peek(&mode, nullptr);
    FZ_CHECK(mode != VHB_MODE_SOCK, "the adapters switched to sockets");
    const unsigned cancel = c.op & OP_CANCEL;
    c.op &= ~(unsigned)OP_CANCEL;
    c.op %= 10;
    if (c.op <= 3) {
      fz_handler(c);
    } else if (c.op == 4) {
      g_open = g_b->open(g_b->ctx, c.text(0)) == VHFFA_OK;
    } else if (c.op == 5) {
      c.op |= cancel;
      fz_backend_list(c);
    } else if (c.op == 6) {
      fz_backend_stat(c);
    } else if (c.op == 7) {
      fz_backend_locator(c);
    } else if (c.op == 8) {
      g_b->close(g_b->ctx);
      g_open = false;
    } else {
      fz_locators(c);
    }
  }
  g_b->close(g_b->ctx);
  vhsmb1c_disconnect();
  return 0;
}
