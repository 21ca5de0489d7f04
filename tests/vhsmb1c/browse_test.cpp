// The browsing interface: the path split and the hidden-name rule as tables,
// the listing text and its items written from the records (exact bytes, the
// lifetimes of the texts, a text without memory), and the
// share and listing calls against a scripted server: how share and path
// combine, what is refused before anything is sent, and what a failure
// leaves readable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vhb_sess/search_util.h"
#include "vhb_util/vhb_json.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

// Each row splits one path and checks either the pieces or the error text. Leading, doubled and
// trailing separators of both kinds collapse, so "\\\\Media\\\\a\\\\b\\" gives share "Media" and
// sub path "a/b", joined with forward slashes.
TEST(SplitPath, Table) {
  const std::string s80(80, 's'), s81(81, 's');
  // Capacities include the terminator: "Media" fits a share_cap of 6 and is refused at 5. The
  // 80-byte bound holds apart from the capacity, so 81 bytes fail even with room for 200. A short
  // sub buffer has its own code and names the size needed, "abc" plus its terminator being 4
  // bytes.
  struct {
    const char *path;
    int share_cap, sub_cap;
    // Kept apart from sub_cap so that rows can pair them wrongly: a null buffer with capacity 10
    // and a real buffer with capacity 0 must both be refused. Null with 0 is the valid way to ask
    // for the share alone.
    bool null_sub;
    int rc;
    const char *share, *sub, *text;
  } cases[] = {
      {"//Media\\Movies/x", 82, 1026, false, 0, "Media", "Movies/x", nullptr},
      {"//Media\\Movies/x", 82, 0, true, 0, "Media", nullptr, nullptr},
      {"Media", 82, 1026, false, 0, "Media", "", nullptr},
      {"\\\\Media\\\\a\\\\b\\", 82, 1026, false, 0, "Media", "a/b", nullptr},
      {"/Média/日本", 82, 1026, false, 0, "Média", "日本", nullptr},
      {"//Media\\Movies/x", 82, 10, true, VHSMB1C_E_ARG, nullptr, nullptr, "bad argument"},
      {"Media", 82, 0, false, VHSMB1C_E_ARG, nullptr, nullptr, "bad argument"},
      {"Media", 0, 0, true, VHSMB1C_E_ARG, nullptr, nullptr, "bad argument"},
      {"Media", 82, -1, true, VHSMB1C_E_ARG, nullptr, nullptr, "bad argument"},
      {"", 82, 1026, false, VHSMB1C_E_ARG, nullptr, nullptr, "the path does not name a share"},
      {"//\\/", 82, 1026, false, VHSMB1C_E_ARG, nullptr, nullptr, "the path does not name a share"},
      {s80.c_str(), 82, 0, true, 0, s80.c_str(), nullptr, nullptr},
      {s80.c_str(), 81, 0, true, 0, s80.c_str(), nullptr, nullptr},
      {s81.c_str(), 200, 0, true, VHSMB1C_E_ARG, nullptr, nullptr,
       "share name longer than 80 bytes"},
      {"Media", 5, 0, true, VHSMB1C_E_ARG, nullptr, nullptr, "share name longer than 80 bytes"},
      {"Media", 6, 0, true, 0, "Media", nullptr, nullptr},
      {"Media/a/../b", 82, 1026, false, VHSMB1C_E_ARG, nullptr, nullptr,
       "\"..\" is not a valid name component"},
      {"Media/abc", 82, 3, false, VHSMB1C_E_BUFFER, nullptr, nullptr, "the name needs 4 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.share_cap) + "/" +
                 std::to_string(c.sub_cap));
    // Both arrays are larger than any capacity in the table. The filler differs from every
    // expected piece, so a success that writes nothing fails the comparison, also where the
    // expected sub path is empty.
    char share[256] = "unchanged", sub[2048] = "unchanged";
    EXPECT_EQ(vhsmb1c_split_path(c.path, share, c.share_cap, c.null_sub ? nullptr : sub, c.sub_cap),
              c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(share, c.share);
      if (c.sub) {
        EXPECT_STREQ(sub, c.sub);
      }
    } else {
      EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    }
  }
  char share[82];
  // Null arguments stand outside the table because the loop builds a std::string from the path and
  // passes a real share buffer each time.
  EXPECT_EQ(vhsmb1c_split_path(nullptr, share, 82, nullptr, 0), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_split_path("Media", nullptr, 82, nullptr, 0), VHSMB1C_E_ARG);
}

