/* Which transport a session's next connection uses: TCP sockets (the
 * default), the host's HTTP tunnel over its velkanor_io record, or the
 * in-process fake. Every selection drops the session's connection first, so
 * a new mode never meets a connection made under the old one. */
#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

void vhb_transport_peek(int *mode, const velkanor_io **io) {
  vhb_hold h(vhb_default_sess());
  if (mode) *mode = g_s.mode;
  if (io) *io = g_s.host_io;
}

void vhb_transport_restore(int mode, const velkanor_io *io) {
  vhb_hold h(vhb_default_sess());
  if (mode == VHB_MODE_IO && io && io->http_post) {
    g_s.mode = VHB_MODE_IO;
    g_s.host_io = io;
  } else if (mode == VHB_MODE_FAKE) {
    vhb_select_fake(&g_s);
  } else {
    g_s.mode = VHB_MODE_SOCK;
    g_s.host_io = nullptr;
  }
}

extern "C" {

VHSMB1C_API int vhsmb1c_sess_use_sockets(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  vhb_sess_drop(s->s);
  s->s->mode = VHB_MODE_SOCK;
  s->s->host_io = nullptr;
  return 0;
}

VHSMB1C_API int vhsmb1c_sess_use_io(vhsmb1c_sess *s, const velkanor_io *io) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  vhb_sess_drop(s->s);
  if (!io || !io->http_post) return vhb_fail(VHSMB1C_E_ARG, "io without http_post");
  s->s->mode = VHB_MODE_IO;
  s->s->host_io = io;
  return 0;
}

VHSMB1C_API void vhsmb1c_sess_disconnect(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (h.get()) vhb_sess_drop(s->s);
}

VHSMB1C_API int vhsmb1c_use_sockets(void) {
  return vhsmb1c_sess_use_sockets(vhb_default_sess());
}

VHSMB1C_API int vhsmb1c_use_io(const velkanor_io *io) {
  return vhsmb1c_sess_use_io(vhb_default_sess(), io);
}

VHSMB1C_API void vhsmb1c_disconnect(void) {
  vhsmb1c_sess_disconnect(vhb_default_sess());
}

VHSMB1C_API const velkanor_io *vhsmb1c_io_socket(void) {
  return vhb_canned_socket();
}

VHSMB1C_API velkanor_io *vhsmb1c_io_socket_new(void) {
  return vhb_canned_new(&VHB_CANNED_SOCKET);
}

VHSMB1C_API void vhsmb1c_io_socket_free(velkanor_io *io) {
  vhb_canned_free(io, &VHB_CANNED_SOCKET);
}

}  // extern "C"
