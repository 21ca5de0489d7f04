// Reading files from real servers through the handle interface: a file of
// tens of MiB read whole and at random offsets and lengths, compared with the
// file on disk, reads at and past the end, the 64-handle table (the refused
// file is closed again on the server), the eight-tree limit over nine
// shares, names outside ASCII, a file cut short after its open, against a
// private Samba with signing auto and mandatory; and a file read from
// impacket's server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

constexpr uint64_t kBigSize = 24u * 1024 * 1024 + 12345;  // not a multiple of any chunk

class RealFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

class SambaFiles : public RealFiles, public ::testing::WithParamInterface<const char *> {
 protected:
  static vhbtest::samba_options options(const std::string &signing, int n_shares = 1) {
    vhbtest::samba_options o;
    o.signing = signing;
    for (int i = 0; i < n_shares; i++) {
      vhbtest::share s;
      s.name = i == 0 ? "media" : "s" + std::to_string(i + 1);
      o.shares.push_back(s);
    }
    return o;
  }
  static void connect(const vhbtest::samba_server &smb) {
    const auto &o = smb.options();
    ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
        << vhsmb1c_last_error() << "\n"
        << smb.read_log();
  }
};

// Reads [off, off+len) completely, looping on short reads (bounded).
std::string read_range(int h, long long off, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  for (int guard = 0; got < len && guard < 100000; guard++) {
    const size_t want = len - got < (1u << 20) ? len - got : (1u << 20);
    const int n = vhsmb1c_read_at(h, off + (long long)got, out.data() + got, (int)want);
    if (n < 0) {
      ADD_FAILURE() << "read at " << off + (long long)got << ": " << vhsmb1c_last_error();
      break;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  out.resize(got);
  return out;
}

TEST_P(SambaFiles, ABigFileReadsLikeTheFileOnDisk) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::string disk_path = smb.share_path("media") + "/Movies/big.bin";
  ASSERT_TRUE(vhbtest::make_dirs(smb.share_path("media") + "/Movies"));
  ASSERT_TRUE(vhbtest::write_pattern_file(disk_path, kBigSize, 7));
  const std::string disk = vhbtest::read_file(disk_path);
  ASSERT_EQ(disk.size(), kBigSize);
  connect(smb);

  const int h = vhsmb1c_open("media", "Movies/big.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_size(h), (long long)kBigSize);

  // The whole file, in order.
  const std::string all = read_range(h, 0, kBigSize);
  ASSERT_EQ(all.size(), kBigSize);
  EXPECT_TRUE(all == disk) << "the sequential read differs from the file on disk";

  // Random ranges, one request each: short reads are allowed, wrong bytes not.
  std::mt19937_64 rng(20240611);
  std::string buf(200000, '\0');
  for (int i = 0; i < 400; i++) {
    const long long off = (long long)(rng() % kBigSize);
    const int len = 1 + (int)(rng() % buf.size());
    const int n = vhsmb1c_read_at(h, off, buf.data(), len);
    ASSERT_GT(n, 0) << "at " << off << " len " << len << ": " << vhsmb1c_last_error();
    ASSERT_LE(n, len);
    ASSERT_LE((uint64_t)off + (uint64_t)n, kBigSize);
    ASSERT_EQ(0, disk.compare((size_t)off, (size_t)n, buf.data(), (size_t)n))
        << "at " << off << " len " << len;
  }
  // A few whole random ranges across many requests.
  for (int i = 0; i < 8; i++) {
    const long long off = (long long)(rng() % kBigSize);
    const size_t len = std::min<size_t>(1 + rng() % (3u << 20), kBigSize - (size_t)off);
    ASSERT_EQ(read_range(h, off, len), disk.substr((size_t)off, len)) << off << " " << len;
  }

  // At and past the end.
  EXPECT_EQ(vhsmb1c_read_at(h, (long long)kBigSize, buf.data(), 100), 0);
  EXPECT_EQ(vhsmb1c_read_at(h, (long long)kBigSize + 1, buf.data(), 100), 0);
  EXPECT_EQ(vhsmb1c_read_at(h, 1LL << 40, buf.data(), 100), 0);
  ASSERT_EQ(vhsmb1c_read_at(h, (long long)kBigSize - 10, buf.data(), 100), 10)
      << vhsmb1c_last_error();
  EXPECT_EQ(std::string(buf.data(), 10), disk.substr(kBigSize - 10));
  vhsmb1c_close(h);
  EXPECT_EQ(vhsmb1c_size(h), VHSMB1C_E_ARG);
  vhsmb1c_disconnect();
}

// A file cut short on the server after the open: a read before the size
// the open reported that gets no data is an error, never the end of the
// file; a read that gets some of its bytes returns them, and the session
// goes on.
TEST_P(SambaFiles, AFileCutShortAfterTheOpenFailsTheRead) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  constexpr long long kSize = 700000, kCut = 300001;
  const std::string disk_path = smb.share_path("media") + "/cut.bin";
  ASSERT_TRUE(vhbtest::write_pattern_file(disk_path, (uint64_t)kSize, 3));
  connect(smb);
  const int h = vhsmb1c_open("media", "cut.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_size(h), kSize);
  ASSERT_EQ(truncate(disk_path.c_str(), (off_t)kCut), 0);

  // Samba answers an unsigned READ of 128 KiB or more header first and pads
  // what the file no longer holds with zeros, which no client can tell from
  // data: the span is read in smaller reads.
  const std::string tail = " of a file of " + std::to_string(kSize) + " bytes";
  std::string buf((size_t)kSize, '\0');
  EXPECT_EQ(vhsmb1c_read_full(h, kCut - 60000, buf.data(), 120000), VHSMB1C_E_PROTOCOL);
  EXPECT_EQ(vhsmb1c_last_error(),
            "the server returned no data at offset " + std::to_string(kCut) + tail);
  EXPECT_EQ(vhsmb1c_read_at(h, kCut + 1000, buf.data(), 100), VHSMB1C_E_PROTOCOL);
  EXPECT_EQ(vhsmb1c_last_error(),
            "the server returned no data at offset " + std::to_string(kCut + 1000) + tail);
  ASSERT_EQ(vhsmb1c_read_at(h, kCut - 10, buf.data(), 100), 10) << vhsmb1c_last_error();
  EXPECT_EQ(buf.substr(0, 10), vhbtest::pattern_bytes((uint64_t)kCut - 10, 10, 3));
  ASSERT_EQ(vhsmb1c_read_full(h, 5, buf.data(), 1000), 1000) << vhsmb1c_last_error();
  EXPECT_EQ(buf.substr(0, 1000), vhbtest::pattern_bytes(5, 1000, 3));
  vhsmb1c_close(h);
  vhsmb1c_disconnect();
}

TEST_P(SambaFiles, SixtyFourHandlesAndTheSixtyFifthRefused) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  for (int i = 0; i < 66; i++)
    ASSERT_TRUE(vhbtest::write_file(smb.share_path("media") + "/f" + std::to_string(i),
                                    "file " + std::to_string(i)));
  connect(smb);
  std::vector<int> hs;
  for (int i = 0; i < 64; i++) {
    const std::string f = "f" + std::to_string(i);
    const int h = vhsmb1c_open("media", f.c_str());
    ASSERT_GT(h, 0) << vhsmb1c_last_error();
    ASSERT_EQ(std::count(hs.begin(), hs.end(), h), 0) << "handle " << h << " given twice";
    hs.push_back(h);
  }
  EXPECT_EQ(vhsmb1c_open("media", "f64"), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhsmb1c_last_error(), "too many open files (64)");

  // The server holds exactly the 64 files the table holds.
  const auto st = vhbtest::run_command({"smbstatus", "-s", smb.conf_path(), "-L"});
  if (st.rc == 0) {
    EXPECT_NE(st.out.find(" f63 "), std::string::npos) << st.out;
    EXPECT_EQ(st.out.find(" f64 "), std::string::npos) << "the refused file stays open:\n"
                                                       << st.out;
  } else {
    ADD_FAILURE() << "smbstatus failed: " << st.out;
  }

  // Every handle still reads its own file; a freed slot is taken again.
  char buf[32];
  for (int i = 0; i < 64; i++) {
    const std::string want = "file " + std::to_string(i);
    const int n = vhsmb1c_read_at(hs[(size_t)i], 0, buf, sizeof buf);
    ASSERT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), want) << vhsmb1c_last_error();
  }
  vhsmb1c_close(hs[9]);
  const int again = vhsmb1c_open("media", "f65");
  EXPECT_GT(again, 0) << vhsmb1c_last_error();
  EXPECT_NE(again, hs[9]);
  EXPECT_EQ(vhsmb1c_size(hs[9]), VHSMB1C_E_ARG) << "the closed handle names no file";
  vhsmb1c_disconnect();
}

