// Trees and files against a scripted loopback server: the TREE_CONNECT,
// NT_CREATE, READ and CLOSE requests byte by byte, the tree cache and its
// limits, every refused reply (short, misplaced data, statuses), chunk
// sizes and the FILETIME conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "vhb_sess/file_test_util.h"

namespace {

using namespace filetest;
using vhbtest::Accept;

// Fixture for exchanges with a scripted peer. The peer is a member because it must stay alive
// after one() returns, while the test body sends its request over that connection. Tests that need
// a longer script fill peer_ or a local peer themselves and call start().
class TreeFile : public SessTest {
 protected:
  // A logged-on, non-signing session on a fresh connection to the peer.
  void start(const LoopbackPeer &peer, unsigned flags2 = 0xC801) {
    // A peer that could not listen ends start() here with its own reason, before a connect attempt
    // gives a less clear failure.
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_logged_on(peer.port(), flags2);
  }
  // One exchange answered by fn, on a fresh connection.
  template <typename F>
  void one(Seen *seen, F fn, unsigned flags2 = 0xC801) {
    // Table tests call one() once per row on the same g_s, so the session is reset before the
    // assignment below destroys the previous row's peer. Session fields a test wants to preset
    // have to be set after one().
    vhb_sess_reset(&g_s);
    // The script takes one connection and answers one request. A lookup that should come from the
    // cache has no second answer waiting for it.
    peer_ = std::make_unique<LoopbackPeer>(std::vector<PeerStep>{Accept(), On(seen, fn)});
    start(*peer_, flags2);
  }
  std::unique_ptr<LoopbackPeer> peer_;
};

// The terminator is built by count, since a literal of zero bytes would be taken as an empty C
// string and add nothing.
std::string u16z(const std::string &ascii) {
  return utf16(ascii) + std::string(2, '\0');
}

TEST_F(TreeFile, ConnectsATreeOnceAndAnswersLaterLookupsFromItsSlot) {
  Seen seen;
  one(&seen, [](const Req &q) { return tree_ok(q, 7); });
  unsigned tid = 0;
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, "DOCS", &tid), 0) << vhb_error();
  EXPECT_EQ(tid, 7u);
  unsigned again = 0;
  // Other letter case must still hit the slot stored as "DOCS", so names are compared without
  // regard to case. The next lookup also shows that the tid pointer may be null.
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, "docs", &again), 0) << vhb_error();
  EXPECT_EQ(again, 7u);
  EXPECT_EQ(vhb_tree_find_or_connect(&g_s, "Docs", nullptr), 0);
  ASSERT_EQ(seen.all().size(), 1u) << "a cached tree sends nothing";
  EXPECT_EQ(g_s.frames_sent, 1);

  const Req q = seen.all()[0];
  EXPECT_EQ(q.cmd(), 0x75u);
  EXPECT_EQ(q.tid(), 0u);
  // AndX block (no further command, offset 0), Flags 0x000C, then password length 1, which counts
  // the single zero byte that opens the data below.
  EXPECT_EQ(q.words(), std::string("\xff\x00\x00\x00\x0c\x00\x01\x00", 8));
  // The data part holds the one-byte password, the UTF-16 path with its terminator, and the
  // service name, which stays 8-bit text even on a Unicode session.
  const std::string want = std::string(1, '\0') + u16z("\\\\127.0.0.1\\DOCS") + "A:" + '\0';
  EXPECT_EQ(q.bytes(), want);
  EXPECT_EQ(q.bc(), want.size());
  // 32 header bytes, the WordCount byte, 8 bytes of words and 2 of ByteCount put the data at 43.
  // The password byte fills 43, so the path lands on 44 without extra padding.
  EXPECT_EQ(q.bytes_off() + 1, 44u) << "the UTF-16 path starts at an even offset";
  EXPECT_EQ(g_s.n_trees, 1);
  EXPECT_TRUE(g_s.trees[0].used);
  EXPECT_STREQ(g_s.trees[0].name, "DOCS");
  // The TID of an ordinary share must not be taken for the IPC$ one; 0 here means that no IPC$
  // tree is connected.
  EXPECT_EQ(g_s.ipc_tid, 0u);
}

