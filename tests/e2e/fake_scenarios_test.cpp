// The whole client against the in-process fake server, with no network: one
// table of scenarios (logons, shares, listings with hidden names and paging,
// file content at any range, 64 handles, signing, every fault switch), each
// run over the fake transport and over the host tunnel through the canned
// fake record, with the fake's command counters checking what was sent.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vhsmb1c.h"

namespace {

enum via { VIA_FAKE, VIA_TUNNEL };

enum : int {
  CMD_CLOSE = 0x04,
  CMD_TRANS = 0x25,
  CMD_READ = 0x2E,
  CMD_TRANS2 = 0x32,
  CMD_TREE_DISCONNECT = 0x71,
  CMD_NEGOTIATE = 0x72,
  CMD_SESSION_SETUP = 0x73,
  CMD_LOGOFF = 0x74,
  CMD_TREE_CONNECT = 0x75,
  CMD_NT_CREATE = 0xA2,
};

// Node ids (they fix the synthetic content) in document order: Media 1001,
// Movies 1002, a.mkv 1003, b.txt 1004, .hidden 1005, $cfg 1006, @eaDir
// 1007, Sub 1008, deep.txt 1009, C.mkv 1010, big.bin 1011, mid.bin 1012,
// many 1013, h0..h63 1014..1077.
const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}, {"name": "bob", "pass": "pw2"}],
  "shares": [
    {"name": "Media", "root": [
      {"name": "Movies", "children": [
        {"name": "a.mkv", "size": 1234, "mtime": 1600000000},
        {"name": "b.txt", "text": "hello, fake"},
        {"name": ".hidden", "size": 1},
        {"name": "$cfg", "size": 2},
        {"name": "@eaDir", "children": []},
        {"name": "Sub", "children": [{"name": "deep.txt", "text": "x"}]},
        {"name": "C.mkv", "size": 5}
      ]},
      {"name": "big.bin", "size": 5368709120},
      {"name": "mid.bin", "size": 3000000},
      {"name": "many", "generate": 64, "prefix": "h"}
    ]},
    {"name": "Other", "root": []}
  ]
})";
const char *kNoUsers = R"({"shares": [{"name": "Media", "root": [{"name": "x", "size": 3}]}]})";

constexpr uint64_t kBigId = 1011, kMidId = 1012;

uint8_t synthetic(uint64_t id, uint64_t off) {
  return (uint8_t)(7 * off + off / 256 + 31 * id);
}

// Installs the tree and the transport of v; switches come after the load.
void select(via v, const char *tree) {
  ASSERT_EQ(vhsmb1c_use_fake(tree), 0) << vhsmb1c_last_error();
  if (v == VIA_TUNNEL) {
    ASSERT_EQ(vhsmb1c_use_io(vhsmb1c_io_fake()), 0) << vhsmb1c_last_error();
  }
}

void fault(const char *what, int v) {
  ASSERT_EQ(vhsmb1c_fake_set_fault(what, v), 0) << what;
}

// The fake transport answers only the host "fake"; through the tunnel any
// well-formed host does.
int connect(via v, const char *user, const char *pass) {
  return vhsmb1c_connect(v == VIA_FAKE ? "FaKe" : "media.example", 0, "", user, pass);
}

void connect_ok(via v, const char *user, const char *pass) {
  ASSERT_EQ(connect(v, user, pass), 0) << vhsmb1c_last_error();
}

rapidjson::Document json(const char *text) {
  rapidjson::Document d;
  d.Parse(text);
  return d;
}

bool session_flag(const char *key) {
  const rapidjson::Document d = json(vhsmb1c_session_json());
  return d.IsObject() && d.HasMember(key) && d[key].IsBool() && d[key].GetBool();
}

std::vector<std::string> listed_names() {
  std::vector<std::string> v;
  const rapidjson::Document d = json(vhsmb1c_list_json());
  if (!d.IsObject() || !d.HasMember("items")) return v;
  for (const auto &e : d["items"].GetArray()) v.push_back(e["name"].GetString());
  return v;
}

