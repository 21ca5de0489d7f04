// The one item writer: for a table of awkward names its exact form is the
// listing's item text and its RapidJSON form is what RapidJSON's Writer
// gives for the same item; an item past the writer's cap is not written and
// leaves the text before it as it was.
#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>

#include <string>
#include <vector>

#include "vhb_sess/search_util.h"
#include "vhb_util/vhb_json.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

using searchtest::install_listing;

std::string written(vhsmb1c_sess *S, size_t i, const vhb_item_form &f, int *rc = nullptr) {
  vhb_list_view v{};
  vhb_list_item it{};
  EXPECT_EQ(vhb_list_view_get(S, &v), 0);
  EXPECT_EQ(vhb_list_item_get(S, i, &it), 0);
  vhb_buf b{};
  const int r = vhb_list_item_write(&b, &v, &it, &f);
  if (rc) *rc = r;
  std::string out(b.p ? b.p : "", b.n);
  vhb_buf_free(&b);
  return out;
}

// RapidJSON's compact text of the item as the content handler measures it.
std::string rapid_item(const std::string &name, const std::string &path, bool folder,
                       long long size, long long mtime) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("name");
  w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  w.Key("path");
  w.String(path.data(), static_cast<rapidjson::SizeType>(path.size()));
  w.Key("folder");
  w.Bool(folder);
  w.Key("size");
  w.Int64(size);
  w.Key("mtime_ms");
  w.Int64(mtime);
  w.Key("hidden");
  w.Bool(false);
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

class ItemWriter : public ::testing::Test {
 protected:
  void SetUp() override { vhb_ensure(); }
  void TearDown() override { vhb_listing_free(&g_s.list); }
};

TEST_F(ItemWriter, AwkwardNamesInBothForms) {
  const std::vector<std::string> names = {
      "q\"uote\"",        "back\\slash\\", "tab\tnl\ncr\r",         "\x01\x08\x0c\x1a\x1f ctl",
      "\x7f del",         "é 日本 😀",      "\\u00e9 looks escaped", "\\\" \\\\ \\n",
      "%C3%A9 and &amp;", "trailing\\",
  };
  std::vector<searchtest::FeedItem> feed;
  for (size_t i = 0; i < names.size(); i++) feed.push_back({names[i], (long long)i, 1000, 0});
  install_listing("Media", "a \"dir\"\\x", feed);
  vhsmb1c_sess *S = vhb_default_sess();
  ASSERT_EQ(vhsmb1c_entry_count(), (int)names.size());
  const vhb_item_form exact = {VHB_JSON_EXACT, 1, nullptr, 0};
  const vhb_item_form rapid = {VHB_JSON_RAPID, 1, nullptr, 0};
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(written(S, i, exact), std::string(vhsmb1c_item_json((int)i)));
    EXPECT_EQ(written(S, i, rapid),
              rapid_item(names[i], "a \"dir\"\\x/" + names[i], false, (long long)i, 1000));
    char path[VHB_ITEM_PATH_CAP];
    vhb_list_view v{};
    vhb_list_item it{};
    ASSERT_EQ(vhb_list_view_get(S, &v), 0);
    ASSERT_EQ(vhb_list_item_get(S, i, &it), 0);
    EXPECT_EQ(vhb_list_item_path(&v, &it, path, sizeof path),
              (int)(v.folder_len + 1 + names[i].size()));
    EXPECT_EQ(std::string(path), "a \"dir\"\\x/" + names[i]);
  }
}

TEST_F(ItemWriter, AnItemPastTheCapIsNotWritten) {
  install_listing("Media", "", {{std::string(100, '\x01'), 5, 7, 0}});
  vhsmb1c_sess *S = vhb_default_sess();
  // Each control byte takes six bytes in either form.
  const std::string whole = written(S, 0, {VHB_JSON_RAPID, 1, nullptr, 0});
  ASSERT_GT(whole.size(), 600u);
  struct {
    size_t cap;
    int rc;
  } const cases[] = {
      {whole.size(), -1}, {whole.size() + 1, 0}, {whole.size() - 1, -1}, {1, -1}, {0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cap);
    vhb_list_view v{};
    vhb_list_item it{};
    ASSERT_EQ(vhb_list_view_get(S, &v), 0);
    ASSERT_EQ(vhb_list_item_get(S, 0, &it), 0);
    vhb_buf b{};
    vhb_buf_str(&b, "[before,");
    // Without "hidden" the text is shorter, but the cap counts it.
    const vhb_item_form f = {VHB_JSON_RAPID, 0, "smb1://h//Media/x", c.cap};
    EXPECT_EQ(vhb_list_item_write(&b, &v, &it, &f), c.rc);
    const std::string got(b.p, b.n);
    vhb_buf_free(&b);
    if (c.rc != 0) {
      EXPECT_EQ(got, "[before,");
      EXPECT_EQ(strlen(got.c_str()), got.size()) << "the text ends where it was";
    } else {
      EXPECT_EQ(got.rfind("[before,{\"name\":", 0), 0u);
      EXPECT_NE(got.find(",\"locator\":\"smb1://h//Media/x\"}"), std::string::npos);
    }
  }
}

}  // namespace
