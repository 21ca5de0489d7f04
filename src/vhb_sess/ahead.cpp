/* The read-ahead of a handle: once read_at calls go on from one another,
 * READ_ANDX requests stay in flight ahead of the reader (sent and collected
 * through the exchange's window calls: matched by MID, each reply verified
 * with its own sequence number) into a ring of the setting's bytes plus
 * one read, and later calls are answered from what arrived. A read outside
 * what is buffered or in flight drops it: the replies in flight are
 * collected and discarded. A short reply's rest is asked again in its place,
 * keeping what arrived behind it. A reply that failed leaves a hole at its
 * offset: the call that needs those bytes gets the failure, no call serves
 * them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

namespace {

/* How far past the end of the last read a read still goes on from it (a
 * reader stepping over a few bytes), and the replies one call may take
 * before it gives up (every reply or restart moves on; this bounds a peer
 * that would keep it busy). */
enum : uint64_t { RA_GAP = 65536 };
enum { RA_MAX_ROUNDS = 1 << 20 };
constexpr uint64_t RA_NONE = UINT64_MAX;

struct ra_read {
  uint64_t off;
  unsigned asked;
  unsigned long long order;
};

}  // namespace

/* What a handle reads ahead: buf is a ring of cap bytes holding the file
 * from base to next, the byte at offset o at (o - origin) % cap; reads are
 * asked up to next and never at or past end, none across the ring's end
 * (so a reply lands in one piece), and the bytes the reader has passed stay
 * until a read needs their room: nothing is ever moved. The rests of
 * short replies wait in `again` for the next sends, each in its read's
 * place. The holes are the first offsets whose bytes will not come: the
 * server's end of file, a failed reply (with its failure). */
struct vhb_ahead {
  unsigned char *buf;
  size_t cap;
  unsigned chunk;
  uint64_t origin, base, next, end, size;
  vhb_pending pend[VHB_READ_WINDOW_MAX];
  ra_read meta[VHB_READ_WINDOW_MAX];
  size_t n;
  /* Each read in flight leaves at most one rest, and a rest is sent before
   * a new read: together they never outnumber the window. */
  ra_read again[VHB_READ_WINDOW_MAX];
  size_t n_again;
  unsigned long long sent;
  long long oldest_from;
  uint64_t eof_at, fail_at;
  int fail_rc;
  unsigned fail_status;
  int fail_is_nt, fail_code;
  char fail_text[VHB_ERR_CAP];
};