// [off, off+len) read completely (short reads continued; bounded).
std::string read_range(int h, long long off, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  for (int guard = 0; got < len && guard < 10000; guard++) {
    const int n = vhsmb1c_read_at(h, off + (long long)got, out.data() + got, (int)(len - got));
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

void expect_synthetic(const std::string &got, uint64_t id, uint64_t off) {
  for (size_t i = 0; i < got.size(); i++)
    if ((uint8_t)got[i] != synthetic(id, off + i)) {
      ADD_FAILURE() << "byte at " << off + i;
      return;
    }
}

void expect_error(int rc, int code, const std::string &text) {
  EXPECT_EQ(rc, code);
  EXPECT_EQ(vhsmb1c_last_error(), text);
}

// ---- scenarios ---------------------------------------------------------------

void logon_first_user_any_case(via v) {
  select(v, kTree);
  for (const char *u : {"alice", "ALICE", "aLiCe"}) {
    connect_ok(v, u, "pw1");
    EXPECT_FALSE(session_flag("guest")) << u;
  }
  // Only the first user of the tree logs on.
  expect_error(connect(v, "bob", "pw2"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
}

void wrong_password(via v) {
  select(v, kTree);
  ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 0), 0);
  expect_error(connect(v, "alice", "pw2"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
  EXPECT_EQ(vhsmb1c_last_status(), 0xC000006Du);
  // A named identity is not retried.
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_NEGOTIATE), 1);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 2);
  expect_error(vhsmb1c_shares(), VHSMB1C_E_NOSESSION, "not connected");
}

void empty_password_is_guest(via v) {
  select(v, kTree);
  connect_ok(v, "", "");
  EXPECT_TRUE(session_flag("guest"));
  EXPECT_EQ(vhsmb1c_shares(), 2);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 2);
}

void no_users(via v) {
  select(v, kNoUsers);
  connect_ok(v, "", "");
  EXPECT_TRUE(session_flag("guest"));
  const int h = vhsmb1c_open("Media", "x");
  EXPECT_GT(h, 0) << vhsmb1c_last_error();
  // Without accounts a password matches nothing.
  expect_error(connect(v, "carol", "secret"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
}

void shares_without_ipc(via v) {
  select(v, kTree);
  connect_ok(v, "alice", "pw1");
  ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 0), 0);
  ASSERT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(0), "Media");
  EXPECT_STREQ(vhsmb1c_share_name(1), "Other");
  EXPECT_STREQ(vhsmb1c_share_name(2), "");
  // IPC$, the srvsvc pipe, bind and NetShareEnumAll, the pipe closed.
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_TREE_CONNECT), 1);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_NT_CREATE), 1);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_TRANS), 2);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_CLOSE), 1);
}

void listing_hidden_and_paging(via v) {
  select(v, kTree);
  connect_ok(v, "alice", "pw1");
  // "." and ".." and 7 children: pages of the "page" switch, or 50.
  const struct {
    int page;
    long long searches;
  } pages[] = {{0, 1}, {2, 5}, {4, 3}, {8, 2}, {9, 1}};
  for (const auto &p : pages) {
    SCOPED_TRACE(p.page);
    fault("page", p.page);
    fault("reset_counts", 0);
    ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_list_hidden_count(), 3);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"C.mkv", "Sub", "a.mkv", "b.txt"}));
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_TRANS2), p.searches);
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_NT_CREATE), 1);  // the folder, opened once
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_CLOSE), 1);
  }
  const rapidjson::Document d = json(vhsmb1c_list_json());
  const auto &items = d["items"];
  EXPECT_STREQ(items[1]["path"].GetString(), "Movies/Sub");
  EXPECT_TRUE(items[1]["folder"].GetBool());
  EXPECT_EQ(items[2]["size"].GetInt64(), 1234);
  EXPECT_EQ(items[2]["mtime_ms"].GetInt64(), 1600000000000LL);
  EXPECT_EQ(items[3]["size"].GetInt64(), 11);
  EXPECT_EQ(vhsmb1c_list("Media/Movies", "Sub"), 1);
  EXPECT_EQ(vhsmb1c_list("Media", ""), 4);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Movies", "big.bin", "many", "mid.bin"}));
  expect_error(vhsmb1c_list("Media", "nope"), VHSMB1C_E_NOTFOUND,
               "OPEN DIR: OBJECT_NAME_NOT_FOUND");
}