// The first byte decides: '.', '$' or '@' hides a name. The same characters further in do not, as
// "C$", "a.git" and " .x" show, and a null or empty name counts as not hidden.
TEST(HiddenName, OneRuleForTheCallAndTheListing) {
  struct {
    const char *name;
    int hidden;
  } cases[] = {
      {"$RECYCLE.BIN", 1}, {".hidden", 1}, {"@eaDir", 1}, {".", 1},     {"C$", 0}, {"", 0},
      {nullptr, 0},        {"a.git", 0},   {" .x", 0},    {"Ärger", 0},
  };
  for (const auto &c : cases) {
    const char *shown = c.name ? c.name : "(null)";
    EXPECT_EQ(vhsmb1c_is_hidden_name(c.name), c.hidden) << shown;
    // The search's feed leaves out the folder itself and names it cannot
    // keep; every other name is flagged by the same rule.
    if (!c.name || !c.name[0] || strcmp(c.name, ".") == 0) continue;
    // A fresh draft for each name, so the counters below can be compared with 0 or 1 directly.
    vhb_listing_draft q{};
    vhb_listing_feed(c.name, 1, 0, 0, 0x80, &q);
    // A hidden name still gets a record; it is flagged and counted in n_hidden instead of n_items.
    // This must be an ASSERT, since the next line reads the first record.
    ASSERT_EQ(q.list.items.n, 1u) << shown;
    EXPECT_EQ(q.list.items.p[0].hidden, c.hidden) << shown;
    EXPECT_EQ(q.list.n_hidden, c.hidden) << shown;
    EXPECT_EQ(q.list.n_items, 1 - c.hidden) << shown;
    vhb_listing_free(&q.list);
  }
}

// ---- listing text and items ----------------------------------------------------

class Browse : public SessTest {
 protected:
  void SetUp() override {
    vhb_ensure();  // later calls must not clear what the test sets up
    SessTest::SetUp();
  }
};

const std::string kOdd = "q\"b\\\t\n\r\x01\x08\x1f\x7f/é😀";
const std::string kOddText = "q\\\"b\\\\\\t\\n\\r\\u0001\\u0008\\u001f\x7f/é😀";
// The escaping has to appear twice, in the name and again in the path, which is the listed folder,
// a slash and the name.
const std::string kItem0 = "{\"name\":\"" + kOddText + "\",\"path\":\"d/" + kOddText +
                           "\",\"folder\":false,\"size\":9,\"mtime_ms\":-1,\"hidden\":false}";
// A folder is written with size -1 although its record in install_two() carries 1234.
const std::string kItem1 =
    "{\"name\":\"Sub\",\"path\":\"d/Sub\",\"folder\":true,\"size\":-1,"
    "\"mtime_ms\":1700000000000,\"hidden\":false}";

// Four of the six records are hidden and sit around the visible ones. The visible items 0 and 1
// are therefore records 1 and 4, which shows up any code that uses an item number as a record
// index.
void install_two() {
  install_listing("MEDIA", "d",
                  {{".a", 1},
                   {kOdd, 9, -1, 0},
                   {"$b", 1},
                   {"@c", 1, 0, 1},
                   {"Sub", 1234, 1700000000000LL, 1},
                   {".d", 1}});
}

