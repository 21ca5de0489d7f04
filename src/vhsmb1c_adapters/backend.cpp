/* The folder backend "smb1": its table, result codes and context, and the
 * open/close pair. Unlike the content handler it keeps its session from open
 * to close, so that paging and stat cost no new logon. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

fctx g_f;

namespace {

vhffa_backend g_backend;

}  // namespace

int to_vhffa(int code) {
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

int is_root(const char *p) {
  return !p || !p[0] || strcmp(p, "/") == 0;
}

void f_clear_stat(fctx *c) {
  for (char *&s : c->strs) {
    free(s);
    s = nullptr;
  }
}

void f_drop_list(fctx *c) {
  delete c->list_doc;
  c->list_doc = nullptr;
  c->list_path[0] = '\0';
  c->list_n = 0;
}

void f_close(void *) {
  fctx *c = &g_f;
  f_drop_list(c);
  f_clear_stat(c);
  if (c->open) {
    vhsmb1c_disconnect();
    c->open = 0;
  }
  c->cfg[0] = '\0';
  c->share[0] = '\0';
}

int f_open(void *ctx, const char *cfg) {
  fctx *c = &g_f;
  f_close(ctx);
  if (!cfg) return VHFFA_E_CONFIG;
  {
    vhb_jdoc doc;
    const char *path = nullptr;
    if (vhb_json_parse(&doc, cfg, strlen(cfg)) == 0)
      path = vhb_json_str(vhb_json_get(&doc, "Path"), nullptr);
    /* Only the share matters: every listed path is relative to it. */
    if (path && path[0] && vhsmb1c_split_path(path, c->share, sizeof c->share, nullptr, 0) != 0)
      return VHFFA_E_CONFIG;
  }
  const int rc = vhsmb1c_connect_json(cfg);
  if (rc != 0) return to_vhffa(rc);
  snprintf(c->cfg, sizeof c->cfg, "%s", cfg);
  /* Locators name the server the session reached, as the session holds it. */
  snprintf(c->host, sizeof c->host, "%s", g_s.host);
  c->port = g_s.port;
  c->open = 1;
  return VHFFA_OK;
}

extern "C" {

VHSMB1C_API const void *vhsmb1c_vhffa_backend(void) {
  g_backend.struct_size = sizeof(vhffa_backend);
  g_backend.id = "smb1";
  g_backend.capabilities = 2;
  g_backend.ctx = &g_f;
  g_backend.open = f_open;
  g_backend.list = f_list;
  g_backend.stat = f_stat;
  g_backend.locator = f_locator;
  g_backend.close = f_close;
  return &g_backend;
}

}  // extern "C"