void content_at_any_range(via v) {
  select(v, kTree);
  connect_ok(v, "alice", "pw1");
  const int t = vhsmb1c_open("Media", "Movies/b.txt");
  const int mid = vhsmb1c_open("Media/Movies/../mid.bin", "");
  ASSERT_GT(t, 0) << vhsmb1c_last_error();
  EXPECT_LT(mid, 0);  // ".." is refused, locally or by the server
  const int m = vhsmb1c_open("Media", "mid.bin");
  const int big = vhsmb1c_open("media", "BIG.BIN");
  ASSERT_GT(m, 0) << vhsmb1c_last_error();
  ASSERT_GT(big, 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_size(t), 11);
  EXPECT_EQ(vhsmb1c_size(m), 3000000);
  EXPECT_EQ(vhsmb1c_size(big), 5368709120LL);

  EXPECT_EQ(read_range(t, 0, 100), "hello, fake");
  EXPECT_EQ(read_range(t, 7, 100), "fake");
  char one = 0;
  EXPECT_EQ(vhsmb1c_read_at(t, 11, &one, 1), 0);

  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 40; i++) {
    const uint64_t off = rng() % 3000000, len = 1 + rng() % 150000;
    const std::string got = read_range(m, (long long)off, len);
    ASSERT_EQ(got.size(), std::min<uint64_t>(len, 3000000 - off)) << off;
    expect_synthetic(got, kMidId, off);
  }
  // Around and past 4 GiB, and the end of a 5 GiB file.
  const uint64_t g4 = 1ull << 32;
  for (uint64_t off : {g4 - 100, g4, g4 + 777, (uint64_t)5368709120ull - 10}) {
    SCOPED_TRACE(off);
    const std::string got = read_range(big, (long long)off, 70000);
    EXPECT_EQ(got.size(), std::min<uint64_t>(70000, 5368709120ull - off));
    expect_synthetic(got, kBigId, off);
  }
  EXPECT_EQ(vhsmb1c_read_at(big, 5368709120LL, &one, 1), 0);
}

void sixty_four_handles(via v) {
  select(v, kTree);
  connect_ok(v, "alice", "pw1");
  fault("reset_counts", 0);
  std::vector<int> hs;
  for (int i = 0; i < 64; i++) {
    const int h = vhsmb1c_open("Media", ("many/h" + std::to_string(i)).c_str());
    ASSERT_GT(h, 0) << i << ": " << vhsmb1c_last_error();
    hs.push_back(h);
  }
  EXPECT_LT(vhsmb1c_open("Media", "mid.bin"), 0);
  // Every handle reaches its own file.
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(vhsmb1c_size(hs[i]), i);
    if (i > 0) {
      const std::string b = read_range(hs[i], i - 1, 1);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ((uint8_t)b[0], synthetic(1014 + i, i - 1));
    }
  }
  vhsmb1c_close(hs[10]);
  const int again = vhsmb1c_open("Media", "mid.bin");
  EXPECT_GT(again, 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_size(again), 3000000);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_CLOSE), 1);
}

