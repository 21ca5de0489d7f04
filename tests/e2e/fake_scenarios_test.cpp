// The whole client end to end from one table of scenarios (logons, shares,
// listings with hidden names and paging, file content at any range, 64
// handles, signing, every fault switch). Each row runs over the fake
// transport, over the host tunnel through the canned fake record, over TCP
// to the fake behind the library's listener (on a thread of this test) and,
// where it has a counterpart, against a private Samba serving the same
// world.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e/scenario_world.h"
#include "support/fake_listener.h"
#include "support/peers.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

enum via { VIA_FAKE, VIA_TUNNEL, VIA_TCP, VIA_SAMBA };
enum : unsigned {
  ON_FAKE = 1u << VIA_FAKE,
  ON_TUNNEL = 1u << VIA_TUNNEL,
  ON_TCP = 1u << VIA_TCP,
  ON_SAMBA = 1u << VIA_SAMBA,
  ON_FAKES = ON_FAKE | ON_TUNNEL | ON_TCP,
  ON_ALL = ON_FAKES | ON_SAMBA,
};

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

// ---- worlds ------------------------------------------------------------------

// The first user is root so that the same account exists on a private Samba
// (smbpasswd adds only Unix accounts). Node ids (they fix the synthetic
// content) in document order: Media 1001, Movies 1002, a.mkv 1003, b.txt
// 1004, .hidden 1005, $cfg 1006, @eaDir 1007, Sub 1008, deep.txt 1009, C.mkv
// 1010, big.bin 1011, mid.bin 1012, many 1013, h0..h63 1014..1077.
const char *kTree = R"({
  "users": [{"name": "root", "pass": "pw1"}, {"name": "bob", "pass": "pw2"}],
  "guest": true,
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

const char *kUser = "root", *kPass = "pw1";
constexpr uint64_t kBigId = 1011, kMidId = 1012, kFirstGeneratedId = 1014;
constexpr uint64_t kBigSize = 5368709120ull, kG4 = 1ull << 32;
// Where the 5 GiB file is read: around and past 4 GiB, and its end. On disk
// it is sparse and holds the synthetic bytes only in these ranges.
constexpr uint64_t kBigReads[] = {kG4 - 100, kG4, kG4 + 777, kBigSize - 10};
constexpr uint64_t kBigReadLen = 70000;

std::vector<vhbscen::disk_range> big_ranges() {
  std::vector<vhbscen::disk_range> v;
  for (uint64_t off : kBigReads)
    v.push_back({"Media", "big.bin", off, std::min(kBigReadLen, kBigSize - off)});
  return v;
}

