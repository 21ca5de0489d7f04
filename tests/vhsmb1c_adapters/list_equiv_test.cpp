// The handler's folder listing must answer byte for byte what building it
// entry by entry from vhsmb1c_item_json answers (each item text taken into a
// 2368-byte buffer, so an over-long one no longer parses and gives the
// defaults), while parsing the listing only once.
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

}  // namespace