// No listing and a listing of an empty folder give different texts, "[]" and an object with an
// empty array, so a caller can tell them apart.
TEST_F(Browse, TextsAreWrittenFromTheRecords) {
  EXPECT_STREQ(vhsmb1c_list_json(), "[]") << "no listing";
  EXPECT_STREQ(vhsmb1c_item_json(0), "");
  install_listing("MEDIA", "d", {});
  EXPECT_STREQ(vhsmb1c_list_json(), "{\"items\":[]}") << "an empty folder";
  EXPECT_STREQ(vhsmb1c_item_json(0), "");

  install_two();
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 4);
  EXPECT_EQ(std::string(vhsmb1c_list_json()), "{\"items\":[" + kItem0 + "," + kItem1 + "]}");
  EXPECT_EQ(std::string(vhsmb1c_item_json(0)), kItem0);
  EXPECT_EQ(std::string(vhsmb1c_item_json(1)), kItem1);
  // Index 2 is one past the last visible item although six records exist; the extremes check that
  // the range test itself does not overflow.
  for (int i : {2, -1, INT32_MIN, INT32_MAX}) EXPECT_STREQ(vhsmb1c_item_json(i), "") << i;
}

// The text the search once wrote as it went, byte for byte.
TEST_F(Browse, ListingTextExact) {
  // Of the ten records, ".", ".." and the empty name vanish without being counted, three are
  // counted as hidden and four are written. The odd name holds a backslash followed by the letter
  // t and then a real tab, which must come out as \\t and \t.
  install_listing("Music", "music/jazz",
                  {{".", 0, 0, 1},
                   {"..", 0, 0, 1},
                   {".git", 0, 5, 1},
                   {"$RECYCLE.BIN", 0, 5, 1},
                   {"@eaDir", 0, 5, 0},
                   {"a.mp3", 5, -1, 0},
                   {"Sub", 1234, 1700000000000LL, 1},
                   {"q\"b\\t\tn\nr\r\x01\x08\x0c\x1f\x7f/é日😀", 9, 0, 0},
                   {"", 1, 1, 0},
                   {"x.git", 1, 2, 0}});
  const std::string want =
      "{\"items\":["
      "{\"name\":\"a.mp3\",\"path\":\"music/jazz/a.mp3\",\"folder\":false,\"size\":5,"
      "\"mtime_ms\":-1,\"hidden\":false},"
      "{\"name\":\"Sub\",\"path\":\"music/jazz/Sub\",\"folder\":true,\"size\":-1,"
      "\"mtime_ms\":1700000000000,\"hidden\":false},"
      "{\"name\":\"q\\\"b\\\\t\\tn\\nr\\r\\u0001\\u0008\\u000c\\u001f\x7f/é日😀\","
      "\"path\":\"music/jazz/q\\\"b\\\\t\\tn\\nr\\r\\u0001\\u0008\\u000c\\u001f\x7f/é日😀\","
      "\"folder\":false,\"size\":9,\"mtime_ms\":0,\"hidden\":false},"
      "{\"name\":\"x.git\",\"path\":\"music/jazz/x.git\",\"folder\":false,\"size\":1,"
      "\"mtime_ms\":2,\"hidden\":false}"
      "]}";
  const std::string got = vhsmb1c_list_json();
  EXPECT_EQ(got, want);
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 3);
  vhb_jdoc d;
  EXPECT_EQ(vhb_json_parse(&d, got.data(), got.size()), 0) << "the text is valid JSON";

  // For the share root the folder is empty, and the path is then the bare name with no leading
  // slash.
  install_listing("Music", "", {{"song.flac", 10, 3000, 0}});
  EXPECT_STREQ(vhsmb1c_list_json(),
               "{\"items\":[{\"name\":\"song.flac\",\"path\":\"song.flac\",\"folder\":false,"
               "\"size\":10,\"mtime_ms\":3000,\"hidden\":false}]}");
}

