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
    {0x00000000u, "SUCCESS", VHSMB1C_OK},
    /* ERRSRV errors in the NT form (class 0x02 in the low byte, the code in
     * the upper half): a TID the connection has not connected, a UID that
     * is not its session's. */
    {0x00050002u, "SMB_BAD_TID", VHSMB1C_E_NOSESSION},
    {0x005B0002u, "SMB_BAD_UID", VHSMB1C_E_NOSESSION},
    {0x80000005u, "BUFFER_OVERFLOW", VHSMB1C_OK},
    {0x80000006u, "NO_MORE_FILES", VHSMB1C_OK},
    {0xC0000001u, "UNSUCCESSFUL", VHSMB1C_E_PROTOCOL},
    {0xC0000008u, "INVALID_HANDLE", VHSMB1C_E_NOSESSION},
    {0xC000000Du, "INVALID_PARAMETER", VHSMB1C_E_PROTOCOL},
    /* Some servers answer a missing file with this instead of
     * OBJECT_NAME_NOT_FOUND. */
    {0xC000000Fu, "NO_SUCH_FILE", VHSMB1C_E_NOTFOUND},
    {0xC0000011u, "END_OF_FILE", VHSMB1C_OK},
    {0xC0000016u, "MORE_PROCESSING_REQUIRED", VHSMB1C_OK},
    {0xC0000022u, "ACCESS_DENIED", VHSMB1C_E_AUTH},
    /* A name the server cannot parse (Samba answers a bad open so). */
    {0xC0000033u, "OBJECT_NAME_INVALID", VHSMB1C_E_PROTOCOL},
    {0xC0000034u, "OBJECT_NAME_NOT_FOUND", VHSMB1C_E_NOTFOUND},
    {0xC0000035u, "OBJECT_NAME_COLLISION", VHSMB1C_E_PROTOCOL},
    {0xC000003Au, "OBJECT_PATH_NOT_FOUND", VHSMB1C_E_NOTFOUND},
    {0xC0000064u, "NO_SUCH_USER", VHSMB1C_E_AUTH},
    {0xC000006Du, "LOGON_FAILURE", VHSMB1C_E_AUTH},
    {0xC0000071u, "PASSWORD_EXPIRED", VHSMB1C_E_AUTH},
    {0xC0000072u, "ACCOUNT_DISABLED", VHSMB1C_E_AUTH},
    {0xC000009Au, "INSUFFICIENT_RESOURCES", VHSMB1C_E_PROTOCOL},
    {0xC00000A0u, "REQUEST_NOT_SUPPORTED", VHSMB1C_E_UNSUPPORTED},
    {0xC00000BAu, "FILE_IS_A_DIRECTORY", VHSMB1C_E_PROTOCOL},
    {0xC00000BBu, "NOT_SUPPORTED", VHSMB1C_E_UNSUPPORTED},
    {0xC00000C0u, "NAME_NOT_FOUND", VHSMB1C_E_NOTFOUND},
    {0xC00000CCu, "BAD_NETWORK_NAME", VHSMB1C_E_NOTFOUND},
    {0xC0000103u, "NOT_A_DIRECTORY", VHSMB1C_E_PROTOCOL},
    {0xC000015Bu, "LOGON_TYPE_NOT_GRANTED", VHSMB1C_E_AUTH},
    {0xC0000203u, "USER_SESSION_DELETED", VHSMB1C_E_NOSESSION},
    /* Windows servers whose policy refuses NTLM logons. */
    {0xC0000418u, "NTLM_BLOCKED", VHSMB1C_E_PROTOCOL},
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
  if (!s->rep_kept || (st & 0xC0000000u) || last_nt) {
    const nt_entry *e = nt_find(st);
    return e ? e->name : "UNKNOWN";
  }
  return dos_lookup(st).name;
}