std::string demo_doc() {
  std::ifstream f(VHB_EXAMPLES_DIR "/demo-tree.json");
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct world {
  std::string (*doc)();
  std::vector<vhbscen::disk_range> (*ranges)();
};
const world kMediaWorld = {[] { return std::string(kTree); }, big_ranges};
const world kNoUsersWorld = {[] { return std::string(kNoUsers); }, nullptr};
const world kDemoWorld = {demo_doc, nullptr};

// ---- reaching the server -------------------------------------------------------

struct peer {
  via v;
  const vhbtest::samba_server *smb;  // VIA_SAMBA only
  int port;                          // VIA_TCP: the fake's listener
  bool fake() const { return v != VIA_SAMBA; }
  // The client talks to it over a TCP stream.
  bool stream() const { return v == VIA_SAMBA || v == VIA_TCP; }
};

void fault(const char *what, int v) {
  ASSERT_EQ(vhsmb1c_fake_set_fault(what, v), 0) << what;
}

// The fake transport answers only the host "fake"; through the tunnel any
// well-formed host does.
int connect(const peer &p, const char *user, const char *pass) {
  if (p.v == VIA_SAMBA) return vhsmb1c_connect("127.0.0.1", p.smb->port(), "", user, pass);
  if (p.v == VIA_TCP) return vhsmb1c_connect("127.0.0.1", p.port, "", user, pass);
  return vhsmb1c_connect(p.v == VIA_FAKE ? "FaKe" : "media.example", 0, "", user, pass);
}

void connect_ok(const peer &p, const char *user, const char *pass) {
  ASSERT_EQ(connect(p, user, pass), 0)
      << vhsmb1c_last_error() << (p.smb ? "\n" + p.smb->read_log() : std::string());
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

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct item {
  std::string path;
  bool folder = false;
  long long size = -1, mtime_ms = -1;
};

std::map<std::string, item> listed_items() {
  std::map<std::string, item> m;
  const rapidjson::Document d = json(vhsmb1c_list_json());
  if (!d.IsObject() || !d.HasMember("items")) return m;
  for (const auto &e : d["items"].GetArray())
    m[e["name"].GetString()] = {e["path"].GetString(), e["folder"].GetBool(), e["size"].GetInt64(),
                                e["mtime_ms"].GetInt64()};
  return m;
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
    if ((uint8_t)got[i] != vhbscen::synthetic_byte(id, off + i)) {
      ADD_FAILURE() << "byte at " << off + i;
      return;
    }
}

void expect_error(int rc, int code, const std::string &text) {
  EXPECT_EQ(rc, code);
  EXPECT_EQ(vhsmb1c_last_error(), text);
}

// ---- scenarios ---------------------------------------------------------------

void logon_first_user_any_case(const peer &p) {
  for (const char *u : {"root", "ROOT", "rOoT"}) {
    connect_ok(p, u, kPass);
    EXPECT_FALSE(session_flag("guest")) << u;
  }
}

// Identities other than the account's. The servers differ here: the fake
// (without "map_to_guest") refuses every name that is none of its users',
// while Samba ("map to guest = Bad User") makes any name it has no account
// for a guest, the empty name included. Both refuse the account without
// its password.
void identities_without_the_password(const peer &p) {
  enum outcome { REFUSED, GUEST, USER };
  const struct {
    const char *user, *pass;
    outcome fake, samba;
  } cases[] = {
      {"bob", "pw2", USER, GUEST},       // the fake's second user; Samba has no bob
      {"carol", "pw1", REFUSED, GUEST},  // no account on either
      {"carol", "", REFUSED, GUEST},     // no account, the empty password
      {"root", "", REFUSED, REFUSED},    // the account without its password
      {"", "pw1", REFUSED, GUEST},       // a password without a name
      {"", "", GUEST, GUEST},            // anonymous
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.user) + "%" + c.pass);
    const outcome want = p.fake() ? c.fake : c.samba;
    const int rc = connect(p, c.user, c.pass);
    if (want == REFUSED) {
      expect_error(rc, VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
      continue;
    }
    ASSERT_EQ(rc, 0) << vhsmb1c_last_error();
    EXPECT_EQ(session_flag("guest"), want == GUEST);
    const int h = vhsmb1c_open("Media", "Movies/b.txt");
    ASSERT_GT(h, 0) << vhsmb1c_last_error();
    EXPECT_EQ(read_range(h, 0, 100), "hello, fake");
  }
}

void wrong_password(const peer &p) {
  if (p.fake()) fault("reset_counts", 0);
  const long long frames0 = vhsmb1c_frame_count();
  expect_error(connect(p, kUser, "pw2"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
  EXPECT_EQ(vhsmb1c_last_status(), 0xC000006Du);
  // A named identity is not retried: NEGOTIATE and the two logon legs.
  EXPECT_EQ(vhsmb1c_frame_count() - frames0, 3);
  if (p.fake()) {
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_NEGOTIATE), 1);
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 2);
  }
  expect_error(vhsmb1c_shares(), VHSMB1C_E_NOSESSION, "not connected");
}

void empty_password_is_guest(const peer &p) {
  if (p.fake()) fault("reset_counts", 0);
  const long long frames0 = vhsmb1c_frame_count();
  connect_ok(p, "", "");
  EXPECT_TRUE(session_flag("guest"));
  EXPECT_FALSE(session_flag("signing"));
  EXPECT_EQ(vhsmb1c_frame_count() - frames0, 3);
  if (p.fake()) {
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 2);
  }
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  // The guest reads what a named user reads.
  const int h = vhsmb1c_open("Media", "Movies/b.txt");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  EXPECT_EQ(read_range(h, 0, 100), "hello, fake");
}