TEST_F(Browse, TheListingTextLivesWithItsListing) {
  install_two();
  const char *t = vhsmb1c_list_json();
  // A copy of the bytes, so that the later check compares the text at t with what it was and not
  // with itself.
  const std::string text = t;
  // Both sides are char pointers, so this compares addresses: the second call must return the same
  // block, not an equal text.
  EXPECT_EQ(vhsmb1c_list_json(), t) << "written once per listing";
  EXPECT_EQ(std::string(vhsmb1c_item_json(0)), kItem0);
  (void)vhsmb1c_session_json();
  EXPECT_EQ(std::string(t), text) << "item texts and the report do not release it";
  EXPECT_EQ(g_s.list.json, t) << "the session owns it";
  install_listing("MEDIA", "e", {{"z", 1}});
  EXPECT_EQ(g_s.list.json, nullptr) << "a new listing drops the old text";
  EXPECT_NE(std::string(vhsmb1c_list_json()).find("\"path\":\"e/z\""), std::string::npos);
}

TEST_F(Browse, AListingTextWithoutMemoryIsEmptyAndWrittenLater) {
  install_two();
  // The failed attempt must leave json null. That is what lets the next call build the text afresh
  // instead of handing out an empty or partial one.
  vhb_buf_test_fail_next_alloc();
  EXPECT_STREQ(vhsmb1c_list_json(), "");
  EXPECT_STREQ(vhsmb1c_last_error(), "out of memory");
  EXPECT_EQ(g_s.list.json, nullptr);
  EXPECT_EQ(std::string(vhsmb1c_list_json()), "{\"items\":[" + kItem0 + "," + kItem1 + "]}");
  const char *kept = vhsmb1c_item_json(1);
  vhb_buf_test_fail_next_alloc();
  EXPECT_STREQ(vhsmb1c_item_json(0), "");
  EXPECT_EQ(std::string(kept), kItem1) << "a failed item text releases nothing";
}

// Item texts and the session report are held until another such text is made. The test reads a
// pointer again only after calls that fail to make one (indexes 7 and 9), and stops using it once
// the next text exists.
TEST_F(Browse, TheKeptTextLivesUntilTheNextTextThatIsMade) {
  install_two();
  const char *a = vhsmb1c_item_json(0);
  ASSERT_EQ(std::string(a), kItem0);
  EXPECT_STREQ(vhsmb1c_item_json(7), "");
  EXPECT_EQ(std::string(a), kItem0) << "a call that produces no text releases nothing";
  const char *b = vhsmb1c_item_json(1);
  EXPECT_EQ(std::string(b), kItem1);
  const char *r = vhsmb1c_session_json();
  EXPECT_EQ(r[0], '{');
  const std::string report = r;
  EXPECT_STREQ(vhsmb1c_item_json(9), "");
  EXPECT_EQ(std::string(r), report) << "nor does it release the report";
  EXPECT_EQ(std::string(vhsmb1c_item_json(0)), kItem0);
}

// ---- shares and listings against a scripted server -------------------------------

// TREE_CONNECT (MEDIA 7, IPC$ 0xFF01, others BAD_NETWORK_NAME), NT_CREATE
// (names listed in `missing` are not found), one-page searches of `entries`,
// CLOSE, and the srvsvc pipe answering with `shares`.
struct BrowseServer : RecordingServer {
  std::vector<Entry> entries;
  std::vector<std::string> missing;
  std::vector<Share> shares = named({"IPC$", "MEDIA"});