// Giving "ipc$" in lower case shows that the match ignores case, that only the path on the wire is
// put in upper case, and that the TID is stored in ipc_tid as well as returned.
TEST_F(TreeFile, IpcIsAskedForInUpperCaseWithItsOwnService) {
  Seen seen;
  one(&seen, [](const Req &q) { return tree_ok(q, 0xFF01); });
  unsigned tid = 0;
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, "ipc$", &tid), 0) << vhb_error();
  EXPECT_EQ(tid, 0xFF01u);
  EXPECT_EQ(g_s.ipc_tid, 0xFF01u);
  EXPECT_STREQ(g_s.trees[0].name, "ipc$") << "the slot keeps the caller's spelling";
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0].bytes(),
            std::string(1, '\0') + u16z("\\\\127.0.0.1\\IPC$") + "IPC" + '\0');
}

TEST_F(TreeFile, WithoutUnicodeThePathGoesAsEightBitText) {
  Seen seen;
  // 0x4801 is 0xC801 without bit 0x8000, the Unicode flag of the SMB header. The share name's
  // bytes then go out as the caller gave them, with one-byte terminators.
  one(
      &seen, [](const Req &q) { return tree_ok(q, 3); }, 0x4801);
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, "Média", nullptr), 0) << vhb_error();
  ASSERT_EQ(seen.all().size(), 1u);
  const Req q = seen.all()[0];
  EXPECT_EQ(q.flags2(), 0x4801u);
  EXPECT_EQ(q.words(), std::string("\xff\x00\x00\x00\x00\x00\x01\x00", 8)) << "Flags 0";
  EXPECT_EQ(q.bytes(), std::string(1, '\0') + "\\\\127.0.0.1\\Média" + '\0' + "A:" + '\0');
}

TEST_F(TreeFile, TheTreePathIsCutTo103Bytes) {
  Seen seen;
  one(&seen, [](const Req &q) { return tree_ok(q, 3); });
  // The share is exactly 80 bytes, the longest name accepted, and the host is longer than the part
  // of it that reaches the path.
  const std::string host(120, 'h'), share(80, 'S');
  snprintf(g_s.host, sizeof g_s.host, "%s", host.c_str());
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, share.c_str(), nullptr), 0) << vhb_error();
  ASSERT_EQ(seen.all().size(), 1u);
  // 2 backslashes, 96 host characters, 1 backslash and 4 of the 80 share characters make 103. The
  // cut is silent: the connect still succeeds.
  const std::string path = "\\\\" + host.substr(0, 96) + "\\SSSS";
  ASSERT_EQ(path.size(), 103u);
  EXPECT_EQ(seen.all()[0].bytes(), std::string(1, '\0') + u16z(path) + "A:" + '\0');
  // The lookup uses the full share name kept in the slot and not the shortened path, so a long
  // name is found again without a second request.
  EXPECT_EQ(vhb_tree_find_or_connect(&g_s, share.c_str(), nullptr), 0);
  EXPECT_EQ(seen.all().size(), 1u) << "an 80-byte name matches its own slot";
}

