// The session report: member order and types, the formatted fields at
// their widths, the empty record, and the kept-text lifetime.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

// Restores the record after a test that fills it by hand. What the record
// owns (a connection, a listing, the kept reply) is let go first, so the copy
// owns nothing and puts back no pointer a test has freed.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    vhsmb1c_last_code();
    vhb_sess_reset(&g_s);
    vhb_buf_free(&g_s.rep);
    saved_ = static_cast<vhb_sess *>(std::malloc(sizeof g_s));
    std::memcpy(saved_, &g_s, sizeof g_s);
  }
  void TearDown() override {
    vhb_sess_clear(&g_s);
    std::memcpy(&g_s, saved_, sizeof g_s);
    std::free(saved_);
  }
  vhb_sess *saved_ = nullptr;
};

std::vector<std::string> keys_of(const rapidjson::Document &d) {
  std::vector<std::string> k;
  for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it) k.push_back(it->name.GetString());
  return k;
}

TEST_F(Report, EmptyRecord) {
  vhb_sess_clear(&g_s);
  g_s.timeout_ms = 30000;
  EXPECT_STREQ(vhsmb1c_session_json(),
               "{\"dialect\":\"none\",\"dialect_index\":\"0x0000\",\"security_mode\":\"0x00\","
               "\"signing\":false,\"guest\":false,"
               "\"server_guid\":\"00000000000000000000000000000000\",\"max_buffer\":0,"
               "\"max_raw\":0,\"max_mpx\":0,\"local_port\":0,\"shares\":0,\"frames\":0,"
               "\"reconnects\":0}");
}

TEST_F(Report, NegotiatedValues) {
  g_s.negotiated = 1;
  g_s.dialect_index = 0x12345;  // only the low 16 bits are shown
  g_s.security_mode = 0x103;    // only the low 8 bits are shown
  g_s.signing_on = 1;
  g_s.guest_session = 1;
  for (int i = 0; i < 16; i++) g_s.server_guid[i] = static_cast<uint8_t>(0xF0 + i - 3 * i);
  g_s.max_buffer = 4294967295u;
  g_s.max_raw = 65536;
  g_s.max_mpx = 50;
  g_s.local_port = 65536;
  g_s.n_shares = 3;
  g_s.frames_sent = 5000000000LL;
  g_s.reconnects = 7;

  const char *t = vhsmb1c_session_json();
  rapidjson::Document d;
  ASSERT_FALSE(d.Parse(t).HasParseError()) << t;
  // Compact: writing the parsed object again gives the same text.
  rapidjson::StringBuffer again;
  rapidjson::Writer<rapidjson::StringBuffer> w(again);
  d.Accept(w);
  EXPECT_STREQ(again.GetString(), t);
  const std::vector<std::string> want = {
      "dialect", "dialect_index", "security_mode", "signing", "guest",  "server_guid", "max_buffer",
      "max_raw", "max_mpx",       "local_port",    "shares",  "frames", "reconnects"};
  EXPECT_EQ(keys_of(d), want);
  EXPECT_STREQ(d["dialect"].GetString(), "NT LM 0.12");
  EXPECT_STREQ(d["dialect_index"].GetString(), "0x2345");
  EXPECT_STREQ(d["security_mode"].GetString(), "0x03");
  EXPECT_TRUE(d["signing"].GetBool());
  EXPECT_TRUE(d["guest"].GetBool());
  EXPECT_STREQ(d["server_guid"].GetString(), "f0eeeceae8e6e4e2e0dedcdad8d6d4d2");
  EXPECT_EQ(d["max_buffer"].GetUint64(), 4294967295u);
  EXPECT_EQ(d["max_raw"].GetInt(), 65536);
  EXPECT_EQ(d["max_mpx"].GetInt(), 50);
  EXPECT_EQ(d["local_port"].GetInt(), 65536);
  EXPECT_EQ(d["shares"].GetInt(), 3);
  EXPECT_EQ(d["frames"].GetInt64(), 5000000000LL);
  EXPECT_EQ(d["reconnects"].GetInt64(), 7);
}

TEST_F(Report, EachCallReplacesTheKeptText) {
  g_s.n_shares = 1;
  const std::string first = vhsmb1c_session_json();
  g_s.n_shares = 2;
  const char *second = vhsmb1c_session_json();
  EXPECT_NE(first, second);
  EXPECT_NE(std::string(second).find("\"shares\":2"), std::string::npos);
}

TEST_F(Report, OutOfMemoryGivesAnEmptyText) {
  vhb_buf_test_fail_next_alloc();
  EXPECT_STREQ(vhsmb1c_session_json(), "");
  EXPECT_NE(std::strlen(vhsmb1c_session_json()), 0u);
}

}  // namespace
