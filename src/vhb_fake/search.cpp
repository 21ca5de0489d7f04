/* Directory searches on the fake server: TRANSACTION2 with FIND_FIRST2,
 * FIND_NEXT2 and FIND_CLOSE2. A search lists the folder of an open folder
 * handle ("." and ".." first), sorted byte-wise, filtered by the last part
 * of the search pattern, in pages of FILE_BOTH_DIRECTORY_INFO entries. */
#include <stdlib.h>
#include <string.h>

#include "vhb_fake/fake_internal.h"
#include "vhb_sess/vhb_smb.h"

enum {
  T2_MIN_WORDS = 15,
  T2_FIND_FIRST2 = 1,
  T2_FIND_NEXT2 = 2,
  T2_FIND_CLOSE2 = 6,
  T2_LEVEL_BOTH_DIR = 0x0104,
  T2_REPLY_WORDS = 10,
  /* Reply blocks: parameters straight after the 10 words, data after them. */
  T2_PARAM_OFFSET = VHB_HDR_WORDS + 2 * T2_REPLY_WORDS,
  FF_PARAMS = 9, /* SID, SearchCount, EndOfSearch (1 byte), EaErrorOffset, LastNameOffset */
  FN_PARAMS = 7,
  FN_MIN_PARAMS = 13, /* through Flags and the first byte of FileName */
  FN_HEAD = 6,        /* SID, SearchCount, InformationLevel */
  T2_MAX_DATA = 0xFFFF,
  /* FILE_BOTH_DIRECTORY_INFO */
  DE_FIXED = 94,
  DE_SHORT_NAME = 24,
  DE_NAME_MAX = 1024,
};

static const char T2_ALL[] = "*";

/* ---- the listing ---------------------------------------------------------- */