TEST_F(TreeFile, RefusesBadShareNamesBeforeSending) {
  // One byte over the limit; the path test above shows that 80 bytes still pass.
  const std::string long81(81, 'x');
  struct {
    const char *share;
    const char *text;
  } cases[] = {
      {nullptr, "empty share name"},
      {"", "empty share name"},
      {long81.c_str(), "share name longer than 80 bytes"},
  };
  for (auto &c : cases) {
    // 99 is a marker: on failure the caller's variable keeps its old value.
    unsigned tid = 99;
    EXPECT_EQ(vhb_tree_find_or_connect(&g_s, c.share, &tid), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(tid, 99u);
  }
  // No peer was started, yet the result is the argument error and not "no transport", so names are
  // checked before the connection is looked at.
  EXPECT_EQ(g_s.frames_sent, 0);
}

TEST_F(TreeFile, CreateRefusesNamesItCannotSendBeforeSending) {
  // One byte over the limit of 2052. The other row holds C0 AF, an overlong form of '/', which is
  // not valid UTF-8 and so has to fail in the conversion instead of turning into a path separator.
  const std::string too_long(2053, 'n');
  struct {
    std::string rel;
    const char *text;
  } cases[] = {
      {too_long, "name longer than 2052 bytes"},
      {"bad\xC0\xAFname", "the name does not convert to UTF-16"},
  };
  for (auto &c : cases) {
    unsigned fid = 77;
    EXPECT_EQ(
        vhb_create_file(&g_s, 1, c.rel.c_str(), VHB_OPEN_FILE, &fid, nullptr, nullptr, "OPEN FILE"),
        VHSMB1C_E_ARG);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(fid, 77u);
  }
  EXPECT_EQ(g_s.frames_sent, 0);
}

TEST_F(TreeFile, AtMostEightTreesOnOneSession) {
  Seen seen;
  // Eight answers on one connection, so one(), which scripts a single exchange, does not fit here.
  std::vector<PeerStep> script{Accept()};
  for (int i = 0; i < 8; i++)
    script.push_back(On(&seen, [](const Req &q) {
      // TID = the share's digit.
      const std::string b = q.bytes();
      // Counted from the end: "A:" and its zero take 3 bytes, the path's UTF-16 terminator 2, the
      // digit's high byte 1, so the digit itself is the 7th byte from the end. Share names here
      // must therefore end in a single digit.
      return tree_ok(q, (unsigned)(b[b.size() - 7] - '0'));
    }));
  LoopbackPeer peer(script);
  start(peer);
  for (int i = 1; i <= 8; i++) {
    const std::string s = "S" + std::to_string(i);
    unsigned tid = 0;
    ASSERT_EQ(vhb_tree_find_or_connect(&g_s, s.c_str(), &tid), 0) << s << ": " << vhb_error();
    EXPECT_EQ(tid, (unsigned)i);
  }
  // The ninth share is refused locally: the count of eight requests below shows that nothing was
  // sent for it.
  EXPECT_EQ(vhb_tree_find_or_connect(&g_s, "S9", nullptr), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhb_error(), "more than 8 trees on one session");
  unsigned tid = 0;
  // The cache is searched before the limit is applied; in the other order a full table would
  // refuse shares that are already connected.
  EXPECT_EQ(vhb_tree_find_or_connect(&g_s, "s3", &tid), 0) << "a connected share still answers";
  EXPECT_EQ(tid, 3u);
  EXPECT_EQ(seen.all().size(), 8u);
  EXPECT_EQ(g_s.n_trees, 8);
}

TEST_F(TreeFile, RefusedTreeConnectsLeaveTheSlotFree) {
  struct {
    const char *name;
    std::function<std::string(const Req &)> fn;
    int code;
    const char *text;
    // A status sent by the server is kept in last_status, whereas replies refused for their
    // content or length leave 0 there. The two cut rows end right after the 32-byte header and 3
    // bytes into the words (32 + 1 + 3 = 36).
    unsigned status;  // remembered
  } cases[] = {
      {"bad network name", [](const Req &q) { return err_reply(q, 0xC00000CCu); },
       VHSMB1C_E_NOTFOUND, "TREE_CONNECT DOCS: BAD_NETWORK_NAME", 0xC00000CCu},
      {"access denied", [](const Req &q) { return err_reply(q, 0xC0000022u); }, VHSMB1C_E_AUTH,
       "TREE_CONNECT DOCS: ACCESS_DENIED", 0xC0000022u},
      {"a warning is no success",
       [](const Req &q) { return tree_ok(q, 5, VHB_ST_BUFFER_OVERFLOW); }, VHSMB1C_E_PROTOCOL,
       "TREE_CONNECT DOCS: BUFFER_OVERFLOW", VHB_ST_BUFFER_OVERFLOW},
      {"no TID", [](const Req &q) { return tree_ok(q, 0); }, VHSMB1C_E_PROTOCOL,
       "TREE_CONNECT did not assign a Tid", 0},
      {"bare header", [](const Req &q) { return tree_ok(q, 5).substr(0, 32); }, VHSMB1C_E_PROTOCOL,
       "TREE_CONNECT reply too short (32 bytes)", 0},
      {"words cut", [](const Req &q) { return tree_ok(q, 5).substr(0, 36); }, VHSMB1C_E_PROTOCOL,
       "TREE_CONNECT reply too short (36 bytes)", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    one(&seen, c.fn);
    g_s.last_status = 0;
    unsigned tid = 99;
    EXPECT_EQ(vhb_tree_find_or_connect(&g_s, "DOCS", &tid), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(tid, 99u);
    EXPECT_EQ(g_s.last_status, c.status);
    // Both the slots and the counter are checked, because a failed connect that raised either one
    // would use up part of the limit of eight.
    for (const vhb_tree_slot &t : g_s.trees) EXPECT_FALSE(t.used);
    EXPECT_EQ(g_s.n_trees, 0);
  }
}

TEST_F(TreeFile, CreateSendsTheNameAsUtf16AfterAPadByte) {
  Seen seen;
  CreateOpt o;
  o.fid = 0x1234;
  // The size needs more than 32 bits, so a reader that took only the low half would return
  // 0x23456789.
  o.eof = 0x123456789ull;
  // 116444736000000000 is 1970-01-01 in 100 ns units since 1601. One day of 86400 s and 9999999
  // units, one short of a full second, are added, so the result has to be 86400 s, or 86400000 ms.
  o.last_write = 116444736000000000ull + 10000000ull * 86400 + 9999999;
  one(&seen, [o](const Req &q) { return create_ok(q, o); });
  unsigned fid = 0;
  long long size = 0, mtime = 0;
  ASSERT_EQ(vhb_create_file(&g_s, 9, "Movies/a b.mkv", 0, &fid, &size, &mtime, "OPEN FILE"), 0)
      << vhb_error();
  EXPECT_EQ(fid, 0x1234u);
  EXPECT_EQ(size, 0x123456789LL);
  EXPECT_EQ(mtime, 86400000LL) << "the sub-second part is dropped";
  ASSERT_EQ(seen.all().size(), 1u);
  const Req q = seen.all()[0];
  EXPECT_EQ(q.cmd(), 0xA2u);
  EXPECT_EQ(q.tid(), 9u);
  ASSERT_EQ(q.wc(), 24u);
  const std::string name = utf16("Movies\\a b.mkv");
  const std::string w = q.words();
  // The name length counts the two terminator bytes but not the pad byte in front of the name.
  std::string want_w = std::string("\xff\x00\x00\x00", 4) + '\0' + le16((unsigned)name.size() + 2);
  // In order: flags, root FID, access mask 0x89, allocation size (64 bits), attributes, share
  // access 7, disposition 1, options. Disposition 1 opens an existing file only, so a missing name
  // is an error and no file gets created.
  want_w += le32(0) + le32(0) + le32(0x89) + le64(0) + le32(0) + le32(7) + le32(1) + le32(0);
  want_w += le32(2) + '\x03';
  EXPECT_EQ(w, want_w);
  // The data starts at 32 + 1 + 48 + 2 = 83, an odd offset, so the pad byte is what puts the
  // UTF-16 name on an even one.
  EXPECT_EQ(q.bytes_off() % 2, 1u);
  EXPECT_EQ(q.bytes(), std::string(1, '\0') + name + std::string(2, '\0'));
}

TEST_F(TreeFile, CreateNameForms) {
  // Covers how the name, the kind and the session's Unicode flag shape the request. The root is
  // the special case: its name length is 0, although the terminator is still sent. With a name the
  // terminator counts, as in "a\b": 3 * 2 + 2 = 8. The 8-bit form has no pad byte and a one-byte
  // terminator, so "Movies\x.avi" gives 12 + 1 = 13.
  struct {
    const char *name;
    const char *rel;
    int kind;
    unsigned flags2;
    std::string name_len;
    std::string bytes;
    uint32_t options;
  } cases[] = {
      {"share root", "", 1, 0xC801, le16(0), std::string(3, '\0'), 1},
      {"null is the root", nullptr, 1, 0xC801, le16(0), std::string(3, '\0'), 1},
      {"folder", "a/b", 1, 0xC801, le16(8), std::string(1, '\0') + u16z("a\\b"), 1},
      {"8-bit without UNICODE, a file that must not be a folder", "Movies/x.avi", VHB_OPEN_FILE,
       0x4801, le16(13), std::string("Movies\\x.avi") + '\0', 0x40},
      {"8-bit root", "", 0, 0x4801, le16(0), std::string(1, '\0'), 0},
      // é, 日, and U+1F3B5 as a surrogate pair.
      {"outside ASCII", "\xc3\xa9/\xe6\x97\xa5/\xf0\x9f\x8e\xb5", 0, 0xC801, le16(14),
       std::string("\0\xe9\x00\\\x00\xe5\x65\\\x00\x3c\xd8\xb5\xdf\x00\x00", 15), 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    one(
        &seen, [](const Req &q) { return create_ok(q); }, c.flags2);
    ASSERT_EQ(vhb_create_file(&g_s, 4, c.rel, c.kind, nullptr, nullptr, nullptr, "OPEN DIR"), 0)
        << vhb_error();
    ASSERT_EQ(seen.all().size(), 1u);
    const Req q = seen.all()[0];
    EXPECT_EQ(q.words().substr(5, 2), c.name_len);
    // Create options start at byte 39 of the words: 7 bytes up to the name length, then seven
    // fields of 4, 4, 4, 8, 4, 4 and 4 bytes. Kind 1 asks for a folder (1), VHB_OPEN_FILE for
    // anything but a folder (0x40), and 0 accepts both.
    EXPECT_EQ(rd32(q.words(), 39), c.options);
    EXPECT_EQ(q.bytes(), c.bytes);
  }
}

TEST_F(TreeFile, CreateRefusesRepliesWithoutItsResults) {
  // EndOfFile fills frame bytes 88 to 95, so a cut to 95 loses its last byte. 34 words end at 33 +
  // 68 = 101, so a cut to 100 lacks one byte even though the fields read here are complete.
  struct {
    const char *name;
    CreateOpt o;
    int code;
    const char *text;
  } cases[] = {
      {"not found", CreateOpt{.status = 0xC0000034u}, VHSMB1C_E_NOTFOUND,
       "OPEN FILE: OBJECT_NAME_NOT_FOUND"},
      {"a warning", CreateOpt{.status = VHB_ST_BUFFER_OVERFLOW}, VHSMB1C_E_PROTOCOL,
       "OPEN FILE: BUFFER_OVERFLOW"},
      {"33 words", CreateOpt{.wc = 33}, VHSMB1C_E_PROTOCOL,
       "NT_CREATE reply WordCount 33 (34 expected)"},
      {"bare header", CreateOpt{.cut = 32}, VHSMB1C_E_PROTOCOL,
       "NT_CREATE reply too short (32 bytes)"},
      {"cut inside EndOfFile", CreateOpt{.cut = 95}, VHSMB1C_E_PROTOCOL,
       "NT_CREATE reply too short (95 bytes)"},
      {"cut before the last word", CreateOpt{.cut = 100}, VHSMB1C_E_PROTOCOL,
       "NT_CREATE reply too short (100 bytes)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    one(&seen, [&c](const Req &q) {
      if (c.o.status) return err_reply(q, c.o.status);
      return create_ok(q, c.o);
    });
    // Markers again: none of the three results may be written unless the whole reply is accepted.
    unsigned fid = 77;
    long long size = 77, mtime = 77;
    EXPECT_EQ(vhb_create_file(&g_s, 4, "x", 0, &fid, &size, &mtime, "OPEN FILE"), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(fid, 77u);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(mtime, 77);
    if (c.o.status) {
      EXPECT_EQ(g_s.last_status, c.o.status);
    }
  }
}

// An EndOfFile of 2^63 or more would come out as a negative size (even as
// an error code): refused, and the handle the server opened is closed.
TEST_F(TreeFile, CreateRefusesAnImpossibleSizeAndClosesTheFile) {
  Seen seen;
  CreateOpt o;
  o.fid = 0x2222;
  o.eof = 0x8000000000000000ull;
  vhb_sess_reset(&g_s);
  // Two answers are scripted because the create call itself has to send the CLOSE. The caller
  // passes no fid pointer and could not close the handle on its own.
  peer_ = std::make_unique<LoopbackPeer>(
      std::vector<PeerStep>{Accept(), On(&seen, [o](const Req &q) { return create_ok(q, o); }),
                            On(&seen, [](const Req &q) { return err_reply(q, 0); })});
  start(*peer_);
  long long size = 77;
  EXPECT_EQ(vhb_create_file(&g_s, 4, "x", VHB_OPEN_FILE, nullptr, &size, nullptr, "OPEN FILE"),
            VHSMB1C_E_PROTOCOL);
  // The text is read after the CLOSE was answered, so that second exchange must not replace the
  // reason for the refusal.
  EXPECT_STREQ(vhb_error(), "NT_CREATE reply gives an impossible file size");
  EXPECT_EQ(size, 77);
  ASSERT_EQ(seen.all().size(), 2u);
  EXPECT_EQ(seen.all()[1].cmd(), 0x04u) << "CLOSE";
}

TEST_F(TreeFile, CreateAcceptsTheExtendedFormAndAMissingTime) {
  Seen seen;
  CreateOpt o;
  // 42 words are accepted next to the usual 34, with the size still read from the same place. A
  // last write time of 0 means the server gave none and comes out as -1, not as a date in 1601.
  o.wc = 42;
  o.last_write = 0;
  o.eof = 5;
  one(&seen, [o](const Req &q) { return create_ok(q, o); });
  long long size = 0, mtime = 0;
  ASSERT_EQ(vhb_create_file(&g_s, 4, "x", 0, nullptr, &size, &mtime, "OPEN FILE"), 0)
      << vhb_error();
  EXPECT_EQ(size, 5);
  EXPECT_EQ(mtime, -1);
}

TEST_F(TreeFile, CreateRemembersStatusZeroWhenTheExchangeFails) {
  // The script has no reply step, so the connection breaks during the exchange and no status ever
  // arrives.
  LoopbackPeer peer({Accept(), vhbtest::Expect(4), vhbtest::CloseNow()});
  start(peer);
  // Values left from an earlier "not found". If the call did not clear them, a broken connection
  // would look to the caller like a missing file.
  g_s.last_status = 0xC0000034u;
  g_s.last_code = VHSMB1C_E_NOTFOUND;
  EXPECT_LT(vhb_create_file(&g_s, 4, "x", 0, nullptr, nullptr, nullptr, "OPEN FILE"), 0);
  EXPECT_EQ(g_s.last_status, 0u);
  EXPECT_EQ(g_s.last_code, 0);
}

TEST_F(TreeFile, CreateTrace) {
  Seen seen;
  one(&seen, [](const Req &q) { return create_ok(q); });
  // The variable is set once the session is up, so the create call has to notice it then and not
  // at connect time.
  setenv("VHSMB1C_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(vhb_create_file(&g_s, 4, "x", 0, nullptr, nullptr, nullptr, "OPEN FILE"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("VHSMB1C_TRACE");
  // The expected text is built from the reply still held in the session buffer, so this copy must
  // be taken before another exchange.
  const std::string rep(reinterpret_cast<const char *>(((const unsigned char *)g_s.rep.p)),
                        g_s.rep.n);
  std::string want = "[cr] wc=34 hdr:";
  char hx[8];
  // The first dump runs from byte 28 to 47, across the end of the header and into the words. The
  // second starts at byte 33 and shows the 68 bytes of the 34 words, so bytes 33 to 47 appear
  // twice.
  for (size_t i = 28; i < 48; i++) {
    // Without the cast to an unsigned byte, a negative char would be widened and printed as
    // ffffffxx.
    snprintf(hx, sizeof hx, " %02x", (uint8_t)rep[i]);
    want += hx;
  }
  want += " |";
  for (size_t i = 33; i < 33 + 68; i++) {
    snprintf(hx, sizeof hx, " %02x", (uint8_t)rep[i]);
    want += hx;
  }
  EXPECT_EQ(err, want + "\n");
}

TEST(FileTime, ConvertsToWholeSecondsSince1970) {
  // Times before 1970 give -1, the same as a missing time, and the exact start of 1970 gives 0.
  // Parts of a second are dropped, so 9999999 units past it still give 0. The largest value must
  // be handled as unsigned: it holds 1844674407370 whole seconds since 1601, from which the
  // 11644473600 seconds up to 1970 are taken.
  struct {
    uint64_t ft;
    long long ms;
  } cases[] = {
      {0, -1},
      {116444736000000000ull, 0},
      {116444736000000000ull + 9999999, 0},
      {116444736000000000ull + 10000000, 1000},
      {0x01DA1747C66D0000ull, 1700000000000LL},
      {1, -1},
      {9999999, -1},
      {116444736000000000ull - 1, -1},
      {0xFFFFFFFFFFFFFFFFull, 1844674407370000LL - 11644473600000LL},
  };
  for (auto &c : cases) EXPECT_EQ(vhb_filetime_to_ms(c.ft), c.ms) << c.ft;
}

TEST_F(TreeFile, ReadChunkFollowsTheServersBuffer) {
  // The chunk is the smallest of the requested length, the server's buffer less 64 bytes for the
  // reply's head, and 65280. For 4356 that is 4292. A buffer of 64 or less leaves no room for
  // data, so 4096 is used in its place instead of a subtraction that would reach zero or wrap.
  struct {
    unsigned max_buffer;
    int len;
    unsigned chunk;
  } cases[] = {
      {0, 100000, 4096},      {64, 100000, 4096},
      {65, 100000, 1},        {4356, 100000, 4292},
      {4356, 10, 10},         {65344, 100000, 65280},
      {65345, 100000, 65280}, {0x7FFFFFFF, 70000, 65280},
      {16644, 16580, 16580},
  };
  for (auto &c : cases) {
    g_s.max_buffer = c.max_buffer;
    EXPECT_EQ(vhb_read_chunk(&g_s, c.len), c.chunk) << c.max_buffer << " " << c.len;
  }
}

TEST_F(TreeFile, ReadAsksAt64BitOffsetsForOneChunk) {
  Seen seen;
  one(&seen, [](const Req &q) { return read_ok(q, "abc"); });
  g_s.max_buffer = 4356;
  char out[8] = {};
  // The offset needs 33 bits and is sent in two halves, low 5 and high 1. Of the 100000 bytes
  // wanted, one call asks for 4292, and the 3 received are the result, so a caller has to loop to
  // get more.
  ASSERT_EQ(vhb_do_read(&g_s, 6, 0x2345, 0x100000005LL, out, 100000), 3) << vhb_error();
  EXPECT_EQ(std::string(out, 3), "abc");
  ASSERT_EQ(seen.all().size(), 1u);
  const Req q = seen.all()[0];
  EXPECT_EQ(q.cmd(), 0x2Eu);
  EXPECT_EQ(q.tid(), 6u);
  std::string want = std::string("\xff\x00\x00\x00", 4) + le16(0x2345) + le32(5) + le16(4292);
  // The minimum count equals the maximum, then come four zero bytes, the remaining count of 0 and
  // the high half of the offset as the last two of the 12 words.
  want += le16(4292) + le32(0) + le16(0) + le32(1);
  EXPECT_EQ(q.words(), want);
  EXPECT_EQ(q.bc(), 0u);
  EXPECT_EQ(q.bytes(), "");
}

TEST_F(TreeFile, ReadRepliesTable) {
  // Declared ahead of the table because its lambdas hold it by reference and run later, in the
  // loop.
  const std::string ten = "0123456789";
  // Offsets count from the start of the header: words at 33 to 56, ByteCount at 57 and 58, a pad
  // byte at 59, data at 60 to 69, frame end at 70. Data may thus start at 59 at the earliest. With
  // 11 bytes claimed from 60 the end would be 71, one too far. The claimed length is compared with
  // the length asked before its place is checked, which decides the message when both are wrong.
  struct {
    const char *name;
    int len;
    std::function<std::string(const Req &)> fn;
    int rc;            // result
    const char *text;  // null: success
    std::string data;  // bytes expected in the buffer
  } cases[] = {
      {"data after a pad byte", 100, [&](const Req &q) { return read_ok(q, ten); }, 10, nullptr,
       ten},
      {"data right after ByteCount", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.pad = 0}); }, 10, nullptr, ten},
      // Data starts after ByteCount: bytes of it are no file data.
      {"data right after the words, no ByteCount", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.no_byte_count = true}); },
       VHSMB1C_E_PROTOCOL, "READ reply data lies outside the frame", ""},
      {"offset at ByteCount", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_off = 57}); }, VHSMB1C_E_PROTOCOL,
       "READ reply data lies outside the frame", ""},
      {"offset inside ByteCount", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_off = 58}); }, VHSMB1C_E_PROTOCOL,
       "READ reply data lies outside the frame", ""},
      {"end of file", 100, [](const Req &q) { return err_reply(q, VHB_ST_END_OF_FILE); }, 0,
       nullptr, ""},
      {"no data", 100, [](const Req &q) { return read_ok(q, ""); }, 0, nullptr, ""},
      // A server may not answer with more than it was asked for.
      {"more data than asked", 4, [&](const Req &q) { return read_ok(q, ten); }, VHSMB1C_E_PROTOCOL,
       "READ answered 10 bytes, 4 asked", ""},
      {"length past the frame, fewer asked", 9,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_len = 11}); }, VHSMB1C_E_PROTOCOL,
       "READ answered 11 bytes, 9 asked", ""},
      {"length one past the frame", 11,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_len = 11}); }, VHSMB1C_E_PROTOCOL,
       "READ reply data lies outside the frame", ""},
      {"offset 0", 100, [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_off = 0}); },
       VHSMB1C_E_PROTOCOL, "READ reply data lies outside the frame", ""},
      {"offset inside the words", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_off = 56}); }, VHSMB1C_E_PROTOCOL,
       "READ reply data lies outside the frame", ""},
      {"offset far outside", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_off = 0xFFFF}); },
       VHSMB1C_E_PROTOCOL, "READ reply data lies outside the frame", ""},
      {"offset at the frame end", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.data_off = 70}); }, VHSMB1C_E_PROTOCOL,
       "READ reply data lies outside the frame", ""},
      {"11 words", 100, [&](const Req &q) { return read_ok(q, ten, ReadOpt{.wc = 11}); },
       VHSMB1C_E_PROTOCOL, "READ reply WordCount 11", ""},
      {"bare header", 100, [&](const Req &q) { return read_ok(q, ten).substr(0, 32); },
       VHSMB1C_E_PROTOCOL, "READ reply too short (32 bytes)", ""},
      {"words cut", 100, [&](const Req &q) { return read_ok(q, ten).substr(0, 56); },
       VHSMB1C_E_PROTOCOL, "READ reply too short (56 bytes)", ""},
      {"refused", 100, [](const Req &q) { return err_reply(q, 0xC0000022u); }, VHSMB1C_E_AUTH,
       "READ: ACCESS_DENIED", ""},
      {"a warning", 100,
       [&](const Req &q) { return read_ok(q, ten, ReadOpt{.status = VHB_ST_BUFFER_OVERFLOW}); },
       VHSMB1C_E_PROTOCOL, "READ: BUFFER_OVERFLOW", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    one(&seen, c.fn);
    // A successful read, end of file included, must leave an earlier error text alone.
    vhb_set_error("untouched");
    char out[64];
    memset(out, '#', sizeof out);
    const int rc = vhb_do_read(&g_s, 6, 1, 0, out, c.len);
    EXPECT_EQ(rc, c.rc);
    EXPECT_STREQ(vhb_error(), c.text ? c.text : "untouched");
    EXPECT_EQ(std::string(out, c.data.size()), c.data);
    // Rows that fail expect no data, so for them this looks at out[0] and shows that a refused
    // reply copies nothing.
    EXPECT_EQ(out[c.data.size()], '#') << "nothing beyond the count is written";
  }
}

