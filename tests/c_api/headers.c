/* The four public headers together, compiled as strict C99: every type is
 * usable without a "struct" keyword, every call takes the plain C arguments a
 * host passes, and a second inclusion is harmless. Compiled only, not run. */
#include "vhsmb1c.h"
#include "velkanor-io.h"
#include "vhrch.h"
#include "vhffa.h"
#include "vhsmb1c-codes.h"

#include "vhffa.h"
#include "vhrch.h"
#include "velkanor-io.h"
#include "vhsmb1c.h"

/* A host's post operation with exactly the record's signature. */
static int host_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                     long *code, char **oe) {
  (void)ctx, (void)url, (void)body, (void)ct;
  *ob = 0;
  *code = 200;
  *oe = 0;
  return 0;
}

/* Nothing to release: host_post hands back null for both the body and the error text. */
static void host_free(void *ctx, void *p) {
  (void)ctx, (void)p;
}

/* A prototype ahead of the definition satisfies strict missing-prototype warnings; external
   linkage also keeps the function and the static operations it refers to from being reported as
   unused. */
long long c_api_use(void);

long long c_api_use(void) {
  char host[256], user[129], pass[257], domain[129], path[1026], share[82], out[64];
  unsigned char data[16];
  int port = 0;
  long long acc = 0;
  static const velkanor_io io = {0, 0, host_post, host_free};
  const vhrch_handler *h = vhrch_get();
  const vhffa_backend *b = (const vhffa_backend *)vhsmb1c_vhffa_backend();
  vhffa_item items[4];
  vhffa_page pg;
  volatile int cancel = 0;

  acc += vhsmb1c_version()[0] + vhsmb1c_strerror(VHSMB1C_E_NOMEM)[0] + vhsmb1c_last_error()[0];
  acc +=
      vhsmb1c_last_code() + (long long)vhsmb1c_last_status() + vhsmb1c_status_name(0xC000006Du)[0];
  acc += vhsmb1c_selftest();

  acc += vhsmb1c_use_sockets() + vhsmb1c_use_io(&io) + vhsmb1c_use_io(vhsmb1c_io_socket());
  acc += vhsmb1c_use_io(vhsmb1c_io_fake()) + vhsmb1c_use_fake("{\"shares\":[]}");
  acc += vhsmb1c_fake_set_fault("garbage", 1) + vhsmb1c_fake_calls(0x72);
  {
    static volatile sig_atomic_t stop = 1;
    acc += vhsmb1c_fake_serve(-1, 16, 300000, &stop);
  }
  vhsmb1c_disconnect();

  acc += vhsmb1c_url_parse("smb://d;u:p@nas:139/Media", host, (int)sizeof host, &port, user,
                           (int)sizeof user, pass, (int)sizeof pass, domain, (int)sizeof domain,
                           path, (int)sizeof path);
  acc += vhsmb1c_url_parse("nas", host, (int)sizeof host, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  acc += vhsmb1c_set_signing(VHSMB1C_SIGNING_SUPPORTED) +
         vhsmb1c_set_signing(VHSMB1C_SIGNING_REQUIRED) +
         vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT);
  acc += vhsmb1c_connect(host, port, 0, 0, 0) + vhsmb1c_connect_json("{\"HostName\":\"nas\"}");

  acc += vhsmb1c_session_json()[0] + vhsmb1c_shares() + vhsmb1c_share_name(0)[0];
  acc += vhsmb1c_split_path("Media/Movies", share, (int)sizeof share, path, (int)sizeof path);
  acc += vhsmb1c_split_path("Media", share, (int)sizeof share, 0, 0);
  acc += vhsmb1c_list(share, 0) + vhsmb1c_list_json()[0] + vhsmb1c_item_json(0)[0];
  acc += vhsmb1c_list_hidden_count() + vhsmb1c_is_hidden_name("$RECYCLE.BIN");

  {
    int fh = vhsmb1c_open("Media", "Movies/a.mkv");
    acc += fh + vhsmb1c_size(fh) + vhsmb1c_read_at(fh, 0LL, data, (int)sizeof data);
    vhsmb1c_close(fh);
  }
  acc += vhsmb1c_frame_count();

  acc += (long long)h->caps + h->validate(&io, "{}", out, (int)sizeof out);
  acc += h->list(0, "{}", "/", out, (int)sizeof out) +
         h->stream_url(0, "{}", "{}", out, (int)sizeof out);
  acc += h->download(0, "{}", "", out, (int)sizeof out) + h->runtime_type[0];
  acc += (vhsmb1c_vhrch_handler() == (const void *)h) ? VHRCH_OK : VHRCH_E_CONFIG;

  pg.struct_size = (unsigned int)sizeof pg;
  pg.cursor = 0;
  pg.items = items;
  pg.cap = sizeof items / sizeof items[0];
  pg.count = 0;
  pg.more = 0;
  pg.next_cursor = 0;
  pg.cancel = &cancel;
  items[0].struct_size = (unsigned int)sizeof items[0];
  acc += b->open(b->ctx, "{}") + b->list(b->ctx, "/", &pg) + b->stat(b->ctx, "Media", &items[0]);
  acc += b->locator(b->ctx, "Media/a.mkv", out, sizeof out) + (long long)b->capabilities + b->id[0];
  b->close(b->ctx);
  b = (const vhffa_backend *)vhsmb1c_vhffa_backend_new();
  if (b) acc += b->open(b->ctx, "{}");
  vhsmb1c_vhffa_backend_free(b);
  if (items[0].fields & (VHFFA_FIELD_SIZE | VHFFA_FIELD_MTIME | VHFFA_FIELD_LOCATOR))
    acc += items[0].size;
  acc += (long long)pg.count + VHFFA_E_CANCELLED;

  return acc;
}
