// The handler's folder listing, written from the engine's records, must
// answer byte for byte what building it entry by entry from
// vhsmb1c_item_json answers (each item text taken into a 2368-byte buffer,
// so an over-long one no longer parses and gives the defaults); the
// backend's pages hold what the listing text holds.
#include <string>

#include "adapters_test_util.h"

namespace {

using adtest::call_list;

// Entries whose compact item text runs past 2367 bytes: names of control
// characters, each written as a six-byte escape.
std::string odd_tree() {
  std::string ctl;
  for (int i = 0; i < 200; i++) ctl += "\\u0001";
  return std::string(R"({"shares":[{"name":"Odd","root":[{"name":"Long","children":[)") +
         R"({"name":"a","size":1},{"name":")" + ctl + R"(","size":2},)" +
         R"({"name":"b\\c\"d","size":3},{"name":"Dir","children":[]},)" + R"({"name":"z)" +
         ctl.substr(0, 6 * 150) + R"(","size":4}]},)" +
         R"({"name":"many","generate":300,"prefix":"n"}]}]})";
}

// The reply as the entry-by-entry algorithm builds it.
std::string reference(const char *folder, const char *share, const char *sub, int port) {
  EXPECT_EQ(vhsmb1c_connect("fake", port, "", "", ""), 0) << vhsmb1c_last_error();
  const int n = vhsmb1c_list(share, sub);
  EXPECT_GE(n, 0) << vhsmb1c_last_error();
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("path");
  w.String(folder);
  w.Key("items");
  w.StartArray();
  for (int i = 0; i < n; i++) {
    std::string text = vhsmb1c_item_json(i);
    if (text.size() > H_ITEM_CAP - 1) text.resize(H_ITEM_CAP - 1);
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    const bool ok = !d.HasParseError() && d.IsObject();
    auto str = [&](const char *k) -> std::string {
      if (!ok || !d.HasMember(k) || !d[k].IsString()) return "";
      return std::string(d[k].GetString(), d[k].GetStringLength());
    };
    auto num = [&](const char *k) -> long long {
      if (!ok || !d.HasMember(k) || !d[k].IsInt64()) return 0;
      return d[k].GetInt64();
    };
    const bool is_folder =
        ok && d.HasMember("folder") && d["folder"].IsBool() && d["folder"].GetBool();
    w.StartObject();
    w.Key("name");
    const std::string name = str("name"), path = str("path");
    w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    w.Key("path");
    w.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    w.Key("folder");
    w.Bool(is_folder);
    w.Key("size");
    w.Int64(num("size"));
    w.Key("mtime_ms");
    w.Int64(num("mtime_ms"));
    if (!is_folder) {
      const std::string loc =
          "smb1://fake/" + (port ? std::to_string(port) : std::string()) + "/" + share + "/" + path;
      w.Key("locator");
      w.String(loc.c_str());
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  vhsmb1c_disconnect();
  return sb.GetString();
}

TEST(ListEquivalence, SameBytesAsEntryByEntry) {
  ASSERT_EQ(vhsmb1c_use_fake(odd_tree().c_str()), 0) << vhsmb1c_last_error();
  struct {
    const char *folder, *share, *sub;
    int port;
  } const cases[] = {
      {"Odd/Long", "Odd", "Long", 0},
      {"Odd/Long", "Odd", "Long", 4455},
      {"Odd", "Odd", "", 0},
      {"\\Odd\\many", "Odd", "many", 139},
  };
  bool saw_cut = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string want = reference(c.folder, c.share, c.sub, c.port);
    const std::string settings =
        R"({"HostName":"fake")" + (c.port ? ",\"ServerPort\":" + std::to_string(c.port) : "") + "}";
    const adtest::reply r = call_list(nullptr, settings, c.folder);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, want);
    saw_cut =
        saw_cut || want.find(R"({"name":"","path":"","folder":false,"size":0,"mtime_ms":0,)") !=
                       std::string::npos;
  }
  // The long names really took the path of a text that was cut.
  EXPECT_TRUE(saw_cut);
  vhsmb1c_use_sockets();
}