TEST_P(SambaFiles, NineSharesMeetTheEightTreeLimit) {
  vhbtest::samba_server smb(options(GetParam(), 9));
  VHB_REQUIRE_PEER(smb);
  for (const auto &s : smb.options().shares)
    ASSERT_TRUE(vhbtest::write_file(smb.share_path(s.name) + "/id.txt", s.name));
  connect(smb);
  std::vector<int> hs;
  for (size_t i = 0; i < 8; i++) {
    const std::string &name = smb.options().shares[i].name;
    const int h = vhsmb1c_open(name.c_str(), "id.txt");
    ASSERT_GT(h, 0) << name << ": " << vhsmb1c_last_error();
    hs.push_back(h);
  }
  EXPECT_EQ(vhsmb1c_open("s9", "id.txt"), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhsmb1c_last_error(), "more than 8 trees on one session");
  // The eight trees stay usable, whatever case names them.
  const int again = vhsmb1c_open("MEDIA", "id.txt");
  ASSERT_GT(again, 0) << vhsmb1c_last_error();
  char buf[16];
  for (size_t i = 0; i < 8; i++) {
    const std::string &name = smb.options().shares[i].name;
    const int n = vhsmb1c_read_at(hs[i], 0, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), name) << vhsmb1c_last_error();
  }
  vhsmb1c_disconnect();
}

