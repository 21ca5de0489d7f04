// The browsing interface: the path split and the hidden-name rule as tables,
// the listing text and its items (exact bytes, the kept-text rule), and the
// share and listing calls against a scripted server: how share and path
// combine, what is refused before anything is sent, and what a failure
// leaves readable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vhb_sess/search_util.h"
#include "vhsmb1c.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

TEST(SplitPath, Table) {
  const std::string s80(80, 's'), s81(81, 's');
  struct {
    const char *path;
    int share_cap, sub_cap;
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
  EXPECT_EQ(vhsmb1c_split_path(nullptr, share, 82, nullptr, 0), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_split_path("Media", nullptr, 82, nullptr, 0), VHSMB1C_E_ARG);
}

TEST(HiddenName, Table) {
  struct {
    const char *name;
    int hidden;
  } cases[] = {
      {"$RECYCLE.BIN", 1}, {".hidden", 1}, {"@eaDir", 1}, {".", 1},     {"C$", 0}, {"", 0},
      {nullptr, 0},        {"a.git", 0},   {" .x", 0},    {"Ärger", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vhsmb1c_is_hidden_name(c.name), c.hidden) << (c.name ? c.name : "(null)");
}

// ---- listing text and items ----------------------------------------------------

class Browse : public SessTest {
 protected:
  void SetUp() override {
    vhb_ensure();  // later calls must not clear what the test sets up
    SessTest::SetUp();
  }
  void set_listing(const std::string &text, int n, int hidden) {
    free(g_s.list.json);
    g_s.list.json = strdup(text.c_str());
    g_s.list.n_items = n;
    g_s.list.n_hidden = hidden;
  }
};

const std::string kItem0 =
    "{\"name\":\"q\\\"b\\\\\\t\\n\\r\\u0001\\u0008\\u001f\x7f/é😀\",\"path\":\"d/x\","
    "\"folder\":false,\"size\":9,\"mtime_ms\":-1,\"hidden\":false}";
const std::string kItem1 =
    "{\"name\":\"Sub\",\"path\":\"d/Sub\",\"folder\":true,\"size\":-1,"
    "\"mtime_ms\":1700000000000,\"hidden\":false}";

TEST_F(Browse, ItemsAreTheListingsOwnBytes) {
  EXPECT_STREQ(vhsmb1c_list_json(), "[]");
  EXPECT_STREQ(vhsmb1c_item_json(0), "") << "no listing";
  set_listing("{\"items\":[" + kItem0 + "," + kItem1 + "]}", 2, 4);
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 4);
  EXPECT_EQ(std::string(vhsmb1c_item_json(0)), kItem0);
  EXPECT_EQ(std::string(vhsmb1c_item_json(1)), kItem1);
  EXPECT_STREQ(vhsmb1c_item_json(2), "");
  EXPECT_STREQ(vhsmb1c_item_json(-1), "");
  EXPECT_STREQ(vhsmb1c_item_json(INT32_MIN), "");

  for (const char *bad :
       {"{\"items\":{}}", "{\"other\":[1]}", "[1,2]", "{\"items\":[1", "{\"items\":[\"\xff\"]}"}) {
    set_listing(bad, 1, 0);
    EXPECT_STREQ(vhsmb1c_item_json(0), "") << bad;
  }
}

TEST_F(Browse, TheKeptTextLivesUntilTheNextTextThatIsMade) {
  set_listing("{\"items\":[" + kItem0 + "," + kItem1 + "]}", 2, 0);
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
        for (const std::string &m : missing)
          if (b.find(u16le(m)) != std::string::npos) return err_reply(q, 0xC0000034u);
        CreateOpt o;
        o.fid = 0x55;
        return create_ok(q, o);
      }
      case VHB_CMD_TRANSACTION2: {
        std::vector<Entry> all{dir_entry("."), dir_entry("..")};
        all.insert(all.end(), entries.begin(), entries.end());
        return trans_reply(q, ff_params(3, (unsigned)all.size(), true), page_bytes(all));
      }
      case VHB_CMD_TRANSACTION: {
        const std::string w = q.words();
        const std::string pdu = q.m.substr(rd16(w, 24), rd16(w, 22));
        if (pdu.size() > 2 && pdu[2] == 11)
          return trans_reply(q, "", hex("05 00 0c 03 10 00 00 00 10 00 00 00 01 00 00 00"));
        return trans_reply(q, "", enum_answer(shares));
      }
      case VHB_CMD_CLOSE:
        return reply(q, 0, "", "");
      default:
        return err_reply(q, 0xC00000A0u);
    }
  }

};

