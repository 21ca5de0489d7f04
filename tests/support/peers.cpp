// Launchers for the real SMB1 peers (private smbd, impacket's smbserver.py),
// the bounded command runner and the test-tree helpers. Every child runs in
// its own session, so it and whatever it forks are stopped through its own
// process group; every wait is a bounded poll.
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vhsmb1c.h"

namespace fs = std::filesystem;

namespace vhbtest {

const char *const kImpacketSmbserver = "/usr/share/doc/python3-impacket/examples/smbserver.py";

namespace {

constexpr int kStartMs = 20000;  // a server has this long to listen
constexpr int kStopMs = 5000;    // SIGTERM grace before SIGKILL
constexpr int kPortTries = 5;    // fresh ports to try when a bind loses a race
constexpr int kSliceMs = 20;

// Outcomes of one start attempt on one port.
enum { kStarted, kRetry, kFatal };

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string errno_text(const char *what) {
  return std::string(what) + ": " + strerror(errno);
}

bool is_executable(const std::string &p) {
  return !p.empty() && access(p.c_str(), X_OK) == 0;
}

// A port the kernel just handed out for 127.0.0.1 and nobody holds now. Another
// process may take it before the server binds; callers retry then.
int pick_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Inode of the socket listening on 127.0.0.1:port, 0 if none.
unsigned long listener_inode(int port) {
  std::istringstream f(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(f, line);  // column titles
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    if (local == want && st == "0A") return inode;  // 0A: LISTEN
  }
  return 0;
}

// Whether process `pid` holds socket `inode` among its descriptors.
bool pid_holds_socket(pid_t pid, unsigned long inode) {
  std::error_code ec;
  std::string want = "socket:[" + std::to_string(inode) + "]";
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (fs::read_symlink(it->path(), ec2).string() == want) return true;
  }
  return false;
}

// Reaps `pid` if it has exited, waiting at most max_ms. Sets *status.
bool wait_exit(pid_t pid, int max_ms, int *status) {
  long long end = now_ms() + max_ms;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (now_ms() >= end) return false;
    sleep_ms(5);
  }
}

// State letter and process group of `pid` from /proc; false if it is gone.
bool proc_stat(pid_t pid, char *state, long *pgrp) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = s.rfind(')');  // the command name may hold spaces and parentheses
  if (rp == std::string::npos) return false;
  std::istringstream in(s.substr(rp + 1));
  long ppid = 0;
  return static_cast<bool>(in >> *state >> ppid >> *pgrp);
}

// Whether a process (not a zombie) still runs under `pid`.
bool alive(pid_t pid) {
  char st = 0;
  long pg = 0;
  return proc_stat(pid, &st, &pg) && st != 'Z';
}

// Pids in /proc, ours excluded.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = static_cast<pid_t>(std::stol(n));
    if (p != getpid()) pids.push_back(p);
  }
  return pids;
}

// Whether a live (non-zombie) process is left in process group `pgid`. Orphaned
// zombies wait for init to reap them and do not count.
bool group_alive(pid_t pgid) {
  if (killpg(pgid, 0) != 0) return false;
  for (pid_t p : all_pids()) {
    char st = 0;
    long pg = 0;
    if (proc_stat(p, &st, &pg) && pg == pgid && st != 'Z') return true;
  }
  return false;
}

// Stops our child `pid` and the process group it leads: SIGTERM, a bounded
// wait, then SIGKILL.
void stop_group(pid_t pid) {
  if (pid <= 0) return;
  int st = 0;
  killpg(pid, SIGTERM);
  if (!wait_exit(pid, kStopMs, &st)) {
    killpg(pid, SIGKILL);
    wait_exit(pid, kStopMs, &st);
  }
  // The leader is gone; give its children the same grace, then kill the rest.
  long long end = now_ms() + kStopMs;
  while (group_alive(pid) && now_ms() < end) sleep_ms(kSliceMs);
  if (group_alive(pid)) killpg(pid, SIGKILL);
}