void no_users(const peer &p) {
  connect_ok(p, "", "");
  EXPECT_TRUE(session_flag("guest"));
  const int h = vhsmb1c_open("Media", "x");
  EXPECT_GT(h, 0) << vhsmb1c_last_error();
  // Without accounts a password matches nothing.
  expect_error(connect(p, "carol", "secret"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
}

void shares_without_ipc(const peer &p) {
  connect_ok(p, kUser, kPass);
  if (p.fake()) fault("reset_counts", 0);
  const long long frames0 = vhsmb1c_frame_count();
  ASSERT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(0), "Media");
  EXPECT_STREQ(vhsmb1c_share_name(1), "Other");
  EXPECT_STREQ(vhsmb1c_share_name(2), "");
  // IPC$, the srvsvc pipe, bind and NetShareEnumAll, the pipe closed.
  EXPECT_EQ(vhsmb1c_frame_count() - frames0, 5);
  if (p.fake()) {
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_TREE_CONNECT), 1);
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_NT_CREATE), 1);
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_TRANS), 2);
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_CLOSE), 1);
  }
}

// The client's hidden rule over the same folder on every server; the fake's
// search pages come from its "page" switch, Samba's are its own.
void listing_hidden_and_paging(const peer &p) {
  connect_ok(p, kUser, kPass);
  struct pages {
    int page;
    long long searches;
  };
  // "." and ".." and 7 children: pages of the "page" switch, or 50.
  const std::vector<pages> fake_pages = {{0, 1}, {2, 5}, {4, 3}, {8, 2}, {9, 1}};
  const std::vector<pages> runs = p.fake() ? fake_pages : std::vector<pages>{{0, 0}};
  for (const auto &r : runs) {
    SCOPED_TRACE(r.page);
    if (p.fake()) {
      fault("page", r.page);
      fault("reset_counts", 0);
    }
    ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_list_hidden_count(), 3);
    const std::vector<std::string> want = {"C.mkv", "Sub", "a.mkv", "b.txt"};
    // The fake keeps its folders in byte order; the client passes the
    // server's order on, which on Samba is the directory's.
    EXPECT_EQ(p.fake() ? listed_names() : sorted(listed_names()), want);
    if (p.fake()) {
      EXPECT_EQ(vhsmb1c_fake_calls(CMD_TRANS2), r.searches);
      EXPECT_EQ(vhsmb1c_fake_calls(CMD_NT_CREATE), 1);  // the folder, opened once
      EXPECT_EQ(vhsmb1c_fake_calls(CMD_CLOSE), 1);
    }
  }
  const std::map<std::string, item> items = listed_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.at("Sub").path, "Movies/Sub");
  EXPECT_TRUE(items.at("Sub").folder);
  EXPECT_FALSE(items.at("a.mkv").folder);
  EXPECT_EQ(items.at("a.mkv").size, 1234);
  EXPECT_EQ(items.at("a.mkv").mtime_ms, 1600000000000LL);
  EXPECT_EQ(items.at("b.txt").size, 11);
  EXPECT_EQ(items.at("C.mkv").mtime_ms, 1700000000000LL);
  EXPECT_EQ(items.at("Sub").mtime_ms, 1700000000000LL);
  EXPECT_EQ(vhsmb1c_list("Media/Movies", "Sub"), 1);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"deep.txt"});
  EXPECT_EQ(vhsmb1c_list("Media", ""), 4);
  EXPECT_EQ(sorted(listed_names()),
            (std::vector<std::string>{"Movies", "big.bin", "many", "mid.bin"}));
  EXPECT_EQ(vhsmb1c_list("Media", "Movies/@eaDir"), 0) << vhsmb1c_last_error();
  expect_error(vhsmb1c_list("Media", "nope"), VHSMB1C_E_NOTFOUND,
               "OPEN DIR: OBJECT_NAME_NOT_FOUND");
}

void content_at_any_range(const peer &p) {
  connect_ok(p, kUser, kPass);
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
  EXPECT_EQ(vhsmb1c_size(big), (long long)kBigSize);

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
  for (uint64_t off : kBigReads) {
    SCOPED_TRACE(off);
    const std::string got = read_range(big, (long long)off, kBigReadLen);
    EXPECT_EQ(got.size(), std::min<uint64_t>(kBigReadLen, kBigSize - off));
    expect_synthetic(got, kBigId, off);
  }
  EXPECT_EQ(vhsmb1c_read_at(big, (long long)kBigSize, &one, 1), 0);
}

