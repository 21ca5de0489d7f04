/* Transports: the TCP socket transport, NBSS framing and the one frame
 * exchange every request goes through, the host HTTP tunnel and the canned
 * velkanor_io records, and the clocks the transports and engine use. */
#ifndef VHB_NET_H
#define VHB_NET_H

#include <stddef.h>

#include "velkanor-io.h"
#include "vhb_util/vhb_util.h"

/* Room for a host name (bytes, NUL included). */
enum { VHB_HOST_CAP = 256 };

/* Transport operations table. connect/write return 0 or -1; read returns a
 * byte count, 0 for a closed peer, -1 on error, -2 on time-out. */
struct vhb_io {
  void *ctx;
  int (*connect)(void *ctx, const char *host, int port, int timeout_ms);
  int (*write)(void *ctx, const unsigned char *buf, int len);
  int (*read)(void *ctx, unsigned char *buf, int cap, int timeout_ms);
  void (*close)(void *ctx);
};

/* Where the trailing data block of a reply (READ_ANDX data) may go instead of
 * the kept reply: the caller's buffer. The caller sets buf, cap and place;
 * a transport that delivers the data there sets got and at, and the kept
 * reply then ends at `at`. Transports that hand over whole messages leave
 * got at 0 and everything in the kept reply. */
enum { VHB_SINK_HEAD = 64 };
struct vhb_sink {
  unsigned char *buf;
  size_t cap;
  /* Given the first head_n bytes of a total-byte reply (head_n is
   * min(total, VHB_SINK_HEAD)): 0 with *at when [*at, total) is a data block
   * of at most cap bytes that may go to buf, -1 to keep the reply whole. */
  int (*place)(const unsigned char *head, size_t head_n, size_t total, size_t cap, size_t *at);
  size_t got;
  size_t at;
};

/* Largest SMB message sent or accepted on a stream, smallest accepted, and
 * the most keep-alive frames skipped before one reply. */
#define VHB_NBSS_MAX ((size_t)4194304)
enum { VHB_NBSS_MIN = 32, VHB_READ_SLICE = 65536, VHB_NBSS_MAX_KEEPALIVES = 16 };

/* Time-out of the canned socket record's connect and exchanges. */
enum { VHB_SIO_TIMEOUT_MS = 30000 };

long long vhb_now_ms(void);
long long vhb_unix_now(void);

/* Builds the TCP socket transport into io: 0, or -1 (no error text). */
int vhb_net_io_socket(vhb_io *io);

/* Sends one bare SMB message and leaves the bare reply in rep (emptied
 * first), its trailing data in sink->buf when the transport delivers it there
 * (sink may be null). 0 or a negative error code with the error text set. */
int vhb_net_frame(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                  int timeout_ms);

/* Builds the tunnel transport over the host's record. */
int vhb_net_io_from_velkanor(vhb_io *io, const velkanor_io *xio);

/* Builds the fake-server transport into io: 0, or -1 for a null io. */
int vhb_net_io_fake(vhb_io *io);

/* The canned record that carries tunnel posts over the library's own TCP
 * connection (exported to hosts as vhsmb1c_io_socket). */
const velkanor_io *vhb_velkanor_io_socket(void);
/* The canned record that answers tunnel posts from the in-process fake
 * server (exported to hosts as vhsmb1c_io_fake). */
const velkanor_io *vhb_velkanor_io_fake(void);
/* 1 for the canned socket record, 2 for the canned fake record, 0 for any
 * other record or null; compared by address, so a copy is a host record. */
int vhb_io_own_face(const velkanor_io *io);

/* ---- shared between the files of this module (and its tests) -------------
 * Other modules go through the calls above. */

/* Socket transport context. */
struct sockctx {
  int s; /* descriptor, -1 when idle */
  char host[VHB_HOST_CAP];
  int port;
};
/* Bounds of every send (overall) and of each wait inside send and receive. */
inline constexpr long long SOCK_WRITE_DEADLINE_MS = 30000;
inline constexpr long long SOCK_WAIT_SLICE_MS = 1000;

int sock_connect(void *ctx, const char *host, int port, int timeout_ms);
int sock_write(void *ctx, const unsigned char *buf, int len);
int sock_read(void *ctx, unsigned char *buf, int cap, int timeout_ms);
void sock_close_free(void *ctx);
/* Closes the descriptor, leaving the context (owned elsewhere) idle. */
void sock_close_v(void *ctx);

/* Reads exactly n body bytes into b (length reset first); one reallocation
 * at most, every wait bounded by timeout_ms. 0 or an error code. */
int read_exact(vhb_io *io, vhb_buf *b, size_t n, int timeout_ms);
/* Writes the 4-byte NBSS header, then the message: 0 or -1 (no text). */
int nbss_write(vhb_io *io, const unsigned char *p, size_t n);
/* The byte-stream exchange alone: send one NBSS frame (none for an empty
 * request), read one reply (one zero-length frame and up to
 * VHB_NBSS_MAX_KEEPALIVES keep-alives skipped), no dump files. */
int nbss_exchange(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep, int timeout_ms);
/* Appends a 4-byte NBSS header for n and then the n bytes to the file named
 * by the environment variable var (mode 0600 when created); silent on error. */
void nbss_dump(const char *var, const unsigned char *p, size_t n);

/* Host HTTP tunnel. */
int tio_connect(void *ctx, const char *host, int port, int timeout_ms);
int tio_write(void *ctx, const unsigned char *buf, int len);
int tio_read(void *ctx, unsigned char *buf, int cap, int timeout_ms);
void tio_close(void *ctx);
int tio_frame(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep);

/* Canned records. */
enum { SIO_URL_HOST_CAP = 256, SMB_COM_NEGOTIATE = 0x72 };
/* "smbrpc://host:port/..." into host (hn bytes) and *port: 0 or -1. */
int parse_smb_url(const char *url, char *host, size_t hn, int *port);
int sio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
             char **oe);
int sio_get(void *ctx, const char *url, char **ob, long *code, char **oe);
void sio_free(void *ctx, void *p);
/* Closes the canned socket record's kept connection, if any. */
void sio_drop(void);
extern const velkanor_io g_sio_socket;

/* The fake transport and its branch of the exchange: the request goes to the
 * in-process server, whose NBSS-framed answer is checked and unframed into
 * rep. 0 or VHSMB1C_E_PROTOCOL / VHSMB1C_E_NOMEM with the error text set. */
int fake_connect(void *ctx, const char *host, int port, int timeout_ms);
int fake_frame(const unsigned char *req, size_t rn, vhb_buf *rep);
int fio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
             char **oe);
void fio_free(void *ctx, void *p);
extern const velkanor_io g_sio_fake;

#endif
