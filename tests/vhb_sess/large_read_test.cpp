// READ_ANDX beyond 16 bits: the request carries the count's high half in
// MaxCountHigh (the Timeout field), the reply its data length's high half in
// DataLengthHigh, which counts only for a read that asked for that much.
#include <gtest/gtest.h>

#include <string>

#include "vhb_sess/sess_internal.h"

namespace {

std::string le16(unsigned v) {
  return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF)};
}

// A READ_ANDX reply of 12 words: DataLength, DataOffset 60, DataLengthHigh,
// ByteCount, one pad byte, then n data bytes.
std::string read_reply_msg(size_t n, unsigned high_field) {
  std::string m =
      std::string("\xffSMB", 4) + std::string(1, (char)VHB_CMD_READ_ANDX) + std::string(27, '\0');
  m += (char)12;
  std::string w = std::string("\xff\0\0\0", 4) + le16(0xFFFF) + le16(0) + le16(0) +
                  le16((unsigned)(n & 0xFFFF)) + le16(60) + le16(high_field) + std::string(8, '\0');
  m += w;
  m += le16((unsigned)((n + 1) & 0xFFFF));
  m += '\0';
  m += std::string(n, 'd');
  return m;
}

TEST(LargeRead, TheRequestCarriesTheCountsHighHalf) {
  struct {
    unsigned count;
    unsigned low;
    uint32_t high;
  } cases[] = {{65280, 65280, 0}, {65535, 65535, 0}, {131007, 131007 - 65536, 1}, {1048576, 0, 16}};
  for (auto &c : cases) {
    vhb_msg m{};
    vhb_read_request(&m, 7, 0x100000000ull + 5, c.count);
    ASSERT_EQ(m.words.n, 24u);
    const auto *w = reinterpret_cast<const uint8_t *>(m.words.p);
    EXPECT_EQ(w[10] | (w[11] << 8), (int)c.low) << "MaxCountOfBytesToReturn";
    EXPECT_EQ(w[12] | (w[13] << 8), (int)c.low) << "MinCountOfBytesToReturn";
    EXPECT_EQ((uint32_t)(w[14] | (w[15] << 8) | (w[16] << 16) | ((uint32_t)w[17] << 24)), c.high)
        << "MaxCountHigh";
    EXPECT_EQ(w[20] | (w[21] << 8), 1) << "OffsetHigh";
    vhb_msg_free(&m);
  }
}

TEST(LargeRead, DataLengthHighCountsOnlyForLargeReads) {
  struct {
    const char *name;
    size_t data;    // bytes in the reply
    unsigned high;  // its DataLengthHigh field
    size_t asked;   // what the read asked for
    int rc;         // vhb_read_reply's result
    size_t n;       // the data it gives
  } cases[] = {
      {"a large read answered whole", 131007, 1, 131007, 0, 131007},
      {"a large read answered short", 70000, 1, 131007, 0, 70000},
      {"a large read answered below 64 KiB", 5000, 0, 131007, 0, 5000},
      {"a small read ignores the reserved field", 5000, 3, 65280, 0, 5000},
      {"more than a large read asked for", 131008, 1, 131007, VHSMB1C_E_PROTOCOL, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = read_reply_msg(c.data, c.high);
    vhb_reply r{};
    ASSERT_EQ(vhb_reply_view(reinterpret_cast<const uint8_t *>(m.data()), m.size(), &r), 0);
    vhb_read_res got{};
    EXPECT_EQ(vhb_read_reply(&r, c.asked, "READ", "READ reply data", &got), c.rc) << vhb_error();
    if (c.rc == 0) {
      EXPECT_EQ(got.n, c.n);
      EXPECT_EQ(got.data, reinterpret_cast<const uint8_t *>(m.data()) + 60);
    }
    size_t at = 0;
    const int placed = vhb_read_sink_place(reinterpret_cast<const uint8_t *>(m.data()),
                                           VHB_SINK_HEAD, m.size(), c.asked, &at);
    // The transport may place exactly the data a large read asked for.
    if (c.rc == 0 && c.asked > 0xFFFF) {
      EXPECT_EQ(placed, 0);
      EXPECT_EQ(at, 60u);
    } else if (c.rc != 0) {
      EXPECT_EQ(placed, -1) << "more data than asked stays in the kept reply";
    }
  }
}

}  // namespace