// vhsmb1c_read_full gives what a loop of vhsmb1c_read_at gives: one read
// after another over the fake and the tunnel, a window of reads in flight
// over TCP; either way one request per read size.
void read_full_like_read_at(const peer &p) {
  connect_ok(p, kUser, kPass);
  EXPECT_EQ(g_s.io.send != nullptr, p.stream()) << "only a stream keeps reads in flight";
  const int t = vhsmb1c_open("Media", "Movies/b.txt");
  const int m = vhsmb1c_open("Media", "mid.bin");
  const int big = vhsmb1c_open("Media", "big.bin");
  ASSERT_GT(t, 0) << vhsmb1c_last_error();
  ASSERT_GT(m, 0) << vhsmb1c_last_error();
  ASSERT_GT(big, 0) << vhsmb1c_last_error();
  const long long chunk = vhb_read_chunk(&g_s, 65280);
  // What each read of the window asks for (larger over TCP to Samba).
  const long long wchunk = vhb_read_window_chunk(&g_s);
  const struct {
    int h;
    uint64_t id;  // 0: no synthetic content
    long long off, len, want;
  } spans[] = {
      {t, 0, 0, 100, 11},
      {t, 0, 7, 3, 3},
      {t, 0, 11, 5, 0},
      {m, kMidId, 0, 3000000, 3000000},
      {m, kMidId, 2999000, 5000, 1000},
      {m, kMidId, 123457, 3 * chunk + 5, 3 * chunk + 5},
      {m, kMidId, 3000000, 1, 0},
      {big, kBigId, (long long)kBigReads[0], (long long)kBigReadLen, (long long)kBigReadLen},
      {big, kBigId, (long long)kBigReads[2], (long long)kBigReadLen, (long long)kBigReadLen},
      {big, kBigId, (long long)kBigReads[3], (long long)kBigReadLen, 10},
  };
  for (const auto &s : spans) {
    SCOPED_TRACE(std::to_string(s.off) + " " + std::to_string(s.len));
    std::string buf((size_t)s.len, '\0');
    const long long frames0 = vhsmb1c_frame_count();
    ASSERT_EQ(vhsmb1c_read_full(s.h, s.off, buf.data(), (int)s.len), s.want)
        << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_frame_count() - frames0, (s.want + wchunk - 1) / wchunk);
    buf.resize((size_t)s.want);
    EXPECT_TRUE(buf == read_range(s.h, s.off, (size_t)s.len)) << "read_full and read_at differ";
    if (s.id) expect_synthetic(buf, s.id, (uint64_t)s.off);
  }
  EXPECT_EQ(g_s.broken, 0);
}

void sixty_four_handles(const peer &p) {
  connect_ok(p, kUser, kPass);
  if (p.fake()) fault("reset_counts", 0);
  std::vector<int> hs;
  for (int i = 0; i < 64; i++) {
    const int h = vhsmb1c_open("Media", ("many/h" + std::to_string(i)).c_str());
    ASSERT_GT(h, 0) << i << ": " << vhsmb1c_last_error();
    ASSERT_EQ(std::count(hs.begin(), hs.end(), h), 0) << "handle " << h << " given twice";
    hs.push_back(h);
  }
  const long long frames0 = vhsmb1c_frame_count();
  const int over = vhsmb1c_open("Media", "mid.bin");
  if (p.fake()) {
    // The fake's own 64 handle slots are full too: it refuses the open with
    // its default NT_CREATE status before the client's limit is reached.
    expect_error(over, VHSMB1C_E_NOTFOUND, "OPEN FILE: OBJECT_NAME_NOT_FOUND");
    EXPECT_EQ(vhsmb1c_frame_count() - frames0, 1);
  } else {
    // Samba opens the file; the client's table is full, so it closes it again.
    expect_error(over, VHSMB1C_E_LIMIT, "too many open files (64)");
    EXPECT_EQ(vhsmb1c_frame_count() - frames0, 2);
  }
  // Every handle reaches its own file.
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(vhsmb1c_size(hs[i]), i);
    if (i > 0) {
      const std::string b = read_range(hs[i], i - 1, 1);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ((uint8_t)b[0], vhbscen::synthetic_byte(kFirstGeneratedId + i, i - 1));
    }
  }
  vhsmb1c_close(hs[10]);
  const int again = vhsmb1c_open("Media", "mid.bin");
  EXPECT_GT(again, 0) << "the freed slot is taken again: " << vhsmb1c_last_error();
  EXPECT_NE(again, hs[10]);
  EXPECT_EQ(vhsmb1c_size(again), 3000000);
  EXPECT_EQ(vhsmb1c_size(hs[10]), VHSMB1C_E_ARG) << "the closed handle names no file";
  if (p.fake()) {
    EXPECT_EQ(vhsmb1c_fake_calls(CMD_CLOSE), 1);
  }
}