std::string cmdline_of(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Stops processes that are not our children but belong to one server: each
// was given `tag` (its private config path) on its command line, so a pid is
// acted on only while its command line still carries it.
void stop_tagged(const std::string &tag) {
  std::vector<pid_t> pids;
  for (pid_t p : all_pids())
    if (cmdline_of(p).find(tag) != std::string::npos) pids.push_back(p);
  for (pid_t p : pids) kill(p, SIGTERM);
  long long stop_at = now_ms() + kStopMs;
  for (pid_t p : pids) {
    while (alive(p) && now_ms() < stop_at) sleep_ms(kSliceMs);
    if (alive(p) && cmdline_of(p).find(tag) != std::string::npos) kill(p, SIGKILL);
  }
}

// In a forked child: undo what the test process may have set for itself,
// so the program starts with the signals a shell would give it.
void child_signals_default() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
}

struct cargv {
  std::vector<std::string> store;
  std::vector<char *> ptrs;
  explicit cargv(std::vector<std::string> v) : store(std::move(v)) {
    for (auto &s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Starts argv in a new session with no core dumps, standard input from
// /dev/null and standard output/error appended to `log`, in folder `cwd`.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const std::string &cwd,
            std::string *why) {
  cargv a(argv);
  int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nul < 0 || out < 0) {
    *why = errno_text("open");
    if (nul >= 0) close(nul);
    if (out >= 0) close(out);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    child_signals_default();
    setsid();
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(nul, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    execv(a.ptrs[0], a.ptrs.data());
    _exit(127);
  }
  if (pid < 0) *why = errno_text("fork");
  close(nul);
  close(out);
  return pid;
}

// Waits until our child `pid` listens on 127.0.0.1:port and a connect there
// succeeds. 1: ready; 0: the child exited (e.g. the bind lost a race);
// -1: someone else holds the port; -2: time-out.
int wait_listening(pid_t pid, int port, int max_ms, int *status) {
  long long end = now_ms() + max_ms;
  for (;;) {
    if (waitpid(pid, status, WNOHANG) == pid) return 0;
    unsigned long ino = listener_inode(port);
    if (ino != 0) {
      if (!pid_holds_socket(pid, ino)) {
        // The holder might be a child we already reaped in a racing fork;
        // only a listener that stays foreign counts.
        sleep_ms(kSliceMs);
        if (listener_inode(port) == ino && !pid_holds_socket(pid, ino)) return -1;
      } else if (loopback_accepts(port, 1000)) {
        return 1;
      }
    }
    if (now_ms() >= end) return -2;
    sleep_ms(kSliceMs);
  }
}

std::string exit_text(int st) {
  if (WIFEXITED(st)) return "exited with code " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("died of signal ") + strsignal(WTERMSIG(st));
  return "stopped";
}

std::string tail_of(const std::string &text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::string make_temp_dir(const char *prefix, std::string *why) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    *why = errno_text("mkdtemp");
    return {};
  }
  // Guest sessions run as "nobody", which must be able to walk into shares.
  chmod(tmpl.c_str(), 0755);
  return tmpl;
}

void remove_tree(const std::string &dir) {
  if (dir.rfind("/tmp/", 0) != 0) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- policy and processes --------------------------------------------------

bool peer_required() {
  return getenv("CI") != nullptr;
}

std::string find_program(const std::string &name) {
  if (name.find('/') != std::string::npos) return is_executable(name) ? name : std::string();
  std::string dirs;
  if (const char *p = getenv("PATH")) dirs = p;
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  std::string d;
  while (std::getline(in, d, ':')) {
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (is_executable(p)) return p;
  }
  return {};
}

run_result run_command(const std::vector<std::string> &argv_in, const std::string &input,
                       int max_ms) {
  run_result r;
  if (argv_in.empty()) return r;
  std::vector<std::string> argv = argv_in;
  argv[0] = find_program(argv[0]);
  if (argv[0].empty()) {
    r.out = argv_in[0] + ": not found";
    return r;
  }
  cargv a(argv);
  // Standard input is a socket so that writing to a child that quit early
  // can use MSG_NOSIGNAL instead of raising SIGPIPE in the test.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    r.out = errno_text("socketpair");
    return r;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.out = errno_text("pipe2");
    close(in[0]);
    close(in[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    child_signals_default();
    setsid();
    dup2(in[1], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close_range(3, ~0U, 0);
    execv(a.ptrs[0], a.ptrs.data());
    _exit(127);
  }
  close(in[1]);
  close(out[1]);
  if (pid < 0) {
    r.out = errno_text("fork");
    close(in[0]);
    close(out[0]);
    return r;
  }
  fcntl(in[0], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  int wfd = in[0];
  if (input.empty()) {
    shutdown(wfd, SHUT_WR);
    close(wfd);
    wfd = -1;
  }
  long long end = now_ms() + max_ms;
  bool eof = false;
  while (!eof) {
    long long left = end - now_ms();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {wfd, POLLOUT, 0}};
    int n = poll(p, wfd >= 0 ? 2 : 1, static_cast<int>(left < 100 ? left : 100));
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) {
      char buf[65536];
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0)
        r.out.append(buf, static_cast<size_t>(k));
      else if (k == 0 || (errno != EAGAIN && errno != EINTR))
        eof = true;
    }
    if (wfd >= 0 && p[1].revents) {
      ssize_t k = send(wfd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (k > 0) sent += static_cast<size_t>(k);
      if (k < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) {
        close(wfd);
        wfd = -1;
      }
    }
  }
  if (wfd >= 0) close(wfd);
  close(out[0]);
  int st = 0;
  long long left = end - now_ms();
  if (r.timed_out || !wait_exit(pid, static_cast<int>(left > 0 ? left : 0), &st)) {
    r.timed_out = true;
    killpg(pid, SIGKILL);
    wait_exit(pid, kStopMs, &st);
    r.rc = -1;
    return r;
  }
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

run_result smbclient_nt1(int port, const std::vector<std::string> &args, int max_ms) {
  std::vector<std::string> argv = {"smbclient",
                                   "-s",
                                   "/dev/null",
                                   "-p",
                                   std::to_string(port),
                                   "--option=client min protocol=NT1",
                                   "--option=client max protocol=NT1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, max_ms);
}

bool loopback_accepts(int port, int max_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, max_ms) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

// ---- Samba -------------------------------------------------------------------

samba_server::samba_server(samba_options opt) : opt_(std::move(opt)) {
  if (!prepare()) return;
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    int port = pick_free_port();
    if (port <= 0) {
      why_ = errno_text("picking a loopback port");
      return;
    }
    if (!write_conf(port)) return;
    if (attempt == 0) {
      // The account lives in passdb.tdb, which does not depend on the port.
      std::string pw = opt_.password + "\n" + opt_.password + "\n";
      run_result r =
          run_command({"smbpasswd", "-c", conf_path(), "-s", "-a", opt_.user}, pw, 20000);
      if (r.rc != 0) {
        why_ = "smbpasswd -a " + opt_.user + " failed: " + tail_of(r.out, 600);
        return;
      }
    }
    // Another port helps only when this one was lost to a racing bind.
    if (start_on(port) != kRetry) return;
  }
}

samba_server::~samba_server() {
  stop();
  remove_tree(dir_);
}

bool samba_server::prepare() {
  if (geteuid() != 0) {
    why_ = "the private smbd runs as root (smbpasswd -a root, smbd); this process is not root";
    return false;
  }
  if (find_program("smbd").empty() || find_program("smbpasswd").empty()) {
    why_ =
        "smbd/smbpasswd not installed (Debian packages samba and smbclient; "
        "scripts/setup.sh installs them)";
    return false;
  }
  dir_ = make_temp_dir("vhb-samba", &why_);
  if (dir_.empty()) return false;
  for (const char *d : {"private", "lock", "state", "cache", "pid", "ncalrpc"}) {
    if (mkdir((dir_ + "/" + d).c_str(), strcmp(d, "private") == 0 ? 0700 : 0755) != 0) {
      why_ = errno_text("mkdir");
      return false;
    }
  }
  for (share &s : opt_.shares) {
    if (s.name.empty()) {
      why_ = "a share without a name";
      return false;
    }
    if (s.path.empty()) {
      s.path = dir_ + "/share-" + s.name;
      if (!make_dirs(s.path)) {
        why_ = errno_text("mkdir share");
        return false;
      }
    }
  }
  return true;
}

// The configuration is private to this instance: every path Samba writes
// under is in the temporary folder and it binds only 127.0.0.1:port.
bool samba_server::write_conf(int port) {
  const std::string &t = dir_;
  std::ostringstream c;
  c << "[global]\n"
    << "smb ports = " << port << "\n"
    << "interfaces = 127.0.0.1\n"
    << "bind interfaces only = yes\n"
    << "server role = standalone server\n"
    << "server min protocol = " << opt_.min_protocol << "\n"
    << "server max protocol = " << opt_.max_protocol << "\n"
    << "ntlm auth = ntlmv2-only\n"
    << "raw NTLMv2 auth = " << (opt_.raw_ntlmv2 ? "yes" : "no") << "\n"
    << "server signing = " << opt_.signing << "\n"
    << "private dir = " << t << "/private\n"
    << "lock directory = " << t << "/lock\n"
    << "state directory = " << t << "/state\n"
    << "cache directory = " << t << "/cache\n"
    << "pid directory = " << t << "/pid\n"
    << "ncalrpc dir = " << t << "/ncalrpc\n"
    << "log file = " << t << "/log.smbd\n"
    << "log level = " << opt_.log_level << "\n"
    << "max log size = 0\n"
    << "passdb backend = tdbsam:" << t << "/passdb.tdb\n"
    << "usershare max shares = 0\n"
    << "load printers = no\n"
    << "printing = bsd\n"
    << "printcap name = /dev/null\n"
    << "disable spoolss = yes\n"
    << "map to guest = Bad User\n";
  for (const std::string &l : opt_.extra_global) c << l << "\n";
  for (const share &s : opt_.shares) {
    c << "\n[" << s.name << "]\n"
      << "path = " << s.path << "\n"
      << "read only = " << (s.read_only ? "yes" : "no") << "\n"
      << "guest ok = " << (s.guest_ok ? "yes" : "no") << "\n";
    for (const std::string &l : s.extra) c << l << "\n";
  }
  if (!write_file(conf_path(), c.str())) {
    why_ = errno_text("writing smb.conf");
    return false;
  }
  return true;
}

int samba_server::start_on(int port) {
  // -l puts smbd's early log lines, and those of the RPC helpers it starts
  // (samba-dcerpcd, rpcd_*), in the private folder rather than /var/log/samba.
  pid_ = spawn({find_program("smbd"), "--foreground", "--no-process-group", "-l", dir_,
                "--configfile=" + conf_path()},
               dir_ + "/smbd.out", dir_, &why_);
  if (pid_ < 0) return kFatal;
  int st = 0;
  int w = wait_listening(pid_, port, kStartMs, &st);
  if (w == 1) {
    port_ = last_port_ = port;
    return kStarted;
  }
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (w == 0)
    why_ = "smbd " + exit_text(st) + " before listening on " + where;
  else if (w == -1)
    why_ = "another process took " + where;
  else
    why_ = "smbd did not listen on " + where + " within " + std::to_string(kStartMs / 1000) + " s";
  if (w != -1) why_ += "; log: " + tail_of(read_log(), 1500);
  stop();
  return w == -2 ? kFatal : kRetry;
}

void samba_server::stop() {
  stop_group(pid_);
  pid_ = -1;
  port_ = 0;
  // smbd starts samba-dcerpcd on demand for the srvsvc pipe; it detaches into
  // its own session and would outlive smbd by a minute of idleness.
  if (!dir_.empty()) stop_tagged("--configfile=" + conf_path());
}

void samba_server::halt() {
  stop();
}

bool samba_server::resume(const std::function<void(samba_options &)> &change) {
  if (last_port_ <= 0) {
    if (why_.empty()) why_ = "smbd was never started";
    return false;
  }
  stop();
  if (change) change(opt_);
  if (!write_conf(last_port_)) return false;
  why_.clear();
  return start_on(last_port_) == kStarted;
}

std::string samba_server::share_path(const std::string &name) const {
  for (const share &s : opt_.shares)
    if (s.name == name) return s.path;
  return {};
}

std::string samba_server::read_log() const {
  std::string all;
  for (const char *f : {"log.smbd", "smbd.out", "log.samba-dcerpcd", "log.rpcd_classic"}) {
    std::string text = read_file(dir_ + "/" + f);
    if (!text.empty()) all += std::string("== ") + f + "\n" + text;
  }
  return all;
}

samba_options one_share(const std::string &signing, const std::string &name,
                        const std::string &path) {
  samba_options o;
  o.signing = signing;
  share s;
  s.name = name;
  s.path = path;
  o.shares = {s};
  return o;
}

::testing::AssertionResult connect_default(const samba_server &smb) {
  const samba_options &o = smb.options();
  if (vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << vhsmb1c_last_error() << "\n" << smb.read_log();
}

// ---- impacket ------------------------------------------------------------------

impacket_server::impacket_server(impacket_options opt) : opt_(std::move(opt)) {
  if (!is_executable("/usr/bin/python3") || access(kImpacketSmbserver, R_OK) != 0) {
    why_ = std::string("impacket's server is not installed (") + kImpacketSmbserver +
           "; Debian package python3-impacket, installed by scripts/setup.sh)";
    return;
  }
  dir_ = make_temp_dir("vhb-impacket", &why_);
  if (dir_.empty()) return;
  share_path_ = opt_.path;
  if (share_path_.empty()) {
    share_path_ = dir_ + "/share";
    if (!make_dirs(share_path_)) {
      why_ = errno_text("mkdir share");
      return;
    }
  }
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    int port = pick_free_port();
    if (port <= 0) {
      why_ = errno_text("picking a loopback port");
      return;
    }
    if (start_on(port) != kRetry) return;
  }
}

impacket_server::~impacket_server() {
  stop();
  remove_tree(dir_);
}

int impacket_server::start_on(int port) {
  // -u: unbuffered, so the log is current when a test reads it.
  std::vector<std::string> argv = {"/usr/bin/python3", "-u",    kImpacketSmbserver,  "-ip",
                                   "127.0.0.1",        "-port", std::to_string(port)};
  if (!opt_.user.empty())
    argv.insert(argv.end(), {"-username", opt_.user, "-password", opt_.password});
  if (!opt_.comment.empty()) argv.insert(argv.end(), {"-comment", opt_.comment});
  argv.insert(argv.end(), {opt_.share, share_path_});
  pid_ = spawn(argv, log_path(), dir_, &why_);
  if (pid_ < 0) return kFatal;
  int st = 0;
  int w = wait_listening(pid_, port, kStartMs, &st);
  if (w == 1) {
    port_ = port;
    return kStarted;
  }
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (w == 0)
    why_ = "smbserver.py " + exit_text(st) + " before listening on " + where;
  else if (w == -1)
    why_ = "another process took " + where;
  else
    why_ = "smbserver.py did not listen on " + where + " within " +
           std::to_string(kStartMs / 1000) + " s";
  if (w != -1) why_ += "; log: " + tail_of(read_log(), 1500);
  stop();
  return w == -2 ? kFatal : kRetry;
}

void impacket_server::stop() {
  stop_group(pid_);
  pid_ = -1;
  port_ = 0;
}

std::string impacket_server::read_log() const {
  return read_file(log_path());
}

// ---- test trees ------------------------------------------------------------------

uint8_t pattern_byte(uint64_t off, uint32_t seed) {
  uint64_t block = mix64((off >> 3) ^ mix64(seed));
  return static_cast<uint8_t>(block >> (8 * (off & 7)));
}

std::string pattern_bytes(uint64_t off, size_t n, uint32_t seed) {
  std::string s(n, '\0');
  const uint64_t key = mix64(seed);
  // pattern_byte's blocks, each mixed once for its 8 bytes.
  for (size_t i = 0; i < n;) {
    const uint64_t block = mix64(((off + i) >> 3) ^ key);
    for (unsigned k = (unsigned)((off + i) & 7); k < 8 && i < n; ++k, ++i)
      s[i] = static_cast<char>(static_cast<uint8_t>(block >> (8 * k)));
  }
  return s;
}

bool write_pattern_file(const std::string &path, uint64_t n, uint32_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  constexpr size_t kChunk = 1 << 20;
  bool ok = true;
  for (uint64_t off = 0; ok && off < n;) {
    size_t k = n - off < kChunk ? static_cast<size_t>(n - off) : kChunk;
    std::string chunk = pattern_bytes(off, k, seed);
    size_t done = 0;
    while (ok && done < k) {
      ssize_t w = write(fd, chunk.data() + done, k - done);
      if (w > 0)
        done += static_cast<size_t>(w);
      else if (errno != EINTR)
        ok = false;
    }
    off += k;
  }
  if (close(fd) != 0) ok = false;
  // The mode given to open is cut by the umask.
  if (fchmodat(AT_FDCWD, path.c_str(), 0644, 0) != 0) ok = false;
  return ok;
}

bool write_file(const std::string &path, std::string_view content) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) return false;
  }
  return chmod(path.c_str(), 0644) == 0;
}

std::string read_file(const std::string &path) {
  // Plain read(2): a /proc file of a process that exits meanwhile fails with
  // ESRCH, which a std::ifstream would turn into an exception.
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[65536];
  for (;;) {
    ssize_t k = read(fd, buf, sizeof buf);
    if (k > 0)
      s.append(buf, static_cast<size_t>(k));
    else if (k == 0 || errno != EINTR)
      break;
  }
  close(fd);
  return s;
}

bool make_dirs(const std::string &path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path, ec)) return false;
  return chmod(path.c_str(), 0755) == 0;
}

