/* Information queries on the fake server, the TRANSACTION2 subcommands
 * QUERY_FS_INFORMATION, QUERY_PATH_INFORMATION and QUERY_FILE_INFORMATION:
 * the levels clients ask before they read a file or while they describe
 * one (times, attributes, sizes, names, streams), in their SMB forms and as
 * the pass-through levels (1000 plus the NT information class). */
#include <string.h>

#include "fake_internal.h"

enum {
  IN_PASSTHROUGH = 1000,
  /* File levels. */
  IN_FILE_EA = 0x103,
  IN_FILE_NAME = 0x104,
  IN_FILE_ALL = 0x107,
  IN_FILE_ALT_NAME = 0x108,
  IN_FILE_STREAM = 0x109,
  IN_NT_BASIC = IN_PASSTHROUGH + 4,
  IN_NT_STANDARD = IN_PASSTHROUGH + 5,
  IN_NT_INTERNAL = IN_PASSTHROUGH + 6,
  IN_NT_EA = IN_PASSTHROUGH + 7,
  IN_NT_NAME = IN_PASSTHROUGH + 9,
  IN_NT_ALT_NAME = IN_PASSTHROUGH + 21,
  IN_NT_STREAM = IN_PASSTHROUGH + 22,
  IN_NT_NETWORK_OPEN = IN_PASSTHROUGH + 34,
  IN_NT_ATTRIBUTE_TAG = IN_PASSTHROUGH + 35,
  /* Volume levels. */
  IN_FS_ALLOCATION = 1,
  IN_FS_VOLUME = 2,
  IN_FS_VOLUME_INFO = 0x102,
  IN_FS_SIZE_INFO = 0x103,
  IN_FS_DEVICE_INFO = 0x104,
  IN_FS_ATTRIBUTE_INFO = 0x105,
  IN_NT_FS_VOLUME = IN_PASSTHROUGH + 1,
  IN_NT_FS_SIZE = IN_PASSTHROUGH + 3,
  IN_NT_FS_DEVICE = IN_PASSTHROUGH + 4,
  IN_NT_FS_ATTRIBUTE = IN_PASSTHROUGH + 5,
  IN_NT_FS_FULL_SIZE = IN_PASSTHROUGH + 7,
  /* The volume every share is: 64 KiB units (128 sectors of 512 bytes),
   * 1 TiB of them, none free (it is read-only). */
  IN_SECTOR = 512,
  IN_SECTORS_PER_UNIT = 128,
  IN_DEVICE_DISK = 7,
  IN_DEVICE_READ_ONLY = 0x2,
  IN_NAME_MAX = 255,
  IN_PATH_CAP = VHB_FAKE_NAME_CAP,
};
constexpr uint64_t IN_UNITS = (uint64_t)1 << 24;
/* Case-preserving and Unicode names on disk; read-only volume. */
constexpr uint32_t IN_FS_ATTRS = 0x00000002u | 0x00000004u | 0x00080000u;
constexpr uint32_t IN_SERIAL = 0x5EED5EEDu;
static const char IN_FS_NAME[] = "NTFS";
static const char IN_STREAM[] = "::$DATA";

/* A UTF-8 text as UTF-16LE (the pass-through and NT levels always use it). */
static void in_u16(vhb_buf *d, const char *s, uint32_t *len) {
  uint8_t u[2 * IN_PATH_CAP];
  size_t un = 0;
  if (vhb_utf8_to_utf16le(s, u, sizeof u, &un) != 0) un = 0;
  if (len) *len = (uint32_t)un;
  vhb_buf_put(d, u, un);
}

/* A counted name: its byte length, then the name, UTF-16LE. */
static void in_counted(vhb_buf *d, const char *s) {
  vhb_buf t{};
  uint32_t n = 0;
  in_u16(&t, s, &n);
  vhb_w32(d, n);
  vhb_buf_put(d, t.p, t.n);
  if (t.oom) d->oom = 1;
  vhb_buf_free(&t);
}

/* The node's path below its share, "\\" for the root, as clients name it. */
static void in_path(const vhb_fnode *n, char *out, size_t cap) {
  const vhb_fnode *chain[VHB_FAKE_MAX_DEPTH + 1];
  size_t depth = 0;
  for (const vhb_fnode *p = n; p && p->parent && depth < VHB_FAKE_MAX_DEPTH + 1; p = p->parent)
    chain[depth++] = p;
  size_t at = 0;
  out[0] = '\0';
  if (depth == 0 && cap > 1) memcpy(out, "\\", 2);
  while (depth > 0) {
    const char *nm = chain[--depth]->name;
    const size_t l = strlen(nm);
    if (at + 1 + l >= cap) return;
    out[at++] = '\\';
    memcpy(out + at, nm, l);
    at += l;
    out[at] = '\0';
  }
}