namespace {

uint64_t ra_hole(const vhb_ahead *ra) {
  return ra->eof_at < ra->fail_at ? ra->eof_at : ra->fail_at;
}

/* The first offset still to arrive: in flight, a rest to ask again, or next. */
uint64_t ra_oldest_off(const vhb_ahead *ra) {
  uint64_t at = ra->next;
  for (size_t k = 0; k < ra->n; k++)
    if (ra->meta[k].off < at) at = ra->meta[k].off;
  for (size_t k = 0; k < ra->n_again; k++)
    if (ra->again[k].off < at) at = ra->again[k].off;
  return at;
}

/* The end of the bytes that arrived without a gap from base. */
uint64_t ra_ready(const vhb_ahead *ra) {
  const uint64_t at = ra_oldest_off(ra);
  const uint64_t h = ra_hole(ra);
  return at < h ? at : h;
}

/* Where the byte at offset o lies in the ring. */
size_t ra_pos(const vhb_ahead *ra, uint64_t o) {
  return (size_t)((o - ra->origin) % ra->cap);
}

/* Empties the read-ahead to start at off (nothing in flight). */
void ra_reset(vhb_ahead *ra, uint64_t off) {
  ra->origin = ra->base = ra->next = off;
  ra->end = ra->size;
  ra->n = ra->n_again = 0;
  ra->eof_at = ra->fail_at = RA_NONE;
  ra->fail_rc = 0;
}

/* A reply at `at` failed with rc (the thread's text and the session's
 * remembered status say how): kept for the call that needs it. */
void ra_fail(const vhb_sess *s, vhb_ahead *ra, uint64_t at, int rc) {
  if (at >= ra->fail_at) return;
  ra->fail_at = at;
  ra->fail_rc = rc;
  ra->fail_status = s->last_status;
  ra->fail_is_nt = s->last_status_is_nt;
  ra->fail_code = s->last_code;
  snprintf(ra->fail_text, sizeof ra->fail_text, "%s", vhb_error());
}

/* The connection broke: nothing in flight will be collected, and the
 * oldest read in flight (or the next) is where the reader meets it. */
void ra_broke(vhb_sess *s, vhb_ahead *ra, int rc) {
  s->broken = 1;
  ra_fail(s, ra, ra_oldest_off(ra), rc);
  ra->n = 0;
}

/* Places a reply's data by its MID at its read's place in the buffer. */
int ra_place(vhb_sink *sink, const unsigned char *head, size_t head_n, size_t total, size_t *at) {
  const vhb_ahead *ra = static_cast<const vhb_ahead *>(sink->ctx);
  if (head_n < VHB_HDR_LEN) return -1;
  const unsigned mid = (unsigned)head[VHB_HDR_MID] | ((unsigned)head[VHB_HDR_MID + 1] << 8);
  for (size_t k = 0; k < ra->n; k++) {
    if (ra->pend[k].mid != mid) continue;
    sink->buf = ra->buf + ra_pos(ra, ra->meta[k].off);
    sink->cap = ra->meta[k].asked;
    return vhb_read_sink_place(head, head_n, total, sink->cap, at);
  }
  return -1;
}

int ra_is_oldest(const vhb_ahead *ra, size_t k) {
  for (size_t i = 0; i < ra->n; i++)
    if (ra->meta[i].order < ra->meta[k].order) return 0;
  return 1;
}

/* Takes the next reply into the buffer; a reply that failed becomes a
 * hole. 0, or the code of a failure that broke the connection (nothing
 * more is in flight then). */
int ra_collect(vhb_sess *s, vhb_ahead *ra) {
  vhb_sink sink{};
  sink.place = ra_place;
  sink.ctx = ra;
  sink.buf = ra->buf;
  sink.cap = ra->chunk;
  vhb_reply r{};
  size_t k = 0;
  int rc = vhb_exchange_collect(s, ra->pend, ra->n, &k, &r, &sink, ra->oldest_from);
  if (rc != 0) {
    ra_broke(s, ra, rc);
    return rc;
  }
  if (ra_is_oldest(ra, k)) ra->oldest_from = vhb_now_ms();
  const ra_read rd = ra->meta[k];
  ra->n--;
  ra->pend[k] = ra->pend[ra->n];
  ra->meta[k] = ra->meta[ra->n];
  vhb_read_res got{};
  if (r.status == VHB_ST_END_OF_FILE) {
    vhb_remember_status(s, &r);
  } else if (r.status != 0) {
    ra_fail(s, ra, rd.off, vhb_status_fail(s, &r, "READ"));
    return 0;
  } else {
    rc = vhb_read_reply(&r, rd.asked, "READ", "READ reply data", &got);
    if (rc != 0) {
      ra_fail(s, ra, rd.off, rc);
      return 0;
    }
  }
  if (got.n && !got.in_place) memcpy(ra->buf + ra_pos(ra, rd.off), got.data, got.n);
  if (got.n == 0) {
    /* The server ends the file here: nothing beyond is asked any more. */
    if (rd.off < ra->eof_at) ra->eof_at = rd.off;
    if (rd.off < ra->end) ra->end = rd.off;
  } else if (got.n < rd.asked && rd.off + got.n < ra->end) {
    /* A server may answer with fewer bytes than asked: the rest is asked
     * again into its place, what arrived behind it stays. */
    const ra_read rest{rd.off + got.n, (unsigned)(rd.asked - got.n), 0};
    if (ra->n_again == VHB_READ_WINDOW_MAX)
      ra_fail(s, ra, rest.off, vhb_fail(VHSMB1C_E_PROTOCOL, "READ: too many short replies"));
    else
      ra->again[ra->n_again++] = rest;
  }
  return 0;
}

/* Collects what is in flight (into the buffer, for whoever reads it). */
void ra_drain(vhb_sess *s, vhb_ahead *ra) {
  if (ra->n) ra->oldest_from = vhb_now_ms();
  while (ra->n && !s->broken)
    if (ra_collect(s, ra) != 0) break;
  if (s->broken) ra->n = 0;
}

/* Lets go of the bytes before the reader's offset once the room left is
 * less than one read; never of a read in flight, whose reply has its place. */
void ra_release(vhb_ahead *ra, uint64_t reader) {
  if (ra->base + ra->cap - ra->next >= ra->chunk) return;
  const uint64_t oldest = ra_oldest_off(ra);
  const uint64_t keep = reader < oldest ? reader : oldest;
  if (keep > ra->base) ra->base = keep;
}

/* The rest to ask again first: the lowest one still wanted (rests at or
 * past the end or a hole are let go). Its index, or n_again for none. */
size_t ra_next_again(vhb_ahead *ra, uint64_t hole) {
  for (size_t k = 0; k < ra->n_again;) {
    if (ra->again[k].off >= ra->end || ra->again[k].off >= hole)
      ra->again[k] = ra->again[--ra->n_again];
    else
      k++;
  }
  size_t best = 0;
  for (size_t k = 1; k < ra->n_again; k++)
    if (ra->again[k].off < ra->again[best].off) best = k;
  return ra->n_again ? best : ra->n_again;
}

/* Sends reads while the window and the buffer have room: the rests of short
 * replies, then new reads up to the end and the first hole. A send that
 * fails broke the connection. */
void ra_fill(vhb_sess *s, vhb_ahead *ra, unsigned tid, unsigned fid) {
  const size_t depth = vhb_read_window_depth(s);
  const uint64_t hole = ra_hole(ra);
  while (ra->n < depth) {
    const size_t ag = ra_next_again(ra, hole);
    ra_read rd{ra->next, 0, 0};
    if (ag < ra->n_again) {
      rd = ra->again[ag];
    } else {
      if (ra->next >= ra->end || ra->next >= hole) return;
      const uint64_t left = ra->end - ra->next;
      rd.asked = left < ra->chunk ? (unsigned)left : ra->chunk;
      const size_t to_wrap = ra->cap - ra_pos(ra, ra->next);
      if (to_wrap < rd.asked) rd.asked = (unsigned)to_wrap;
      if (ra->base + ra->cap - ra->next < rd.asked) return;
    }
    vhb_msg m{};
    vhb_read_request(&m, fid, rd.off, rd.asked);
    const int rc = vhb_exchange_send(s, &m, tid, &ra->pend[ra->n]);
    vhb_msg_free(&m);
    if (rc != 0) {
      /* A request the deadline kept back leaves the stream in step. */
      if (s->broken) ra_broke(s, ra, rc);
      return;
    }
    if (ra->n == 0) ra->oldest_from = ra->pend[0].sent_ms;
    rd.order = ra->sent++;
    ra->meta[ra->n++] = rd;
    if (ag < ra->n_again)
      ra->again[ag] = ra->again[--ra->n_again];
    else
      ra->next += rd.asked;
  }
}

/* A read-ahead for handle h at off, with the session's setting. */
int ra_start(vhb_sess *s, vhb_handle_slot *h, uint64_t off) {
  unsigned chunk = vhb_read_window_chunk(s);
  if ((unsigned)s->read_ahead < chunk) chunk = (unsigned)s->read_ahead;
  /* Whole reads: from the origin on, none of the window's size crosses the
   * ring's end. */
  const size_t cap = ((size_t)s->read_ahead / chunk + 1) * chunk;
  vhb_ahead *ra = h->ahead;
  if (ra && ra->cap != cap) {
    vhb_ahead_drop(s, h);
    ra = nullptr;
  }
  if (!ra) {
    ra = static_cast<vhb_ahead *>(calloc(1, sizeof *ra));
    if (ra) ra->buf = static_cast<unsigned char *>(malloc(cap));
    if (!ra || !ra->buf) {
      free(ra);
      return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    }
    ra->cap = cap;
    h->ahead = ra;
  } else {
    ra_drain(s, ra);
  }
  ra->chunk = chunk;
  ra->size = h->size > 0 ? (uint64_t)h->size : 0;
  ra_reset(ra, off);
  return 0;
}

/* Hands out the failure kept for the bytes at fail_at, dropping the
 * read-ahead so that the next call asks again. */
int ra_give_failure(vhb_sess *s, vhb_handle_slot *h) {
  const vhb_ahead *ra = h->ahead;
  char text[VHB_ERR_CAP];
  snprintf(text, sizeof text, "%s", ra->fail_text);
  const int rc = ra->fail_rc;
  const unsigned st = ra->fail_status;
  const int is_nt = ra->fail_is_nt, code = ra->fail_code;
  vhb_ahead_drop(s, h);
  s->last_status = st;
  s->last_status_is_nt = is_nt;
  s->last_code = code;
  return vhb_fail(rc, "%s", text);
}

/* Answers a read of want bytes at off from the read-ahead, which holds off
 * or starts there. */
int ra_serve(vhb_sess *s, vhb_handle_slot *h, uint64_t off, unsigned char *out, int want) {
  vhb_ahead *ra = h->ahead;
  if (ra->n) ra->oldest_from = vhb_now_ms();
  for (int round = 0; round < RA_MAX_ROUNDS; round++) {
    ra_release(ra, off);
    /* New reads go out when nothing is in flight and once the call has its
     * bytes, not while it waits for them: a send that finds the connection
     * gone would lose the replies that have arrived. */
    if (ra->n == 0) ra_fill(s, ra, h->tid, h->fid);
    const uint64_t hole = ra_hole(ra);
    if (off >= hole) {
      if (off == hole && hole == ra->fail_at) return ra_give_failure(s, h);
      if (off == hole && hole == ra->eof_at) return 0;
      /* The read lies past a hole: start again at off. */
      ra_drain(s, ra);
      ra_reset(ra, off);
      continue;
    }
    const uint64_t ready = ra_ready(ra);
    if (ready > off) {
      uint64_t target = off + (uint64_t)want;
      if (ra->end < target) target = ra->end;
      if (ra->base + ra->cap < target) target = ra->base + ra->cap;
      if (ready >= target || ready == hole || ra->n == 0) {
        const size_t n =
            (size_t)((ready < off + (uint64_t)want ? ready : off + (uint64_t)want) - off);
        const size_t at = ra_pos(ra, off);
        const size_t first = n < ra->cap - at ? n : ra->cap - at;
        memcpy(out, ra->buf + at, first);
        memcpy(out + first, ra->buf, n - first);
        /* The room the call leaves is asked for now, ahead of the next. */
        ra_release(ra, off + n);
        ra_fill(s, ra, h->tid, h->fid);
        return (int)n;
      }
    }
    /* Nothing in flight and nothing to send (a deadline kept it back):
     * the failure is the call's. */
    if (ra->n == 0) {
      if (vhb_call_late(s)) return vhb_call_late_fail(s);
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the read-ahead cannot ask for offset %llu",
                      (unsigned long long)off);
    }
    (void)ra_collect(s, ra);
  }
  return vhb_fail(VHSMB1C_E_PROTOCOL, "the read-ahead made no progress at offset %llu",
                  (unsigned long long)off);
}