/* Name of listing entry i: "." for the folder, ".." for its parent. */
static const char *t2_entry_name(const vhb_fhandle *h, size_t i) {
  if (i == 0) return ".";
  if (i == 1 && h->ndots == 2) return "..";
  return h->list[i]->name;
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
  const vhb_fnode *e = h->list[i];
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
  while (k < page && h->cursor < h->nlist) {
    if (!t2_emit(h, h->cursor, unicode, k == 0 ? (size_t)T2_MAX_DATA : cap, dbg, d, &prev)) break;
    h->cursor++;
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

/* The listing: the folder, its parent unless it is a share's root, then the
 * children that match, in byte order. 0 or -1. */
static int t2_build(vhb_fhandle *h, const char *glob) {
  vhb_fnode *d = h->n;
  /* Out of memory leaves the order as it was, which still lists everything. */
  (void)vhb_fake_sort_children(d);
  vhb_vec<vhb_fnode *> v;
  if (vhb_vec_reserve(&v, d->nkids + 2) != 0) return -1;
  vhb_vec_push(&v, d);
  if (d->parent) vhb_vec_push(&v, d->parent);
  const size_t ndots = v.n;
  for (size_t i = 0; i < d->nkids; i++)
    if (vhb_glob_match(glob, d->kids[i]->name)) vhb_vec_push(&v, d->kids[i]);
  vhb_fake_handle_list_free(h);
  h->list = v.p;
  h->nlist = v.n;
  h->ndots = ndots;
  h->have_list = 1;
  return 0;
}

static void t2_reply_words(vhb_buf *b, unsigned params, size_t data) {
  vhb_buf_byte(b, T2_REPLY_WORDS);
  vhb_w16(b, params);                   /* TotalParameterCount */
  vhb_w16(b, (unsigned)data);           /* TotalDataCount */
  vhb_w16(b, 0);                        /* Reserved */
  vhb_w16(b, params);                   /* ParameterCount */
  vhb_w16(b, T2_PARAM_OFFSET);          /* ParameterOffset */
  vhb_w16(b, 0);                        /* ParameterDisplacement */
  vhb_w16(b, (unsigned)data);           /* DataCount */
  vhb_w16(b, T2_PARAM_OFFSET + params); /* DataOffset */
  vhb_w16(b, 0);                        /* DataDisplacement */
  vhb_buf_byte(b, 0);                   /* SetupCount */
  vhb_buf_byte(b, 0);                   /* Reserved */
}

/* The data limit of a reply: the client's MaxDataCount, or the 16-bit
 * count fields' range when it names none. */
static size_t t2_cap(unsigned max_data) {
  return max_data ? (size_t)max_data : (size_t)T2_MAX_DATA;
}

static uint32_t t2_find_first(const vhb_freq *q, vhb_rd *pr, vhb_fhandle *h, unsigned max_data,
                              vhb_buf *b) {
  vhb_rd_u16(pr); /* SearchAttributes: every entry is listed */
  const unsigned search_count = vhb_rd_u16(pr);
  vhb_rd_u16(pr); /* Flags */
  const unsigned level = vhb_rd_u16(pr);
  vhb_rd_u32(pr); /* SearchStorageType */
  if (pr->bad || level != T2_LEVEL_BOTH_DIR) return VHB_FAKE_ST_INVALID_PARAMETER;
  /* The pattern names the folder and a glob; the folder is the handle's,
   * the glob is the pattern's last part. */
  char pat[VHB_FAKE_NAME_CAP];
  if (vhb_fake_string(pr, q->unicode, pat, sizeof pat) < 0) return VHB_FAKE_ST_INVALID_PARAMETER;
  const char *glob = vhb_fake_last_part(pat);
  if (!glob[0]) glob = T2_ALL;
  if (!h->n || h->n->type != VHB_FAKE_FOLDER) return VHB_FAKE_ST_INVALID_PARAMETER;
  if (t2_build(h, glob) != 0) return VHB_FAKE_ST_INVALID_PARAMETER;

  vhb_buf data{};
  const unsigned k = t2_page(h, t2_page_size(search_count), q->unicode, t2_cap(max_data), &data);
  t2_reply_words(b, FF_PARAMS, data.n);
  vhb_w16(b, h->sid);
  vhb_w16(b, k);
  vhb_buf_byte(b, h->cursor >= h->nlist ? 1 : 0); /* EndOfSearch */
  vhb_w16(b, 0);                                  /* EaErrorOffset */
  vhb_w16(b, 0);                                  /* LastNameOffset */
  vhb_buf_put(b, data.p, data.n);
  if (data.oom) b->oom = 1;
  vhb_buf_free(&data);
  return VHB_FAKE_ST_OK;
}

/* Continues from where the last page ended; the resume key and file name
 * are not needed for that. */
static uint32_t t2_find_next(const vhb_freq *q, vhb_fhandle *h, unsigned search_count,
                             unsigned max_data, vhb_buf *b) {
  vhb_buf data{};
  unsigned k = 0;
  if (h->have_list) k = t2_page(h, t2_page_size(search_count), q->unicode, t2_cap(max_data), &data);
  t2_reply_words(b, FN_PARAMS, data.n);
  vhb_w16(b, k);
  vhb_buf_byte(b, !h->have_list || h->cursor >= h->nlist ? 1 : 0);
  vhb_w16(b, 0);
  vhb_w16(b, 0);
  vhb_buf_put(b, data.p, data.n);
  if (data.oom) b->oom = 1;
  vhb_buf_free(&data);
  return VHB_FAKE_ST_OK;
}

/* FIND_FIRST2 lists the folder a client has just opened: of the tree's open
 * folders the latest one without a search, else the latest folder; a tree
 * with only files open gives a file, which fails the search. */
static vhb_fhandle *t2_first_handle(vhb_fconn *c, unsigned tid) {
  vhb_fhandle *best = nullptr;
  int best_rank = -1;
  for (vhb_fhandle &h : c->handles) {
    if (!h.used || h.is_pipe || h.tid != tid) continue;
    const int rank = !h.n || h.n->type != VHB_FAKE_FOLDER ? 0 : h.sid == 0 ? 2 : 1;
    if (rank > best_rank || (rank == best_rank && h.opened > best->opened)) {
      best = &h;
      best_rank = rank;
    }
  }
  return best;
}

static vhb_fhandle *t2_by_sid(vhb_fconn *c, unsigned tid, unsigned sid) {
  if (!sid) return nullptr;
  for (vhb_fhandle &h : c->handles)
    if (h.used && !h.is_pipe && h.tid == tid && h.sid == sid) return &h;
  return nullptr;
}

void vhb_fake_trans2(const vhb_freq *q, vhb_frep *r) {
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_skip(&rd, 6); /* TotalParameterCount, TotalDataCount, MaxParameterCount */
  const unsigned max_data = vhb_rd_u16(&rd);
  vhb_rd_skip(&rd, 1 + 1 + 2 + 4 + 2); /* MaxSetupCount .. Reserved2 */
  const unsigned pcount = vhb_rd_u16(&rd);
  const unsigned poff = vhb_rd_u16(&rd);
  vhb_rd_skip(&rd, 2 + 2); /* DataCount, DataOffset */
  const unsigned setup_count = vhb_rd_u8(&rd);
  vhb_rd_u8(&rd); /* Reserved3 */
  const unsigned sub_word = vhb_rd_u16(&rd);
  const int have_sub = !rd.bad && q->wc >= T2_MIN_WORDS && setup_count >= 1;
  const unsigned sub = have_sub ? sub_word : 0;

  /* The parameter block, bounded by its count. */
  const vhb_rd whole = vhb_rd_make(q->p, q->n);
  vhb_rd pr = vhb_rd_sub(&whole, poff, pcount);
  if (poff == 0) pr.bad = 1;

  vhb_fhandle *h = nullptr;
  if (sub == T2_FIND_FIRST2) {
    h = t2_first_handle(q->c, q->tid);
  } else if (sub == T2_FIND_NEXT2 || sub == T2_FIND_CLOSE2) {
    vhb_rd s = pr;
    h = t2_by_sid(q->c, q->tid, vhb_rd_u16(&s));
  }
  vhb_trace("[t2] wc=%u sub=%u fh=%d session=%d\n", q->wc, sub, h ? (int)(h - q->c->handles) : -1,
            q->c->have_session);

  switch (sub) {
    case T2_FIND_FIRST2:
      if (!h) {
        r->status = VHB_FAKE_ST_INVALID_HANDLE;
        return;
      }
      if (!h->sid) h->sid = vhb_fake_new_sid();
      r->status = t2_find_first(q, &pr, h, max_data, &r->body);
      break;
    case T2_FIND_NEXT2: {
      vhb_rd_u16(&pr); /* SID: it found the handle above */
      const unsigned count = vhb_rd_u16(&pr);
      const unsigned level = vhb_rd_u16(&pr);
      if (pr.bad || vhb_rd_left(&pr) < FN_MIN_PARAMS - FN_HEAD || level != T2_LEVEL_BOTH_DIR) {
        r->status = VHB_FAKE_ST_INVALID_PARAMETER;
        break;
      }
      if (!h) {
        r->status = VHB_FAKE_ST_INVALID_HANDLE;
        break;
      }
      r->status = t2_find_next(q, h, count, max_data, &r->body);
      break;
    }
    case T2_FIND_CLOSE2: {
      if (h) {
        vhb_fake_handle_list_free(h);
        h->sid = 0;
      }
      static const uint8_t zeros[2 * T2_REPLY_WORDS] = {};
      vhb_buf_byte(&r->body, T2_REPLY_WORDS);
      vhb_buf_put(&r->body, zeros, sizeof zeros);
      r->status = VHB_FAKE_ST_OK;
      break;
    }
    default:
      r->status = VHB_FAKE_ST_REQUEST_NOT_SUPPORTED;
      return;
  }
  /* A failed search answers with its status alone. */
  if (r->status != VHB_FAKE_ST_OK) {
    vhb_buf_free(&r->body);
    r->body = vhb_buf{};
  }
}