/* Creation, access, write and change times: the node's time in each. */
static void in_times(vhb_buf *d, const vhb_fnode *n) {
  const uint64_t ft = vhb_fake_filetime(n->mtime);
  for (int k = 0; k < 4; k++) vhb_w64(d, ft);
}

static uint64_t in_size(const vhb_fnode *n) {
  return n->size > 0 ? (uint64_t)n->size : 0;
}

/* AllocationSize, EndOfFile, NumberOfLinks, DeletePending, Directory. */
static void in_standard(vhb_buf *d, const vhb_fnode *n) {
  vhb_w64(d, vhb_fake_alloc_size(n));
  vhb_w64(d, in_size(n));
  vhb_w32(d, 1);
  vhb_buf_byte(d, 0);
  vhb_buf_byte(d, n->type == VHB_FAKE_FOLDER ? 1 : 0);
}

/* The data of file level `level` about node n, whose path is `path`. */
static uint32_t in_file_level(const vhb_fnode *n, unsigned level, const char *path, vhb_buf *d) {
  const int folder = n->type == VHB_FAKE_FOLDER;
  switch (level) {
    case VHB_LEVEL_QUERY_FILE_BASIC:
    case IN_NT_BASIC:
      in_times(d, n);
      vhb_w32(d, vhb_fake_attrs(n));
      vhb_w32(d, 0); /* Reserved */
      break;
    case VHB_LEVEL_QUERY_FILE_STANDARD:
    case IN_NT_STANDARD:
      in_standard(d, n);
      vhb_w16(d, 0); /* Reserved */
      break;
    case IN_FILE_EA:
    case IN_NT_EA:
      vhb_w32(d, 0); /* EaSize */
      break;
    case IN_NT_INTERNAL:
      vhb_w64(d, n->fileid);
      break;
    case IN_FILE_NAME:
    case IN_NT_NAME:
      in_counted(d, path);
      break;
    case IN_FILE_ALL:
      in_times(d, n);
      vhb_w32(d, vhb_fake_attrs(n));
      vhb_w32(d, 0); /* Reserved */
      in_standard(d, n);
      vhb_w16(d, 0); /* Reserved */
      vhb_w32(d, 0); /* EaSize */
      in_counted(d, path);
      break;
    case IN_FILE_ALT_NAME:
    case IN_NT_ALT_NAME:
      /* The tree has long names only: the short name is empty (clients
       * describing a file stop at an error here). */
      vhb_w32(d, 0);
      break;
    case IN_FILE_STREAM:
    case IN_NT_STREAM:
      /* A file has its one unnamed data stream; a folder has none. */
      if (folder) break;
      {
        vhb_buf nm{};
        uint32_t nl = 0;
        in_u16(&nm, IN_STREAM, &nl);
        vhb_w32(d, 0); /* NextEntryOffset */
        vhb_w32(d, nl);
        vhb_w64(d, in_size(n));
        vhb_w64(d, vhb_fake_alloc_size(n));
        vhb_buf_put(d, nm.p, nm.n);
        if (nm.oom) d->oom = 1;
        vhb_buf_free(&nm);
      }
      break;
    case IN_NT_NETWORK_OPEN:
      in_times(d, n);
      vhb_w64(d, vhb_fake_alloc_size(n));
      vhb_w64(d, in_size(n));
      vhb_w32(d, vhb_fake_attrs(n));
      vhb_w32(d, 0); /* Reserved */
      break;
    case IN_NT_ATTRIBUTE_TAG:
      vhb_w32(d, vhb_fake_attrs(n));
      vhb_w32(d, 0); /* ReparseTag */
      break;
    default:
      return VHB_ST_INVALID_LEVEL;
  }
  return VHB_ST_SUCCESS;
}