// A session that signs: every request after the logon is signed, so the
// client verified every reply (an unverified reply fails its command).
void signed_session(const peer &p) {
  connect_ok(p, kUser, kPass);
  EXPECT_TRUE(session_flag("signing"));
  const long long frames0 = vhsmb1c_frame_count(), signs0 = g_s.signs_sent;
  const unsigned seq0 = g_s.sign_seq;
  EXPECT_EQ(seq0, 2u);  // the logon pair took 0 and 1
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
  const long long frames = vhsmb1c_frame_count() - frames0;
  EXPECT_GE(frames, 14);
  EXPECT_EQ(g_s.signs_sent - signs0, frames);
  EXPECT_EQ(g_s.sign_seq - seq0, 2 * (unsigned)frames);
  // A guest session does not sign.
  connect_ok(p, "", "");
  EXPECT_FALSE(session_flag("signing"));
  const long long signs1 = g_s.signs_sent;
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  EXPECT_EQ(g_s.signs_sent, signs1);
}

void signing_required_plain(const peer &p) {
  fault("no_extsec", 1);
  signed_session(p);
}

void plain_logon(const peer &p) {
  fault("no_extsec", 1);
  connect_ok(p, "ROOT", kPass);
  EXPECT_FALSE(session_flag("guest"));
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 1);
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  expect_error(connect(p, kUser, "pw2"), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
  connect_ok(p, "", "");
  EXPECT_TRUE(session_flag("guest"));
}

void counters_of_a_whole_visit(const peer &p) {
  connect_ok(p, kUser, kPass);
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

// The junk reply: too short for the fake link, a failed post for the
// tunnel, and over TCP an NBSS header whose type byte is the 'g'.
void fault_garbage(const peer &p) {
  fault("garbage", 1);
  const char *text = p.v == VIA_FAKE  ? "fake reply too short"
                     : p.v == VIA_TCP ? "NBSS type byte 67"
                                      : "transport failure";
  const int code = p.v == VIA_TUNNEL ? VHSMB1C_E_NETWORK : VHSMB1C_E_PROTOCOL;
  expect_error(connect(p, kUser, kPass), code, text);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_NEGOTIATE), 0);  // garbage answers are not counted
  connect_ok(p, kUser, kPass);
  // Inside a session the command fails, and the connection is out of step:
  // nothing more is sent over it until the next connect.
  fault("garbage", 1);
  expect_error(vhsmb1c_shares(), code, text);
  const long long frames0 = vhsmb1c_frame_count();
  expect_error(vhsmb1c_shares(), VHSMB1C_E_NOSESSION,
               "the connection to the server was lost; connect again");
  EXPECT_EQ(vhsmb1c_frame_count(), frames0);
  connect_ok(p, kUser, kPass);
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
}

void fault_logon_fail(const peer &p) {
  fault("logon_fail", 1);
  expect_error(connect(p, kUser, kPass), VHSMB1C_E_AUTH, "SESSION_SETUP: LOGON_FAILURE");
  connect_ok(p, kUser, kPass);
  // An anonymous logon that is refused gets one more connection.
  fault("logon_fail", 1);
  fault("reset_counts", 0);
  connect_ok(p, "", "");
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_NEGOTIATE), 2);
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 4);
}

void fault_refuse_nt1(const peer &p) {
  fault("refuse_nt1", 1);
  expect_error(connect(p, kUser, kPass), VHSMB1C_E_UNSUPPORTED, "NEGOTIATE: NOT_SUPPORTED");
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 0);
}

void fault_no_ipc(const peer &p) {
  fault("no_ipc", 1);
  connect_ok(p, kUser, kPass);
  expect_error(vhsmb1c_shares(), VHSMB1C_E_NOTFOUND, "TREE_CONNECT IPC$: BAD_NETWORK_NAME");
  EXPECT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
}

