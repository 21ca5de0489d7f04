// READ_ANDX through the engine with direct delivery, against a scripted
// loopback server: the data block goes straight into the caller's buffer
// (the kept reply ends where it began), signed and unsigned, whole or in
// 1-byte pieces, shorter than the placement's head; the signature covers
// the delivered bytes, so a changed data byte is refused; a data block that
// does not end the message is read from the kept reply instead, and one
// that starts where ByteCount stands is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vhb_sess/file_test_util.h"

namespace {

using namespace filetest;
using vhbtest::Accept;
using vhbtest::Expect;
using vhbtest::Hold;
using vhbtest::Send;
using vhbtest::Sleep;

constexpr unsigned kTid = 6, kMid = 7;
constexpr size_t kReadRequest = 59;  // header, 12 words, ByteCount 0

const std::string &mac_key() {
  static const std::string k("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef",
                             16);
  return k;
}

// The request the engine is about to send, as far as a reply names it.
Req expected_request() {
  std::string h(33, '\0');
  h.replace(0, 4,
            "\xff"
            "SMB");
  h[4] = (char)VHB_CMD_READ_ANDX;
  h.replace(24, 2, le16(kTid));
  h.replace(28, 2, le16(0x4001));
  h.replace(30, 2, le16(kMid));
  return Req{h};
}

std::string file_data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = file_byte(i + 1000);
  return s;
}

enum class Shape { kPadded, kAfterByteCount, kRightAfterWords, kTrailingByte };
enum class Change { kNone, kDataByte };

struct read_case {
  const char *name;
  bool sign;
  size_t n;       // data bytes
  Shape shape;    // where the data stands
  size_t piece;   // 0: the reply in one send
  Change change;  // a byte changed after signing
  int want;       // vhb_do_read's result; < 0 an error
  const char *want_error;
  size_t want_rep;  // bytes the kept reply holds on success
};

class DirectRead : public SessTest {};

TEST_F(DirectRead, DataGoesStraightToTheCallersBufferAndIsSigned) {
  const read_case cases[] = {
      {"unsigned", false, 4000, Shape::kPadded, 0, Change::kNone, 4000, nullptr, 60},
      {"signed", true, 4000, Shape::kPadded, 0, Change::kNone, 4000, nullptr, 60},
      {"signed, the whole buffer", true, 5000, Shape::kPadded, 0, Change::kNone, 5000, nullptr, 60},
      {"signed, every byte in its own piece", true, 300, Shape::kPadded, 1, Change::kNone, 300,
       nullptr, 60},
      {"unsigned, pieces of five bytes", false, 700, Shape::kPadded, 5, Change::kNone, 700, nullptr,
       60},
      {"signed, shorter than the head", true, 2, Shape::kAfterByteCount, 0, Change::kNone, 2,
       nullptr, 59},
      {"signed, shorter than the head, in pieces", true, 2, Shape::kAfterByteCount, 1,
       Change::kNone, 2, nullptr, 59},
      // Data that starts where ByteCount stands is not placed, and refused.
      {"unsigned, data right after the words", false, 4000, Shape::kRightAfterWords, 0,
       Change::kNone, VHSMB1C_E_PROTOCOL, "READ reply data lies outside the frame", 0},
      {"signed, a data byte changed", true, 4000, Shape::kPadded, 0, Change::kDataByte,
       VHSMB1C_E_PROTOCOL, "the reply signature does not verify", 0},
      {"signed, a data byte changed, in pieces", true, 100, Shape::kPadded, 1, Change::kDataByte,
       VHSMB1C_E_PROTOCOL, "the reply signature does not verify", 0},
      // Not a block the transport may place: the reply stays whole.
      {"signed, data not ending the message", true, 4000, Shape::kTrailingByte, 0, Change::kNone,
       4000, nullptr, 60 + 4000 + 1},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = file_data(c.n);
    const Req q = expected_request();
    std::string msg;
    if (c.shape == Shape::kRightAfterWords) {
      msg = read_ok(q, data, ReadOpt{.no_byte_count = true});
    } else if (c.shape == Shape::kAfterByteCount) {
      msg = read_ok(q, data, ReadOpt{.pad = 0});
    } else {
      msg = read_ok(q, data);
      if (c.shape == Shape::kTrailingByte) {
        msg += 'Z';
        msg.replace(57, 2, le16((unsigned)data.size() + 2));  // ByteCount takes it in
      }
    }
    if (c.sign) msg = ref_signed(mac_key(), 3, msg);
    if (c.change == Change::kDataByte) msg[msg.size() / 2 + 30] ^= 0x01;
    const std::string framed = std::string(1, '\0') + (char)(uint8_t)(msg.size() >> 16) +
                               (char)(uint8_t)(msg.size() >> 8) + (char)(uint8_t)msg.size() + msg;

    std::vector<PeerStep> script = {Accept(), Expect(4 + kReadRequest)};
    if (c.piece) {
      for (size_t i = 0; i < framed.size(); i += c.piece) {
        script.push_back(Send(framed.substr(i, c.piece)));
        script.push_back(Sleep(1));
      }
    } else {
      script.push_back(Send(framed));
    }
    script.push_back(Hold());
    LoopbackPeer peer(script);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    vhb_sess_reset(&g_s);
    connect_logged_on(peer.port());
    g_s.next_mid = kMid;
    g_s.signing_on = c.sign ? 1 : 0;
    if (c.sign) {
      g_s.extsec = 1;
      memcpy(g_s.session_key, mac_key().data(), 16);
      g_s.sign_seq = 2;
    }

    std::vector<char> out(c.n + 64, '#');
    vhb_set_error("untouched");
    const int rc = vhb_do_read(&g_s, kTid, 0x4242, 0, out.data(), 5000);
    EXPECT_EQ(rc, c.want);
    EXPECT_STREQ(vhb_error(), c.want_error ? c.want_error : "untouched");
    if (c.want >= 0) {
      EXPECT_EQ(std::string(out.data(), c.n), data);
      EXPECT_EQ(std::string(out.data() + c.n, 64), std::string(64, '#'))
          << "nothing beyond the data is written";
      // With direct delivery the kept reply ends where the data began: the
      // data bytes never passed through it.
      EXPECT_EQ(g_s.rep.n, c.want_rep);
      EXPECT_EQ(std::string(g_s.rep.p, g_s.rep.n), msg.substr(0, c.want_rep));
    }
    // A reply refused by its signature breaks the connection; one whose data
    // the decoder refuses leaves the stream in step.
    EXPECT_EQ(g_s.broken, c.change == Change::kDataByte ? 1 : 0);

    // The request went out once, signed with its even number when signing.
    const std::string sent = peer.received(0);
    ASSERT_EQ(sent.size(), 4 + kReadRequest);
    const Req r{sent.substr(4)};
    EXPECT_EQ(r.cmd(), (unsigned)VHB_CMD_READ_ANDX);
    EXPECT_EQ(r.mid(), kMid);
    if (c.sign) {
      EXPECT_EQ(r.sig(), ref_sig(mac_key(), 2, r.m));
    }
    EXPECT_TRUE(peer.errors().empty());
  }
}

}  // namespace
