/* The SMB1 vocabulary the client engine and the fake server share, and the
 * framing both write and read: the NBSS session header, the 32-byte SMB
 * header (field offsets, Flags and Flags2 bits, command codes), statuses,
 * capability and security-mode bits, TRANSACTION and TRANSACTION2
 * subcommands with the information levels and search flags, the words of a
 * transaction request, message signing, and the DCE/RPC PDU header. No
 * other module defines any of these. */
#ifndef VHB_WIRE_H
#define VHB_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_util/vhb_util.h"

/* ---- NBSS (direct hosting over TCP) ----------------------------------------
 * A 4-byte header before each message: its type, then a 24-bit length. */
enum {
  VHB_NBSS_HDR = 4,
  VHB_NBSS_LEN_MAX = 0xFFFFFF,
  VHB_NBSS_SESSION_MESSAGE = 0x00,
  VHB_NBSS_SESSION_REQUEST = 0x81,
  VHB_NBSS_POSITIVE_RESPONSE = 0x82,
  VHB_NBSS_KEEP_ALIVE = 0x85,
};
/* The session-message header of an n-byte message (n at most
 * VHB_NBSS_LEN_MAX), and the length an NBSS header announces. */
void vhb_nbss_header(unsigned char h[VHB_NBSS_HDR], size_t n);
size_t vhb_nbss_length(const unsigned char h[VHB_NBSS_HDR]);

/* ---- the SMB header --------------------------------------------------------
 * Byte offsets of the 32-byte header; the WordCount byte follows it and the
 * first parameter word sits at VHB_HDR_WORDS. */
enum {
  VHB_HDR_CMD = 4,
  VHB_HDR_STATUS = 5,
  VHB_HDR_FLAGS = 9,
  VHB_HDR_FLAGS2 = 10,
  VHB_HDR_PID_HIGH = 12,
  VHB_HDR_SIG = 14,
  VHB_HDR_TID = 24,
  VHB_HDR_PID = 26,
  VHB_HDR_UID = 28,
  VHB_HDR_MID = 30,
  VHB_HDR_LEN = 32,
  VHB_HDR_WORDS = 33,
  VHB_SIG_LEN = 8,
};

/* The protocol id every SMB1 message starts with. */
extern const unsigned char VHB_SMB_MAGIC[4];

/* Flags bits. */
enum {
  VHB_FLAGS_CASE_INSENSITIVE = 0x08,
  VHB_FLAGS_CANONICALIZED = 0x10,
  VHB_FLAGS_REPLY = 0x80,
  VHB_FLAGS_REQUEST = VHB_FLAGS_CASE_INSENSITIVE | VHB_FLAGS_CANONICALIZED,
};

/* Flags2 bits. */
enum {
  VHB_FLAGS2_LONG_NAMES = 0x0001,
  VHB_FLAGS2_SIGNATURE = 0x0004,
  VHB_FLAGS2_EXTSEC = 0x0800,
  VHB_FLAGS2_NT_STATUS = 0x4000,
  VHB_FLAGS2_UNICODE = 0x8000,
  /* Flags2 of requests before the first NEGOTIATE. */
  VHB_FLAGS2_DEFAULT =
      VHB_FLAGS2_UNICODE | VHB_FLAGS2_NT_STATUS | VHB_FLAGS2_EXTSEC | VHB_FLAGS2_LONG_NAMES,
};

