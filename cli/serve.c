/* serve: the fake server's tree on a real TCP port, for any SMB1 client.
 * It loads TREE.json, sets the --fault switches, listens (127.0.0.1:445
 * unless told otherwise), prints "listening on ADDR:PORT", serves until
 * SIGINT or SIGTERM, and prints the commands it received on the way out. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli.h"
#include "vhsmb1c.h"

static const char DEFAULT_LISTEN[] = "127.0.0.1";
enum { LISTEN_BACKLOG = 64, SHOWN_CAP = INET6_ADDRSTRLEN + 10, FAULT_NAME_CAP = 64 };

/* Names of the command bytes a client may send, for the counters. */
static const struct {
  int cmd;
  const char *name;
} COMMAND_NAMES[] = {
    {0x00, "CREATE_DIRECTORY"},
    {0x01, "DELETE_DIRECTORY"},
    {0x02, "OPEN"},
    {0x03, "CREATE"},
    {0x04, "CLOSE"},
    {0x05, "FLUSH"},
    {0x06, "DELETE"},
    {0x07, "RENAME"},
    {0x08, "QUERY_INFORMATION"},
    {0x09, "SET_INFORMATION"},
    {0x0A, "READ"},
    {0x0B, "WRITE"},
    {0x10, "CHECK_DIRECTORY"},
    {0x24, "LOCKING_ANDX"},
    {0x25, "TRANSACTION"},
    {0x2B, "ECHO"},
    {0x2D, "OPEN_ANDX"},
    {0x2E, "READ_ANDX"},
    {0x2F, "WRITE_ANDX"},
    {0x32, "TRANSACTION2"},
    {0x34, "FIND_CLOSE2"},
    {0x70, "TREE_CONNECT"},
    {0x71, "TREE_DISCONNECT"},
    {0x72, "NEGOTIATE"},
    {0x73, "SESSION_SETUP_ANDX"},
    {0x74, "LOGOFF_ANDX"},
    {0x75, "TREE_CONNECT_ANDX"},
    {0x80, "QUERY_INFORMATION_DISK"},
    {0x81, "SEARCH"},
    {0xA0, "NT_TRANSACT"},
    {0xA2, "NT_CREATE_ANDX"},
    {0xA4, "NT_CANCEL"},
};

/* The --fault options in order: NAME, or NAME=V with V a whole number
 * (may be negative). 0 or EXIT_USAGE. */
static int set_faults(const struct options *o) {
  for (int i = 0; i < o->n_faults; i++) {
    const char *f = o->faults[i];
    const char *eq = strchr(f, '=');
    const size_t nl = eq ? (size_t)(eq - f) : strlen(f);
    char name[FAULT_NAME_CAP];
    if (nl == 0 || nl >= sizeof name) return cli_refuse("bad fault '%s'", f);
    memcpy(name, f, nl);
    name[nl] = '\0';
    long v = 1;
    if (eq) {
      char *end = NULL;
      errno = 0;
      v = strtol(eq + 1, &end, 10);
      if (!eq[1] || *end || errno || v < INT_MIN || v > INT_MAX)
        return cli_refuse("bad fault value '%s': a whole number is expected", f);
    }
    if (vhsmb1c_fake_set_fault(name, (int)v) != 0)
      return cli_refuse(
          "unknown fault '%s' (sign_required, no_signing, refuse_nt1, garbage, "
          "logon_fail, drop_after, no_ipc, no_extsec, no_path_info, page)",
          name);
  }
  return 0;
}

/* ADDR:PORT as the socket has it (IPv6 in brackets) into shown, and
 * whether the address is a loopback one. */
static void describe(const struct sockaddr_storage *ss, char *shown, size_t cap, int *loopback) {
  char a[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  *loopback = 0;
  if (ss->ss_family == AF_INET) {
    const struct sockaddr_in *s4 = (const struct sockaddr_in *)ss;
    inet_ntop(AF_INET, &s4->sin_addr, a, sizeof a);
    port = ntohs(s4->sin_port);
    *loopback = (ntohl(s4->sin_addr.s_addr) >> 24) == 127;
    snprintf(shown, cap, "%s:%d", a, port);
    return;
  }
  const struct sockaddr_in6 *s6 = (const struct sockaddr_in6 *)ss;
  inet_ntop(AF_INET6, &s6->sin6_addr, a, sizeof a);
  port = ntohs(s6->sin6_port);
  *loopback = IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr) ||
              (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr) && s6->sin6_addr.s6_addr[12] == 127);
  snprintf(shown, cap, "[%s]:%d", a, port);
}

