/* The fake transport: a vhb_io table that talks to the in-process fake SMB1
 * server. It does no I/O at all; connecting only checks that the fake can
 * answer, and the frame exchange hands each frame to the server directly, so
 * the read and write operations here are never used for frames. */
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"

/* The one host name the fake answers to, in any letter case. */
static const char FAKE_HOST[] = "fake";

int fake_connect(void *ctx, const char *host, int port, int timeout_ms) {
  (void)ctx;
  (void)port;
  (void)timeout_ms;
  if (!host || vhb_casecmp(host, FAKE_HOST) != 0) {
    vhb_set_error("no fake server for %.200s", host ? host : "");
    return -1;
  }
  /* No tree: the caller's wording of the refused connect keeps whatever
   * reason was already recorded. */
  return vhb_fake_loaded() ? 0 : -1;
}

int fake_write(void *ctx, const unsigned char *buf, int len) {
  (void)ctx;
  (void)buf;
  (void)len;
  return 0;
}

/* Reports a closed peer: a frame that somehow reaches the stream path fails
 * as "no NBSS header" instead of waiting for bytes that never come. */
int fake_read(void *ctx, unsigned char *buf, int cap, int timeout_ms) {
  (void)ctx;
  (void)buf;
  (void)cap;
  (void)timeout_ms;
  return 0;
}

void fake_close(void *ctx) {
  (void)ctx;
}

int vhb_net_io_fake(vhb_io *io) {
  if (!io) return -1;
  io->ctx = nullptr;
  io->connect = fake_connect;
  io->write = fake_write;
  io->read = fake_read;
  io->close = fake_close;
  return 0;
}