/* Command codes. */
enum {
  VHB_CMD_CLOSE = 0x04,
  /* Commands that change a tree: a read-only server refuses each. */
  VHB_CMD_CREATE_DIRECTORY = 0x00,
  VHB_CMD_DELETE_DIRECTORY = 0x01,
  VHB_CMD_CREATE = 0x03,
  VHB_CMD_DELETE = 0x06,
  VHB_CMD_RENAME = 0x07,
  VHB_CMD_SET_INFORMATION = 0x09,
  VHB_CMD_WRITE = 0x0B,
  VHB_CMD_CREATE_TEMPORARY = 0x0E,
  VHB_CMD_CREATE_NEW = 0x0F,
  VHB_CMD_WRITE_AND_UNLOCK = 0x14,
  VHB_CMD_WRITE_RAW = 0x1D,
  VHB_CMD_WRITE_MPX = 0x1E,
  VHB_CMD_SET_INFORMATION2 = 0x22,
  VHB_CMD_COPY = 0x29,
  VHB_CMD_MOVE = 0x2A,
  VHB_CMD_WRITE_AND_CLOSE = 0x2C,
  VHB_CMD_NT_RENAME = 0xA5,
  VHB_CMD_CHECK_DIRECTORY = 0x10,
  VHB_CMD_TRANSACTION = 0x25,
  VHB_CMD_ECHO = 0x2B,
  VHB_CMD_READ_ANDX = 0x2E,
  VHB_CMD_WRITE_ANDX = 0x2F,
  VHB_CMD_TRANSACTION2 = 0x32,
  VHB_CMD_FIND_CLOSE2 = 0x34,
  VHB_CMD_TREE_DISCONNECT = 0x71,
  VHB_CMD_NEGOTIATE = 0x72,
  VHB_CMD_SESSION_SETUP_ANDX = 0x73,
  VHB_CMD_LOGOFF_ANDX = 0x74,
  VHB_CMD_TREE_CONNECT_ANDX = 0x75,
  VHB_CMD_NT_CREATE_ANDX = 0xA2,
  /* The AndXCommand of a message that chains no further command. */
  VHB_ANDX_NONE = 0xFF,
};
/* The bytes of the AndX head (AndXCommand, AndXReserved, AndXOffset) of a
 * message that chains nothing, at the start of its parameter words. */
enum { VHB_ANDX_HEAD = 4 };
void vhb_andx_none_put(vhb_buf *words);

/* Statuses. The NT form throughout; the two DOS-class codes a server
 * answers in their NT-form packing (class in the low byte, code above). */
enum : uint32_t {
  VHB_ST_SUCCESS = 0x00000000u,
  VHB_ST_PENDING = 0x00000103u,
  VHB_ST_BUFFER_OVERFLOW = 0x80000005u,
  VHB_ST_NO_MORE_FILES = 0x80000006u,
  VHB_ST_UNSUCCESSFUL = 0xC0000001u,
  VHB_ST_NOT_IMPLEMENTED = 0xC0000002u,
  VHB_ST_INVALID_HANDLE = 0xC0000008u,
  VHB_ST_INVALID_PARAMETER = 0xC000000Du,
  VHB_ST_NO_SUCH_FILE = 0xC000000Fu,
  VHB_ST_END_OF_FILE = 0xC0000011u,
  VHB_ST_MORE_PROCESSING = 0xC0000016u,
  VHB_ST_ACCESS_DENIED = 0xC0000022u,
  VHB_ST_OBJECT_NAME_INVALID = 0xC0000033u,
  VHB_ST_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
  VHB_ST_OBJECT_NAME_COLLISION = 0xC0000035u,
  VHB_ST_OBJECT_PATH_NOT_FOUND = 0xC000003Au,
  VHB_ST_NO_SUCH_USER = 0xC0000064u,
  VHB_ST_LOGON_FAILURE = 0xC000006Du,
  VHB_ST_PASSWORD_EXPIRED = 0xC0000071u,
  VHB_ST_ACCOUNT_DISABLED = 0xC0000072u,
  VHB_ST_INSUFFICIENT_RESOURCES = 0xC000009Au,
  VHB_ST_FILE_IS_A_DIRECTORY = 0xC00000BAu,
  VHB_ST_NOT_SUPPORTED = 0xC00000BBu,
  VHB_ST_NAME_NOT_FOUND = 0xC00000C0u,
  VHB_ST_BAD_NETWORK_NAME = 0xC00000CCu,
  VHB_ST_NOT_A_DIRECTORY = 0xC0000103u,
  VHB_ST_TOO_MANY_OPENED_FILES = 0xC000011Fu,
  VHB_ST_INVALID_LEVEL = 0xC0000148u,
  VHB_ST_LOGON_TYPE_NOT_GRANTED = 0xC000015Bu,
  VHB_ST_USER_SESSION_DELETED = 0xC0000203u,
  VHB_ST_NTLM_BLOCKED = 0xC0000418u,
  /* ERRSRV/ERRinvnid and ERRSRV/ERRbaduid: a TID the connection has not
   * connected, a UID that is not its session's. */
  VHB_ST_SMB_BAD_TID = 0x00050002u,
  VHB_ST_SMB_BAD_UID = 0x005B0002u,
  /* The severity bits: any of them set marks an NT warning or error. */
  VHB_ST_SEVERITY_MASK = 0xC0000000u,
};
/* The DOS error classes and codes a status without the NT form carries. */
enum {
  VHB_DOS_ERRDOS = 0x01,
  VHB_DOS_ERRBADFILE = 2,
  VHB_DOS_ERRUNKNOWNLEVEL = 124,
};

