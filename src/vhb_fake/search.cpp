/* Directory searches on the fake server: TRANSACTION2 with FIND_FIRST2 and
 * FIND_NEXT2, and FIND_CLOSE2. A search lists the folder its pattern names
 * ("." and ".." first), sorted byte-wise, filtered by the pattern's last
 * part, in pages of FILE_BOTH_DIRECTORY_INFO entries; it holds a handle slot
 * of its own and a copy of the pattern until it ends or is closed, and walks
 * the folder's children with a cursor instead of copying them. The number
 * of open searches is bounded per connection and in the process. Also the
 * TRANSACTION2 dispatch and the reply form every subcommand shares. */
#include <stdlib.h>
#include <string.h>

#include "fake_internal.h"
#include "vhb_wire/vhb_wire.h"

enum {
  T2_MIN_WORDS = 15,
  T2_REPLY_WORDS = 10,
  /* Reply blocks: after the 10 words and ByteCount, one pad byte puts the
   * parameters at the even offset 56, and the data starts at the next
   * multiple of 4, where Samba puts both. */
  T2_BYTES_AT = VHB_HDR_WORDS + 2 * T2_REPLY_WORDS + 2,
  T2_PARAM_OFFSET = T2_BYTES_AT + 1,
  FN_MIN_PARAMS = 13, /* through Flags and the first byte of FileName */
  FN_HEAD = 6,        /* SID, SearchCount, InformationLevel */
  FN_FLAGS_AT = 10,
  /* Search flags: CLOSE_AFTER_REQUEST, CLOSE_AT_END_OF_SEARCH. */
  /* ByteCount holds the pads, the parameters and the data in 16 bits. */
  T2_MAX_BYTES = 0xFFFF,
  T2_MAX_DATA = T2_MAX_BYTES - 16,
  /* FILE_BOTH_DIRECTORY_INFO */
  DE_FIXED = 94,
  DE_SHORT_NAME = 24,
  DE_NAME_MAX = 1024,
};

static const char T2_ALL[] = "*";

/* ---- the listing ---------------------------------------------------------- */

/* Cursor positions before the children: the folder itself and its parent. */
enum { T2_AT_DOT = 0, T2_AT_DOTDOT = 1, T2_AT_KIDS = 2 };

static int g_t2_per_conn = VHB_FAKE_SEARCHES_PER_CONN;
static int g_t2_total = VHB_FAKE_SEARCHES_TOTAL;
static int g_t2_open; /* searches holding a pattern, in the process */

void vhb_fake_search_limits(int per_conn, int total) {
  vhb_fake_guard g;
  g_t2_per_conn = per_conn >= 1 ? per_conn : (int)VHB_FAKE_SEARCHES_PER_CONN;
  g_t2_total = total >= 1 ? total : (int)VHB_FAKE_SEARCHES_TOTAL;
}

int vhb_fake_searches_open(void) {
  vhb_fake_guard g;
  return g_t2_open;
}

void vhb_fake_search_drop(vhb_fhandle *h) {
  if (!h->glob) return;
  free(h->glob);
  h->glob = nullptr;
  if (g_t2_open > 0) g_t2_open--;
}

/* Whether connection c may open one more search. */
static int t2_room(const vhb_fconn *c) {
  if (g_t2_open >= g_t2_total) return 0;
  int mine = 0;
  for (const vhb_fhandle &h : c->handles)
    if (h.used && h.is_search) mine++;
  return mine < g_t2_per_conn;
}

/* The node at cursor position at (the folder, its parent or a child). */
static const vhb_fnode *t2_node(const vhb_fhandle *h, size_t at) {
  if (at == T2_AT_DOT) return h->n;
  if (at == T2_AT_DOTDOT) return h->n->parent;
  return h->n->kids[at - T2_AT_KIDS];
}

/* Name of the entry at position at: "." for the folder, ".." for its
 * parent. */
static const char *t2_entry_name(const vhb_fhandle *h, size_t at) {
  if (at == T2_AT_DOT) return ".";
  if (at == T2_AT_DOTDOT) return "..";
  return h->n->kids[at - T2_AT_KIDS]->name;
}

static int t2_at_end(const vhb_fhandle *h) {
  return h->cursor >= T2_AT_KIDS + h->n->nkids;
}

/* Moves the cursor to the next entry the pattern matches, from where it
 * stands (it stays on a match), or to the end. */
static void t2_seek(vhb_fhandle *h) {
  for (; !t2_at_end(h); h->cursor++) {
    if (h->cursor == T2_AT_DOTDOT && !h->n->parent) continue;
    if (vhb_glob_match(h->glob, t2_entry_name(h, h->cursor))) return;
  }
}