TEST_F(TreeFile, ReadEndOfFileIsRemembered) {
  Seen seen;
  one(&seen, [](const Req &q) { return err_reply(q, VHB_ST_END_OF_FILE); });
  char out[4];
  EXPECT_EQ(vhb_do_read(&g_s, 6, 1, 1000, out, 4), 0);
  // End of file and an empty reply both return 0. The status is kept so that a caller can tell
  // them apart, while last_code stays 0 because this is no error.
  EXPECT_EQ(g_s.last_status, 0xC0000011u);
  EXPECT_EQ(g_s.last_code, 0);
}

TEST_F(TreeFile, ReadWithoutABufferCountsOnly) {
  Seen seen;
  one(&seen, [](const Req &q) { return read_ok(q, "xyz"); });
  // With a null buffer the reply goes through the exchange as usual and its length is returned,
  // but nothing is copied.
  EXPECT_EQ(vhb_do_read(&g_s, 6, 1, 0, nullptr, 3), 3);
}

TEST_F(TreeFile, ReadRefusesLengthsBelowOne) {
  char out[1];
  // Without a connection these calls still report the argument error, so the length is checked
  // before the transport.
  for (int len : {0, -1, -100000}) {
    EXPECT_EQ(vhb_do_read(&g_s, 6, 1, 0, out, len), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhb_error(), "read length must be positive");
  }
  EXPECT_EQ(g_s.frames_sent, 0);
}

