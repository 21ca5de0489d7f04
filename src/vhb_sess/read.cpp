/* READ_ANDX, the one read of files and pipes: the request at a 64-bit
 * offset, the decoder of its reply (the data block, never more than was
 * asked), the placement that lets a transport put the data straight into
 * the caller's buffer, and the file read built from them. */
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* READ_ANDX request: 12 words (with OffsetHigh). */
enum {
  RD_SMALL_BUFFER = 65,
  RD_DEFAULT_CHUNK = 4096,
  RD_OVERHEAD = 64,
  RD_MAX_CHUNK = 65280,
};
/* READ_ANDX reply words: AndX head (4), Available (2), DataCompactionMode
 * (2), Reserved (2), DataLength (2), DataOffset (2), ... 12 words. */
enum {
  RD_R_MIN_WORDS = 12,
  RD_R_DATA_LEN = 10,
  RD_R_DATA_OFF = 12,
};
/* Reads of a window on a server with CAP_LARGE_READX: a signed reply must
 * fit an NBSS frame of 0x1FFFF bytes (Samba 4.17 cuts signed reads to
 * 131011 bytes of data, which with its 60-byte head is that frame), an
 * unsigned one is asked for 1 MiB (Samba serves up to 4 MiB frames). */
enum : unsigned { RD_LARGE_SIGNED = 0x1FFFFu - 64u, RD_LARGE_UNSIGNED = 1048576u };

unsigned vhb_read_chunk(const vhb_sess *s, int len) {
  unsigned c =
      s->max_buffer < RD_SMALL_BUFFER ? (unsigned)RD_DEFAULT_CHUNK : s->max_buffer - RD_OVERHEAD;
  /* A server with CAP_LARGE_READX (which the logon echoes back) answers
   * READ_ANDX beyond its MaxBufferSize; a streaming client wants the larger
   * reads, since each one is a round trip. */
  if (s->server_caps & VHB_CAP_LARGE_READX) c = RD_MAX_CHUNK;
  if (c > RD_MAX_CHUNK) c = RD_MAX_CHUNK;
  if (len > 0 && (unsigned)len < c) c = (unsigned)len;
  return c;
}

void vhb_read_request(vhb_msg *m, unsigned fid, uint64_t off, unsigned count) {
  m->cmd = VHB_CMD_READ_ANDX;
  vhb_msg_andx_none(m);
  vhb_w16(&m->words, fid);
  vhb_w32(&m->words, (uint32_t)off);
  vhb_w16(&m->words, count & 0xFFFFu); /* MaxCountOfBytesToReturn */
  vhb_w16(&m->words, count & 0xFFFFu); /* MinCountOfBytesToReturn */
  /* Timeout, read as MaxCountHigh by servers with CAP_LARGE_READX. */
  vhb_w32(&m->words, count >> 16);
  vhb_w16(&m->words, 0); /* Remaining */
  vhb_w32(&m->words, (uint32_t)(off >> 32));
}

/* DataLength and DataOffset from the reply words; DataLengthHigh counts
 * only for a read that asked for more than 16 bits can say (the field is
 * reserved otherwise). */
static void rd_fields(vhb_rd w, size_t asked, size_t *dlen, size_t *doff) {
  vhb_rd_seek(&w, RD_R_DATA_LEN);
  *dlen = vhb_rd_u16(&w);
  *doff = vhb_rd_u16(&w);
  const size_t high = vhb_rd_u16(&w);
  if (asked > 0xFFFFu) *dlen |= high << 16;
}

/* Where a reply's data may start at the earliest: after its words and
 * ByteCount. Servers put one pad byte after ByteCount (Samba, data at 60) or
 * none (impacket, 59); ByteCount itself may not say the data's length (a
 * large read's count does not fit 16 bits), so it is only stepped over. */
static size_t rd_data_start(unsigned wc) {
  return VHB_HDR_WORDS + 2u * wc + 2u;
}