std::vector<std::string> make_many_entries(const std::string &dir, size_t count,
                                           const std::string &prefix) {
  std::vector<std::string> names;
  if (!make_dirs(dir)) return names;
  size_t width = 5;
  for (size_t m = count > 0 ? count - 1 : 0; m >= 100000; m /= 10) ++width;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string num = std::to_string(i);
    std::string name = prefix + std::string(width - num.size(), '0') + num;
    if (!write_file(dir + "/" + name, name)) return {};
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> non_ascii_names() {
  return {
      "café-déjà-vu.txt",      // Latin-1 accents (precomposed)
      "Ærøskøbing Ñandú",      // more Latin, a space
      "ελληνικά.txt",          // Greek
      "кириллица.txt",         // Cyrillic
      "日本語のファイル.txt",  // CJK and kana
      "中文目录名",            // CJK, no extension
      "한국어.txt",            // Hangul
      "emoji-😀🎉.txt",          // outside the BMP: surrogate pairs in UTF-16
      "𝄞-clef.txt",            // U+1D11E, another surrogate pair
  };
}

std::vector<std::string> make_non_ascii_entries(const std::string &dir) {
  std::vector<std::string> names = non_ascii_names();
  if (!make_dirs(dir)) return {};
  for (const std::string &n : names)
    if (!write_file(dir + "/" + n, n)) return {};
  return names;
}

}  // namespace vhbtest