void fault_no_extsec(const peer &p) {
  fault("no_extsec", 1);
  fault("reset_counts", 0);
  connect_ok(p, kUser, kPass);
  // One leg: the logon went without extended security.
  EXPECT_EQ(vhsmb1c_fake_calls(CMD_SESSION_SETUP), 1);
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
}

// The fake link answers only the host "fake"; the tunnel's record any
// well-formed host and port, the listener whatever name reaches it.
void fake_host_only(const peer &p) {
  if (p.v == VIA_FAKE) {
    expect_error(vhsmb1c_connect("elsewhere", 0, "", kUser, kPass), VHSMB1C_E_NETWORK,
                 "cannot connect to elsewhere:445 (no fake server for elsewhere)");
  } else if (p.v == VIA_TCP) {
    EXPECT_EQ(vhsmb1c_connect("localhost", p.port, "", kUser, kPass), 0) << vhsmb1c_last_error();
  } else {
    EXPECT_EQ(vhsmb1c_connect("elsewhere", 139, "", kUser, kPass), 0) << vhsmb1c_last_error();
  }
}

// The demo tree of examples/ serves a browsing session.
void demo_tree(const peer &p) {
  connect_ok(p, "demo", "demo");
  ASSERT_EQ(vhsmb1c_shares(), 2);
  EXPECT_STREQ(vhsmb1c_share_name(1), "Public");
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 3) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 2);
  EXPECT_EQ(vhsmb1c_list("Media/Photos", "2024"), 250) << vhsmb1c_last_error();
  const int h = vhsmb1c_open("Media", "README.txt");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  EXPECT_EQ(read_range(h, 2, 9), "demo tree");
  EXPECT_EQ(vhsmb1c_list("Public", ""), 2) << vhsmb1c_last_error();
  // A guest gets Media, the one share that takes guests, and the share list.
  connect_ok(p, "", "");
  EXPECT_TRUE(session_flag("guest"));
  ASSERT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list("Media", "Movies"), 3) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list("Public", ""), VHSMB1C_E_AUTH);
  EXPECT_EQ(vhsmb1c_last_error(), std::string("TREE_CONNECT Public: ACCESS_DENIED"));
}

// ---- the table -------------------------------------------------------------------

// One row per scenario: its world, the ways it runs, and whether the server
// requires signing (the fake's "sign_required", Samba's "server signing =
// mandatory"). Fault switches, command counters, the "page" switch, a world
// without users and a logon without extended security (Samba always
// negotiates it) have no Samba counterpart, so those rows have no Samba way.
struct scenario {
  const char *name;
  void (*run)(const peer &);
  const world *w;
  unsigned ways;
  bool sign_required;
};
const scenario kScenarios[] = {
    {"LogonFirstUserAnyCase", logon_first_user_any_case, &kMediaWorld, ON_ALL, false},
    {"IdentitiesWithoutThePassword", identities_without_the_password, &kMediaWorld, ON_ALL, false},
    {"WrongPassword", wrong_password, &kMediaWorld, ON_ALL, false},
    {"EmptyPasswordIsGuest", empty_password_is_guest, &kMediaWorld, ON_ALL, false},
    {"NoUsers", no_users, &kNoUsersWorld, ON_FAKES, false},
    {"SharesWithoutIpc", shares_without_ipc, &kMediaWorld, ON_ALL, false},
    {"ListingHiddenAndPaging", listing_hidden_and_paging, &kMediaWorld, ON_ALL, false},
    {"ContentAtAnyRange", content_at_any_range, &kMediaWorld, ON_ALL, false},
    {"ReadFullLikeReadAt", read_full_like_read_at, &kMediaWorld, ON_ALL, false},
    {"ReadFullSigned", read_full_like_read_at, &kMediaWorld, ON_ALL, true},
    {"SixtyFourHandles", sixty_four_handles, &kMediaWorld, ON_ALL, false},
    {"SigningRequired", signed_session, &kMediaWorld, ON_ALL, true},
    {"SigningRequiredPlainLogon", signing_required_plain, &kMediaWorld, ON_FAKES, true},
    {"PlainLogon", plain_logon, &kMediaWorld, ON_FAKES, false},
    {"CountersOfAWholeVisit", counters_of_a_whole_visit, &kMediaWorld, ON_FAKES, false},
    {"FaultGarbage", fault_garbage, &kMediaWorld, ON_FAKES, false},
    {"FaultLogonFail", fault_logon_fail, &kMediaWorld, ON_FAKES, false},
    {"FaultRefuseNt1", fault_refuse_nt1, &kMediaWorld, ON_FAKES, false},
    {"FaultNoIpc", fault_no_ipc, &kMediaWorld, ON_FAKES, false},
    {"FaultNoExtsec", fault_no_extsec, &kMediaWorld, ON_FAKES, false},
    {"FakeHostOnly", fake_host_only, &kMediaWorld, ON_FAKES, false},
    {"DemoTree", demo_tree, &kDemoWorld, ON_FAKES, false},
};
constexpr size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