int vhb_read_reply(const vhb_reply *r, size_t asked, const char *what, const char *data_what,
                   vhb_read_res *out) {
  memset(out, 0, sizeof *out);
  const int rc = vhb_reply_words(r, RD_R_MIN_WORDS, what);
  if (rc != 0) return rc;
  size_t dlen = 0, doff = 0;
  rd_fields(r->words, asked, &dlen, &doff);
  if (dlen == 0) return 0;
  /* A server may not answer with more than was asked for: the bytes beyond
   * would be lost to the caller, or to the message a pipe carries. */
  if (dlen > asked)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s answered %zu bytes, %zu asked", what, dlen, asked);
  /* Data never overlaps the header, the words or ByteCount before it. */
  const size_t data_start = rd_data_start(r->wc);
  if (r->direct_n) {
    if (doff != r->direct_at || dlen != r->direct_n || doff < data_start)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "%s lies outside the frame", data_what);
    out->data = r->direct;
    out->n = dlen;
    out->in_place = 1;
    return 0;
  }
  vhb_rd d = vhb_rd_sub(&r->msg, doff, dlen);
  if (doff < data_start || d.bad)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s lies outside the frame", data_what);
  out->data = d.p;
  out->n = dlen;
  return 0;
}

int vhb_read_sink_place(const unsigned char *head, size_t head_n, size_t total, size_t cap,
                        size_t *at) {
  vhb_reply r{};
  if (vhb_reply_view(head, head_n, &r) != 0 || r.cmd != VHB_CMD_READ_ANDX || r.status != 0 ||
      r.wc < RD_R_MIN_WORDS || r.words.bad)
    return -1;
  size_t dlen = 0, doff = 0;
  rd_fields(r.words, cap, &dlen, &doff);
  /* Only a data block that ends the message, lies after ByteCount and fits
   * the caller's buffer goes there; anything else stays whole. */
  if (dlen == 0 || dlen > cap || doff < rd_data_start(r.wc) || doff > total || total - doff != dlen)
    return -1;
  *at = doff;
  return 0;
}

/* The sink's placement for one read into the caller's buffer. */
static int rd_place(vhb_sink *sink, const unsigned char *head, size_t head_n, size_t total,
                    size_t *at) {
  return vhb_read_sink_place(head, head_n, total, sink->cap, at);
}

int vhb_do_read(vhb_sess *s, unsigned tid, unsigned fid, long long off, void *out, int len) {
  if (len < 1) return vhb_fail(VHSMB1C_E_ARG, "read length must be positive");
  /* One request for the whole length where the server takes large reads:
   * each read is one round trip, up to the size a window's reads ask for. */
  const unsigned most = vhb_read_window_chunk(s);
  const unsigned chunk = (unsigned)len < most ? (unsigned)len : most;
  vhb_msg m{};
  vhb_read_request(&m, fid, (uint64_t)off, chunk);
  vhb_sink sink{};
  sink.buf = static_cast<unsigned char *>(out);
  sink.cap = chunk;
  sink.place = rd_place;
  vhb_reply r{};
  int rc = vhb_exchange(s, &m, tid, 1, &r, out ? &sink : nullptr);
  vhb_msg_free(&m);
  if (rc != 0) {
    vhb_remember_status(s, &r);
    return rc;
  }
  if (r.status == VHB_ST_END_OF_FILE) {
    vhb_remember_status(s, &r);
    return 0;
  }
  if (r.status != 0) return vhb_status_fail(s, &r, "READ");
  vhb_read_res rd{};
  rc = vhb_read_reply(&r, chunk, "READ", "READ reply data", &rd);
  if (rc != 0) return rc;
  if (rd.n && out && !rd.in_place) memcpy(out, rd.data, rd.n);
  return (int)rd.n;
}

/* ---- a window of reads --------------------------------------------------- */

enum { RW_MAX_WINDOW = VHB_READ_WINDOW_MAX };

/* One read in flight: where its bytes go in the caller's buffer, and its
 * place in the order of sending. */
struct rw_read {
  size_t pos;
  unsigned asked;
  unsigned long long order;
};

