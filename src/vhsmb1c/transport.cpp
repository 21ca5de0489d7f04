/* Which transport the next connection uses: TCP sockets (the default), the
 * host's HTTP tunnel over its velkanor_io record, or the in-process fake.
 * Every selection drops the current session first, so a new mode never
 * meets a connection made under the old one. */
#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

void vhb_transport_peek(int *mode, const velkanor_io **io) {
  vhb_ensure();
  if (mode) *mode = g_s.mode;
  if (io) *io = g_s.host_io;
}

void vhb_transport_restore(int mode, const velkanor_io *io) {
  vhb_ensure();
  if (mode == MODE_IO && io && io->http_post) {
    g_s.mode = MODE_IO;
    g_s.host_io = io;
  } else if (mode == MODE_FAKE) {
    g_s.mode = MODE_FAKE;
    g_s.host_io = nullptr;
  } else {
    g_s.mode = MODE_SOCK;
    g_s.host_io = nullptr;
  }
}

extern "C" {

VHSMB1C_API int vhsmb1c_use_sockets(void) {
  vhb_ensure();
  vhb_sess_drop(&g_s);
  g_s.mode = MODE_SOCK;
  g_s.host_io = nullptr;
  return 0;
}

VHSMB1C_API int vhsmb1c_use_io(const velkanor_io *io) {
  vhb_ensure();
  vhb_sess_drop(&g_s);
  if (!io || !io->http_post) return vhb_fail(VHSMB1C_E_ARG, "io without http_post");
  g_s.mode = MODE_IO;
  g_s.host_io = io;
  return 0;
}

VHSMB1C_API void vhsmb1c_disconnect(void) {
  vhb_ensure();
  vhb_sess_drop(&g_s);
}

VHSMB1C_API const velkanor_io *vhsmb1c_io_socket(void) {
  return vhb_velkanor_io_socket();
}

}  // extern "C"