static uint32_t in_fs_level(unsigned level, vhb_buf *d) {
  switch (level) {
    case IN_FS_ALLOCATION:
      vhb_w32(d, 0); /* idFileSystem */
      vhb_w32(d, IN_SECTORS_PER_UNIT);
      vhb_w32(d, (uint32_t)IN_UNITS);
      vhb_w32(d, 0); /* units free */
      vhb_w16(d, IN_SECTOR);
      break;
    case IN_FS_VOLUME:
      vhb_w32(d, IN_SERIAL);
      vhb_buf_byte(d, 0); /* no label */
      break;
    case IN_FS_VOLUME_INFO:
    case IN_NT_FS_VOLUME:
      vhb_w64(d, VHB_FAKE_SERVER_TIME);
      vhb_w32(d, IN_SERIAL);
      vhb_w32(d, 0); /* VolumeLabelLength */
      vhb_w16(d, 0); /* Reserved */
      break;
    case IN_FS_SIZE_INFO:
    case IN_NT_FS_SIZE:
      vhb_w64(d, IN_UNITS);
      vhb_w64(d, 0);
      vhb_w32(d, IN_SECTORS_PER_UNIT);
      vhb_w32(d, IN_SECTOR);
      break;
    case IN_NT_FS_FULL_SIZE:
      vhb_w64(d, IN_UNITS);
      vhb_w64(d, 0); /* caller available */
      vhb_w64(d, 0); /* actual available */
      vhb_w32(d, IN_SECTORS_PER_UNIT);
      vhb_w32(d, IN_SECTOR);
      break;
    case IN_FS_DEVICE_INFO:
    case IN_NT_FS_DEVICE:
      vhb_w32(d, IN_DEVICE_DISK);
      vhb_w32(d, IN_DEVICE_READ_ONLY);
      break;
    case IN_FS_ATTRIBUTE_INFO:
    case IN_NT_FS_ATTRIBUTE:
      vhb_w32(d, IN_FS_ATTRS);
      vhb_w32(d, IN_NAME_MAX);
      in_counted(d, IN_FS_NAME);
      break;
    default:
      return VHB_ST_INVALID_LEVEL;
  }
  return VHB_ST_SUCCESS;
}

uint32_t vhb_fake_query_info(const vhb_freq *q, unsigned sub, vhb_rd *pr, vhb_buf *b) {
  vhb_buf data{};
  uint32_t st = VHB_ST_INVALID_PARAMETER;
  char path[IN_PATH_CAP];
  if (sub == VHB_T2_QUERY_FS_INFORMATION) {
    const unsigned level = vhb_rd_u16(pr);
    if (!pr->bad)
      st = vhb_fake_tree_root(q->tid) ? in_fs_level(level, &data) : VHB_ST_INVALID_HANDLE;
  } else if (sub == VHB_T2_QUERY_PATH_INFORMATION && g_fake.no_path_info) {
    /* A server without the path query. */
    st = VHB_ST_NOT_SUPPORTED;
  } else if (sub == VHB_T2_QUERY_PATH_INFORMATION) {
    const unsigned level = vhb_rd_u16(pr);
    vhb_rd_u32(pr); /* Reserved */
    char name[IN_PATH_CAP];
    if (!pr->bad && vhb_fake_string(pr, q->unicode, name, sizeof name) >= 0) {
      const vhb_fnode *n = vhb_fake_resolve(vhb_fake_tree_root(q->tid), name);
      in_path(n, path, sizeof path);
      st = n ? in_file_level(n, level, path, &data) : VHB_ST_OBJECT_NAME_NOT_FOUND;
    }
  } else if (sub == VHB_T2_QUERY_FILE_INFORMATION) {
    const unsigned fid = vhb_rd_u16(pr);
    const unsigned level = vhb_rd_u16(pr);
    if (!pr->bad) {
      const vhb_fhandle *h = vhb_fake_handle_by_fid(q->c, fid);
      st = VHB_ST_INVALID_HANDLE;
      if (h && h->n) {
        in_path(h->n, path, sizeof path);
        st = in_file_level(h->n, level, path, &data);
      }
    }
  }
  vhb_trace("[qinfo] sub=%u st=0x%08x n=%zu\n", sub, st, data.n);
  if (st == VHB_ST_SUCCESS) {
    /* The parameter block of the file queries is EaErrorOffset; the volume
     * query has none. */
    vhb_buf params{};
    if (sub != VHB_T2_QUERY_FS_INFORMATION) vhb_w16(&params, 0);
    vhb_fake_t2_reply(b, &params, &data);
    vhb_buf_free(&params);
  }
  vhb_buf_free(&data);
  return st;
}