// A session that signs: every reply is verified by the client.
void signed_session(via v, bool extsec) {
  select(v, kTree);
  fault("sign_required", 1);
  if (!extsec) fault("no_extsec", 1);
  connect_ok(v, "alice", "pw1");
  EXPECT_TRUE(session_flag("signing"));
  ASSERT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
  const int h = vhsmb1c_open("Media", "mid.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  const std::string got = read_range(h, 123456, 200000);
  ASSERT_EQ(got.size(), 200000u);
  expect_synthetic(got, kMidId, 123456);
  vhsmb1c_close(h);
  // A refusal is signed too.
  expect_error(vhsmb1c_open("Media", "missing"), VHSMB1C_E_NOTFOUND,
               "OPEN FILE: OBJECT_NAME_NOT_FOUND");
  EXPECT_GT(vhsmb1c_open("Media", "Movies/b.txt"), 0) << vhsmb1c_last_error();
  // A guest session does not sign.
  connect_ok(v, "", "");
  EXPECT_FALSE(session_flag("signing"));
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
}
void signing_required(via v) {
  signed_session(v, true);
}
void signing_required_plain(via v) {
  signed_session(v, false);
}

void plain_logon(via v) {
  select(v, kTree);
  fault("no_extsec", 1);
  connect_ok(v, "ALICE", "pw1");
  EXPECT_FALSE(session_flag("guest"));
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 1);
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  expect_error(connect(v, "alice", "pw2"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
  connect_ok(v, "", "");
  EXPECT_TRUE(session_flag("guest"));
}

void counters_of_a_whole_visit(via v) {
  select(v, kTree);
  connect_ok(v, "alice", "pw1");
  ASSERT_EQ(vhsmb1c_shares(), 2);
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4);
  const int h = vhsmb1c_open("Media", "Movies/a.mkv");
  ASSERT_GT(h, 0);
  ASSERT_EQ(read_range(h, 0, 2000).size(), 1234u);
  vhsmb1c_close(h);
  vhsmb1c_disconnect();
  const struct {
    int cmd;
    long long n;
  } want[] = {
      {CMD_NEGOTIATE, 1}, {CMD_SESSION_SETUP, 2},   {CMD_TREE_CONNECT, 2}, {CMD_NT_CREATE, 3},
      {CMD_TRANS, 2},     {CMD_TRANS2, 1},          {CMD_READ, 1},         {CMD_CLOSE, 3},
      {CMD_LOGOFF, 1},    {CMD_TREE_DISCONNECT, 2},
  };
  long long total = 0;
  for (const auto &w : want) {
    EXPECT_EQ(vhsmb1c_fake_calls(w.cmd), w.n) << std::hex << w.cmd;
    total += w.n;
  }
  long long all = 0;
  for (int c = 0; c < 256; c++) all += vhsmb1c_fake_calls(c);
  EXPECT_EQ(all, total);
  EXPECT_EQ(vhsmb1c_fake_calls(256), -1);
}

void fault_garbage(via v) {
  select(v, kTree);
  fault("garbage", 1);
  const char *text = v == VIA_FAKE ? "fake reply too short" : "transport failure";
  const int code = v == VIA_FAKE ? VHSMB1C_E_PROTOCOL : VHSMB1C_E_NETWORK;
  expect_error(connect(v, "alice", "pw1"), code, text);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_NEGOTIATE), 0);  // garbage answers are not counted
  connect_ok(v, "alice", "pw1");
  // Inside a session the command fails and the next one works again.
  fault("garbage", 1);
  expect_error(vhsmb1c_shares(), code, text);
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
}

void fault_logon_fail(via v) {
  select(v, kTree);
  fault("logon_fail", 1);
  expect_error(connect(v, "alice", "pw1"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
  connect_ok(v, "alice", "pw1");
  // An anonymous logon that is refused gets one more connection.
  fault("logon_fail", 1);
  fault("reset_counts", 0);
  connect_ok(v, "", "");
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_NEGOTIATE), 2);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 4);
}

void fault_refuse_nt1(via v) {
  select(v, kTree);
  fault("refuse_nt1", 1);
  expect_error(connect(v, "alice", "pw1"), VHSMB1C_E_UNSUPPORTED,
               "NEGOTIATE: REQUEST_NOT_SUPPORTED");
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 0);
}

