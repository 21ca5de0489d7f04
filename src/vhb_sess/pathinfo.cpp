/* QUERY_PATH_INFORMATION of TRANSACTION2: the times, attributes and sizes
 * of one path, asked at the basic level and then at the standard level,
 * without opening it or listing its folder. */
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* Parameter block: InformationLevel, Reserved, FileName. The reply's
 * parameter block is EaErrorOffset. */
enum {
  PI_MAX_PARAMS = 2,
  PI_MIN_REPLY_PARAMS = 0,
  /* Both levels' data with room to spare: the reply stays one frame. */
  PI_MAX_DATA = 256,
};
/* SMB_QUERY_FILE_BASIC_INFO: four FILETIMEs, then ExtFileAttributes (a
 * Reserved word that follows is not read). */
enum {
  PIB_CREATE = 0,
  PIB_ACCESS = 8,
  PIB_WRITE = 16,
  PIB_CHANGE = 24,
  PIB_ATTRS = 32,
  PIB_LEN = 36
};
/* SMB_QUERY_FILE_STANDARD_INFO: AllocationSize, EndOfFile, NumberOfLinks,
 * DeletePending, Directory (a Reserved word that follows is not read). */
enum { PIS_ALLOC = 0, PIS_EOF = 8, PIS_LINKS = 16, PIS_DELETE = 20, PIS_DIR = 21, PIS_LEN = 22 };
enum : uint32_t { PI_ATTR_DIRECTORY = 0x10 };

static const vhb_trans_need PI_NEED_BASIC = {"QUERY_PATH_INFORMATION",
                                             "QUERY_PATH_INFORMATION data", PI_MIN_REPLY_PARAMS,
                                             "QUERY_PATH_INFORMATION reply carries no data"};
static const vhb_trans_need PI_NEED_STANDARD = PI_NEED_BASIC;

int vhb_pathinfo_params(vhb_buf *pb, unsigned level, const char *path, int unicode) {
  vhb_w16(pb, level);
  vhb_w32(pb, 0); /* Reserved */
  return vhb_trans2_path(pb, path, "", unicode);
}

/* The data block of a reply whose status the caller accepted, at least
 * need bytes of it. */
static int pi_data(const vhb_reply *r, const vhb_trans_need *tn, size_t need, vhb_rd *out) {
  vhb_trans_res res{};
  const int rc = vhb_trans_reply(r, tn, &res);
  if (rc != 0) return rc;
  if (res.data.n < need)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "QUERY_PATH_INFORMATION data is cut short");
  *out = res.data;
  return 0;
}

int vhb_pathinfo_basic_reply(const vhb_reply *r, vhb_path_info *out) {
  vhb_rd d{};
  const int rc = pi_data(r, &PI_NEED_BASIC, PIB_LEN, &d);
  if (rc != 0) return rc;
  vhb_rd_seek(&d, PIB_CREATE);
  out->create_ft = vhb_rd_u64(&d);
  vhb_rd_seek(&d, PIB_ACCESS);
  out->access_ft = vhb_rd_u64(&d);
  vhb_rd_seek(&d, PIB_WRITE);
  out->write_ft = vhb_rd_u64(&d);
  vhb_rd_seek(&d, PIB_CHANGE);
  out->change_ft = vhb_rd_u64(&d);
  vhb_rd_seek(&d, PIB_ATTRS);
  out->attrs = vhb_rd_u32(&d);
  if (d.bad) return vhb_fail(VHSMB1C_E_PROTOCOL, "QUERY_PATH_INFORMATION data is cut short");
  return 0;
}

int vhb_pathinfo_standard_reply(const vhb_reply *r, vhb_path_info *out) {
  vhb_rd d{};
  const int rc = pi_data(r, &PI_NEED_STANDARD, PIS_LEN, &d);
  if (rc != 0) return rc;
  vhb_rd_seek(&d, PIS_ALLOC);
  out->alloc = vhb_rd_u64(&d);
  vhb_rd_seek(&d, PIS_EOF);
  out->eof = vhb_rd_u64(&d);
  vhb_rd_seek(&d, PIS_LINKS);
  out->links = vhb_rd_u32(&d);
  vhb_rd_seek(&d, PIS_DELETE);
  out->delete_pending = vhb_rd_u8(&d) != 0;
  vhb_rd_seek(&d, PIS_DIR);
  out->directory = vhb_rd_u8(&d) != 0;
  if (d.bad) return vhb_fail(VHSMB1C_E_PROTOCOL, "QUERY_PATH_INFORMATION data is cut short");
  return 0;
}

int vhb_pathinfo_finish(vhb_path_info *out) {
  out->folder = out->directory || (out->attrs & PI_ATTR_DIRECTORY) != 0;
  out->mtime_ms = vhb_filetime_to_ms(out->write_ft);
  if (out->folder) {
    out->size = -1;
    return 0;
  }
  out->size = vhb_eof_size(out->eof);
  if (out->size < 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL,
                    "QUERY_PATH_INFORMATION reply gives an impossible file size");
  return 0;
}

int vhb_pathinfo_level_refused(const vhb_reply *r) {
  if (!r->status_is_nt)
    return (r->status & 0xFFu) == VHB_DOS_ERRDOS && (r->status >> 16) == VHB_DOS_ERRUNKNOWNLEVEL;
  return r->status == VHB_ST_NOT_IMPLEMENTED || r->status == VHB_ST_INVALID_PARAMETER ||
         r->status == VHB_ST_NOT_SUPPORTED || r->status == VHB_ST_INVALID_LEVEL;
}

/* One query of path at level; its reply in *r once its status is success. */
static int pi_query(vhb_sess *s, unsigned tid, const char *path, unsigned level, vhb_reply *r) {
  vhb_buf pb{};
  if (vhb_pathinfo_params(&pb, level, path, vhb_sess_unicode(s)) != 0) {
    vhb_buf_free(&pb);
    return vhb_fail(VHSMB1C_E_ARG, "the path is too long or does not convert");
  }
  int rc = vhb_trans2(s, tid, VHB_T2_QUERY_PATH_INFORMATION, &pb, PI_MAX_PARAMS, PI_MAX_DATA, r);
  vhb_buf_free(&pb);
  if (rc != 0) return rc;
  if (r->status == 0) return 0;
  if (vhb_pathinfo_level_refused(r)) {
    vhb_remember_status(s, r);
    return vhb_fail(VHSMB1C_E_UNSUPPORTED, "QUERY_PATH_INFORMATION: %s",
                    vhb_status_name(s, r->status));
  }
  return vhb_status_fail(s, r, "QUERY_PATH_INFORMATION");
}

int vhb_query_path_info(vhb_sess *s, unsigned tid, const char *path, vhb_path_info *out) {
  *out = vhb_path_info{};
  char norm[VHB_PATH_CAP];
  int rc = vhb_vpath(path ? path : "", norm, sizeof norm);
  if (rc != 0) return rc;
  vhb_reply r{};
  rc = pi_query(s, tid, norm, VHB_LEVEL_QUERY_FILE_BASIC, &r);
  if (rc == 0) rc = vhb_pathinfo_basic_reply(&r, out);
  if (rc != 0) return rc;
  r = vhb_reply{};
  rc = pi_query(s, tid, norm, VHB_LEVEL_QUERY_FILE_STANDARD, &r);
  if (rc == 0) rc = vhb_pathinfo_standard_reply(&r, out);
  if (rc != 0) return rc;
  return vhb_pathinfo_finish(out);
}
