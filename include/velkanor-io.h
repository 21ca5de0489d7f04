/* velkanor_io: the host application's I/O record. A host that carries SMB1
 * frames over its own HTTP facility fills this record; the library posts one
 * request per frame through http_post and releases every returned text. */
#ifndef VELKANOR_IO_H
#define VELKANOR_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Field order is part of the host ABI. Texts returned through `ob` and `oe`
 * are allocated by the host and handed back to free_buf (or to free() when
 * free_buf is null). The record and its ctx must outlive its use by the
 * library. */
typedef struct velkanor_io {
  /* Host context, passed back as the first argument of every call. */
  void *ctx;
  /* HTTP GET of `url`. Part of the record, never called by the library. */
  int (*http_get)(void *ctx, const char *url, char **ob, long *code, char **oe);
  /* HTTP POST of the NUL-terminated `body` with content type `ct` to `url`.
   * Sets *ob to the response body, *code to the HTTP status and optionally
   * *oe to an error text (the library presets all three to null/zero).
   * Returns 0 when an HTTP exchange took place, whatever its status, and
   * non-zero when the request could not be carried at all. Required. */
  int (*http_post)(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                   long *code, char **oe);
  /* Releases a text returned through `ob` or `oe`. May be null. */
  void (*free_buf)(void *ctx, void *p);
} velkanor_io;

#ifdef __cplusplus
}
#endif

#endif