  std::string serve(const Req &q) {
    // Recorded before the dispatch, so that requests answered with an error are also counted by
    // the tests.
    record(q);
    switch (q.cmd()) {
      case VHB_CMD_TREE_CONNECT_ANDX: {
        const std::string b = q.bytes();
        if (b.find(u16le("\\IPC$")) != std::string::npos) return tree_ok(q, 0xFF01);
        if (b.find(u16le("\\MEDIA")) != std::string::npos) return tree_ok(q, 7);
        return err_reply(q, 0xC00000CCu);
      }
      case VHB_CMD_NT_CREATE_ANDX: {
        const std::string b = q.bytes();
        // The match is a substring search over the request bytes, so an entry in missing also hits
        // longer names and paths that contain it.
        for (const std::string &m : missing)
          if (b.find(u16le(m)) != std::string::npos) return err_reply(q, 0xC0000034u);
        CreateOpt o;
        o.fid = 0x55;
        return create_ok(q, o);
      }
      case VHB_CMD_TRANSACTION2: {
        // The two dot entries come first and are part of the count sent in the parameters; the
        // client has to drop them itself. With one visible file the call still returns 1.
        std::vector<Entry> all{dir_entry("."), dir_entry("..")};
        all.insert(all.end(), entries.begin(), entries.end());
        return trans_reply(q, ff_params(3, (unsigned)all.size(), true), page_bytes(all));
      }
      case VHB_CMD_TRANSACTION: {
        const std::string w = q.words();
        // The PDU is cut out of the whole message, because the data offset at byte 24 of the words
        // counts from the message start; the length is at byte 22.
        const std::string pdu = q.m.substr(rd16(w, 24), rd16(w, 22));
        // The third PDU byte picks the answer: 11 gets the fixed 16-byte reply, anything else the
        // share list. The size check keeps the index inside the string.
        if (pdu.size() > 2 && pdu[2] == 11)
          return trans_reply(q, "", hex("05 00 0c 03 10 00 00 00 10 00 00 00 01 00 00 00"));
        return trans_reply(q, "", enum_answer(shares));
      }
      case VHB_CMD_CLOSE:
        return reply(q, 0, "", "");
      default:
        return err_reply(q, 0xC00000BBu);
    }
  }
};

class BrowseLive : public Browse {
 protected:
  void start(BrowseServer *srv, int steps) {
    peer_ = ServingPeer(srv, steps);
    // A failed ASSERT leaves start() alone, not the calling test; it keeps connect_logged_on()
    // from running against a port that nobody serves.
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    connect_logged_on(peer_->port());
  }
  std::unique_ptr<LoopbackPeer> peer_;
};

TEST_F(Browse, WithoutASessionNothingIsSent) {
  EXPECT_EQ(vhsmb1c_list("MEDIA", ""), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_last_error(), "not connected");
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_last_error(), "not connected");
  EXPECT_STREQ(vhsmb1c_share_name(0), "");
  // The refusals must come before any traffic, so the frame counter has to be untouched.
  EXPECT_EQ(g_s.frames_sent, 0);
}

TEST_F(BrowseLive, ShareAndPathCombine) {
  BrowseServer srv;
  srv.entries = {file_entry("a.mkv", 100), file_entry(".nfo", 1)};
  start(&srv, 12);
  // The part of the share argument after the share name goes in front of the path: "MEDIA/Movies"
  // with "Sub" lists Movies/Sub on MEDIA. The result counts visible entries, so ".nfo" appears
  // only in the hidden count.
  ASSERT_EQ(vhsmb1c_list("MEDIA/Movies", "Sub"), 1) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 1);
  EXPECT_STREQ(g_s.list.share, "MEDIA");
  EXPECT_EQ(std::string(vhsmb1c_list_json()),
            "{\"items\":[{\"name\":\"a.mkv\",\"path\":\"Movies/Sub/a.mkv\",\"folder\":false,"
            "\"size\":100,\"mtime_ms\":1700000000000,\"hidden\":false}]}");
  auto reqs = srv.requests();
  // One listing on a new tree costs four requests: tree connect, open, search, close. Later ones
  // on the same tree cost three, which gives 4 + 3 + 3 = 10 below and puts their searches at
  // indexes 5 and 8.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].cmd(), VHB_CMD_TREE_CONNECT_ANDX);
  EXPECT_NE(reqs[1].bytes().find(u16le("Movies\\Sub")), std::string::npos);
  EXPECT_NE(t2_params(reqs[2]).find(u16le("Movies\\Sub\\*")), std::string::npos);

  // The tree is reused; the share root and a backslash-separated share.
  ASSERT_EQ(vhsmb1c_list("\\MEDIA\\", nullptr), 1) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_list("media", "//x\\\\y/"), 1) << vhsmb1c_last_error();
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 10u) << "no second TREE_CONNECT";
  // The search pattern follows 12 bytes of fixed parameters. At the root it is a bare "*" without
  // a leading backslash, and it ends with a two-byte terminator.
  EXPECT_EQ(t2_params(reqs[5]).substr(12), u16le("*") + std::string(2, '\0'));
  EXPECT_EQ(t2_params(reqs[8]).substr(12), u16le("x\\y\\*") + std::string(2, '\0'));
}