void fault_no_ipc(via v) {
  select(v, kTree);
  fault("no_ipc", 1);
  connect_ok(v, "alice", "pw1");
  expect_error(vhsmb1c_shares(), VHSMB1C_E_NOTFOUND, "TREE_CONNECT IPC$: BAD_NETWORK_NAME");
  EXPECT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
}

void fault_no_extsec(via v) {
  select(v, kTree);
  fault("no_extsec", 1);
  fault("reset_counts", 0);
  connect_ok(v, "alice", "pw1");
  // One leg: the logon went without extended security.
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 1);
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
}

void fake_host_only(via v) {
  select(v, kTree);
  if (v == VIA_FAKE) {
    expect_error(vhsmb1c_connect("elsewhere", 0, "", "alice", "pw1"), VHSMB1C_E_NETWORK,
                 "cannot connect to elsewhere:445 (no fake server for elsewhere)");
  } else {
    EXPECT_EQ(vhsmb1c_connect("elsewhere", 139, "", "alice", "pw1"), 0) << vhsmb1c_last_error();
  }
}

// The demo tree of examples/ serves a browsing session.
void demo_tree(via v) {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/tests/")) + "/examples/demo-tree.json";
  std::ifstream f(path);
  ASSERT_TRUE(f.good()) << path;
  const std::string tree((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  select(v, tree.c_str());
  connect_ok(v, "demo", "demo");
  ASSERT_EQ(vhsmb1c_shares(), 2);
  EXPECT_STREQ(vhsmb1c_share_name(1), "Public");
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 3) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 2);
  EXPECT_EQ(vhsmb1c_list("Media/Photos", "2024"), 250) << vhsmb1c_last_error();
  const int h = vhsmb1c_open("Media", "README.txt");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  EXPECT_EQ(read_range(h, 2, 9), "demo tree");
  connect_ok(v, "", "");
  EXPECT_EQ(vhsmb1c_list("Public", ""), 2) << vhsmb1c_last_error();
}

struct scenario {
  const char *name;
  void (*run)(via);
};
const scenario kScenarios[] = {
    {"LogonFirstUserAnyCase", logon_first_user_any_case},
    {"WrongPassword", wrong_password},
    {"EmptyPasswordIsGuest", empty_password_is_guest},
    {"NoUsers", no_users},
    {"SharesWithoutIpc", shares_without_ipc},
    {"ListingHiddenAndPaging", listing_hidden_and_paging},
    {"ContentAtAnyRange", content_at_any_range},
    {"SixtyFourHandles", sixty_four_handles},
    {"SigningRequired", signing_required},
    {"SigningRequiredPlainLogon", signing_required_plain},
    {"PlainLogon", plain_logon},
    {"CountersOfAWholeVisit", counters_of_a_whole_visit},
    {"FaultGarbage", fault_garbage},
    {"FaultLogonFail", fault_logon_fail},
    {"FaultRefuseNt1", fault_refuse_nt1},
    {"FaultNoIpc", fault_no_ipc},
    {"FaultNoExtsec", fault_no_extsec},
    {"FakeHostOnly", fake_host_only},
    {"DemoTree", demo_tree},
};

class FakeScenario : public ::testing::TestWithParam<std::tuple<size_t, via>> {
 protected:
  void TearDown() override { vhsmb1c_use_sockets(); }
};

TEST_P(FakeScenario, Runs) {
  const auto [i, v] = GetParam();
  kScenarios[i].run(v);
}

INSTANTIATE_TEST_SUITE_P(Table, FakeScenario,
                         ::testing::Combine(::testing::Range<size_t>(0, sizeof kScenarios /
                                                                            sizeof kScenarios[0]),
                                            ::testing::Values(VIA_FAKE, VIA_TUNNEL)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, via>> &info) {
                           return std::string(kScenarios[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == VIA_FAKE ? "_Fake" : "_Tunnel");
                         });

}  // namespace