/* A socket listening on addr ("[::1]" and "::1" alike) and port; -1 after
 * saying why (*status the exit status). */
static int open_listener(const char *addr, int port, char *shown, size_t cap, int *loopback,
                         int *status) {
  char host[256];
  const size_t al = strlen(addr);
  if (al >= sizeof host) {
    *status = cli_refuse("bad listen address '%s'", addr);
    return -1;
  }
  if (al > 2 && addr[0] == '[' && addr[al - 1] == ']') {
    memcpy(host, addr + 1, al - 2);
    host[al - 2] = '\0';
  } else {
    memcpy(host, addr, al + 1);
  }
  char svc[8];
  snprintf(svc, sizeof svc, "%d", port);
  struct addrinfo hints, *res = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (getaddrinfo(host, svc, &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    *status = cli_refuse("bad listen address '%s'", addr);
    return -1;
  }
  *status = EXIT_FAIL;
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* An IPv6 address means itself, not the IPv4 addresses too. */
    if (res->ai_family == AF_INET6)
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
    const int err = errno;
    fprintf(stderr, "vhsmb1c: cannot listen on %s port %d: %s%s\n", addr, port, strerror(err),
            err == EACCES && port < 1024
                ? " (ports below 1024 need privileges; --port N takes another, 0 any free one)"
                : "");
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  if (getsockname(fd, (struct sockaddr *)&ss, &sl) != 0) {
    fprintf(stderr, "vhsmb1c: cannot read the listening address: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  describe(&ss, shown, cap, loopback);
  return fd;
}

/* The non-zero command counters on standard error, in command order. */
static void print_counters(void) {
  int any = 0;
  for (int cmd = 0; cmd < 256; cmd++) {
    const long long n = vhsmb1c_fake_calls(cmd);
    if (n <= 0) continue;
    if (!any) fprintf(stderr, "commands received:\n");
    any = 1;
    const char *name = NULL;
    for (size_t k = 0; k < sizeof COMMAND_NAMES / sizeof COMMAND_NAMES[0]; k++)
      if (COMMAND_NAMES[k].cmd == cmd) name = COMMAND_NAMES[k].name;
    char code[8];
    snprintf(code, sizeof code, "0x%02X", cmd);
    fprintf(stderr, "  %-22s %lld\n", name ? name : code, n);
  }
  if (!any) fprintf(stderr, "commands received: none\n");
}

int cli_serve(const char *tree_file, const struct options *o) {
  /* The tree is the process's: the session only loads it. */
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) {
    fprintf(stderr, "vhsmb1c: %s\n", vhsmb1c_last_error());
    return EXIT_FAIL;
  }
  int rc = cli_use_fake(s, tree_file);
  vhsmb1c_sess_free(s);
  if (rc != 0) return EXIT_FAIL;
  rc = set_faults(o);
  if (rc != 0) return rc;
  const char *addr = o->listen ? o->listen : DEFAULT_LISTEN;
  char shown[SHOWN_CAP];
  int loopback = 0;
  const int fd = open_listener(addr, o->port, shown, sizeof shown, &loopback, &rc);
  if (fd < 0) return rc;
  if (!loopback)
    fprintf(stderr,
            "vhsmb1c: warning: %s can be reached from other machines; the fake server's "
            "accounts are test accounts, their passwords stand in %s\n",
            shown, tree_file);
  cli_catch_signals();
  printf("listening on %s\n", shown);
  fflush(stdout);
  rc = vhsmb1c_fake_serve(fd, o->max_conns, o->idle_ms, &cli_interrupted);
  close(fd);
  if (rc != 0) fprintf(stderr, "vhsmb1c: serve: %s\n", vhsmb1c_last_error());
  print_counters();
  return rc == 0 ? 0 : EXIT_FAIL;
}
