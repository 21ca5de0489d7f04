// Search pages in several frames from a private Samba, with signing auto and
// mandatory: a folder of 5000 entries lists completely over a socket, where
// a page may be as large as MaxDataCount says and comes in several frames,
// byte for byte as over the tunnel, whose pages fit one frame; and it takes
// clearly fewer FIND requests. Requests and reply frames are counted from
// the library's dumps and the frame counter.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

// The bare messages of a dump file, each written as one NBSS frame.
std::vector<std::string> dumped(const std::string &path) {
  const std::string d = vhbtest::read_file(path);
  std::vector<std::string> v;
  for (size_t at = 0; d.size() - at >= 4;) {
    const size_t n =
        ((size_t)(uint8_t)d[at + 1] << 16) | ((size_t)(uint8_t)d[at + 2] << 8) | (uint8_t)d[at + 3];
    if (n > d.size() - at - 4) break;
    v.push_back(d.substr(at + 4, n));
    at += 4 + n;
  }
  return v;
}

unsigned u16_at(const std::string &m, size_t off) {
  return off + 2 <= m.size() ? (unsigned)(uint8_t)m[off] | ((unsigned)(uint8_t)m[off + 1] << 8) : 0;
}

constexpr unsigned kTrans2 = 0x32;
constexpr size_t kCmd = 4, kMid = 30, kT2Setup = 33 + 28;

// One listing of many/big: its text, the frames the counter saw, and from
// the dumps the FIND_FIRST2/FIND_NEXT2 requests and the reply frames that
// answered them.
struct Listed {
  int items = 0;
  std::string json;
  long long frames = 0;
  int finds = 0;
  int find_replies = 0;
};

Listed list_big(const std::string &dir) {
  const std::string req = dir + "/requests.dump", rep = dir + "/replies.dump";
  std::remove(req.c_str());
  std::remove(rep.c_str());
  setenv("VHSMB1C_DUMP", req.c_str(), 1);
  setenv("VHSMB1C_DUMPREP", rep.c_str(), 1);
  Listed r;
  const long long before = vhsmb1c_frame_count();
  r.items = vhsmb1c_list("many", "big");
  r.frames = vhsmb1c_frame_count() - before;
  unsetenv("VHSMB1C_DUMP");
  unsetenv("VHSMB1C_DUMPREP");
  EXPECT_EQ(r.items, 5000) << vhsmb1c_last_error();
  r.json = vhsmb1c_list_json();
  std::set<unsigned> mids;
  for (const std::string &m : dumped(req)) {
    const unsigned sub = u16_at(m, kT2Setup);
    if (m.size() > kT2Setup && (uint8_t)m[kCmd] == kTrans2 && (sub == 1 || sub == 2)) {
      r.finds++;
      mids.insert(u16_at(m, kMid));
    }
  }
  for (const std::string &m : dumped(rep))
    if (m.size() > kMid && (uint8_t)m[kCmd] == kTrans2 && mids.count(u16_at(m, kMid)))
      r.find_replies++;
  return r;
}

std::set<std::string> names_in(const std::string &json) {
  std::set<std::string> s;
  rapidjson::Document d;
  d.Parse(json.c_str());
  EXPECT_FALSE(d.HasParseError());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("items") || !d["items"].IsArray())
    return s;
  for (const auto &v : d["items"].GetArray()) s.insert(v["name"].GetString());
  return s;
}

class SambaParts : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override {
    unsetenv("VHSMB1C_DUMP");
    unsetenv("VHSMB1C_DUMPREP");
    vhsmb1c_use_sockets();
  }
  static void connect(const vhbtest::samba_server &smb) {
    const auto &o = smb.options();
    ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
        << vhsmb1c_last_error() << "\n"
        << smb.read_log();
    // The tree is connected here, so a listing sends NT_CREATE, its
    // searches and CLOSE.
    ASSERT_EQ(vhsmb1c_list("many", "empty"), 0) << vhsmb1c_last_error();
  }
};

TEST_P(SambaParts, FiveThousandEntriesInFewerLargerPages) {
  vhbtest::samba_options o;
  o.signing = GetParam();
  vhbtest::share many;
  many.name = "many";
  o.shares = {many};
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  // Names of 8 characters: 112 bytes an entry.
  const std::vector<std::string> made =
      vhbtest::make_many_entries(smb.share_path("many") + "/big", 5000, "ent");
  ASSERT_EQ(made.size(), 5000u);
  ASSERT_TRUE(vhbtest::make_dirs(smb.share_path("many") + "/empty"));

  // A socket is a stream: the further frames of a page are collected.
  connect(smb);
  const Listed stream = list_big(smb.dir());
  EXPECT_EQ(names_in(stream.json), std::set<std::string>(made.begin(), made.end()));
  EXPECT_EQ(stream.frames, stream.finds + 2) << "NT_CREATE, the searches, CLOSE";
  EXPECT_GT(stream.find_replies, stream.finds) << "pages came in several frames";
  // Every frame was taken and the signing sequence kept in step.
  ASSERT_EQ(vhsmb1c_list("many", "big"), 5000) << vhsmb1c_last_error();
  EXPECT_EQ(std::string(vhsmb1c_list_json()), stream.json);

  // The tunnel brings one frame per request: pages that fit one frame.
  ASSERT_EQ(vhsmb1c_use_io(vhsmb1c_io_socket()), 0);
  connect(smb);
  const Listed tunnel = list_big(smb.dir());
  EXPECT_EQ(tunnel.frames, tunnel.finds + 2);
  EXPECT_EQ(tunnel.find_replies, tunnel.finds);
  EXPECT_EQ(tunnel.json, stream.json) << "the same listing, byte for byte";

  std::printf(
      "[ counts ] signing %s: %d FIND requests (%d reply frames) over the socket, %d over "
      "the tunnel\n",
      GetParam(), stream.finds, stream.find_replies, tunnel.finds);
  EXPECT_LT(stream.finds * 5, tunnel.finds * 4)
      << stream.finds << " requests with large pages against " << tunnel.finds;
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaParts, ::testing::Values("auto", "mandatory"));

}  // namespace
