// Names the library refuses, reaching both host adapters: bytes that are not
// UTF-8 (and "." or "..") in a folder or file path name nothing on the
// server, VHRCH_E_NOTFOUND and VHFFA_E_NOTFOUND from every entry point,
// whether the path split or the engine finds them; an identity that is not
// UTF-8 in the settings is a configuration error in both. The error text
// says why, and no request is sent for a refused name.
#include <string>
#include <vector>

#include "adapters_test_util.h"

namespace {

using adtest::call_list;
using adtest::call_validate;
using adtest::error_of;
using adtest::fake_settings;
using adtest::reply;

const vhffa_backend *table() {
  return static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
}

const char *const kNotUtf8 = "name is not valid UTF-8";

class AdapterNames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0) << vhsmb1c_last_error(); }
  void TearDown() override {
    table()->close(table()->ctx);
    vhsmb1c_use_sockets();
  }
};

// Bytes that are not UTF-8, in the share and below it.
const std::vector<std::string> &bad_paths() {
  static const std::vector<std::string> v = {
      "Media/\xff\xfe",  "Media/Movies/a\xc0\xaf.mkv",
      "\xff\xfe/x",      "Media/\xed\xa0\x80",
      "Media/x\xe6\x97", "Media/../Movies",
  };
  return v;
}

TEST_F(AdapterNames, TheHandlerFindsNothingUnderANameThatIsNoName) {
  for (const std::string &p : bad_paths()) {
    SCOPED_TRACE(p);
    const long long creates = vhsmb1c_fake_calls(0xA2);
    const reply r = call_list(nullptr, fake_settings(), p.c_str());
    EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
    EXPECT_FALSE(error_of(r).empty());
    EXPECT_EQ(vhsmb1c_fake_calls(0xA2), creates) << "nothing was opened";
  }
  const reply r = call_list(nullptr, fake_settings(), "Media/\xff\xfe");
  EXPECT_EQ(error_of(r), kNotUtf8);
}

TEST_F(AdapterNames, TheBackendFindsNothingUnderANameThatIsNoName) {
  // No share yet: the path split refuses it; with a share, the engine does.
  for (const char *share_cfg : {"", R"("Path":"Media")"}) {
    SCOPED_TRACE(share_cfg);
    const std::string cfg = fake_settings(share_cfg);
    ASSERT_EQ(table()->open(table()->ctx, cfg.c_str()), VHFFA_OK) << vhsmb1c_last_error();
    for (const std::string &p : bad_paths()) {
      SCOPED_TRACE(p);
      std::vector<vhffa_item> items(4);
      for (auto &it : items) it.struct_size = sizeof it;
      vhffa_page pg = {};
      pg.struct_size = sizeof pg;
      pg.items = items.data();
      pg.cap = items.size();
      const long long creates = vhsmb1c_fake_calls(0xA2);
      EXPECT_EQ(table()->list(table()->ctx, p.c_str(), &pg), VHFFA_E_NOTFOUND);
      vhffa_item it = {};
      it.struct_size = sizeof it;
      if (share_cfg[0]) {
        EXPECT_EQ(table()->stat(table()->ctx, p.c_str(), &it), VHFFA_E_NOTFOUND);
        char loc[256];
        EXPECT_EQ(table()->locator(table()->ctx, p.c_str(), loc, sizeof loc), VHFFA_E_NOTFOUND);
      }
      EXPECT_EQ(vhsmb1c_fake_calls(0xA2), creates) << "nothing was opened";
      // The list above may have taken a share from the path: start over.
      table()->close(table()->ctx);
      ASSERT_EQ(table()->open(table()->ctx, cfg.c_str()), VHFFA_OK);
    }
    table()->close(table()->ctx);
  }
}

// An identity in the settings that is not UTF-8 (here from percent escapes
// in FullUrl) is a configuration error in both adapters, refused before
// anything is sent.
TEST_F(AdapterNames, AnIdentityThatIsNotUtf8IsAConfigurationError) {
  const struct {
    const char *url;
    const char *text;
  } cases[] = {
      {"smb://%ff%fe:pw1@fake/Media", "the user name is not valid UTF-8"},
      {"smb://WG%c0%af;alice:pw1@fake/Media", "the domain is not valid UTF-8"},
      {"smb://alice:pw%ed%a0%80@fake/Media", "the password is not valid UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    const std::string s = std::string(R"({"FullUrl":")") + c.url + "\"}";
    const long long negotiates = vhsmb1c_fake_calls(0x72);
    const reply r = call_validate(nullptr, s);
    EXPECT_EQ(r.rc, VHRCH_E_CONFIG);
    EXPECT_EQ(error_of(r), c.text);
    EXPECT_EQ(table()->open(table()->ctx, s.c_str()), VHFFA_E_CONFIG);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    EXPECT_EQ(vhsmb1c_fake_calls(0x72), negotiates) << "no connection was tried";
  }
}

}  // namespace