/* The name as it travels (UTF-16LE under UNICODE, else the UTF-8 bytes)
 * into out; its byte length, or -1 when it cannot be written. */
static int t2_wire_name(const char *nm, int unicode, uint8_t out[DE_NAME_MAX]) {
  if (unicode) {
    size_t un = 0;
    if (vhb_utf8_to_utf16le(nm, out, DE_NAME_MAX, &un) != 0) return -1;
    return (int)un;
  }
  const size_t n = strlen(nm);
  if (n > DE_NAME_MAX) return -1;
  memcpy(out, nm, n);
  return (int)n;
}

/* Appends entry i unless it would take data past cap (0: it did not fit).
 * A name that cannot be written leaves no entry but counts as sent (1). */
static int t2_emit(const vhb_fhandle *h, size_t i, int unicode, size_t cap, int dbg, vhb_buf *d,
                   size_t *prev) {
  const char *nm = t2_entry_name(h, i);
  const vhb_fnode *e = t2_node(h, i);
  uint8_t wire[DE_NAME_MAX];
  const int l = t2_wire_name(nm, unicode, wire);
  if (l < 0) return 1;
  const size_t len = (size_t)l;
  /* Every entry is a multiple of 8 bytes long. */
  const size_t pad = (8 - (DE_FIXED + len) % 8) % 8;
  const size_t need = DE_FIXED + len + pad;
  if (d->n + need > cap) return 0;
  if (dbg) vhb_dbg("[emit] nm='%s' need=%zu at=%zu\n", nm, need, d->n);
  *prev = d->n;
  const uint64_t ft = vhb_fake_filetime(e->mtime);
  vhb_w32(d, (uint32_t)need); /* NextEntryOffset: on the last entry too */
  vhb_w32(d, (uint32_t)e->fileid);
  for (int k = 0; k < 4; k++) vhb_w64(d, ft);
  vhb_w64(d, (uint64_t)(e->size > 0 ? e->size : 0));
  vhb_w64(d, vhb_fake_alloc_size(e));
  vhb_w32(d, vhb_fake_attrs(e));
  vhb_w32(d, (uint32_t)len);
  vhb_w32(d, 0);      /* EaSize */
  vhb_buf_byte(d, 0); /* ShortNameLength */
  vhb_buf_byte(d, 0); /* Reserved */
  static const uint8_t zeros[DE_SHORT_NAME] = {};
  vhb_buf_put(d, zeros, DE_SHORT_NAME);
  vhb_buf_put(d, wire, len);
  vhb_buf_put(d, zeros, pad);
  return 1;
}

/* Up to page entries from the cursor, within cap data bytes (at least one
 * entry per page). The number of entries passed. */
static unsigned t2_page(vhb_fhandle *h, size_t page, int unicode, size_t cap, vhb_buf *d) {
  const int dbg = getenv("VHSMB1C_DBG") != nullptr;
  size_t prev = 0;
  unsigned k = 0;
  while (k < page && !t2_at_end(h)) {
    if (!t2_emit(h, h->cursor, unicode, k == 0 ? (size_t)T2_MAX_DATA : cap, dbg, d, &prev)) break;
    h->cursor++;
    t2_seek(h);
    k++;
  }
  return k;
}

/* Entries per reply: the "page" switch, or the client's SearchCount when it
 * asks for fewer. */
static size_t t2_page_size(unsigned search_count) {
  const size_t page = (size_t)vhb_fake_page();
  return search_count >= 1 && search_count < page ? search_count : page;
}

/* Starts search h over its folder with pattern glob: the children sorted
 * (the order then stays, so no later search reorders them under an open
 * one), the pattern kept and counted, the cursor on the first match. 0, or
 * -1 when there is no memory for either. */
static int t2_start(vhb_fhandle *h, const char *glob) {
  if (vhb_fake_sort_children(h->n) != 0) return -1;
  const size_t n = strlen(glob) + 1;
  h->glob = static_cast<char *>(malloc(n));
  if (!h->glob) return -1;
  memcpy(h->glob, glob, n);
  g_t2_open++;
  h->cursor = T2_AT_DOT;
  t2_seek(h);
  return 0;
}

