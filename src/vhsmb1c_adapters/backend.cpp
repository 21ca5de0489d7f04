/* The folder backend "smb1": its table, result codes and context, and the
 * open/close pair. Unlike the content handler it keeps its session from open
 * to close, so that paging and stat cost no new logon. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

f_context f_ctx;

namespace {

vhffa_backend f_backend;

}  // namespace

int f_to_vhffa(int code) {
  switch (code) {
    case VHSMB1C_OK:
      return VHFFA_OK;
    case VHSMB1C_E_AUTH:
      return VHFFA_E_AUTH;
    case VHSMB1C_E_NOTFOUND:
      return VHFFA_E_NOTFOUND;
    case VHSMB1C_E_NOSESSION:
      return VHFFA_E_NOSESSION;
    case VHSMB1C_E_ARG:
    case VHSMB1C_E_LIMIT:
      return VHFFA_E_ARG;
    case VHSMB1C_E_UNSUPPORTED:
      return VHFFA_E_UNSUPPORTED;
    case VHSMB1C_E_NOMEM:
      return VHFFA_E_NOMEM;
    default:
      return VHFFA_E_IO;
  }
}

int f_name_to_vhffa(int code) {
  return code == VHSMB1C_E_ARG ? VHFFA_E_NOTFOUND : f_to_vhffa(code);
}

int f_config_to_vhffa(int code) {
  return code == VHSMB1C_E_ARG ? VHFFA_E_CONFIG : f_to_vhffa(code);
}

int f_is_root(const char *p) {
  return !p || !p[0] || strcmp(p, "/") == 0;
}

void f_clear_stat(f_context *c) {
  for (char *&s : c->strs) {
    free(s);
    s = nullptr;
  }
}

void f_drop_list(f_context *c) {
  vhb_vec_free(&c->list);
  vhb_buf_free(&c->list_text);
  c->listed = 0;
  c->list_path[0] = '\0';
}

static void f_close(void *) {
  f_context *c = &f_ctx;
  f_drop_list(c);
  f_clear_stat(c);
  if (c->open) {
    vhsmb1c_disconnect();
    c->open = 0;
  }
  c->share[0] = '\0';
}

static int f_open(void *ctx, const char *cfg) {
  f_context *c = &f_ctx;
  f_close(ctx);
  /* The library's one settings reader, as vhsmb1c_connect_json and the
   * content handler read them; a refused setting is VHFFA_E_CONFIG. */
  vhb_settings st;
  int rc = vhb_settings_parse(cfg, &st);
  /* Only the share of "Path" (or of the FullUrl's path) matters: every
   * listed path is relative to it. */
  if (rc == 0 && st.path[0])
    rc = vhsmb1c_split_path(st.path, c->share, sizeof c->share, nullptr, 0);
  if (rc == 0) rc = vhb_settings_connect(&st);
  vhb_wipe(st.pass, sizeof st.pass);
  if (rc != 0) {
    c->share[0] = '\0';
    return f_config_to_vhffa(rc);
  }
  /* Locators name the server the session reached, as the session holds it. */
  snprintf(c->host, sizeof c->host, "%s", g_s.host);
  c->port = g_s.port;
  c->open = 1;
  return VHFFA_OK;
}

extern "C" {

VHSMB1C_API const void *vhsmb1c_vhffa_backend(void) {
  f_backend.struct_size = sizeof(vhffa_backend);
  f_backend.id = "smb1";
  f_backend.capabilities = 2;
  f_backend.ctx = &f_ctx;
  f_backend.open = f_open;
  f_backend.list = f_list;
  f_backend.stat = f_stat;
  f_backend.locator = f_locator;
  f_backend.close = f_close;
  return &f_backend;
}

}  // extern "C"
