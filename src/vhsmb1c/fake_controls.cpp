/* The exported controls of the in-process fake server: loading its tree
 * (which also selects the fake transport), its switches and command
 * counters, the canned record that reaches it through the host tunnel, and
 * serving it on a TCP listening socket. The tree, the switches and the
 * counters are the process's, shared by every session. */
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

void vhb_select_fake(vhb_sess *s) {
  s->mode = VHB_MODE_FAKE;
  s->host_io = nullptr;
  s->fake_link = vhb_fake_link_io;
}

namespace {

/* Bytes of the reason a refused tree is given in the error text. */
constexpr size_t FC_WHY_CAP = 256;

/* Selects the fake for session s after loading tree_json, or with the tree
 * loaded already when tree_json is null and keep_tree is set. The session
 * is dropped first: it may belong to the tree being replaced. */
int fc_use(vhsmb1c_sess *s, const char *tree_json, bool keep_tree) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  vhb_sess_drop(s->s);
  if ((tree_json || !keep_tree) && vhb_fake_load(tree_json) != 0) {
    char why[FC_WHY_CAP];
    vhb_fake_load_text(why, sizeof why);
    return vhb_fail(VHSMB1C_E_ARG, "fake tree JSON is invalid: %s", why);
  }
  if (!tree_json && !vhb_fake_loaded()) return vhb_fail(VHSMB1C_E_ARG, "no fake tree loaded");
  vhb_select_fake(s->s);
  return 0;
}

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_sess_use_fake(vhsmb1c_sess *s, const char *tree_json) {
  return fc_use(s, tree_json, true);
}

VHSMB1C_API int vhsmb1c_use_fake(const char *tree_json) {
  return fc_use(vhb_default_sess(), tree_json, false);
}

VHSMB1C_API size_t vhsmb1c_fake_warnings(char *out, size_t cap) {
  if (out && cap > 0) out[0] = '\0';
  if (!vhb_fake_loaded()) return 0;
  return vhb_fake_load_text(out, cap);
}

VHSMB1C_API int vhsmb1c_fake_set_fault(const char *what, int v) {
  return vhb_fake_fault(what, v) != 0 ? VHSMB1C_E_ARG : 0;
}

VHSMB1C_API long long vhsmb1c_fake_calls(int cmd) {
  return vhb_fake_count(cmd);
}

VHSMB1C_API int vhsmb1c_fake_serve(int listen_fd, int max_conns, int idle_ms,
                                   volatile sig_atomic_t *stop) {
  return vhb_fake_serve(listen_fd, max_conns, idle_ms, nullptr, stop);
}

VHSMB1C_API const velkanor_io *vhsmb1c_io_fake(void) {
  return vhb_fake_canned();
}

VHSMB1C_API velkanor_io *vhsmb1c_io_fake_new(void) {
  return vhb_canned_new(&VHB_CANNED_FAKE);
}

VHSMB1C_API void vhsmb1c_io_fake_free(velkanor_io *io) {
  vhb_canned_free(io, &VHB_CANNED_FAKE);
}

}  // extern "C"