void vhb_fake_t2_reply(vhb_buf *b, const vhb_buf *params, const vhb_buf *data) {
  const size_t pn = params->n, dn = data->n;
  const size_t data_at = (T2_PARAM_OFFSET + pn + 3) & ~(size_t)3;
  if (data_at - T2_BYTES_AT + dn > T2_MAX_BYTES) {
    b->oom = 1;
    return;
  }
  vhb_buf_byte(b, T2_REPLY_WORDS);
  vhb_w16(b, (unsigned)pn);                           /* TotalParameterCount */
  vhb_w16(b, (unsigned)dn);                           /* TotalDataCount */
  vhb_w16(b, 0);                                      /* Reserved */
  vhb_w16(b, (unsigned)pn);                           /* ParameterCount */
  vhb_w16(b, T2_PARAM_OFFSET);                        /* ParameterOffset */
  vhb_w16(b, 0);                                      /* ParameterDisplacement */
  vhb_w16(b, (unsigned)dn);                           /* DataCount */
  vhb_w16(b, (unsigned)data_at);                      /* DataOffset */
  vhb_w16(b, 0);                                      /* DataDisplacement */
  vhb_buf_byte(b, 0);                                 /* SetupCount */
  vhb_buf_byte(b, 0);                                 /* Reserved */
  vhb_w16(b, (unsigned)(data_at + dn - T2_BYTES_AT)); /* ByteCount */
  vhb_buf_byte(b, 0);
  vhb_buf_put(b, params->p, pn);
  for (size_t k = T2_PARAM_OFFSET + pn; k < data_at; k++) vhb_buf_byte(b, 0);
  vhb_buf_put(b, data->p, dn);
  if (params->oom || data->oom) b->oom = 1;
}

/* The data limit of a reply: the client's MaxDataCount, within what
 * ByteCount can hold. */
static size_t t2_cap(unsigned max_data) {
  return max_data && max_data < T2_MAX_DATA ? (size_t)max_data : (size_t)T2_MAX_DATA;
}

/* Ends a search whose flags ask for it: at once, or once it has listed
 * everything. */
static void t2_close_if(vhb_fconn *c, vhb_fhandle *h, unsigned flags) {
  if ((flags & VHB_FIND_CLOSE_AFTER_REQUEST) || ((flags & VHB_FIND_CLOSE_AT_EOS) && t2_at_end(h)))
    vhb_fake_handle_release(c, h);
}

/* The next page of search h and the parameters around it: FIND_FIRST2's
 * start with the SID. */
static void t2_answer(const vhb_freq *q, vhb_fhandle *h, int first, unsigned search_count,
                      unsigned max_data, vhb_buf *b) {
  vhb_buf data{}, params{};
  const unsigned k = t2_page(h, t2_page_size(search_count), q->unicode, t2_cap(max_data), &data);
  if (first) vhb_w16(&params, h->sid);
  vhb_w16(&params, k);
  vhb_w16(&params, t2_at_end(h) ? 1 : 0); /* EndOfSearch */
  vhb_w16(&params, 0);                    /* EaErrorOffset */
  vhb_w16(&params, 0);                    /* LastNameOffset: resuming needs no name */
  vhb_fake_t2_reply(b, &params, &data);
  vhb_buf_free(&data);
  vhb_buf_free(&params);
}

/* The pattern names a folder of the tree and a glob, its last part; an
 * empty glob lists everything. */
static uint32_t t2_find_first(const vhb_freq *q, vhb_rd *pr, unsigned max_data, vhb_buf *b) {
  vhb_rd_u16(pr); /* SearchAttributes: every entry is listed */
  const unsigned search_count = vhb_rd_u16(pr);
  const unsigned flags = vhb_rd_u16(pr);
  const unsigned level = vhb_rd_u16(pr);
  vhb_rd_u32(pr); /* SearchStorageType */
  if (pr->bad || level != VHB_LEVEL_FIND_BOTH_DIRECTORY) return VHB_ST_INVALID_PARAMETER;
  char pat[VHB_FAKE_NAME_CAP];
  if (vhb_fake_string(pr, q->unicode, pat, sizeof pat) < 0) return VHB_ST_INVALID_PARAMETER;
  vhb_fnode *root = vhb_fake_tree_root(q->tid);
  if (!root) return VHB_ST_INVALID_HANDLE;
  char *glob = pat + (vhb_fake_last_part(pat) - pat);
  const int in_root = glob == pat;
  if (!in_root) glob[-1] = '\0';
  vhb_fnode *d = in_root ? root : vhb_fake_resolve(root, pat);
  if (!d || d->type != VHB_FAKE_FOLDER) return VHB_ST_OBJECT_PATH_NOT_FOUND;

  if (!t2_room(q->c)) return VHB_ST_INSUFFICIENT_RESOURCES;
  vhb_fhandle *h = vhb_fake_handle_new(q->c, q->tid);
  if (!h) return VHB_ST_TOO_MANY_OPENED_FILES;
  h->is_search = 1;
  h->n = d;
  if (t2_start(h, glob[0] ? glob : T2_ALL) != 0) {
    vhb_fake_handle_release(q->c, h);
    return VHB_ST_INSUFFICIENT_RESOURCES;
  }
  /* Nothing matches: no search is left open. */
  if (t2_at_end(h)) {
    vhb_fake_handle_release(q->c, h);
    return VHB_ST_NO_SUCH_FILE;
  }
  h->sid = vhb_fake_new_sid();
  t2_answer(q, h, 1, search_count, max_data, b);
  t2_close_if(q->c, h, flags);
  return VHB_ST_SUCCESS;
}