/* Collects what every handle but `except` has in flight. */
void ra_settle(vhb_sess *s, const vhb_handle_slot *except) {
  for (vhb_handle_slot &h : s->handles)
    if (&h != except && h.ahead && h.ahead->n) ra_drain(s, h.ahead);
}

}  // namespace

int vhb_ahead_read(vhb_sess *s, vhb_handle_slot *h, long long off, void *out, int want) {
  const uint64_t o = (uint64_t)off;
  const vhb_ahead *ra = h->ahead;
  const int inside = ra && o >= ra->base && o < ra->next;
  const int goes_on = h->seq_end > 0 && off >= h->seq_end && o - (uint64_t)h->seq_end <= RA_GAP;
  const int stream = s->io.send && vhb_read_window_depth(s) > 1;
  int n = 0;
  if (s->read_ahead <= 0 || !stream || (!inside && !goes_on)) {
    if (h->ahead) vhb_ahead_drop(s, h);
    n = vhb_do_read(s, h->tid, h->fid, off, out, want);
  } else {
    ra_settle(s, h);
    s->ahead_busy = 1;
    n = inside ? 0 : ra_start(s, h, o);
    if (n == 0) n = ra_serve(s, h, o, static_cast<unsigned char *>(out), want);
    s->ahead_busy = 0;
  }
  /* A failed read leaves the place, so that the same read asked again
   * (after a reconnect) still goes on from the last one. */
  if (n > 0) h->seq_end = off + n;
  if (n == 0) h->seq_end = 0;
  return n;
}

void vhb_ahead_drop(vhb_sess *s, vhb_handle_slot *h) {
  vhb_ahead *ra = h->ahead;
  if (!ra) return;
  /* Replies still on their way would answer later requests. */
  const int busy = s->ahead_busy;
  s->ahead_busy = 1;
  ra_drain(s, ra);
  s->ahead_busy = busy;
  free(ra->buf);
  free(ra);
  h->ahead = nullptr;
}

void vhb_ahead_settle(vhb_sess *s) {
  ra_settle(s, nullptr);
}

void vhb_ahead_forget_flight(vhb_sess *s) {
  for (vhb_handle_slot &h : s->handles) {
    vhb_ahead *ra = h.ahead;
    if (!ra) continue;
    /* What arrived without a gap stays; the rest is asked again. */
    const uint64_t ready = ra_ready(ra);
    ra->n = ra->n_again = 0;
    ra->next = ready;
    ra->end = ra->size;
    ra->eof_at = ra->fail_at = RA_NONE;
    ra->fail_rc = 0;
  }
}