/* Capability bits of NEGOTIATE and SESSION_SETUP_ANDX. */
enum : uint32_t {
  VHB_CAP_RAW_MODE = 0x00000001u,
  VHB_CAP_UNICODE = 0x00000004u,
  VHB_CAP_LARGE_FILES = 0x00000008u,
  VHB_CAP_NT_SMBS = 0x00000010u,
  VHB_CAP_STATUS32 = 0x00000040u,
  VHB_CAP_NT_FIND = 0x00000200u,
  VHB_CAP_LARGE_READX = 0x00004000u,
  VHB_CAP_LARGE_WRITEX = 0x00008000u,
  VHB_CAP_EXTENDED_SECURITY = 0x80000000u,
};
/* SecurityMode bits of NEGOTIATE. */
enum {
  VHB_SECMODE_USER = 0x01,
  VHB_SECMODE_ENCRYPT_PASSWORDS = 0x02,
  VHB_SECMODE_SIGNATURES_ENABLED = 0x04,
  VHB_SECMODE_SIGNATURES_REQUIRED = 0x08,
};

/* The share every server has for named pipes. */
extern const char VHB_IPC_SHARE[];

/* ---- transactions ----------------------------------------------------------- */
/* TRANSACTION subcommand (the first setup word) on a named pipe. */
enum { VHB_TRANS_TRANSACT_NM_PIPE = 0x0026 };
/* TRANSACTION2 subcommands. */
enum {
  VHB_T2_FIND_FIRST2 = 0x0001,
  VHB_T2_FIND_NEXT2 = 0x0002,
  VHB_T2_QUERY_FS_INFORMATION = 0x0003,
  VHB_T2_QUERY_PATH_INFORMATION = 0x0005,
  VHB_T2_QUERY_FILE_INFORMATION = 0x0007,
  /* The ones that change a tree. */
  VHB_T2_SET_FS_INFORMATION = 0x0004,
  VHB_T2_SET_PATH_INFORMATION = 0x0006,
  VHB_T2_SET_FILE_INFORMATION = 0x0008,
  VHB_T2_CREATE_DIRECTORY = 0x000D,
};
/* Information levels: the search level both sides use, and the two path
 * query levels the client asks for. */
enum {
  VHB_LEVEL_QUERY_FILE_BASIC = 0x0101,
  VHB_LEVEL_QUERY_FILE_STANDARD = 0x0102,
  VHB_LEVEL_FIND_BOTH_DIRECTORY = 0x0104,
};
/* Flags of FIND_FIRST2 and FIND_NEXT2. */
enum {
  VHB_FIND_CLOSE_AFTER_REQUEST = 0x0001,
  VHB_FIND_CLOSE_AT_EOS = 0x0002,
  VHB_FIND_CONTINUE = 0x0008,
};
/* The words of a TRANSACTION or TRANSACTION2 request: 14 fixed words, then
 * the setup words. */