/* Continues from where the last page ended; the resume key and file name
 * are not needed for that. */
static uint32_t t2_find_next(const vhb_freq *q, vhb_rd *pr, unsigned max_data, vhb_buf *b) {
  const unsigned sid = vhb_rd_u16(pr);
  const unsigned count = vhb_rd_u16(pr);
  const unsigned level = vhb_rd_u16(pr);
  vhb_rd rest = *pr;
  vhb_rd_skip(pr, FN_FLAGS_AT - FN_HEAD);
  const unsigned flags = vhb_rd_u16(pr);
  if (pr->bad || vhb_rd_left(&rest) < FN_MIN_PARAMS - FN_HEAD ||
      level != VHB_LEVEL_FIND_BOTH_DIRECTORY)
    return VHB_ST_INVALID_PARAMETER;
  vhb_fhandle *h = vhb_fake_search_by_sid(q->c, q->tid, sid);
  if (!h) return VHB_ST_INVALID_HANDLE;
  t2_answer(q, h, 0, count, max_data, b);
  t2_close_if(q->c, h, flags);
  return VHB_ST_SUCCESS;
}

vhb_fhandle *vhb_fake_search_by_sid(vhb_fconn *c, unsigned tid, unsigned sid) {
  if (!sid) return nullptr;
  for (vhb_fhandle &h : c->handles)
    if (h.used && h.is_search && h.tid == tid && h.sid == sid) return &h;
  return nullptr;
}

void vhb_fake_trans2(const vhb_freq *q, vhb_frep *r) {
  vhb_trans_req_view t;
  const int words_ok = vhb_trans_req_read(vhb_fake_words(q), &t) == 0;
  const unsigned max_data = t.max_data, pcount = t.pcount, poff = t.poff;
  const int have_sub = words_ok && q->wc >= T2_MIN_WORDS && t.setup_count >= 1;
  const unsigned sub = have_sub ? t.setup[0] : 0;

  /* The parameter block, bounded by its count. */
  const vhb_rd whole = vhb_rd_make(q->p, q->n);
  vhb_rd pr = vhb_rd_sub(&whole, poff, pcount);
  if (poff == 0) pr.bad = 1;
  vhb_trace("[t2] wc=%u sub=%u session=%d\n", q->wc, sub, q->c->have_session);

  switch (sub) {
    case VHB_T2_FIND_FIRST2:
      r->status = t2_find_first(q, &pr, max_data, &r->body);
      break;
    case VHB_T2_FIND_NEXT2:
      r->status = t2_find_next(q, &pr, max_data, &r->body);
      break;
    case VHB_T2_QUERY_FS_INFORMATION:
    case VHB_T2_QUERY_PATH_INFORMATION:
    case VHB_T2_QUERY_FILE_INFORMATION:
      r->status = vhb_fake_query_info(q, sub, &pr, &r->body);
      break;
    default:
      r->status = VHB_ST_NOT_SUPPORTED;
      return;
  }
  /* A failed search answers with its status alone. */
  if (r->status != VHB_ST_SUCCESS) {
    vhb_buf_free(&r->body);
    r->body = vhb_buf{};
  }
}

/* FIND_CLOSE2: one word, the SID; the reply has no words and no bytes. */
void vhb_fake_find_close(const vhb_freq *q, vhb_frep *r) {
  vhb_rd rd = vhb_fake_words(q);
  const unsigned sid = vhb_rd_u16(&rd);
  vhb_fhandle *h = q->wc >= 1 && !rd.bad ? vhb_fake_search_by_sid(q->c, q->tid, sid) : nullptr;
  if (!h) {
    r->status = VHB_ST_INVALID_HANDLE;
    return;
  }
  vhb_fake_handle_release(q->c, h);
  static const uint8_t body[] = {0x00, 0x00, 0x00};
  vhb_buf_put(&r->body, body, sizeof body);
  r->status = VHB_ST_SUCCESS;
}
