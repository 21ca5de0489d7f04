// Real SMB1 servers for tests: a private Samba smbd and impacket's SMB1
// server, each on its own 127.0.0.1 port in a temporary folder, started in
// the constructor and stopped (by process id) in the destructor. Also the
// skip-or-fail policy for missing peers, a bounded command runner for the
// reference client smbclient, and helpers that build test trees.
#ifndef VHB_TEST_PEERS_H
#define VHB_TEST_PEERS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vhbtest {

// ---- policy --------------------------------------------------------------

// True when CI is set: a peer that cannot start is then a test failure,
// elsewhere the test is skipped.
bool peer_required();

// Skips (or, under CI, fails) the current test when `ok` is false, saying why.
// Usable only in a function returning void (a TEST body or a helper).
#define VHB_REQUIRE_PEER_IF(ok, why)                                    \
  do {                                                                  \
    if (!(ok)) {                                                        \
      if (::vhbtest::peer_required())                                   \
        GTEST_FAIL() << "test peer unavailable (CI is set): " << (why); \
      else                                                              \
        GTEST_SKIP() << "test peer unavailable: " << (why);             \
    }                                                                   \
  } while (0)

// The same for a server object: requires server.running().
#define VHB_REQUIRE_PEER(server) VHB_REQUIRE_PEER_IF((server).running(), (server).why_not())

// ---- processes -------------------------------------------------------------

// Absolute path of an executable found in PATH, /usr/sbin or /usr/bin; empty if none.
std::string find_program(const std::string &name);

struct run_result {
  int rc = -1;  // exit code; -1 if it could not start, was killed or timed out
  bool timed_out = false;
  std::string out;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up with find_program unless it holds a '/') with `input`
// on its standard input, collecting its output; killed after `max_ms`.
run_result run_command(const std::vector<std::string> &argv, const std::string &input = {},
                       int max_ms = 30000);

// smbclient as an SMB1 reference client on 127.0.0.1:port. `args` are the
// rest of its command line, e.g. {"//127.0.0.1/share", "-U", "root%pw", "-c", "ls"},
// {"-L", "//127.0.0.1", "-N"}, or with "--option=client signing=required".
//
// Samba 4.17's client refuses NT1 unless its minimum protocol is lowered too:
// "-m NT1" alone fails with NT_STATUS_INVALID_PARAMETER_MIX ("Max protocol NT1
// is less than min protocol SMB2_02"), so both limits are set. "-s /dev/null"
// keeps the machine's smb.conf out of it. The default logon is extended
// security (SPNEGO/NTLMSSP); a non-extended NTLMv2 logon needs
// "--option=client use spnego=no" and "--option=client ntlmv2 auth=yes" (both
// print a deprecation warning) and a server with "raw NTLMv2 auth = yes".
// "-L" also tries a workgroup listing on 127.0.0.1:139, which is refused; the
// share list is printed before that and the exit code stays 0.
run_result smbclient_nt1(int port, const std::vector<std::string> &args, int max_ms = 30000);

// ---- Samba -----------------------------------------------------------------

struct share {
  std::string name;
  std::string path;       // empty: a fresh folder <tmp>/share-<name>
  bool guest_ok = false;  // anonymous and unknown-user sessions may connect
  bool read_only = true;  // a writable share for guests also needs a folder "nobody" may write
  std::vector<std::string> extra;  // more "key = value" lines for the section
};

struct samba_options {
  std::string signing = "auto";  // "server signing": auto, mandatory or disabled
  std::vector<share> shares;
  std::string user = "root";  // must be a Unix account; root is on every machine
  std::string password = "vhb-Samba-pw1";
  // "raw NTLMv2 auth": accept NTLMv2 in a non-extended SESSION_SETUP_ANDX.
  // Off, Samba's default, it rejects that ("Rejecting raw NTLMv2
  // authentication", NT_STATUS_INVALID_PARAMETER) and accepts NTLMv2 only
  // inside NTLMSSP; on, it takes it but signs no such session.
  bool raw_ntlmv2 = false;
  int log_level = 0;                      // 2 and up log why a logon was refused
  std::vector<std::string> extra_global;  // more "key = value" lines for [global]
  // "server min protocol" and "server max protocol": SMB1 only by default;
  // a min of SMB2_02 (max SMB3) is a server with SMB1 switched off.
  std::string min_protocol = "NT1";
  std::string max_protocol = "NT1";
};

class samba_server {
 public:
  explicit samba_server(samba_options opt = {});
  ~samba_server();
  samba_server(const samba_server &) = delete;
  samba_server &operator=(const samba_server &) = delete;