TEST_P(SambaFiles, NamesOutsideAscii) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::string folder = "Ünïcødé 目录 🎬";
  const std::string dir = smb.share_path("media") + "/" + folder;
  const std::vector<std::string> names = vhbtest::make_non_ascii_entries(dir);
  ASSERT_FALSE(names.empty());
  connect(smb);
  char buf[256];
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    const int h = vhsmb1c_open("media", (folder + "/" + n).c_str());
    ASSERT_GT(h, 0) << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_size(h), (long long)n.size());
    const int k = vhsmb1c_read_at(h, 0, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, k > 0 ? (size_t)k : 0), n) << vhsmb1c_last_error();
    vhsmb1c_close(h);
  }
  // The same file through a share argument that carries the folder.
  const int h = vhsmb1c_open(("/media/" + folder).c_str(), names[0].c_str());
  EXPECT_GT(h, 0) << vhsmb1c_last_error();
  vhsmb1c_disconnect();
}

TEST_P(SambaFiles, MissingFilesAndFoldersAreRefused) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  ASSERT_TRUE(vhbtest::make_dirs(smb.share_path("media") + "/Movies"));
  connect(smb);
  EXPECT_EQ(vhsmb1c_open("media", "Movies/missing.mkv"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN FILE: OBJECT_NAME_NOT_FOUND");
  EXPECT_EQ(vhsmb1c_open("media", "Nowhere/missing.mkv"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN FILE: OBJECT_PATH_NOT_FOUND");
  EXPECT_EQ(vhsmb1c_open("nosuchshare", "a"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "TREE_CONNECT nosuchshare: BAD_NETWORK_NAME");
  // A folder is not a file: the open says so instead of reading as empty.
  EXPECT_EQ(vhsmb1c_open("media", "Movies"), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN FILE: FILE_IS_A_DIRECTORY");
  vhsmb1c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaFiles, ::testing::Values("auto", "mandatory"));

TEST_F(RealFiles, ImpacketFileRead) {
  vhbtest::impacket_server imp;
  VHB_REQUIRE_PEER(imp);
  constexpr uint64_t kSize = 3u * 1024 * 1024 + 77;
  const std::string path = imp.share_path() + "/clip.bin";
  ASSERT_TRUE(vhbtest::write_pattern_file(path, kSize, 3));
  const std::string disk = vhbtest::read_file(path);
  const auto &o = imp.options();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << imp.read_log();
  const int h = vhsmb1c_open("SHARE", "clip.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error() << "\n" << imp.read_log();
  EXPECT_EQ(vhsmb1c_size(h), (long long)kSize);
  EXPECT_TRUE(read_range(h, 0, kSize) == disk) << "the read differs from the file on disk";
  std::mt19937_64 rng(99);
  std::string buf(70000, '\0');
  for (int i = 0; i < 50; i++) {
    const long long off = (long long)(rng() % kSize);
    const int len = 1 + (int)(rng() % buf.size());
    const int n = vhsmb1c_read_at(h, off, buf.data(), len);
    ASSERT_GT(n, 0) << vhsmb1c_last_error();
    ASSERT_EQ(0, disk.compare((size_t)off, (size_t)n, buf.data(), (size_t)n)) << off;
  }
  EXPECT_EQ(vhsmb1c_read_at(h, (long long)kSize, buf.data(), 10), 0);
  vhsmb1c_close(h);
  // impacket answers NO_SUCH_FILE here, where Windows and Samba say
  // OBJECT_NAME_NOT_FOUND.
  EXPECT_LT(vhsmb1c_open("SHARE", "missing.bin"), 0);
  EXPECT_EQ(std::string(vhsmb1c_last_error()).rfind("OPEN FILE: ", 0), 0u) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_last_status(), 0xC000000Fu);
  vhsmb1c_disconnect();
}

}  // namespace