TEST_F(BrowseLive, RefusalsAndFailuresKeepThePreviousListing) {
  BrowseServer srv;
  srv.entries = {file_entry("keep.me", 3)};
  srv.missing = {"gone"};
  start(&srv, 12);
  ASSERT_EQ(vhsmb1c_list("MEDIA", ""), 1) << vhsmb1c_last_error();
  const std::string before = vhsmb1c_list_json();
  // The baseline for the refusals: the count must not move while the table below runs.
  const size_t sent = srv.requests().size();

  const std::string s81(81, 'S'), long_path(2100, 'p');
  struct {
    const char *share, *path;
    int code;
    const char *text;
  } refused[] = {
      {nullptr, "", VHSMB1C_E_ARG, "empty share name"},
      {"", "", VHSMB1C_E_ARG, "empty share name"},
      {"/", "", VHSMB1C_E_ARG, "the path does not name a share"},
      {s81.c_str(), "", VHSMB1C_E_ARG, "share name longer than 80 bytes"},
      {"MEDIA", "a/../b", VHSMB1C_E_ARG, "\"..\" is not a valid name component"},
      {"MEDIA/x/..", "", VHSMB1C_E_ARG, "\"..\" is not a valid name component"},
      {"MEDIA", long_path.c_str(), VHSMB1C_E_ARG, "name longer than 2048 bytes"},
  };
  // The ".." check covers both arguments, as "MEDIA/x/.." shows. A null and an empty share give
  // the same text, while "/" is not empty and fails later, in the split.
  for (const auto &c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vhsmb1c_list(c.share, c.path), c.code);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
  }
  EXPECT_EQ(srv.requests().size(), sent) << "refused before anything is sent";

  // These two do reach the server, one failing at the open and one at the tree connect. Neither
  // may replace the listing, its text or its share name.
  EXPECT_EQ(vhsmb1c_list("MEDIA", "gone"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN DIR: OBJECT_NAME_NOT_FOUND");
  EXPECT_EQ(vhsmb1c_list("OTHER", ""), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "TREE_CONNECT OTHER: BAD_NETWORK_NAME");
  EXPECT_EQ(std::string(vhsmb1c_list_json()), before);
  // Position 8 is right after {"name": which is 8 characters long, so this pins keep.me as the
  // item's name and not merely part of its path.
  EXPECT_EQ(std::string(vhsmb1c_item_json(0)).find("\"keep.me\""), 8u);
  EXPECT_STREQ(g_s.list.share, "MEDIA") << "the listing still names its own share";
}

TEST_F(BrowseLive, SharesCountAndName) {
  BrowseServer srv;
  srv.shares = named({"IPC$", "MEDIA", "print$", "Films"});
  start(&srv, 12);
  // IPC$ and print$ are left out and the rest keep the server's order, so the indexes run over the
  // reported shares and "Films" is 1, not 3.
  ASSERT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(0), "MEDIA");
  EXPECT_STREQ(vhsmb1c_share_name(1), "Films");
  EXPECT_STREQ(vhsmb1c_share_name(2), "");
  EXPECT_STREQ(vhsmb1c_share_name(-1), "");

  // The list stops at 256 shares. With S0 to S299 offered, index 255 is the last one kept and 256
  // already reads as empty.
  srv.shares.clear();
  for (int i = 0; i < 300; i++) srv.shares.push_back(Share{"S" + std::to_string(i)});
  ASSERT_EQ(vhsmb1c_shares(), 256) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(255), "S255");
  EXPECT_STREQ(vhsmb1c_share_name(256), "");
}

}  // namespace