  bool running() const { return port_ > 0; }
  const std::string &why_not() const { return why_; }
  int port() const { return port_; }
  const samba_options &options() const { return opt_; }
  const std::string &dir() const { return dir_; }
  std::string conf_path() const { return dir_ + "/smb.conf"; }
  std::string log_path() const { return dir_ + "/log.smbd"; }
  // Path of a share by name (the folder made for it when none was given).
  std::string share_path(const std::string &name) const;
  // smbd's log and its captured standard output/error, for diagnostics.
  std::string read_log() const;

  // Stops smbd (by its process id) as a restarting server would: its
  // clients' connections end; the folder, the shares and the account stay,
  // and running() is false until resume().
  void halt();
  // Starts smbd again on the port it had, with the options changed by
  // `change` first (another signing setting, more [global] lines); the
  // shares keep their folders. True once it listens; false (why_not() says
  // why) when it was never started or does not come up.
  bool resume(const std::function<void(samba_options &)> &change = {});

 private:
  bool prepare();
  bool write_conf(int port);
  int start_on(int port);
  void stop();

  samba_options opt_;
  std::string dir_;
  std::string why_;
  int port_ = 0;
  int last_port_ = 0;  // the port of the last start, for resume()
  pid_t pid_ = -1;
};

// The set-up most real-peer tests share: "server signing" `signing` and one
// share `name`, served from `path` (empty: a fresh folder).
samba_options one_share(const std::string &signing, const std::string &name = "media",
                        const std::string &path = {});
// Connects the default session to `smb` with its account; a failure says
// the library's error text and smbd's log.
::testing::AssertionResult connect_default(const samba_server &smb);

// ---- impacket --------------------------------------------------------------

struct impacket_options {
  std::string share = "SHARE";   // the server upper-cases share names anyway
  std::string path;              // empty: a fresh folder <tmp>/share
  std::string user = "vhbuser";  // empty: no -username, so any account and anonymous logons pass
  std::string password = "vhb-Imp-pw1";
  std::string comment;
};

// impacket's smbserver.py, SMB1 only. Its limits: it checks NTLMv2 only with
// extended security, never signs, announces MaxMpxCount 1 and MaxBufferSize
// 64000, upper-cases share names, lists IPC$ as a disk share, and its
// FIND_NEXT2 pages are malformed (keep its folders within one search page).
class impacket_server {
 public:
  explicit impacket_server(impacket_options opt = {});
  ~impacket_server();
  impacket_server(const impacket_server &) = delete;
  impacket_server &operator=(const impacket_server &) = delete;

  bool running() const { return port_ > 0; }
  const std::string &why_not() const { return why_; }
  int port() const { return port_; }
  const impacket_options &options() const { return opt_; }
  const std::string &dir() const { return dir_; }
  const std::string &share_path() const { return share_path_; }
  std::string log_path() const { return dir_ + "/impacket.log"; }
  std::string read_log() const;

 private:
  int start_on(int port);
  void stop();

  impacket_options opt_;
  std::string dir_;
  std::string share_path_;
  std::string why_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Debian's path of impacket's example server (package python3-impacket).
extern const char *const kImpacketSmbserver;

// ---- test trees ------------------------------------------------------------

// Byte `off` of the deterministic pattern `seed`: every 8-byte block differs,
// so a misplaced or repeated block shows.
uint8_t pattern_byte(uint64_t off, uint32_t seed = 0);
// `n` pattern bytes starting at `off`.
std::string pattern_bytes(uint64_t off, size_t n, uint32_t seed = 0);
// Writes a file of `n` pattern bytes (mode 0644). False on any error.
bool write_pattern_file(const std::string &path, uint64_t n, uint32_t seed = 0);
// Writes `content` to a file (mode 0644), replacing it.
bool write_file(const std::string &path, std::string_view content);
// Reads a whole file; empty on error.
std::string read_file(const std::string &path);
// Makes a folder and its parents (mode 0755).
bool make_dirs(const std::string &path);
// Makes `count` small files named prefix00000, prefix00001, ... in `dir`, each
// holding its own name; returns the names (empty on error).
std::vector<std::string> make_many_entries(const std::string &dir, size_t count,
                                           const std::string &prefix = "entry");
// Names outside ASCII: Latin accents, Greek, Cyrillic, CJK, and characters
// outside the Basic Multilingual Plane (emoji, UTF-16 surrogate pairs).
std::vector<std::string> non_ascii_names();
// Makes one small file per name of non_ascii_names() in `dir`; returns the names.
std::vector<std::string> make_non_ascii_entries(const std::string &dir);

// A fresh folder /tmp/PREFIX-XXXXXX (mode 0755); empty with *why set on
// failure. remove_tree removes such a folder and everything in it (nothing
// outside /tmp).
std::string make_temp_dir(const char *prefix, std::string *why);
void remove_tree(const std::string &dir);

// Whether something accepts TCP connections on 127.0.0.1:port (one attempt,
// at most max_ms).
bool loopback_accepts(int port, int max_ms = 1000);

}  // namespace vhbtest

#endif