// A private Samba serving one world, started once per world and signing
// setting and shared by every scenario of this process that needs it.
struct samba_world {
  std::unique_ptr<vhbtest::samba_server> smb;
  std::string error;  // the world has no Samba counterpart or was not built
};

std::map<std::pair<const world *, bool>, samba_world> &samba_worlds() {
  static std::map<std::pair<const world *, bool>, samba_world> m;
  return m;
}

const samba_world &samba_for(const world &w, bool sign_required) {
  samba_world &sw = samba_worlds()[{&w, sign_required}];
  if (sw.smb || !sw.error.empty()) return sw;
  const std::string doc = w.doc();
  vhbtest::samba_options o;
  if (!vhbscen::samba_options_for(doc, sign_required ? "mandatory" : "auto", &o, &sw.error))
    return sw;
  sw.smb = std::make_unique<vhbtest::samba_server>(o);
  const std::vector<vhbscen::disk_range> ranges =
      w.ranges ? w.ranges() : std::vector<vhbscen::disk_range>{};
  if (sw.smb->running() && !vhbscen::build_on_disk(doc, *sw.smb, ranges, &sw.error))
    sw.error = "building the world on disk: " + sw.error;
  return sw;
}

using run_case = std::pair<size_t, via>;

std::vector<run_case> all_cases() {
  std::vector<run_case> v;
  for (size_t i = 0; i < kScenarioCount; i++)
    for (via w : {VIA_FAKE, VIA_TUNNEL, VIA_TCP, VIA_SAMBA})
      if (kScenarios[i].ways & (1u << w)) v.push_back({i, w});
  return v;
}

class Scenario : public ::testing::TestWithParam<run_case> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  // The session goes first (its logoff still reaches the listener), the
  // listener before the next row loads another tree.
  void TearDown() override {
    vhsmb1c_use_sockets();
    listener.reset();
  }
  static void TearDownTestSuite() { samba_worlds().clear(); }
  std::unique_ptr<vhbtest::FakeListener> listener;
};

TEST_P(Scenario, Runs) {
  const auto [i, v] = GetParam();
  const scenario &s = kScenarios[i];
  peer p{v, nullptr, 0};
  if (v == VIA_SAMBA) {
    const samba_world &sw = samba_for(*s.w, s.sign_required);
    ASSERT_TRUE(sw.error.empty()) << sw.error;
    VHB_REQUIRE_PEER(*sw.smb);
    p.smb = sw.smb.get();
  } else {
    const std::string doc = s.w->doc();
    ASSERT_FALSE(doc.empty());
    ASSERT_EQ(vhsmb1c_use_fake(doc.c_str()), 0) << vhsmb1c_last_error();
    if (v == VIA_TUNNEL) {
      ASSERT_EQ(vhsmb1c_use_io(vhsmb1c_io_fake()), 0) << vhsmb1c_last_error();
    }
    if (v == VIA_TCP) {
      ASSERT_EQ(vhsmb1c_use_sockets(), 0);
      listener = std::make_unique<vhbtest::FakeListener>();
      ASSERT_TRUE(listener->listening()) << listener->why_not();
      p.port = listener->port();
    }
    if (s.sign_required) fault("sign_required", 1);
  }
  s.run(p);
}

std::string case_name(const ::testing::TestParamInfo<run_case> &info) {
  static const char *const suffix[] = {"_Fake", "_Tunnel", "_Tcp", "_Samba"};
  return std::string(kScenarios[info.param.first].name) + suffix[info.param.second];
}

INSTANTIATE_TEST_SUITE_P(Table, Scenario, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