/* The reads of one span: those in flight (pend and meta side by side), the
 * ranges short replies left to ask for again, and where new reads start.
 * A server answers the oldest read in flight first, so each reply's
 * time-out runs from the moment its read became the oldest one (from its
 * send when it went out into an empty window): the reads queued behind it
 * do not eat their time-out while it is served. */
struct rw_state {
  vhb_pending pend[RW_MAX_WINDOW];
  rw_read meta[RW_MAX_WINDOW];
  size_t n;
  vhb_vec<rw_read> again;
  size_t next;
  size_t end; /* the span's length, cut to where a read found the file's end */
  unsigned char *buf;
  unsigned long long sent;
  long long oldest_from;
  /* The start of a range that was taken out of the reads to make and then
   * failed (neither in flight nor to ask again): nothing from it is done. */
  size_t hole;
};

/* How much of the span from its start is done: everything before the first
 * range still in flight, still to ask again, not yet asked or failed. */
static size_t rw_done(const rw_state *w) {
  size_t at = w->next < w->end ? w->next : w->end;
  if (w->hole < at) at = w->hole;
  for (size_t k = 0; k < w->n; k++)
    if (w->meta[k].pos < at) at = w->meta[k].pos;
  for (size_t i = 0; i < w->again.n; i++)
    if (w->again.p[i].pos < at) at = w->again.p[i].pos;
  return at;
}

/* A range taken out of the reads failed. */
static int rw_failed(rw_state *w, const rw_read &rd, int rc) {
  if (rd.pos < w->hole) w->hole = rd.pos;
  return rc;
}

/* Places a reply's data by its MID at its read's place in the buffer. */
static int rw_place(vhb_sink *sink, const unsigned char *head, size_t head_n, size_t total,
                    size_t *at) {
  const rw_state *w = static_cast<const rw_state *>(sink->ctx);
  if (head_n < VHB_HDR_LEN) return -1;
  const unsigned mid = (unsigned)head[VHB_HDR_MID] | ((unsigned)head[VHB_HDR_MID + 1] << 8);
  for (size_t k = 0; k < w->n; k++) {
    if (w->pend[k].mid != mid) continue;
    sink->buf = w->buf + w->meta[k].pos;
    sink->cap = w->meta[k].asked;
    return vhb_read_sink_place(head, head_n, total, sink->cap, at);
  }
  return -1;
}

/* Sends the next read: a range a short reply left, else the next chunk. */
static int rw_send(vhb_sess *s, unsigned tid, unsigned fid, uint64_t off, unsigned chunk,
                   rw_state *w) {
  rw_read rd{};
  if (w->again.n) {
    rd = w->again.p[--w->again.n];
  } else {
    rd.pos = w->next;
    const size_t left = w->end - w->next;
    rd.asked = left < chunk ? (unsigned)left : chunk;
    w->next += rd.asked;
  }
  vhb_msg m{};
  vhb_read_request(&m, fid, off + rd.pos, rd.asked);
  const int rc = vhb_exchange_send(s, &m, tid, &w->pend[w->n]);
  vhb_msg_free(&m);
  if (rc != 0) return rw_failed(w, rd, rc);
  if (w->n == 0) w->oldest_from = w->pend[0].sent_ms;
  rd.order = w->sent++;
  w->meta[w->n++] = rd;
  return 0;
}

/* Whether the read in slot k is the oldest of those in flight. */
static int rw_is_oldest(const rw_state *w, size_t k) {
  for (size_t i = 0; i < w->n; i++)
    if (w->meta[i].order < w->meta[k].order) return 0;
  return 1;
}