// Names whose escaping differs between the listing texts and RapidJSON's
// (backspace, form feed, capital hex digits) keep RapidJSON's in the
// handler's reply, as the entry-by-entry build writes them.
TEST(ListEquivalence, AwkwardNamesKeepRapidJsonsEscaping) {
  const char *tree = R"({"shares":[{"name":"Odd","root":[{"name":"Awk","children":[)"
                     R"({"name":"q\"uote\"","size":1},{"name":"back\\slash","size":2},)"
                     R"({"name":"\b\f\u001a\u001f\u007f","size":3},)"
                     R"({"name":"\u00e9\u65e5\ud83d\ude00","size":4},)"
                     R"({"name":"\\u00e9 \\n looks escaped","size":5},)"
                     R"({"name":"tab\tcr\r","children":[]}]}]}]})";
  ASSERT_EQ(vhsmb1c_use_fake(tree), 0) << vhsmb1c_last_error();
  const std::string want = reference("Odd/Awk", "Odd", "Awk", 0);
  const adtest::reply r = call_list(nullptr, R"({"HostName":"fake"})", "Odd/Awk");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, want);
  EXPECT_NE(r.out.find(R"(\b\f\u001A\u001F)"), std::string::npos) << r.out;
  // The item texts of the same folder keep the exact form.
  ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "", ""), 0) << vhsmb1c_last_error();
  const int n = vhsmb1c_list("Odd", "Awk");
  ASSERT_EQ(n, 6) << vhsmb1c_last_error();
  bool saw = false;
  for (int i = 0; i < n; i++) {
    const std::string t = vhsmb1c_item_json(i);
    saw = saw || t.find(R"(\u0008\u000c\u001a\u001f)") != std::string::npos;
    EXPECT_EQ(t.find(R"(\b)"), std::string::npos) << t;
  }
  EXPECT_TRUE(saw);
  vhsmb1c_disconnect();
  vhsmb1c_use_sockets();
}

// One backend item as text, from a page or from an item of the listing text.
std::string item_text(const vhffa_item &it) {
  std::string s = std::string(it.name ? it.name : "(null)") + "|" + (it.path ? it.path : "(null)") +
                  "|" + std::to_string(it.is_folder) + "|" + std::to_string(it.fields);
  if (it.fields & VHFFA_FIELD_SIZE) s += "|size " + std::to_string(it.size);
  if (it.fields & VHFFA_FIELD_MTIME) s += "|mtime " + std::to_string(it.mtime_ms);
  return s;
}

// What a backend page shows of item i of the listing text: every field the
// item holds, a size or time only when it is not negative.
std::string item_text_of(int i) {
  rapidjson::Document d;
  d.Parse(vhsmb1c_item_json(i));
  EXPECT_FALSE(d.HasParseError());
  vhffa_item it = {};
  it.name = d["name"].GetString();
  it.path = d["path"].GetString();
  it.is_folder = d["folder"].GetBool() ? 1 : 0;
  if (d["size"].GetInt64() >= 0) {
    it.size = d["size"].GetInt64();
    it.fields |= VHFFA_FIELD_SIZE;
  }
  if (d["mtime_ms"].GetInt64() >= 0) {
    it.mtime_ms = d["mtime_ms"].GetInt64();
    it.fields |= VHFFA_FIELD_MTIME;
  }
  return item_text(it);
}

// The backend's pages hold what the listing text holds, entry by entry, and
// stay so while a stat lists another folder between two pages.
TEST(ListEquivalence, BackendPagesAgreeWithTheListingText) {
  ASSERT_EQ(vhsmb1c_use_fake(odd_tree().c_str()), 0) << vhsmb1c_last_error();
  const vhffa_backend *b = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
  for (const char *folder : {"Long", "many", ""}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "", ""), 0) << vhsmb1c_last_error();
    const int n = vhsmb1c_list("Odd", folder);
    ASSERT_GT(n, 0) << vhsmb1c_last_error();
    std::vector<std::string> want;
    for (int i = 0; i < n; i++) want.push_back(item_text_of(i));
    vhsmb1c_disconnect();

    ASSERT_EQ(b->open(b->ctx, R"({"HostName":"fake","Path":"Odd"})"), VHFFA_OK);
    std::vector<std::string> got;
    std::string cursor;
    for (int page = 0; page < 100; page++) {
      vhffa_item items[7] = {};
      vhffa_page pg = {};
      pg.cursor = cursor.c_str();
      pg.items = items;
      pg.cap = 7;
      ASSERT_EQ(b->list(b->ctx, folder, &pg), VHFFA_OK);
      for (size_t i = 0; i < pg.count; i++) got.push_back(item_text(items[i]));
      if (!pg.more) break;
      cursor = pg.next_cursor;
      vhffa_item st = {};
      ASSERT_EQ(b->stat(b->ctx, "Long/Dir", &st), VHFFA_OK) << "lists another folder";
    }
    EXPECT_EQ(got, want);
    b->close(b->ctx);
  }
  vhsmb1c_use_sockets();
}

}  // namespace