enum { VHB_TRANS_REQ_WORDS = 14, VHB_TRANS_MAX_SETUP = 4 };
struct vhb_trans_req_view {
  unsigned total_params, total_data, max_params, max_data, max_setup;
  unsigned flags;
  uint32_t timeout;
  unsigned pcount, poff, dcount, doff;
  unsigned setup_count;
  unsigned setup[VHB_TRANS_MAX_SETUP]; /* the first ones, zero past setup_count */
};
/* Reads a request's words (the reader over its parameter words) into v:
 * 0, or -1 when they are too few for the fixed words and the setup count. */
int vhb_trans_req_read(vhb_rd words, vhb_trans_req_view *v);

/* ---- the header written, and signing ----------------------------------------- */
/* Largest SMB message the library sends or accepts. */
#define VHB_MAX_FRAME ((size_t)4194304)

/* Every field of a header as it is written; the signature field is zero. */
struct vhb_hdr {
  unsigned cmd;
  uint32_t status;
  unsigned flags;
  unsigned flags2;
  unsigned pid_high;
  unsigned tid;
  unsigned pid;
  unsigned uid;
  unsigned mid;
};
/* Appends the 32 header bytes of h (requests and replies alike). */
void vhb_hdr_put(vhb_buf *b, const vhb_hdr *h);

/* MD5(key || message) over the whole message with the sequence number (4
 * bytes little-endian, 4 zero bytes) standing in the signature field; the
 * first 8 digest bytes are the signature. */
/* Sets SECURITY_SIGNATURE in Flags2, then signs in place. 0, or -1 (the
 * message unsigned) for a message shorter than a header. */
int vhb_sign_frame(const uint8_t *key, size_t key_len, unsigned seq, unsigned char *frame,
                   size_t n);
/* 1 when the message's signature field holds its signature under key and
 * seq (Flags2 as received, whatever it says), 0 when it does not, -1 for a
 * message shorter than a header. The message is the n bytes of frame
 * followed by the tail_n bytes of tail (a reply whose data went to the
 * caller's buffer); tail may be null. */
int vhb_sign_check(const uint8_t *key, size_t key_len, unsigned seq, const unsigned char *frame,
                   size_t n, const unsigned char *tail = nullptr, size_t tail_n = 0);

/* ---- DCE/RPC PDUs over a named pipe -----------------------------------------
 * The client's srvsvc requests and the fake's answers are one-fragment PDUs:
 * the 16-byte common header, then for requests and responses 8 bytes more
 * (alloc_hint, context id, opnum or cancel count). */
enum {
  VHB_RPC_PTYPE_REQUEST = 0,
  VHB_RPC_PTYPE_RESPONSE = 2,
  VHB_RPC_PTYPE_FAULT = 3,
  VHB_RPC_PTYPE_BIND = 11,
  VHB_RPC_PTYPE_BIND_ACK = 12,
  VHB_RPC_FIRST_FRAG = 0x01,
  /* The data representation label: little-endian integers, ASCII, IEEE floats. */
  VHB_RPC_DREP_LE = 0x10,
  VHB_RPC_LAST_FRAG = 0x02,
  VHB_RPC_COMMON_LEN = 16,
  VHB_RPC_FRAG_LEN_AT = 8,
  VHB_RPC_CALL_ID_AT = 12,
  VHB_RPC_PDU_HDR_LEN = 24,
  VHB_RPC_OPNUM_AT = 22,
  /* srvsvc NetrShareEnum. */
  VHB_RPC_OPNUM_SHARE_ENUM = 15,
};
/* The transfer syntax both sides speak: NDR 2.0. */
extern const uint8_t VHB_RPC_NDR_SYNTAX[16];
/* Appends the 16-byte common header of a one-fragment PDU of type ptype
 * (DCE/RPC 5.0, first and last fragment, little-endian, no authentication)
 * and returns where its frag_length stands; vhb_rpc_finish fills that field
 * with the length of the PDU that starts at `start` once it is complete. */
size_t vhb_rpc_header(vhb_buf *b, unsigned ptype, uint32_t call_id);
void vhb_rpc_finish(vhb_buf *b, size_t start, size_t flen_at);

#endif
