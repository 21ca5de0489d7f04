/* The folder backend "smb1": its tables, result codes and contexts, and the
 * open/close pair. Unlike the content handler it keeps its session from open
 * to close, so that paging and stat cost no new logon. Each table has a
 * context of its own, reached through the `ctx` the host passes, and each
 * context its own session: the library's one table (vhsmb1c_vhffa_backend)
 * and every table vhsmb1c_vhffa_backend_new makes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

void f_close(void *ctx);
int f_open(void *ctx, const char *cfg);

/* The context of the library's one table. */
vhb_ffa_context f_main;

/* The library's one table; vhsmb1c_vhffa_backend_new copies it. */
vhffa_backend f_backend = {
    sizeof(vhffa_backend), "smb1",          2u,      &f_main, f_open, vhb_ffa_list,
    vhb_ffa_stat,          vhb_ffa_locator, f_close,
};

/* A table of its own with its context, in one block; the table comes first,
 * so a pointer to it is a pointer to the block. */
struct f_owned {
  vhffa_backend table;
  vhb_ffa_context ctx;
};

}  // namespace

int vhb_ffa_to_vhffa(int code) {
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

int vhb_ffa_name_to_vhffa(int code) {
  return code == VHSMB1C_E_ARG ? VHFFA_E_NOTFOUND : vhb_ffa_to_vhffa(code);
}

int vhb_ffa_config_to_vhffa(int code) {
  return code == VHSMB1C_E_ARG ? VHFFA_E_CONFIG : vhb_ffa_to_vhffa(code);
}

int vhb_ffa_is_root(const char *p) {
  return !p || !p[0] || strcmp(p, "/") == 0;
}

void vhb_ffa_clear_stat(vhb_ffa_context *c) {
  for (char *&s : c->strs) {
    free(s);
    s = nullptr;
  }
}

void vhb_ffa_end_searches(vhb_ffa_context *c) {
  for (vhb_ffa_search &f : c->searches) {
    if (f.cursor && c->sess) vhsmb1c_sess_list_end(c->sess, f.cursor);
    f = vhb_ffa_search{};
  }
}

void vhb_ffa_drop_list(vhb_ffa_context *c) {
  vhb_ffa_end_searches(c);
  for (size_t i = 0; i < c->blocks.n; i++) free(c->blocks.p[i]);
  vhb_vec_free(&c->blocks);
  c->block_at = 0;
  c->block_used = 0;
  c->listed = 0;
  c->list_shares = 0;
  c->list_n = 0;
  c->list_path[0] = '\0';
}

namespace {

void f_close(void *ctx) {
  vhb_ffa_context *c = static_cast<vhb_ffa_context *>(ctx);
  if (!c) return;
  vhb_ffa_drop_list(c);
  vhb_ffa_clear_stat(c);
  vhb_adapt_sess_end(&c->sess);
  c->share[0] = '\0';
}

int f_open(void *ctx, const char *cfg) {
  vhb_ffa_context *c = static_cast<vhb_ffa_context *>(ctx);
  if (!c) return VHFFA_E_ARG;
  f_close(c);
  /* The library's one settings reader, as vhsmb1c_connect_json and the
   * content handler read them; a refused setting is VHFFA_E_CONFIG. */
  vhb_settings st;
  int rc = vhb_settings_parse(cfg, &st);
  /* Only the share of "Path" (or of the FullUrl's path) matters: every
   * listed path is relative to it. */
  if (rc == 0 && st.path[0])
    rc = vhsmb1c_split_path(st.path, c->share, sizeof c->share, nullptr, 0);
  if (rc == 0) {
    c->sess = vhb_adapt_sess_new(nullptr);
    rc = c->sess ? vhb_settings_connect_sess(c->sess, &st) : VHSMB1C_E_NOMEM;
  }
  if (rc == 0) {
    /* Locators name the server the session reached: the settings' host and
     * port, which the connect took as they are. */
    snprintf(c->host, sizeof c->host, "%s", st.host);
    c->port = st.port;
    /* The pages come from cursors: a stat that lists a parent folder drops
     * that listing instead of keeping it in the session. */
    vhb_hold h(c->sess);
    if (h.get()) {
      vhb_list_keep_on_stat(h.get());
      /* The share's tree now, so that the host's first page waits for one
       * search reply only. A share that cannot be reached is the first
       * list's or stat's to report, as before. */
      if (c->share[0]) (void)vhb_tree_ahead(h.get(), c->share);
    } else {
      rc = VHSMB1C_E_ARG;
    }
  }
  vhb_wipe(st.pass, sizeof st.pass);
  if (rc != 0) {
    f_close(c);
    return vhb_ffa_config_to_vhffa(rc);
  }
  return VHFFA_OK;
}

}  // namespace

extern "C" {

VHSMB1C_API const void *vhsmb1c_vhffa_backend(void) {
  return &f_backend;
}

VHSMB1C_API const void *vhsmb1c_vhffa_backend_new(void) {
  f_owned *o = static_cast<f_owned *>(calloc(1, sizeof *o));
  if (!o) {
    vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return nullptr;
  }
  o->table = f_backend;
  o->table.ctx = &o->ctx;
  return &o->table;
}

VHSMB1C_API void vhsmb1c_vhffa_backend_free(const void *table) {
  if (!table || table == &f_backend) return;
  f_owned *o = reinterpret_cast<f_owned *>(const_cast<void *>(table));
  f_close(&o->ctx);
  free(o);
}

}  // extern "C"
