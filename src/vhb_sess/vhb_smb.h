/* The SMB1 wire basics shared by the client engine and the fake server: the
 * 32-byte header (offsets, flags, command codes, the NT statuses acted on),
 * its writer, and message signing. */
#ifndef VHB_SMB_H
#define VHB_SMB_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_util/vhb_util.h"

/* Byte offsets of the 32-byte header; the WordCount byte follows it and the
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

/* NT statuses the engine itself acts on. */
enum : unsigned {
  VHB_ST_SUCCESS = 0x00000000u,
  VHB_ST_BUFFER_OVERFLOW = 0x80000005u,
  VHB_ST_NO_MORE_FILES = 0x80000006u,
  VHB_ST_PENDING = 0x00000103u,
  VHB_ST_NO_SUCH_FILE = 0xC000000Fu,
  VHB_ST_END_OF_FILE = 0xC0000011u,
  VHB_ST_MORE_PROCESSING = 0xC0000016u,
  VHB_ST_LOGON_FAILURE = 0xC000006Du,
};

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

/* ---- signing ----------------------------------------------------------------
 * MD5(key || message) over the whole message with the sequence number (4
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
 * The client's srvsvc requests and the fake's answers are one-fragment PDUs. */
/* The transfer syntax both sides speak: NDR 2.0. */
extern const uint8_t VHB_RPC_NDR_SYNTAX[16];
/* Appends the 16-byte common header of a one-fragment PDU of type ptype
 * (DCE/RPC 5.0, first and last fragment, little-endian, no authentication)
 * and returns where its frag_length stands; vhb_rpc_finish fills that field
 * with the length of the PDU that starts at `start` once it is complete. */
size_t vhb_rpc_header(vhb_buf *b, unsigned ptype, uint32_t call_id);
void vhb_rpc_finish(vhb_buf *b, size_t start, size_t flen_at);

#endif