/* Takes the next reply and files its data; 0 or a negative code. */
static int rw_collect(vhb_sess *s, rw_state *w) {
  vhb_sink sink{};
  sink.place = rw_place;
  sink.ctx = w;
  /* A transport consults place only for a sink with a buffer and room;
   * rw_place points both at the read the reply answers. */
  sink.buf = w->buf;
  sink.cap = RD_MAX_CHUNK;
  vhb_reply r{};
  size_t k = 0;
  int rc = vhb_exchange_collect(s, w->pend, w->n, &k, &r, &sink, w->oldest_from);
  if (rc != 0) return rc;
  if (rw_is_oldest(w, k)) w->oldest_from = vhb_now_ms();
  const rw_read rd = w->meta[k];
  /* The slot goes to the last read in flight. */
  w->n--;
  w->pend[k] = w->pend[w->n];
  w->meta[k] = w->meta[w->n];
  vhb_read_res got{};
  if (r.status == VHB_ST_END_OF_FILE) {
    vhb_remember_status(s, &r);
  } else if (r.status != 0) {
    return rw_failed(w, rd, vhb_status_fail(s, &r, "READ"));
  } else {
    rc = vhb_read_reply(&r, rd.asked, "READ", "READ reply data", &got);
    if (rc != 0) return rw_failed(w, rd, rc);
  }
  if (got.n && !got.in_place) memcpy(w->buf + rd.pos, got.data, got.n);
  if (got.n == 0) {
    /* No data: the file ends here. Nothing beyond is asked for any more. */
    if (rd.pos < w->end) w->end = rd.pos;
    if (w->next > w->end) w->next = w->end;
  } else if (got.n < rd.asked && rd.pos + got.n < w->end) {
    /* A server may answer with fewer bytes than asked: ask for the rest. */
    const rw_read rest = {rd.pos + got.n, (unsigned)(rd.asked - got.n), 0};
    if (vhb_vec_push(&w->again, rest) != 0)
      return rw_failed(w, rest, vhb_fail(VHSMB1C_E_NOMEM, "out of memory"));
  }
  return 0;
}

size_t vhb_read_window_depth(const vhb_sess *s) {
  if (s->max_mpx <= 1) return 1;
  return s->max_mpx < RW_MAX_WINDOW ? s->max_mpx : (size_t)RW_MAX_WINDOW;
}

unsigned vhb_read_window_chunk(const vhb_sess *s) {
  if (!(s->server_caps & VHB_CAP_LARGE_READX) || !s->io.send || s->max_mpx <= 1)
    return vhb_read_chunk(s, RD_MAX_CHUNK);
  return s->signing_on && s->authenticated && !s->guest_session ? RD_LARGE_SIGNED
                                                                : RD_LARGE_UNSIGNED;
}

int vhb_read_span(vhb_sess *s, unsigned tid, unsigned fid, long long off, void *buf, size_t len,
                  size_t *got) {
  *got = 0;
  if (!buf || len == 0) return 0;
  unsigned char *out = static_cast<unsigned char *>(buf);
  const unsigned chunk = vhb_read_window_chunk(s);
  /* Without a stream to keep requests in flight, one read after another. */
  if (!s->io.send || s->max_mpx <= 1) {
    while (*got < len) {
      const size_t left = len - *got;
      const int want = left < chunk ? (int)left : (int)chunk;
      const int n = vhb_do_read(s, tid, fid, off + (long long)*got, out + *got, want);
      if (n < 0) return n;
      if (n == 0) break;
      *got += (size_t)n;
    }
    return 0;
  }
  const size_t window = vhb_read_window_depth(s);
  rw_state *w = static_cast<rw_state *>(calloc(1, sizeof *w));
  if (!w) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  w->end = len;
  w->hole = len;
  w->buf = out;
  int rc = 0;
  for (;;) {
    while (rc == 0 && w->n < window && (w->again.n || w->next < w->end))
      rc = rw_send(s, tid, fid, (uint64_t)off, chunk, w);
    if (rc != 0 || w->n == 0) break;
    /* One reply either leaves a range to ask again or moves the end, never
     * both, so no range asked again lies past the end. */
    rc = rw_collect(s, w);
  }
  /* Replies still on their way would answer later requests. */
  if (rc != 0 && w->n) s->broken = 1;
  *got = rc == 0 ? w->end : rw_done(w);
  vhb_vec_free(&w->again);
  free(w);
  return rc;
}