class BrowseLive : public Browse {
 protected:
  void start(BrowseServer *srv, int steps) {
    std::vector<PeerStep> script{Accept()};
    for (int i = 0; i < steps; i++)
      script.push_back(
          vhbtest::Respond([srv](const std::string &m) { return srv->serve(Req{m}); }));
    peer_ = std::make_unique<LoopbackPeer>(std::move(script));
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
  EXPECT_EQ(g_s.frames_sent, 0);
}

TEST_F(BrowseLive, ShareAndPathCombine) {
  BrowseServer srv;
  srv.entries = {file_entry("a.mkv", 100), file_entry(".nfo", 1)};
  start(&srv, 12);
  ASSERT_EQ(vhsmb1c_list("MEDIA/Movies", "Sub"), 1) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 1);
  EXPECT_STREQ(g_s.list.share, "MEDIA");
  EXPECT_EQ(std::string(vhsmb1c_list_json()),
            "{\"items\":[{\"name\":\"a.mkv\",\"path\":\"Movies/Sub/a.mkv\",\"folder\":false,"
            "\"size\":100,\"mtime_ms\":1700000000000,\"hidden\":false}]}");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].cmd(), VHB_CMD_TREE_CONNECT_ANDX);
  EXPECT_NE(reqs[1].bytes().find(u16le("Movies\\Sub")), std::string::npos);
  EXPECT_NE(t2_params(reqs[2]).find(u16le("Movies\\Sub\\*")), std::string::npos);

  // The tree is reused; the share root and a backslash-separated share.
  ASSERT_EQ(vhsmb1c_list("\\MEDIA\\", nullptr), 1) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_list("media", "//x\\\\y/"), 1) << vhsmb1c_last_error();
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 10u) << "no second TREE_CONNECT";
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
  for (const auto &c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vhsmb1c_list(c.share, c.path), c.code);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
  }
  EXPECT_EQ(srv.requests().size(), sent) << "refused before anything is sent";

  EXPECT_EQ(vhsmb1c_list("MEDIA", "gone"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN DIR: OBJECT_NAME_NOT_FOUND");
  EXPECT_EQ(vhsmb1c_list("OTHER", ""), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "TREE_CONNECT OTHER: BAD_NETWORK_NAME");
  EXPECT_EQ(std::string(vhsmb1c_list_json()), before);
  EXPECT_EQ(std::string(vhsmb1c_item_json(0)).find("\"keep.me\""), 8u);
}

TEST_F(BrowseLive, SharesCountAndName) {
  BrowseServer srv;
  srv.shares = named({"IPC$", "MEDIA", "print$", "Films"});
  start(&srv, 12);
  ASSERT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(0), "MEDIA");
  EXPECT_STREQ(vhsmb1c_share_name(1), "Films");
  EXPECT_STREQ(vhsmb1c_share_name(2), "");
  EXPECT_STREQ(vhsmb1c_share_name(-1), "");

  srv.shares.clear();
  for (int i = 0; i < 300; i++) srv.shares.push_back(Share{"S" + std::to_string(i)});
  ASSERT_EQ(vhsmb1c_shares(), 256) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(255), "S255");
  EXPECT_STREQ(vhsmb1c_share_name(256), "");
}

}  // namespace