TEST_F(TreeFile, CloseSendsTheFidAndKeepsTheTime) {
  struct {
    uint32_t status;
    int rc;
    const char *text;
  } cases[] = {
      {0, 0, nullptr},
      {0xC0000008u, VHSMB1C_E_NOSESSION, "CLOSE: INVALID_HANDLE"},
  };
  for (auto &c : cases) {
    Seen seen;
    // A reply with status 0 and no results is enough for success, since CLOSE returns nothing but
    // its status.
    one(&seen, [&c](const Req &q) { return err_reply(q, c.status); });
    EXPECT_EQ(vhb_do_close(&g_s, 3, 0xBEEF), c.rc);
    if (c.text) {
      EXPECT_STREQ(vhb_error(), c.text);
    }
    ASSERT_EQ(seen.all().size(), 1u);
    const Req q = seen.all()[0];
    EXPECT_EQ(q.cmd(), 0x04u);
    EXPECT_EQ(q.tid(), 3u);
    // The FID is followed by a last write time of 0xFFFFFFFF, which tells the server to leave the
    // file's time as it is.
    EXPECT_EQ(q.words(), le16(0xBEEF) + le32(0xFFFFFFFFu));
    EXPECT_EQ(q.bc(), 0u);
  }
}

TEST_F(TreeFile, CommandsFailWithoutTransport) {
  // start() is not called, so the session has no connection. The arguments are valid ones, because
  // a bad name or length would be reported first and hide the transport error.
  EXPECT_EQ(vhb_tree_find_or_connect(&g_s, "DOCS", nullptr), VHSMB1C_E_NOSESSION);
  EXPECT_EQ(vhb_create_file(&g_s, 1, "x", 0, nullptr, nullptr, nullptr, "OPEN FILE"),
            VHSMB1C_E_NOSESSION);
  EXPECT_EQ(vhb_do_read(&g_s, 1, 1, 0, nullptr, 1), VHSMB1C_E_NOSESSION);
  EXPECT_EQ(vhb_do_close(&g_s, 1, 1), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhb_error(), "no transport");
}

}  // namespace
