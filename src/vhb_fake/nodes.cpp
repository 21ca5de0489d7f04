/* What the fake's handlers ask of a node: path lookup (case-blind in ASCII,
 * as SMB1 servers compare names), the byte-wise sort of a folder, synthetic
 * file content computed from the node id and offset alone (so any range of a
 * huge file costs only its length), attributes, allocation size and times. */
#include <stdlib.h>
#include <string.h>

#include "fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"

constexpr uint32_t NODE_ATTR_FOLDER = 0x11; /* DIRECTORY | READONLY */
constexpr uint32_t NODE_ATTR_FILE = 0x21;   /* ARCHIVE | READONLY */
constexpr uint64_t NODE_ALLOC_UNIT = 65536;

vhb_fnode *vhb_fake_child(const vhb_fnode *d, const char *nm, size_t len) {
  if (!d || !nm || len > VHB_FAKE_SEGMENT_MAX) return nullptr;
  char seg[VHB_FAKE_SEGMENT_MAX + 1];
  memcpy(seg, nm, len);
  seg[len] = '\0';
  for (size_t i = 0; i < d->nkids; i++)
    if (vhb_casecmp(d->kids[i]->name, seg) == 0) return d->kids[i];
  return nullptr;
}

static int node_sep(char c) {
  return c == '/' || c == '\\';
}

vhb_fnode *vhb_fake_resolve(vhb_fnode *root, const char *rel) {
  if (!root) return nullptr;
  const char *p = rel ? rel : "";
  vhb_fnode *cur = root;
  for (;;) {
    while (node_sep(*p)) p++;
    if (!*p) return cur;
    /* An over-long run is looked up in pieces of the longest segment. */
    size_t len = 0;
    while (p[len] && !node_sep(p[len]) && len < VHB_FAKE_SEGMENT_MAX) len++;
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return nullptr;
    cur = vhb_fake_child(cur, p, len);
    if (!cur) return nullptr;
    p += len;
  }
}

/* Byte-wise order (strcmp compares as unsigned char): capitals before small
 * letters, as a client sorting raw names would expect. */
static int node_before(const vhb_fnode *a, const vhb_fnode *b) {
  return strcmp(a->name, b->name) < 0;
}

/* Top-down merge sort of v[0..n) using tmp[0..n); stable because a tie takes
 * the element of the left run first. */
static void node_msort(vhb_fnode **v, vhb_fnode **tmp, size_t n) {
  if (n < 2) return;
  const size_t h = n / 2;
  node_msort(v, tmp, h);
  node_msort(v + h, tmp, n - h);
  if (!node_before(v[h], v[h - 1])) return; /* runs already in order */
  memcpy(tmp, v, h * sizeof *v);
  size_t i = 0, j = h, o = 0;
  while (i < h && j < n) v[o++] = node_before(v[j], tmp[i]) ? v[j++] : tmp[i++];
  while (i < h) v[o++] = tmp[i++];
}

int vhb_fake_sort_children(vhb_fnode *d) {
  if (!d || d->nkids < 2) return 0;
  size_t k = 1;
  while (k < d->nkids && !node_before(d->kids[k], d->kids[k - 1])) k++;
  if (k == d->nkids) return 0; /* already sorted: the common repeat search */
  vhb_fnode **tmp = static_cast<vhb_fnode **>(malloc((d->nkids / 2) * sizeof *tmp));
  if (!tmp) return -1;
  node_msort(d->kids, tmp, d->nkids);
  free(tmp);
  return 0;
}

uint8_t vhb_fake_file_byte(const vhb_fnode *n, uint64_t off) {
  if (!n) return 0;
  if (n->text) return off < n->textn ? static_cast<uint8_t>(n->text[off]) : 0;
  return static_cast<uint8_t>(7 * off + off / 256 + 31 * n->fileid);
}

void vhb_fake_file_bytes(const vhb_fnode *n, uint64_t off, uint8_t *out, size_t len) {
  if (!out) return;
  for (size_t i = 0; i < len; i++) out[i] = vhb_fake_file_byte(n, off + i);
}

uint32_t vhb_fake_attrs(const vhb_fnode *n) {
  return n && n->type == VHB_FAKE_FOLDER ? NODE_ATTR_FOLDER : NODE_ATTR_FILE;
}

uint64_t vhb_fake_alloc_size(const vhb_fnode *n) {
  if (!n || n->size <= 0) return 0;
  return ((uint64_t)n->size + NODE_ALLOC_UNIT - 1) / NODE_ALLOC_UNIT * NODE_ALLOC_UNIT;
}

uint64_t vhb_fake_filetime(int64_t unix_sec) {
  return vhb_ntlm_time(unix_sec);
}
