// Self-checks of the real-peer launchers: each server starts on its own
// loopback port, answers the reference client smbclient over NT1 with the
// shares, accounts and signing it was configured with, and leaves nothing
// running once stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/peers.h"

namespace vhbtest {
namespace {

// Builds each server as a local object, writes files straight into its share folder on disk, then
// looks at them from outside through smbclient. The verdicts come mostly from the client's exit
// code and from searching its printed output for names and NT_STATUS codes. Where a test cannot go
// on without the client, its gate comes after the setup on disk, which needs only the server. The
// last test starts no server and covers the pattern and tree helpers by themselves.
bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

#define VHB_REQUIRE_SMBCLIENT() \
  VHB_REQUIRE_PEER_IF(!find_program("smbclient").empty(), "smbclient is not installed")

samba_options two_shares(const std::string &signing) {
  samba_options o;
  o.signing = signing;
  // smbclient's logon without SPNEGO needs it.
  o.raw_ntlmv2 = true;
  // The two shares differ only in the third field: the anonymous rows below expect "pub" to open
  // and "data" to be refused.
  o.shares = {{"data", "", false, true, {}}, {"pub", "", true, true, {}}};
  return o;
}

// Processes running with this server's private configuration (and `what`
// on their command line).
int processes_using(const std::string &conf, const std::string &what = {}) {
  int n = 0;
  std::error_code ec;
  // The error_code forms keep a failed step from throwing; an error ends the walk with the count
  // so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string s = read_file(it->path() / "cmdline");
    // An empty `what` is found in any string, so the default counts on `conf` alone. `conf` must
    // not be empty, or every entry would match.
    if (has(s, conf) && has(s, what)) ++n;
  }
  return n;
}

TEST(PeersTest, SambaAnswersSmbclientOverNt1) {
  samba_server s(two_shares("auto"));
  VHB_REQUIRE_PEER(s);
  EXPECT_TRUE(loopback_accepts(s.port()));
  ASSERT_TRUE(write_file(s.share_path("data") + "/known.txt", "hello"));
  ASSERT_TRUE(write_file(s.share_path("pub") + "/open.txt", "public"));
  std::vector<std::string> odd = make_non_ascii_entries(s.share_path("data") + "/odd");
  // Without this, a shorter list would leave the last loop checking fewer names, or none, and
  // still pass.
  ASSERT_EQ(odd.size(), non_ascii_names().size());
  VHB_REQUIRE_SMBCLIENT();

  const std::string user = "root%" + s.options().password;
  struct row {
    const char *what;
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> expect;  // in the output
  };
  // The last four rows belong together: an unknown name becomes a guest and gets into "pub", while
  // the known name "root" with a wrong password is refused outright instead of falling back to
  // guest.
  const std::vector<row> rows = {
      {"listing with the account",
       {"//127.0.0.1/data", "-U", user, "-c", "ls"},
       true,
       {"known.txt", "odd"}},
      {"share enumeration over IPC$",
       {"-L", "//127.0.0.1", "-U", user},
       true,
       {"data", "pub", "IPC$"}},
      {"non-extended NTLMv2 logon",
       {"//127.0.0.1/data", "-U", user, "--option=client use spnego=no",
        "--option=client ntlmv2 auth=yes", "-c", "ls"},
       true,
       {"known.txt"}},
      {"anonymous on a guest share", {"//127.0.0.1/pub", "-N", "-c", "ls"}, true, {"open.txt"}},
      {"unknown account maps to guest",
       {"//127.0.0.1/pub", "-U", "nosuchuser%x", "-c", "ls"},
       true,
       {"open.txt"}},
      {"anonymous on a private share",
       {"//127.0.0.1/data", "-N", "-c", "ls"},
       false,
       {"NT_STATUS_ACCESS_DENIED"}},
      {"wrong password",
       {"//127.0.0.1/data", "-U", "root%not-" + s.options().password, "-c", "ls"},
       false,
       {"NT_STATUS_LOGON_FAILURE"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    run_result res = smbclient_nt1(s.port(), r.args);
    // Checked before the exit code, which says nothing about the server if the client ran out of
    // time.
    ASSERT_FALSE(res.timed_out) << res.out;
    EXPECT_EQ(res.rc == 0, r.ok) << res.out << "\n" << s.read_log();
    for (const std::string &e : r.expect) EXPECT_TRUE(has(res.out, e)) << e << " in:\n" << res.out;
  }

  // Names outside ASCII come back as they were written.
  run_result res = smbclient_nt1(s.port(), {"//127.0.0.1/data", "-U", user, "-c", "cd odd; ls"});
  ASSERT_EQ(res.rc, 0) << res.out;
  for (const std::string &n : odd) EXPECT_TRUE(has(res.out, n)) << n << " in:\n" << res.out;
}

TEST(PeersTest, SambaMandatorySigningIsInForce) {
  samba_server s(two_shares("mandatory"));
  VHB_REQUIRE_PEER(s);
  ASSERT_TRUE(write_file(s.share_path("data") + "/known.txt", "hello"));
  VHB_REQUIRE_SMBCLIENT();
  const std::string user = "root%" + s.options().password;

  // The same logon without the signing option has to work first, so that the refusal below can be
  // put down to that option.
  run_result signed_ok = smbclient_nt1(s.port(), {"//127.0.0.1/data", "-U", user, "-c", "ls"});
  EXPECT_EQ(signed_ok.rc, 0) << signed_ok.out;
  EXPECT_TRUE(has(signed_ok.out, "known.txt")) << signed_ok.out;

  // A client that will not sign is turned away at NEGOTIATE.
  run_result unsigned_no = smbclient_nt1(
      s.port(), {"//127.0.0.1/data", "-U", user, "--option=client signing=disabled", "-c", "ls"});
  EXPECT_NE(unsigned_no.rc, 0) << unsigned_no.out;
  // A non-zero exit alone could also come from a bad logon or share, so the reason is checked too.
  EXPECT_TRUE(has(unsigned_no.out, "signing is required")) << unsigned_no.out;
}

TEST(PeersTest, SambaLeavesNothingBehind) {
  // Copied out of the server because they are needed after the inner block has destroyed it; that
  // destruction is the stop being tested.
  std::string dir, conf;
  int port = 0;
  {
    samba_server s(two_shares("auto"));
    VHB_REQUIRE_PEER(s);
    dir = s.dir();
    conf = s.conf_path();
    port = s.port();
    if (!find_program("smbclient").empty()) {
      // Share enumeration makes smbd start its RPC helpers, which detach.
      run_result r =
          smbclient_nt1(s.port(), {"-L", "//127.0.0.1", "-U", "root%" + s.options().password});
      EXPECT_EQ(r.rc, 0) << r.out;
      // Also proves that the search finds this server's processes, so the zero expected after the
      // stop means something.
      EXPECT_GE(processes_using(conf, "samba-dcerpcd"), 1);
    }
  }
  EXPECT_FALSE(loopback_accepts(port, 200));
  EXPECT_EQ(processes_using(conf), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PeersTest, ImpacketAnswersSmbclientOverNt1) {
  impacket_server s;
  VHB_REQUIRE_PEER(s);
  EXPECT_TRUE(loopback_accepts(s.port()));
  ASSERT_TRUE(write_pattern_file(s.share_path() + "/known.bin", 3000, 7));
  VHB_REQUIRE_SMBCLIENT();
  const std::string user = s.options().user + "%" + s.options().password;

  run_result ls = smbclient_nt1(s.port(), {"//127.0.0.1/SHARE", "-U", user, "-c", "ls"});
  EXPECT_EQ(ls.rc, 0) << ls.out << s.read_log();
  EXPECT_TRUE(has(ls.out, "known.bin")) << ls.out;

  // The file comes back byte for byte.
  std::string got = s.dir() + "/got.bin";
  run_result get =
      smbclient_nt1(s.port(), {"//127.0.0.1/SHARE", "-U", user, "-c", "get known.bin " + got});
  EXPECT_EQ(get.rc, 0) << get.out;
  // Length 3000 and seed 7 must match the write_pattern_file call above, as the expected bytes are
  // computed afresh.
  EXPECT_EQ(read_file(got), pattern_bytes(0, 3000, 7));

  run_result bad =
      smbclient_nt1(s.port(), {"//127.0.0.1/SHARE", "-U", s.options().user + "%wrong", "-c", "ls"});
  EXPECT_NE(bad.rc, 0) << bad.out;
  EXPECT_TRUE(has(bad.out, "NT_STATUS_LOGON_FAILURE")) << bad.out;
}

TEST(PeersTest, TreeHelpers) {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vhb-tree-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  // The pattern depends on the offset and the seed, and reads the same in pieces.
  const std::string whole = pattern_bytes(0, 4096, 1);
  EXPECT_EQ(pattern_bytes(1000, 100, 1), whole.substr(1000, 100));
  // The offsets cover an unaligned start, a run across 4096 and one across 4 GiB: from 2^32 - 5,
  // bytes 0 to 4 lie below the boundary and 5 to 10 at or above it.
  for (const uint64_t off : {0ull, 3ull, 4093ull, (1ull << 32) - 5})
    for (size_t i = 0; i < 11; i++)
      EXPECT_EQ((uint8_t)pattern_bytes(off, 11, 1)[i], pattern_byte(off + i, 1)) << off << "+" << i;
  EXPECT_NE(pattern_bytes(0, 4096, 2), whole);
  std::set<std::string> blocks;
  for (size_t i = 0; i < whole.size(); i += 8) blocks.insert(whole.substr(i, 8));
  // The set drops duplicates, so 512 entries from 4096 bytes mean that no aligned 8-byte block
  // repeats.
  EXPECT_EQ(blocks.size(), whole.size() / 8);
  ASSERT_TRUE(write_pattern_file(dir + "/p.bin", (1 << 20) + 5, 1));
  std::string file = read_file(dir + "/p.bin");
  ASSERT_EQ(file.size(), (1u << 20) + 5);
  EXPECT_EQ(file.substr(0, 4096), whole);
  // The five bytes after the first MiB must carry on from offset 1048576, not start the pattern
  // again.
  EXPECT_EQ(file.substr(1 << 20), pattern_bytes(1 << 20, 5, 1));

  std::vector<std::string> names = make_many_entries(dir + "/many", 1200, "f");
  ASSERT_EQ(names.size(), 1200u);
  EXPECT_EQ(names.front(), "f00000");
  EXPECT_EQ(names.back(), "f01199");
  size_t count = 0;
  for (auto &e : std::filesystem::directory_iterator(dir + "/many")) count += e.is_regular_file();
  EXPECT_EQ(count, 1200u);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vhbtest
