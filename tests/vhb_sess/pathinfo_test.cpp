// QUERY_PATH_INFORMATION's decoders on what Samba (signing auto and
// mandatory) and impacket answered to a stat of a file and of a folder
// (tests/fixtures/replies/*-stat-*.dump): the basic level's times and
// attributes, the standard level's sizes and flags, checked against the
// recorded bytes; damaged copies are refused, and the statuses of a server
// that does not serve the level are told apart from the others.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/replies.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

namespace {

// WordCount follows the 32-byte header and the words begin one byte later. The kTr offsets below
// count from the first word, as word16 and set_word16 expect.
constexpr size_t kWc = 32;
constexpr size_t kWords = 33;
constexpr size_t kTrParamOff = 8;
constexpr size_t kTrDataCount = 12;
constexpr size_t kTrDataOff = 14;
constexpr unsigned kSmallBinSize = 100;  // the capture script's small.bin

// Reply nth (0: basic level, 1: standard level) to the stat of fixture file.
std::string t2_reply(const std::string &file, int nth) {
  std::string why;
  const std::vector<std::string> msgs = vhbtest::load_replies(file, &why);
  EXPECT_FALSE(msgs.empty()) << why;
  // A missing reply is reported here and becomes an empty string, which callers have to test
  // before they read any field from it.
  const std::string *m = vhbtest::find_reply(msgs, VHB_CMD_TRANSACTION2, nth, 0);
  EXPECT_NE(m, nullptr) << file << " holds no TRANSACTION2 reply #" << nth;
  return m ? *m : std::string();
}

// Reads a little-endian word of the reply. at() throws on a reply that is too short instead of
// reading beyond it.
unsigned word16(const std::string &m, size_t at) {
  return static_cast<uint8_t>(m.at(kWords + at)) |
         static_cast<unsigned>(static_cast<uint8_t>(m.at(kWords + at + 1))) << 8;
}
void set_word16(std::string *m, size_t at, unsigned v) {
  m->at(kWords + at) = static_cast<char>(v & 0xFF);
  m->at(kWords + at + 1) = static_cast<char>((v >> 8) & 0xFF);
}
// Reads the recorded value without the decoders, so that they are compared with the raw bytes.
// DataOffset counts from the start of the SMB header, which is also the start of m, so no base has
// to be added.
uint64_t data64(const std::string &m, size_t at) {
  uint64_t v = 0;
  const size_t base = word16(m, kTrDataOff) + at;
  // Little-endian: the loop goes from the highest byte down and shifts each one in.
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(m.at(base + i));
  return v;
}

// The view points into m's bytes, so the string must outlive the reply; callers keep it in a named
// variable for that reason.
vhb_reply view(const std::string &m) {
  vhb_reply r;
  EXPECT_EQ(vhb_reply_view(reinterpret_cast<const uint8_t *>(m.data()), m.size(), &r), 0);
  return r;
}

// The first part of the fixture file names; every server here needs both a stat-file and a
// stat-folder dump.
const char *const kServers[] = {"samba-auto", "samba-mandatory", "impacket"};

TEST(PathInfoDecoders, AFileAndAFolderAsTheServersDescribeThem) {
  for (const char *srv : kServers) {
    for (const int folder : {0, 1}) {
      const std::string file =
          std::string(srv) + (folder ? "-stat-folder.dump" : "-stat-file.dump");
      SCOPED_TRACE(file);
      const std::string basic = t2_reply(file, 0), standard = t2_reply(file, 1);
      ASSERT_FALSE(basic.empty());
      ASSERT_FALSE(standard.empty());
      // One structure collects both levels: the basic reply gives the times and attributes, the
      // standard reply the sizes and flags. vhb_pathinfo_finish then derives mtime_ms, folder and
      // size, so it has to come last.
      vhb_path_info pi{};
      vhb_reply r = view(basic);
      ASSERT_EQ(vhb_pathinfo_basic_reply(&r, &pi), 0) << vhb_error();
      r = view(standard);
      ASSERT_EQ(vhb_pathinfo_standard_reply(&r, &pi), 0) << vhb_error();
      ASSERT_EQ(vhb_pathinfo_finish(&pi), 0);
      EXPECT_EQ(pi.create_ft, data64(basic, 0));
      EXPECT_EQ(pi.access_ft, data64(basic, 8));
      EXPECT_EQ(pi.write_ft, data64(basic, 16));
      EXPECT_EQ(pi.change_ft, data64(basic, 24));
      EXPECT_EQ(pi.mtime_ms, vhb_filetime_to_ms(pi.write_ft));
      EXPECT_GT(pi.mtime_ms, 0);
      // The folder shows twice, as attribute 0x10 in the basic level and as the Directory flag in
      // the standard one, and both must agree with the fixture.
      EXPECT_EQ((pi.attrs & 0x10u) != 0, folder != 0);
      EXPECT_EQ(pi.directory, folder);
      EXPECT_EQ(pi.folder, folder);
      EXPECT_EQ(pi.delete_pending, 0);
      EXPECT_EQ(pi.eof, data64(standard, 8));
      if (folder) {
        // -1 stands for no size; the end of file a server reports for a folder is not passed on.
        EXPECT_EQ(pi.size, -1);
      } else {
        EXPECT_EQ(pi.size, kSmallBinSize);
        EXPECT_GE(pi.alloc, 0u);
      }
    }
  }
}

TEST(PathInfoDecoders, DamagedRepliesAreRefused) {
  struct damage {
    const char *what;
    int level;  // 0 basic, 1 standard
    std::function<void(std::string *)> apply;
  };
  // The short counts are one below what the levels need: basic is four 8-byte times and 4 bytes of
  // attributes, 36, and standard is two 8-byte sizes, a 4-byte link count and two flags, 22.
  // Offset 4 would put the data inside the header, and WordCount 9 is one less than the ten fixed
  // words of the reply.
  const damage cases[] = {
      {"basic data short", 0, [](std::string *m) { set_word16(m, kTrDataCount, 35); }},
      {"standard data short", 1, [](std::string *m) { set_word16(m, kTrDataCount, 21); }},
      {"no data", 0, [](std::string *m) { set_word16(m, kTrDataCount, 0); }},
      {"data count too large", 1, [](std::string *m) { set_word16(m, kTrDataCount, 0xFFFF); }},
      {"data offset outside", 0,
       [](std::string *m) { set_word16(m, kTrDataOff, static_cast<unsigned>(m->size())); }},
      {"data offset over the header", 1, [](std::string *m) { set_word16(m, kTrDataOff, 4); }},
      {"parameter offset outside", 0, [](std::string *m) { set_word16(m, kTrParamOff, 0xFFF0); }},
      {"WordCount 9", 1, [](std::string *m) { m->at(kWc) = 9; }},
      {"cut inside the data", 0, [](std::string *m) { m->resize(m->size() - 8); }},
  };
  for (const char *srv : kServers) {
    for (const damage &c : cases) {
      SCOPED_TRACE(std::string(srv) + ": " + c.what);
      // Every case loads its own copy, so one damage does not add to another.
      std::string m = t2_reply(std::string(srv) + "-stat-file.dump", c.level);
      ASSERT_FALSE(m.empty());
      c.apply(&m);
      vhb_reply r{};
      // Some damage may already be refused when the reply is split into words and bytes. That
      // counts as refused, and no decoder is called.
      if (vhb_reply_view(reinterpret_cast<const uint8_t *>(m.data()), m.size(), &r) != 0) continue;
      vhb_path_info pi{};
      const int rc =
          c.level ? vhb_pathinfo_standard_reply(&r, &pi) : vhb_pathinfo_basic_reply(&r, &pi);
      EXPECT_EQ(rc, VHSMB1C_E_PROTOCOL);
      // The message has to name the request, not just report a bad reply.
      EXPECT_NE(std::strstr(vhb_error(), "QUERY_PATH_INFORMATION"), nullptr) << vhb_error();
    }
  }
}

TEST(PathInfoDecoders, AnImpossibleFileSizeIsRefusedAndAFolderHasNone) {
  vhb_path_info pi{};
  // 2^63 is one more than a signed 64-bit size can hold, and as a negative number it could be
  // mistaken for the -1 of a folder.
  pi.eof = 1ull << 63;
  EXPECT_EQ(vhb_pathinfo_finish(&pi), VHSMB1C_E_PROTOCOL);
  // The same end of file is accepted once the entry is a directory, because its size is not used;
  // the flag alone is enough, as attrs is still 0.
  pi.directory = 1;
  EXPECT_EQ(vhb_pathinfo_finish(&pi), 0);
  EXPECT_EQ(pi.size, -1);
}

TEST(PathInfoDecoders, TheLevelRefusalsAreToldApart) {
  struct st {
    uint32_t status;
    int nt;
    int refused;
  };
  // The nt column says how to read the status. A DOS status has its class in the low byte, a
  // reserved byte above it and the code in the upper half: 0x007C0001 is class 1, code 124. The
  // reserved byte must not matter, while another class with the same code must not match.
  const st cases[] = {
      {0xC0000002u, 1, 1},  // NOT_IMPLEMENTED
      {0xC000000Du, 1, 1},  // INVALID_PARAMETER
      {0xC00000BBu, 1, 1},  // NOT_SUPPORTED
      {0xC0000148u, 1, 1},  // INVALID_LEVEL
      {0x007C0001u, 0, 1},  // ERRDOS/ERRunknownlevel
      {0x007C0101u, 0, 1},  // the same with the reserved byte set
      {0xC0000034u, 1, 0},  // OBJECT_NAME_NOT_FOUND
      {0xC0000022u, 1, 0},  // ACCESS_DENIED
      {0x00020001u, 0, 0},  // ERRDOS/ERRbadfile
      {0x007C0002u, 0, 0},  // another class, same code
      {0x00000000u, 1, 0},
  };
  for (const st &c : cases) {
    SCOPED_TRACE(c.status);
    vhb_reply r{};
    r.status = c.status;
    r.status_is_nt = c.nt;
    EXPECT_EQ(vhb_pathinfo_level_refused(&r), c.refused);
  }
}

TEST(PathInfoDecoders, TheParametersNameTheLevelAndThePath) {
  vhb_buf pb{};
  ASSERT_EQ(vhb_pathinfo_params(&pb, 0x0101, "a/b", 1), 0);
  // The level comes first in little-endian order, then four reserved bytes, then the path with '/'
  // turned into a backslash and a terminator. In UTF-16 "a/b" takes 6 + 6 + 2 = 14 bytes.
  const uint8_t want[] = {0x01, 0x01, 0, 0, 0, 0, 'a', 0, '\\', 0, 'b', 0, 0, 0};
  ASSERT_EQ(pb.n, sizeof want);
  EXPECT_EQ(std::memcmp(pb.p, want, sizeof want), 0);
  vhb_buf_free(&pb);
  ASSERT_EQ(vhb_pathinfo_params(&pb, 0x0102, "x/y", 0), 0);
  // The 8-bit form has one byte per character and a single zero at the end: 6 + 3 + 1 = 10.
  const uint8_t want8[] = {0x02, 0x01, 0, 0, 0, 0, 'x', '\\', 'y', 0};
  ASSERT_EQ(pb.n, sizeof want8);
  EXPECT_EQ(std::memcmp(pb.p, want8, sizeof want8), 0);
  vhb_buf_free(&pb);
  // A path of 1100 characters is over the limit and gives -1 rather than a shortened name, which
  // could stand for another file. The buffer is freed after the failure as well.
  ASSERT_EQ(vhb_pathinfo_params(&pb, 0x0101, std::string(1100, 'a').c_str(), 1), -1);
  vhb_buf_free(&pb);
}

}  // namespace
