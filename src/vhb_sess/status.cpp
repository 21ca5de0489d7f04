/* SMB1 reply status -> library error code and short name. NT statuses come
 * from one table; DOS errors are (class byte, code byte) pairs. Statuses that
 * servers use for "more data follows" or "end reached" count as success. */
#include "vhb_sess/vhb_sess.h"

#include <stdint.h>

namespace {

struct nt_entry {
  uint32_t st;
  const char *name;
  int code;
};

constexpr nt_entry k_nt[] = {
    {VHB_ST_SUCCESS, "SUCCESS", VHSMB1C_OK},
    /* ERRSRV errors in the NT form (class 0x02 in the low byte, the code in
     * the upper half): a TID the connection has not connected, a UID that
     * is not its session's. */
    {VHB_ST_SMB_BAD_TID, "SMB_BAD_TID", VHSMB1C_E_NOSESSION},
    {VHB_ST_SMB_BAD_UID, "SMB_BAD_UID", VHSMB1C_E_NOSESSION},
    {VHB_ST_BUFFER_OVERFLOW, "BUFFER_OVERFLOW", VHSMB1C_OK},
    {VHB_ST_NO_MORE_FILES, "NO_MORE_FILES", VHSMB1C_OK},
    {VHB_ST_UNSUCCESSFUL, "UNSUCCESSFUL", VHSMB1C_E_PROTOCOL},
    {VHB_ST_INVALID_HANDLE, "INVALID_HANDLE", VHSMB1C_E_NOSESSION},
    {VHB_ST_INVALID_PARAMETER, "INVALID_PARAMETER", VHSMB1C_E_PROTOCOL},
    /* Some servers answer a missing file with this instead of
     * OBJECT_NAME_NOT_FOUND. */
    {VHB_ST_NO_SUCH_FILE, "NO_SUCH_FILE", VHSMB1C_E_NOTFOUND},
    {VHB_ST_END_OF_FILE, "END_OF_FILE", VHSMB1C_OK},
    {VHB_ST_MORE_PROCESSING, "MORE_PROCESSING_REQUIRED", VHSMB1C_OK},
    {VHB_ST_ACCESS_DENIED, "ACCESS_DENIED", VHSMB1C_E_AUTH},
    /* A name the server cannot parse (Samba answers a bad open so). */
    {VHB_ST_OBJECT_NAME_INVALID, "OBJECT_NAME_INVALID", VHSMB1C_E_PROTOCOL},
    {VHB_ST_OBJECT_NAME_NOT_FOUND, "OBJECT_NAME_NOT_FOUND", VHSMB1C_E_NOTFOUND},
    {VHB_ST_OBJECT_NAME_COLLISION, "OBJECT_NAME_COLLISION", VHSMB1C_E_PROTOCOL},
    {VHB_ST_OBJECT_PATH_NOT_FOUND, "OBJECT_PATH_NOT_FOUND", VHSMB1C_E_NOTFOUND},
    {VHB_ST_NO_SUCH_USER, "NO_SUCH_USER", VHSMB1C_E_AUTH},
    {VHB_ST_LOGON_FAILURE, "LOGON_FAILURE", VHSMB1C_E_AUTH},
    {VHB_ST_PASSWORD_EXPIRED, "PASSWORD_EXPIRED", VHSMB1C_E_AUTH},
    {VHB_ST_ACCOUNT_DISABLED, "ACCOUNT_DISABLED", VHSMB1C_E_AUTH},
    {VHB_ST_INSUFFICIENT_RESOURCES, "INSUFFICIENT_RESOURCES", VHSMB1C_E_PROTOCOL},
    {VHB_ST_FILE_IS_A_DIRECTORY, "FILE_IS_A_DIRECTORY", VHSMB1C_E_PROTOCOL},
    {VHB_ST_NOT_SUPPORTED, "NOT_SUPPORTED", VHSMB1C_E_UNSUPPORTED},
    {VHB_ST_NAME_NOT_FOUND, "NAME_NOT_FOUND", VHSMB1C_E_NOTFOUND},
    {VHB_ST_BAD_NETWORK_NAME, "BAD_NETWORK_NAME", VHSMB1C_E_NOTFOUND},
    {VHB_ST_NOT_A_DIRECTORY, "NOT_A_DIRECTORY", VHSMB1C_E_PROTOCOL},
    {VHB_ST_LOGON_TYPE_NOT_GRANTED, "LOGON_TYPE_NOT_GRANTED", VHSMB1C_E_AUTH},
    {VHB_ST_USER_SESSION_DELETED, "USER_SESSION_DELETED", VHSMB1C_E_NOSESSION},
    /* Windows servers whose policy refuses NTLM logons. */
    {VHB_ST_NTLM_BLOCKED, "NTLM_BLOCKED", VHSMB1C_E_PROTOCOL},
};

const nt_entry *nt_find(uint32_t st) {
  for (const nt_entry &e : k_nt)
    if (e.st == st) return &e;
  return nullptr;
}

int st_map_nt(uint32_t st, int def) {
  const nt_entry *e = nt_find(st);
  return e ? e->code : def;
}

struct dos_entry {
  const char *name;
  int code;
};

/* DOS errors: the Status field is ErrorClass (byte 0), a reserved byte, and
 * a 16-bit ErrorCode (bytes 2-3); read as a little-endian value the class is
 * the low byte and the code the upper half. The reserved byte is ignored.
 * Class 0x01 code 3 ("ERRbadpath") maps to a protocol error while code 6 of
 * the same name means not found; servers use them that way. */
dos_entry dos_lookup(uint32_t v) {
  const unsigned cls = v & 0xFFu;
  const unsigned code = (v >> 16) & 0xFFFFu;
  switch (cls) {
    case 0x00:
      return {"SUCCESS", code == 0 ? VHSMB1C_OK : VHSMB1C_E_PROTOCOL};
    case 0x01:
      switch (code) {
        case 1:
          return {"ERRbadfunc", VHSMB1C_E_PROTOCOL};
        case 2:
          return {"ERRbadfile", VHSMB1C_E_NOTFOUND};
        case 3:
          return {"ERRbadpath", VHSMB1C_E_PROTOCOL};
        case 5:
          return {"ERRaccess", VHSMB1C_E_AUTH};
        case 6:
          return {"ERRbadpath", VHSMB1C_E_NOTFOUND};
        case 32:
          return {"ERRshare", VHSMB1C_E_PROTOCOL};
        default:
          return {"ERRDOS", VHSMB1C_E_PROTOCOL};
      }
    case 0x02:
      switch (code) {
        case 1:
          return {"ERRnosupport", VHSMB1C_E_UNSUPPORTED};
        case 4:
          return {"ERRaccess", VHSMB1C_E_AUTH};
        case 5:
          return {"ERRinvnid", VHSMB1C_E_NOSESSION};
        case 91:
          return {"ERRbaduid", VHSMB1C_E_NOSESSION};
        case 231:
          return {"ERRerror", VHSMB1C_E_PROTOCOL};
        default:
          return {"ERRSRV", VHSMB1C_E_PROTOCOL};
      }
    case 0x03:
      return {"ERRhrd", VHSMB1C_E_NETWORK};
    case 0xE3:
      return {code == 193 ? "ERRsharing" : "ERRxos", VHSMB1C_E_LIMIT};
    default:
      return {"UNKNOWN", VHSMB1C_E_PROTOCOL};
  }
}

int st_map_dos(uint32_t v) {
  return dos_lookup(v).code;
}

}  // namespace

int vhb_status_code(unsigned st, int is_nt) {
  return is_nt ? st_map_nt(st, VHSMB1C_E_PROTOCOL) : st_map_dos(st);
}

/* The name has no NT/DOS flag of its own: a status is named right after its
 * reply arrives, so the flags of the session's last accepted reply tell how to read it. A
 * value with an NT severity (warning or error bits) is always an NT status:
 * no DOS error code reaches 0x4000. */
const char *vhb_status_name(const vhb_sess *s, unsigned st) {
  const int last_nt = s->rep_kept && (s->rep_flags2 & VHB_FLAGS2_NT_STATUS);
  if (!s->rep_kept || (st & VHB_ST_SEVERITY_MASK) || last_nt) {
    const nt_entry *e = nt_find(st);
    return e ? e->name : "UNKNOWN";
  }
  return dos_lookup(st).name;
}
