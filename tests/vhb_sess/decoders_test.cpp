// The reply decoders on what real servers answered: every recorded Samba
// (signing auto and mandatory) and impacket reply of tests/fixtures/replies
// is viewed with vhb_reply_view and read by the decoder of its command, and
// what comes out is checked against the values read from the recorded bytes.
// Damaged copies of the same replies must each be refused with the
// decoder's own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/replies.h"
#include "vhb_sess/sess_internal.h"

namespace {

// Matches a reply whatever its status is; passing 0 instead asks for a successful one.
constexpr uint32_t kAnyStatus = 0xFFFFFFFFu;
// The status of the first SESSION_SETUP leg, which is how the tests tell it from the final leg of
// the same command.
constexpr uint32_t kMoreProcessing = 0xC0000016u;

// Offsets in a message: WordCount, then the words.
constexpr size_t kWc = 32;
// Each word takes two bytes and ByteCount follows the words, so it sits at 33 + 2 * WordCount and
// the data bytes two further on. With 17 words that is 67 and 69, with 10 words 53 and 55.
constexpr size_t kWords = 33;
// Word-block offsets of the fields the damage below rewrites.
constexpr size_t kNegChallengeLen = 33;
// The AndX block fills word bytes 0 to 3, so the Action field comes right after it.
constexpr size_t kSsAction = 4;
constexpr size_t kSsBlobLen = 6;
constexpr size_t kRdDataLen = 10;
// The field holds an offset from the start of the message, not from the words: 60 in Samba's
// recorded READ replies.
constexpr size_t kRdDataOff = 12;
// The totals cover the whole transaction and the counts further down just this message. A total
// above its count means that more parts follow, which the decoder refuses.
constexpr size_t kTrTotalParams = 0;
constexpr size_t kTrTotalData = 2;
constexpr size_t kTrParamCount = 6;
constexpr size_t kTrParamOff = 8;
constexpr size_t kTrDataCount = 12;
// Like ParameterOffset, its value counts from the start of the message: 56 in the recorded pipe
// replies.
constexpr size_t kTrDataOff = 14;

// The cases every server was recorded for (README of the fixtures).
const char *const kCases[] = {"shares",      "ls-root",   "ls-many",     "ls-empty",
                              "ls-nonascii", "cat-small", "cat-missing", "ls-missing"};
// Recorded from smbclient without extended security. It also holds two tree connects, two tree
// disconnects and TRANSACTION2 answers that are no search page, which several tests below pick by
// position or status.
const char kNonext[] = "samba-auto-nonext-smbclient-ls.dump";

// The nth reply with command cmd (and status, unless any) of a fixture file;
// empty, with a failure, when the file does not hold it.
std::string recorded(const std::string &file, unsigned cmd, int nth = 0,
                     uint32_t status = kAnyStatus) {
  // The load error goes into the failure message, so a missing fixture is told apart from a
  // fixture without the wanted reply.
  std::string why;
  const std::vector<std::string> msgs = vhbtest::load_replies(file, &why);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  // Callers get an empty string and the test is marked failed.
  EXPECT_FALSE(msgs.empty()) << why;
  const std::string *m = vhbtest::find_reply(msgs, cmd, nth, status);
  EXPECT_NE(m, nullptr) << file << " holds no reply #" << nth << " of command " << std::hex << cmd;
  // m points into msgs, which dies on return, so the caller gets a copy. The damage tests can
  // rewrite that copy freely.
  return m ? *m : std::string();
}

// The pointer lasts as long as the string is neither resized nor destroyed. Tests compare decoder
// results with it to prove that data is pointed at in place.
const uint8_t *bytes_of(const std::string &m) {
  return reinterpret_cast<const uint8_t *>(m.data());
}

// The view of m; it points into m, which must outlive it.
vhb_reply view(const std::string &m) {
  vhb_reply r;
  EXPECT_EQ(vhb_reply_view(bytes_of(m), m.size(), &r), 0) << "not an SMB1 reply";
  return r;
}

unsigned get16(const std::string &m, size_t off) {
  // Little-endian. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into
  // the upper bits, and at() throws when the message is too short.
  return static_cast<uint8_t>(m.at(off)) |
         static_cast<unsigned>(static_cast<uint8_t>(m.at(off + 1))) << 8;
}
// No length check here: the caller must know that four bytes are there, as the search test does
// before it reads an entry.
uint32_t get32(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// Writes the low 16 bits little-endian and leaves the length of the message alone, so a damaged
// count or offset can disagree with the bytes that are really there.
void put16(std::string *m, size_t off, unsigned v) {
  m->at(off) = static_cast<char>(v & 0xFF);
  m->at(off + 1) = static_cast<char>((v >> 8) & 0xFF);
}
// A field of the parameter words.
unsigned word16(const std::string &m, size_t at) {
  return get16(m, kWords + at);
}
void set_word16(std::string *m, size_t at, unsigned v) {
  put16(m, kWords + at, v);
}

std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // A null pointer gives an empty string, so a comparison fails with a readable value where a
  // crash would stop the whole run.
  for (size_t i = 0; p && i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// ---- NEGOTIATE ------------------------------------------------------------------

struct NegServer {
  const char *prefix;
  // The two Samba rows differ in bit 0x08 alone, which says that signatures are required: 0x07
  // with signing auto, 0x0F with signing mandatory.
  unsigned security_mode;
  unsigned max_mpx;
  uint32_t max_buffer;
  uint32_t max_raw;
  // The top bit, 0x80000000, announces extended security and is set in the three rows. The replies
  // without it show 0x0080F3FC where Samba has 0x8080F3FC here.
  uint32_t caps;
  const char *guid_hex;
  // Bytes of the SPNEGO blob, which is the part of the data bytes that remains after the GUID.
  size_t token_n;
};

// Samba names its GUID after the host ("vm"); impacket fills it with 'A'.
const NegServer kNegServers[] = {
    {"samba-auto", 0x07, 50, 16644, 65536, 0x8080F3FCu, "766d0000000000000000000000000000", 74},
    {"samba-mandatory", 0x0F, 50, 16644, 65536, 0x8080F3FCu, "766d0000000000000000000000000000",
     74},
    {"impacket", 0x03, 1, 64000, 65536, 0x80000074u, "41414141414141414141414141414141", 30},
};

TEST(RecordedDecoders, NegotiateExtendedGivesLimitsGuidAndSpnegoBlob) {
  // Three servers times eight cases: the limits and the blob size must come out the same in each
  // recording of a server, as they depend on its setup and not on what was asked later.
  for (const NegServer &sv : kNegServers) {
    for (const char *kase : kCases) {
      const std::string file = std::string(sv.prefix) + "-" + kase + ".dump";
      SCOPED_TRACE(file);
      const std::string m = recorded(file, VHB_CMD_NEGOTIATE);
      // r and everything decoded from it point into m, so m is a named local that lives through
      // the checks.
      const vhb_reply r = view(m);
      vhb_negotiate_res ng;
      ASSERT_EQ(vhb_negotiate_reply(&r, &ng), 0) << vhb_error();
      EXPECT_EQ(ng.limits_read, 1);
      // Index 0 is the one index the decoder takes; the damage table shows 1 and 0xFFFF refused,
      // each with its own text.
      EXPECT_EQ(ng.dialect_index, 0u);
      EXPECT_EQ(ng.security_mode, sv.security_mode);
      EXPECT_EQ(ng.max_mpx, sv.max_mpx);
      EXPECT_EQ(ng.max_buffer, sv.max_buffer);
      EXPECT_EQ(ng.max_raw, sv.max_raw);
      EXPECT_EQ(ng.caps, sv.caps);
      EXPECT_EQ(ng.extsec, 1);
      EXPECT_EQ(hex(ng.guid, sizeof ng.guid), sv.guid_hex);
      // The blob follows the GUID to the end of the message: 17 words put
      // the bytes at 69, the GUID takes 16 of them.
      ASSERT_EQ(ng.token_n, sv.token_n);
      // The token is a pointer into the message, not a copy. For Samba the sum below is 85 + 74 =
      // 159 bytes, for impacket 85 + 30 = 115.
      EXPECT_EQ(ng.token, bytes_of(m) + 85);
      EXPECT_EQ(85 + ng.token_n, m.size());
      EXPECT_EQ(ng.token[0], 0x60) << "SPNEGO's initial-context tag";
      // With extended security the challenge comes later, inside the NTLMSSP token of the first
      // SESSION_SETUP leg.
      EXPECT_EQ(ng.have_challenge, 0);
    }
  }
}

TEST(RecordedDecoders, NegotiateWithoutExtendedSecurityGivesTheChallenge) {
  const std::string m = recorded(kNonext, VHB_CMD_NEGOTIATE);
  const vhb_reply r = view(m);
  vhb_negotiate_res ng;
  ASSERT_EQ(vhb_negotiate_reply(&r, &ng), 0) << vhb_error();
  EXPECT_EQ(ng.dialect_index, 0u);
  EXPECT_EQ(ng.security_mode, 0x07u);
  EXPECT_EQ(ng.max_mpx, 50u);
  EXPECT_EQ(ng.max_buffer, 16644u);
  EXPECT_EQ(ng.max_raw, 65536u);
  // The same capabilities as Samba's extended reply but for the top bit; this bit decides whether
  // the data bytes are read as GUID and blob or as a challenge.
  EXPECT_EQ(ng.caps, 0x0080F3FCu);
  EXPECT_EQ(ng.extsec, 0);
  ASSERT_EQ(ng.have_challenge, 1);
  // The eight challenge bytes open the data bytes, where an extended reply has its GUID.
  EXPECT_EQ(hex(ng.challenge, 8), "ecf74895ce81a0f0");
  EXPECT_EQ(ng.token, nullptr);
  EXPECT_EQ(ng.token_n, 0u);
}

// The library's own NEGOTIATE without extended security, answered by a Samba
// with raw NTLMv2 auth (two connections) and by Samba's default, and the
// SESSION_SETUP replies: three words, no guest, taken by the first; the
// refusal, no words, by the second.
TEST(RecordedDecoders, TheLibrarysLogonWithoutExtendedSecurity) {
  const struct {
    const char *file;
    const char *challenge;
    // Used both to find the reply in the recording and as the value that the decoder must hand on.
    uint32_t status;
  } cases[] = {
      {"samba-raw-nonext-ls-root.dump", "106bf4a857d2bdb4", 0},
      {"samba-raw-nonext-cat-small.dump", "9f307df0b5acce0a", 0},
      {"samba-auto-nonext-refused.dump", "9feaeaadce0b3bfe", 0xC000000Du},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string neg = recorded(c.file, VHB_CMD_NEGOTIATE);
    const vhb_reply rn = view(neg);
    // Checked before decoding, so that a recording made with extended security could not slip in
    // and pass for another kind of logon.
    EXPECT_EQ(rn.flags2 & VHB_FLAGS2_EXTSEC, 0u) << "the reply echoes the request's Flags2";
    vhb_negotiate_res ng;
    ASSERT_EQ(vhb_negotiate_reply(&rn, &ng), 0) << vhb_error();
    EXPECT_EQ(ng.security_mode, 0x07u);
    EXPECT_EQ(ng.max_buffer, 16644u);
    EXPECT_EQ(ng.caps, 0x0080F3FCu) << "no CAP_EXTENDED_SECURITY";
    EXPECT_EQ(ng.extsec, 0);
    ASSERT_EQ(ng.have_challenge, 1);
    EXPECT_EQ(hex(ng.challenge, 8), c.challenge);
    EXPECT_EQ(ng.token, nullptr);

    const std::string ss = recorded(c.file, VHB_CMD_SESSION_SETUP_ANDX, 0, c.status);
    const vhb_reply rs = view(ss);
    vhb_session_setup_res res;
    // The second argument says whether the session is an extended one. With 0 the decoder takes
    // three words as a full reply and looks for no token.
    vhb_session_setup_reply(&rs, 0, &res);
    // The status comes from the header, so it is reported for a refusal as well, even though that
    // reply has no words to read.
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.tok, nullptr);
    EXPECT_EQ(res.guest, 0);
    if (c.status == 0) {
      EXPECT_EQ(rs.wc, 3u);
      EXPECT_EQ(res.reply_n, 128u);
      EXPECT_EQ(res.complete, 1);
    } else {
      EXPECT_EQ(rs.wc, 0u);
      // The shortest reply there is: 32 header bytes, a WordCount of 0 and a ByteCount of two
      // bytes make 35. It is well formed, yet not a complete logon answer because the words are
      // absent.
      EXPECT_EQ(res.reply_n, 35u);
      EXPECT_EQ(res.complete, 0);
    }
  }
}

// ---- SESSION_SETUP_ANDX ---------------------------------------------------------------

struct SsServer {
  const char *prefix;
  size_t interim_n;    // bytes of the MORE_PROCESSING reply
  // Smaller than the rest of the reply: four words put the data bytes at 43, so Samba's blob ends
  // at 43 + 83 = 126 of 212 bytes. The decoder must stop at the blob length and not at the end of
  // the message.
  size_t interim_tok;  // its SecurityBlobLength
  size_t ntlmssp_at;   // where the CHALLENGE starts inside that token
  size_t final_n;      // bytes of the successful reply
};

const SsServer kSsServers[] = {
    {"samba-auto", 212, 83, 27, 138},
    {"samba-mandatory", 212, 83, 27, 138},
    {"impacket", 279, 199, 31, 89},
};

// negTokenResp accept-completed, the final leg's token of both servers.
const std::string kAcceptCompleted("\xa1\x07\x30\x05\xa0\x03\x0a\x01\x00", 9);

TEST(RecordedDecoders, SessionSetupLegsGiveTokenCompletionAndGuest) {
  for (const SsServer &sv : kSsServers) {
    for (const char *kase : kCases) {
      const std::string file = std::string(sv.prefix) + "-" + kase + ".dump";
      SCOPED_TRACE(file);
      // Both legs have the same command, so the status picks the leg: MORE_PROCESSING for the
      // server's challenge, 0 for the final answer.
      const std::string leg1 = recorded(file, VHB_CMD_SESSION_SETUP_ANDX, 0, kMoreProcessing);
      const vhb_reply r1 = view(leg1);
      // One result serves three decodes in a row. The decoder has to set each field anew, or the
      // token of an earlier decode would show up in the last one.
      vhb_session_setup_res res;
      vhb_session_setup_reply(&r1, 1, &res);
      EXPECT_EQ(res.status, kMoreProcessing);
      EXPECT_EQ(res.reply_n, sv.interim_n);
      EXPECT_EQ(res.complete, 1);
      EXPECT_EQ(res.guest, 0);
      // Asserted before the token is read, so that the fixed offset used below stays inside the
      // blob.
      ASSERT_EQ(res.tokn, sv.interim_tok);
      ASSERT_NE(res.tok, nullptr);
      EXPECT_EQ(res.tok, bytes_of(leg1) + 43) << "the blob opens the data bytes";
      EXPECT_EQ(res.tok[0], 0xA1) << "negTokenResp";
      // Eight bytes of signature with its NUL, then the message type 2 in little-endian. The
      // explicit length of 12 matters, as a plain literal would be cut at the first NUL.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(res.tok) + sv.ntlmssp_at, 12),
                std::string("NTLMSSP\0\x02\0\0\0", 12));

      const std::string leg2 = recorded(file, VHB_CMD_SESSION_SETUP_ANDX, 0, 0);
      const vhb_reply r2 = view(leg2);
      vhb_session_setup_reply(&r2, 1, &res);
      EXPECT_EQ(res.status, 0u);
      EXPECT_EQ(res.reply_n, sv.final_n);
      EXPECT_EQ(res.complete, 1);
      EXPECT_EQ(res.guest, 0) << "both servers logged the account on as itself";
      ASSERT_NE(res.tok, nullptr);
      // Nine bytes that are the same for both servers; the last of them is 0, so the length is
      // given and not found by a terminator.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(res.tok), res.tokn), kAcceptCompleted);

      // Read as a non-extended answer, the same reply carries no token.
      vhb_session_setup_reply(&r2, 0, &res);
      // The words are complete by the looser rule of three words, so the reply is accepted; the
      // blob is skipped because a non-extended caller has no use for it.
      EXPECT_EQ(res.complete, 1);
      EXPECT_EQ(res.tok, nullptr);
      EXPECT_EQ(res.tokn, 0u);
    }
  }
}

TEST(RecordedDecoders, SessionSetupNonExtendedIsCompleteWithThreeWords) {
  const std::string m = recorded(kNonext, VHB_CMD_SESSION_SETUP_ANDX, 0, 0);
  const vhb_reply r = view(m);
  vhb_session_setup_res res;
  vhb_session_setup_reply(&r, 0, &res);
  EXPECT_EQ(res.status, 0u);
  EXPECT_EQ(res.reply_n, 128u);
  EXPECT_EQ(res.complete, 1);
  EXPECT_EQ(res.guest, 0);
  EXPECT_EQ(res.tok, nullptr);
  // An extended session needs the fourth word (SecurityBlobLength).
  vhb_session_setup_reply(&r, 1, &res);
  // The same bytes as above and a different verdict: completeness depends on the kind of session
  // the caller asked for, so that flag has to match what was negotiated.
  EXPECT_EQ(res.complete, 0);
  EXPECT_EQ(res.tok, nullptr);
}

// ---- TREE_CONNECT_ANDX ----------------------------------------------------------------

TEST(RecordedDecoders, TreeConnectTakesTheTidOfTheHeader) {
  // The expected ids were read from the recorded headers. The Tid sits at byte 24 of the message,
  // outside the words, which is why the damage table can clear it there and get "did not assign a
  // Tid".
  const std::map<std::string, std::vector<unsigned>> tids = {
      {"impacket-cat-missing.dump", {1}},
      {"impacket-cat-small.dump", {1}},
      {"impacket-ls-empty.dump", {1}},
      {"impacket-ls-many.dump", {1}},
      {"impacket-ls-missing.dump", {1}},
      {"impacket-ls-nonascii.dump", {1}},
      {"impacket-ls-root.dump", {1}},
      {"impacket-shares.dump", {1}},
      {"samba-auto-cat-missing.dump", {34398}},
      {"samba-auto-cat-small.dump", {20260}},
      {"samba-auto-ls-empty.dump", {1137}},
      {"samba-auto-ls-many.dump", {40054}},
      {"samba-auto-ls-missing.dump", {25176}},
      {"samba-auto-ls-nonascii.dump", {16411}},
      {"samba-auto-ls-root.dump", {16468}},
      {"samba-auto-shares.dump", {45082}},
      {"samba-mandatory-cat-missing.dump", {43309}},
      {"samba-mandatory-cat-small.dump", {22733}},
      {"samba-mandatory-ls-empty.dump", {47504}},
      {"samba-mandatory-ls-many.dump", {41116}},
      {"samba-mandatory-ls-missing.dump", {47438}},
      {"samba-mandatory-ls-nonascii.dump", {41803}},
      {"samba-mandatory-ls-root.dump", {6685}},
      {"samba-mandatory-shares.dump", {4636}},
      // smbclient connected IPC$, then the share.
      {kNonext, {26341, 61168}},
  };
  for (const auto &[file, want] : tids) {
    // The position in the list is also the nth successful tree connect of the recording, so the
    // order of the ids matters.
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(file + " tree " + std::to_string(i));
      const std::string m = recorded(file, VHB_CMD_TREE_CONNECT_ANDX, static_cast<int>(i), 0);
      const vhb_reply r = view(m);
      unsigned tid = 0;
      ASSERT_EQ(vhb_tree_connect_reply(&r, &tid), 0) << vhb_error();
      EXPECT_EQ(tid, want[i]);
    }
  }
}

// ---- NT_CREATE_ANDX ---------------------------------------------------------------------

TEST(RecordedDecoders, CreateGivesFidSizeAndTime) {
  // Samba gives times with a fraction of a second, impacket whole seconds;
  // the decoder keeps whole seconds. The files were written 2026-12-24 at
  // 07:08:38 (auto), 07:08:42 (mandatory), 07:08:45 (impacket) UTC; the pipe
  // has no time.
  struct {
    const char *file;
    // Two bytes in the words at an odd offset, after the AndX block and the one-byte oplock level.
    unsigned fid;
    uint64_t end_of_file;
    // Milliseconds since 1970, -1 when the server sent a zero time. The values end in 000 because
    // the fraction is dropped, so both kinds of server give comparable times.
    long long mtime_ms;
  } cases[] = {
      {"samba-auto-cat-small.dump", 0xAB7C, 100, 1798096118000LL},
      {"samba-mandatory-cat-small.dump", 0x574B, 100, 1798096122000LL},
      {"impacket-cat-small.dump", 0x0001, 100, 1798096125000LL},
      // Folders: Samba gives them no size, impacket a block.
      {"samba-auto-ls-root.dump", 0xA431, 0, 1798096118000LL},
      {"samba-mandatory-ls-many.dump", 0x4C77, 0, 1798096122000LL},
      {"impacket-ls-root.dump", 0x0001, 4096, 1798096125000LL},
      {"samba-auto-shares.dump", 0x67D6, 0, -1},
      {"samba-mandatory-shares.dump", 0xFEA6, 0, -1},
      {"impacket-shares.dump", 0x0001, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // Status 0 skips failed opens of the same recording, which carry no words.
    const std::string m = recorded(c.file, VHB_CMD_NT_CREATE_ANDX, 0, 0);
    const vhb_reply r = view(m);
    vhb_create_res cr;
    ASSERT_EQ(vhb_create_reply(&r, &cr), 0) << vhb_error();
    EXPECT_EQ(cr.fid, c.fid);
    EXPECT_EQ(cr.end_of_file, c.end_of_file);
    EXPECT_EQ(cr.mtime_ms, c.mtime_ms);
  }
}

TEST(RecordedDecoders, CreateTakesTheLastWriteTime) {
  // The four times of Samba's reply fall in the same second, so each is
  // cleared in turn: only clearing LastWriteTime (word bytes 27..35) leaves
  // the file without a time.
  const std::string m = recorded("samba-auto-cat-small.dump", VHB_CMD_NT_CREATE_ANDX, 0, 0);
  // The starts of the four eight-byte times, one behind the other: 11, 19, 27 and 35.
  for (size_t at : {size_t{11}, size_t{19}, size_t{27}, size_t{35}}) {
    SCOPED_TRACE(at);
    std::string d = m;
    // For 27 this clears message bytes 60 to 67. Clearing a time leaves the layout as it was, so
    // the reply still decodes.
    for (size_t k = 0; k < 8; ++k) d.at(kWords + at + k) = 0;
    const vhb_reply r = view(d);
    vhb_create_res cr;
    ASSERT_EQ(vhb_create_reply(&r, &cr), 0) << vhb_error();
    // -1 for the one field that is used. A decoder reading a neighbouring field would give -1 in
    // the wrong round and a time in this one.
    EXPECT_EQ(cr.mtime_ms, at == 27 ? -1 : 1798096118000LL);
    // The size lies behind the four times, so it must not change in any round.
    EXPECT_EQ(cr.end_of_file, 100u);
  }
}

// ---- READ_ANDX ------------------------------------------------------------------------------

struct ReadServer {
  const char *file;
  // Twelve words put ByteCount at 57 and the earliest data at 59, where impacket starts; Samba
  // inserts one byte to reach 60. The decoder must therefore follow DataOffset and not compute the
  // place.
  size_t data_at;  // Samba pads the data to an even offset, impacket does not
  // data_at plus the 100 bytes of the file, as the data ends the message.
  size_t total;
};

const ReadServer kReads[] = {
    {"samba-auto-cat-small.dump", 60, 160},
    {"samba-mandatory-cat-small.dump", 60, 160},
    {"impacket-cat-small.dump", 59, 159},
};

std::string small_bin() {
  std::string s;
  // The values run 11, 48, 85 and wrap at 256, so for i = 7 it is 270 & 0xFF = 14. As 37 is odd,
  // the 100 bytes are all different, and data read from a shifted place cannot match.
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return s;
}

TEST(RecordedDecoders, ReadGivesTheFileBytesAndNeverMoreThanAsked) {
  for (const ReadServer &c : kReads) {
    SCOPED_TRACE(c.file);
    const std::string m = recorded(c.file, VHB_CMD_READ_ANDX, 0, 0);
    ASSERT_EQ(m.size(), c.total);
    const vhb_reply r = view(m);
    // The exact size, and two larger ones: a short answer is normal at the end of a file and must
    // be taken as it is.
    for (size_t asked : {size_t{100}, size_t{4096}, size_t{65280}}) {
      vhb_read_res rd;
      ASSERT_EQ(vhb_read_reply(&r, asked, "READ", "READ reply data", &rd), 0) << vhb_error();
      EXPECT_EQ(rd.data, bytes_of(m) + c.data_at);
      ASSERT_EQ(rd.n, 100u);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(rd.data), rd.n), small_bin());
      // The data still lies in the message, so a caller that wants it elsewhere has to copy it.
      EXPECT_EQ(rd.in_place, 0);
    }
    vhb_read_res rd;
    // More data than asked is refused and not cut down: the caller's buffer is sized for what was
    // asked, and the null data pointer leaves nothing to use by mistake.
    EXPECT_EQ(vhb_read_reply(&r, 99, "READ", "READ reply data", &rd), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "READ answered 100 bytes, 99 asked");
    EXPECT_EQ(rd.data, nullptr);
    // The command name in the error text is the caller's argument, so one decoder serves file and
    // pipe reads.
    EXPECT_EQ(vhb_read_reply(&r, 1, "READ \\PIPE\\", "the pipe data", &rd), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "READ \\PIPE\\ answered 100 bytes, 1 asked");
  }
}

TEST(RecordedDecoders, ReadDataGoesToTheSinkOnlyWhenItFits) {
  for (const ReadServer &c : kReads) {
    SCOPED_TRACE(c.file);
    const std::string m = recorded(c.file, VHB_CMD_READ_ANDX, 0, 0);
    // The placing works from the first bytes of a message whose rest has not been taken yet, so it
    // sees at most VHB_SINK_HEAD bytes plus the full length.
    const size_t head_n = std::min(m.size(), static_cast<size_t>(VHB_SINK_HEAD));
    size_t at = 0;
    ASSERT_EQ(vhb_read_sink_place(bytes_of(m), head_n, m.size(), 100, &at), 0);
    EXPECT_EQ(at, c.data_at);
    // Cleared so that the next check proves the second call set it, and does not read what the
    // first one left.
    at = 0;
    ASSERT_EQ(vhb_read_sink_place(bytes_of(m), head_n, m.size(), 65280, &at), 0);
    EXPECT_EQ(at, c.data_at);
    // The reply holds 100 bytes and the room is 99. The refusal is a plain -1, without a protocol
    // error: the data just does not go straight to the buffer.
    EXPECT_EQ(vhb_read_sink_place(bytes_of(m), head_n, m.size(), 99, &at), -1)
        << "too small a buffer";
    // One more byte in the message means that something follows the data, and that byte would land
    // in the caller's buffer too.
    EXPECT_EQ(vhb_read_sink_place(bytes_of(m), head_n, m.size() + 1, 100, &at), -1)
        << "data that does not end the message";
    // Twenty bytes end inside the 32-byte header, before WordCount can be read.
    EXPECT_EQ(vhb_read_sink_place(bytes_of(m), 20, m.size(), 100, &at), -1) << "no header";

    // The transport kept the message up to the data, the data went to buf.
    const std::string head = m.substr(0, c.data_at);
    // A separate string, so the data is no longer next to the head in memory; a decoder that still
    // computed head + DataOffset would point past the end of head.
    std::string buf = m.substr(c.data_at);
    vhb_reply r = view(head);
    r.direct = bytes_of(buf);
    r.direct_n = buf.size();
    // Where the data would have started in the whole message. The decoder compares it with the
    // reply's DataOffset, which is how it knows that buf holds the data this reply speaks of.
    r.direct_at = c.data_at;
    vhb_read_res rd;
    ASSERT_EQ(vhb_read_reply(&r, 100, "READ", "READ reply data", &rd), 0) << vhb_error();
    // Tells the caller that the data is already in the buffer it gave, so no copy is due.
    EXPECT_EQ(rd.in_place, 1);
    EXPECT_EQ(rd.data, bytes_of(buf));
    EXPECT_EQ(rd.n, 100u);
    // One byte off and the reply is refused: its DataOffset no longer agrees with the place the
    // transport used, so the buffer might hold shifted data.
    r.direct_at = c.data_at + 1;
    EXPECT_EQ(vhb_read_reply(&r, 100, "READ", "READ reply data", &rd), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "READ reply data lies outside the frame");
  }
}

// ---- TRANSACTION on the srvsvc pipe, and the share list ----------------------------------------

const vhb_trans_need kPipeNeed = {"TRANS", "the pipe data", 0, "the pipe answered no data"};

TEST(RecordedDecoders, PipeTransactionsGiveTheRpcAnswersAndTheShares) {
  struct {
    const char *file;
    unsigned param_off;  // impacket leaves it 0 for no parameters
    unsigned enum_n;     // bytes of the NetrShareEnum response
    // The names the session keeps, without IPC$.
    std::vector<std::string> shares;
  } cases[] = {
      {"samba-auto-shares.dump", 56, 256, {"Media"}},
      {"samba-mandatory-shares.dump", 56, 256, {"Media"}},
      // impacket calls its IPC$ a disk share; the name leaves it out all the same.
      {"impacket-shares.dump", 0, 192, {"MEDIA"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // The two transactions come in a fixed order: the bind first, the share enumeration second.
    // Mixing them up would show in the packet type checked below.
    const std::string bind = recorded(c.file, VHB_CMD_TRANSACTION, 0, 0);
    const std::string answer = recorded(c.file, VHB_CMD_TRANSACTION, 1, 0);
    // Pins the recordings to the table: the impacket row matters because its offset of 0 would be
    // outside the data area if there were any parameters to place.
    ASSERT_EQ(word16(bind, kTrParamOff), c.param_off);
    ASSERT_EQ(word16(answer, kTrParamOff), c.param_off);

    const vhb_reply rb = view(bind);
    vhb_trans_res tr;
    ASSERT_EQ(vhb_trans_reply(&rb, &kPipeNeed, &tr), 0) << vhb_error();
    EXPECT_EQ(tr.pcount, 0u);
    ASSERT_EQ(tr.dcount, 68u);
    // dcount is the count from the words and data.n the length of the checked block; they agree as
    // the answer comes in one message.
    ASSERT_EQ(tr.data.n, 68u);
    // Ten words put the data bytes at 55, and one pad byte brings the data to 56.
    EXPECT_EQ(tr.data.p, bytes_of(bind) + 56);
    // RPC version 5.0, then the packet type 0x0c, then the flags, where 0x03 is first and last
    // fragment together.
    EXPECT_EQ(hex(tr.data.p, 4), "05000c03") << "bind_ack, first and last fragment";

    const vhb_reply ra = view(answer);
    ASSERT_EQ(vhb_trans_reply(&ra, &kPipeNeed, &tr), 0) << vhb_error();
    EXPECT_EQ(tr.pcount, 0u);
    ASSERT_EQ(tr.dcount, c.enum_n);
    ASSERT_EQ(tr.data.n, c.enum_n);
    EXPECT_EQ(tr.data.p, bytes_of(answer) + 56);
    EXPECT_EQ(hex(tr.data.p, 4), "05000203") << "response, first and last fragment";

    vhb_buf whole{};
    // The 2 is the call id the fragments must answer; the last check in this loop asks for 3 and
    // is refused.
    ASSERT_EQ(vhb_srvsvc_rpc_join(tr.data.p, tr.data.n, 2, &whole), 0) << vhb_error();
    // One fragment: the joined PDU is the fragment itself.
    EXPECT_EQ(std::string(whole.p, whole.n),
              std::string(reinterpret_cast<const char *>(tr.data.p), tr.data.n));
    // A session without a connection: the share names and their count are all that is used of it
    // here.
    auto s = std::make_unique<vhb_sess>();
    vhb_share_list list{};
    ASSERT_EQ(vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(whole.p), whole.n, &list), 0);
    vhb_srvsvc_keep_shares(s.get(), &list);
    std::vector<std::string> got;
    for (int i = 0; i < s->n_shares; ++i) got.push_back(s->share_names[i]);
    EXPECT_EQ(got, c.shares);
    // Without its return value the answer is no complete share list.
    EXPECT_EQ(vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(whole.p), whole.n - 4, &list),
              -1);
    vhb_share_list_free(&list);
    vhb_buf_free(&whole);

    vhb_buf other{};
    // The answer belongs to call 2, so joining it as call 3 has to fail; otherwise a late answer
    // could be taken for the current one. Fragments are counted from 1 in the text.
    EXPECT_EQ(vhb_srvsvc_rpc_join(tr.data.p, tr.data.n, 3, &other), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "RPC fragment 1 answers call 2, not 3");
    vhb_buf_free(&other);
  }
}

// ---- TRANSACTION2 searches ------------------------------------------------------------------

struct Entry {
  std::string name;
  long long size;
  long long mtime_ms;
  int is_dir;
  uint32_t attrs;
};

int collect(const char *name, long long size, long long mtime_ms, int is_dir, uint32_t attrs,
            void *ud) {
  // The name is copied into a std::string because got collects over several pages, while the
  // message behind each page is gone after its round of the loop.
  static_cast<std::vector<Entry> *>(ud)->push_back({name, size, mtime_ms, is_dir, attrs});
  return 0;
}

struct Page {
  unsigned sid;  // FIND_FIRST2 only
  int eos;
  int entries;  // SearchCount
  // 10 for a FIND_FIRST2 answer and 8 for a FIND_NEXT2 answer, which lacks the two bytes of the
  // search id.
  unsigned pcount;
  unsigned dcount;
  size_t last_at;      // the last entry's offset in the data
  uint32_t last_next;  // and its NextEntryOffset
};

enum Folder { ROOT, MANY, EMPTY, NONASCII };

struct FindCase {
  const char *file;
  Folder folder;
  // Files without the two dot entries: Samba's pages of 147 and 85 entries make 232 = 230 + 2,
  // impacket's single page of 102 is 100 + 2.
  int files_in_many;  // f000.txt ... as the server lists them
  std::vector<Page> pages;
  bool aa_padding;  // impacket fills the gaps between entries with 0xAA
};

// Samba ends each page with a NextEntryOffset that points at the end of the
// data; impacket ends it with 0 and pads the last entry with 0xAA.
const std::vector<FindCase> &find_cases() {
  // Built on the first call and kept, so the returned reference stays valid for the loops that
  // hold it. In Samba's rows last_at + last_next equals dcount, as in 528 + 104 = 632.
  static const std::vector<FindCase> all = {
      {"samba-auto-ls-root.dump", ROOT, 0, {{0xFFFF, 1, 6, 10, 632, 528, 104}}, false},
      {"samba-mandatory-ls-root.dump", ROOT, 0, {{0xFFFF, 1, 6, 10, 632, 528, 104}}, false},
      {"impacket-ls-root.dump", ROOT, 0, {{0x0080, 1, 6, 10, 640, 536, 0}}, true},
      {kNonext, ROOT, 0, {{0xFFFF, 1, 6, 10, 632, 528, 104}}, false},
      {"samba-auto-ls-many.dump",
       MANY,
       230,
       {{0x0100, 0, 147, 10, 16436, 16324, 112}, {0, 1, 85, 8, 9520, 9408, 112}},
       false},
      {"samba-mandatory-ls-many.dump",
       MANY,
       230,
       {{0x0100, 0, 147, 10, 16436, 16324, 112}, {0, 1, 85, 8, 9520, 9408, 112}},
       false},
      {"impacket-ls-many.dump", MANY, 100, {{0x0080, 1, 102, 10, 11400, 11288, 0}}, true},
      {"samba-auto-ls-empty.dump", EMPTY, 0, {{0xFFFF, 1, 2, 10, 196, 96, 100}}, false},
      {"samba-mandatory-ls-empty.dump", EMPTY, 0, {{0xFFFF, 1, 2, 10, 196, 96, 100}}, false},
      {"impacket-ls-empty.dump", EMPTY, 0, {{0x0080, 1, 2, 10, 200, 96, 0}}, true},
      {"samba-auto-ls-nonascii.dump", NONASCII, 0, {{0xFFFF, 1, 3, 10, 308, 196, 112}}, false},
      {"samba-mandatory-ls-nonascii.dump", NONASCII, 0, {{0xFFFF, 1, 3, 10, 308, 196, 112}}, false},
      {"impacket-ls-nonascii.dump", NONASCII, 0, {{0x0080, 1, 3, 10, 312, 200, 0}}, true},
  };
  return all;
}

// What the folder holds: name -> (size, folder); sizes of folders vary by
// server and are not compared.
std::map<std::string, std::pair<long long, int>> folder_content(const FindCase &c) {
  // A size of -1 means that it is not compared. The dot entries are in the list because the page
  // parser reports them, unlike a cursor.
  std::map<std::string, std::pair<long long, int>> want = {{".", {-1, 1}}, {"..", {-1, 1}}};
  switch (c.folder) {
    case ROOT:
      want["Médiathèque"] = {-1, 1};
      want["empty"] = {-1, 1};
      want["many"] = {-1, 1};
      want["small.bin"] = {100, 0};
      break;
    case MANY:
      for (int i = 0; i < c.files_in_many; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%03d.txt", i);
        // The 9 bytes are "file ", three digits and the line end.
        want[name] = {9, 0};  // "file NNN\n"
      }
      break;
    case EMPTY:
      break;
    case NONASCII:
      want["clip.txt"] = {5, 0};
      break;
  }
  return want;
}

TEST(RecordedDecoders, SearchPagesGiveEveryNameOfTheFolder) {
  // The last member is the refusal text for an answer without data. It is null here, while the
  // pipe's need has one, because a pipe call without an answer is a failure.
  static const vhb_trans_need first_need = {"FIND_FIRST2", "FIND_FIRST2 data", 9, nullptr};
  static const vhb_trans_need next_need = {"FIND_NEXT2", "FIND_NEXT2 data", 5, nullptr};
  for (const FindCase &c : find_cases()) {
    SCOPED_TRACE(c.file);
    std::vector<Entry> got;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const Page &pg = c.pages[i];
      // The first page is read as FIND_FIRST2 and later ones as FIND_NEXT2. The flag changes the
      // parameter layout, so a wrong one would read the search id as the entry count.
      const int first = i == 0;
      const std::string m = recorded(c.file, VHB_CMD_TRANSACTION2, static_cast<int>(i), 0);
      const vhb_reply r = view(m);

      vhb_trans_res tr;
      ASSERT_EQ(vhb_trans_reply(&r, first ? &first_need : &next_need, &tr), 0) << vhb_error();
      EXPECT_EQ(tr.pcount, pg.pcount);
      EXPECT_EQ(tr.dcount, pg.dcount);
      EXPECT_EQ(tr.params.p, bytes_of(m) + 56);

      vhb_find_page page;
      ASSERT_EQ(vhb_find_page_reply(&r, first, &page), 0) << vhb_error();
      EXPECT_EQ(page.sid, pg.sid);
      EXPECT_EQ(page.eos, pg.eos);
      EXPECT_EQ(page.unicode, 1);
      ASSERT_EQ(page.entries.n, pg.dcount);
      // The general transaction decoder and the search decoder are run on the same reply and must
      // find the same data block, down to the pointer.
      ASSERT_EQ(page.entries.p, tr.data.p);

      // How the server ended the page, as recorded.
      ASSERT_LT(pg.last_at + 94, page.entries.n);
      EXPECT_EQ(get32(page.entries.p + pg.last_at), pg.last_next);
      if (pg.last_next) {
        // A NextEntryOffset that leads exactly to the end of the data is Samba's way to finish;
        // the parser must count it as the end and not as a damaged entry.
        EXPECT_EQ(pg.last_at + pg.last_next, page.entries.n);
      }
      if (c.aa_padding) {
        // Fixed part plus name length is where the entry really ends. What follows is filler,
        // which the parser must not take for another entry.
        const size_t name_end = pg.last_at + 94 + get32(page.entries.p + pg.last_at + 60);
        ASSERT_LT(name_end, page.entries.n);
        for (size_t k = name_end; k < page.entries.n; ++k) EXPECT_EQ(page.entries.p[k], 0xAA);
      }

      // got grows over the pages, so the page's own share is the difference, 232 - 147 = 85 for
      // Samba's second page of the large folder.
      const size_t before = got.size();
      EXPECT_EQ(vhb_find_parse(page.entries.p, page.entries.n, page.unicode, collect, &got),
                pg.entries);
      EXPECT_EQ(got.size() - before, static_cast<size_t>(pg.entries));
    }
    const auto want = folder_content(c);
    std::set<std::string> names;
    for (const Entry &e : got) {
      SCOPED_TRACE(e.name);
      // A name seen twice would point to an overlap between two pages or to an entry parsed again.
      EXPECT_TRUE(names.insert(e.name).second) << "listed twice";
      const auto w = want.find(e.name);
      ASSERT_NE(w, want.end()) << "not in the folder";
      EXPECT_EQ(e.is_dir, w->second.second);
      // ExtFileAttributes as the servers sent them: DIRECTORY for folders;
      // NORMAL for Samba's files, ARCHIVE and NORMAL for impacket's.
      EXPECT_EQ(e.attrs, e.is_dir ? 0x10u : c.aa_padding ? 0xA0u : 0x80u);
      if (w->second.first >= 0) {
        EXPECT_EQ(e.size, w->second.first);
      }
      // Every entry was written during the recording session (2026-12-24).
      EXPECT_GE(e.mtime_ms, 1798070400000LL);
      EXPECT_LT(e.mtime_ms, 1798156800000LL);
    }
    // Each name was found in want and none came twice, so equal counts prove that nothing is
    // missing.
    EXPECT_EQ(names.size(), want.size());
  }
}

TEST(RecordedDecoders, TheSearchPageTimesAreTheServersOwn) {
  // small.bin's last-write time in the root listing.
  struct {
    const char *file;
    long long mtime_ms;
  } cases[] = {{"samba-auto-ls-root.dump", 1798096118000LL},
               {"samba-mandatory-ls-root.dump", 1798096122000LL},
               {"impacket-ls-root.dump", 1798096125000LL},
               {kNonext, 1798096118000LL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string m = recorded(c.file, VHB_CMD_TRANSACTION2, 0, 0);
    const vhb_reply r = view(m);
    vhb_find_page page;
    ASSERT_EQ(vhb_find_page_reply(&r, 1, &page), 0) << vhb_error();
    std::vector<Entry> got;
    vhb_find_parse(page.entries.p, page.entries.n, page.unicode, collect, &got);
    // Without this flag a page that lost small.bin would pass, as the comparison in the loop would
    // not run at all.
    bool seen = false;
    for (const Entry &e : got) {
      if (e.name != "small.bin") continue;
      seen = true;
      EXPECT_EQ(e.mtime_ms, c.mtime_ms);
    }
    EXPECT_TRUE(seen);
  }
}

// ---- TREE_DISCONNECT, LOGOFF_ANDX -------------------------------------------------------

TEST(RecordedDecoders, TeardownRepliesAreAccepted) {
  // Samba answers the logoff with the AndX words, impacket with none; both
  // answer a tree disconnect with no words.
  const struct {
    const char *prefix;
    unsigned logoff_wc;
  } servers[] = {{"samba-auto", 2}, {"samba-mandatory", 2}, {"impacket", 0}};
  for (const auto &sv : servers) {
    for (const char *c : kCases) {
      const std::string file = std::string(sv.prefix) + "-" + c + ".dump";
      SCOPED_TRACE(file);
      const std::string td = recorded(file, VHB_CMD_TREE_DISCONNECT, 0, 0);
      ASSERT_FALSE(td.empty());
      vhb_reply r = view(td);
      EXPECT_EQ(vhb_tree_disconnect_reply(&r), 0) << vhb_error();
      const std::string lo = recorded(file, VHB_CMD_LOGOFF_ANDX, 0, 0);
      ASSERT_FALSE(lo.empty());
      // The view is replaced, so from here r points into lo and no longer into td.
      r = view(lo);
      // Both forms must pass the same decoder: two words are the AndX block, none is the bare
      // answer. The damage table shows a count of 1 refused.
      EXPECT_EQ(r.wc, sv.logoff_wc);
      EXPECT_EQ(vhb_logoff_reply(&r), 0) << vhb_error();
    }
  }
  // smbclient disconnected both of its trees and sent no logoff.
  for (int i = 0; i < 2; ++i) {
    const vhb_reply r = view(recorded(kNonext, VHB_CMD_TREE_DISCONNECT, i, 0));
    EXPECT_EQ(vhb_tree_disconnect_reply(&r), 0) << vhb_error();
  }
}

// ---- damaged replies ---------------------------------------------------------------------

using Damage = std::function<void(std::string *)>;
using Decode = std::function<int(const vhb_reply *)>;

// The words cut in the middle: the message ends halfway through them.
void cut_words(std::string *m) {
  // WordCount words take twice as many bytes, so keeping WordCount bytes leaves half of them. For
  // TREE_CONNECT with 7 words that is 33 + 7 = 40 bytes, the number in its error text; for READ
  // with 12 words it is 45.
  m->resize(kWords + static_cast<uint8_t>(m->at(kWc)));
}
void wc_one_less(std::string *m) {
  // The count changes and the bytes stay, so the frame is long enough and the refusal must come
  // from the WordCount itself. The reply must have at least one word, as 0 would wrap to 255.
  m->at(kWc) = static_cast<char>(static_cast<uint8_t>(m->at(kWc)) - 1);
}

// This and the functions below give the decoders one signature, so that the table can name them.
// The results are dropped, as a refusal is judged by its code and text.
int dec_negotiate(const vhb_reply *r) {
  vhb_negotiate_res ng;
  return vhb_negotiate_reply(r, &ng);
}
int dec_tree(const vhb_reply *r) {
  unsigned tid = 0;
  return vhb_tree_connect_reply(r, &tid);
}
int dec_tree_disconnect(const vhb_reply *r) {
  return vhb_tree_disconnect_reply(r);
}
int dec_logoff(const vhb_reply *r) {
  return vhb_logoff_reply(r);
}
int dec_create(const vhb_reply *r) {
  vhb_create_res cr;
  return vhb_create_reply(r, &cr);
}
int dec_read(const vhb_reply *r) {
  vhb_read_res rd;
  // Far more than the 100 bytes recorded, so the check against the asked size cannot be the reason
  // for a refusal here.
  return vhb_read_reply(r, 65280, "READ", "READ reply data", &rd);
}
int dec_pipe_read(const vhb_reply *r) {
  vhb_read_res rd;
  // The same decoder under the pipe's names, which lets a case show that the refusal names what
  // the caller was reading.
  return vhb_read_reply(r, 65280, "READ \\PIPE\\", "the pipe data", &rd);
}
int dec_pipe(const vhb_reply *r) {
  vhb_trans_res tr;
  return vhb_trans_reply(r, &kPipeNeed, &tr);
}
int dec_find_first(const vhb_reply *r) {
  vhb_find_page pg;
  // The flag picks the parameter layout and the command named in the text; the next function
  // passes 0 for the FIND_NEXT2 form.
  return vhb_find_page_reply(r, 1, &pg);
}
int dec_find_next(const vhb_reply *r) {
  vhb_find_page pg;
  return vhb_find_page_reply(r, 0, &pg);
}

struct Damaged {
  const char *what;
  const char *file;
  unsigned cmd;
  // Counted among the replies with this command and status, from 0: the pipe cases take 1, the
  // answer that follows the bind.
  int nth;
  uint32_t status;
  Damage damage;  // null: the recorded reply as it is
  Decode decode;
  // VHSMB1C_E_PROTOCOL but for the one case of a server that takes no offered dialect, which is
  // VHSMB1C_E_UNSUPPORTED.
  int code;
  const char *text;
};

TEST(RecordedDecoders, DamagedRepliesAreRefusedWithTheDecodersText) {
  const char *const auto_root = "samba-auto-ls-root.dump";
  const char *const imp_root = "impacket-ls-root.dump";
  const char *const auto_small = "samba-auto-cat-small.dump";
  const char *const imp_small = "impacket-cat-small.dump";
  const char *const auto_shares = "samba-auto-shares.dump";
  const char *const imp_shares = "impacket-shares.dump";
  const char *const auto_many = "samba-auto-ls-many.dump";
  const int P = VHSMB1C_E_PROTOCOL;
  // Several values sit one step past what the recording holds, to catch a bound that is off by
  // one: ByteCount 91 where GUID and blob take 16 + 74 = 90, DataLength 101 for 100 bytes,
  // TotalDataCount 193 for 192, DataCount 641 for 640.
  const Damaged
      cases
          [] =
              {
                  // NEGOTIATE (17 words, then GUID and blob or the challenge).
                  {"negotiate: words cut", auto_root, VHB_CMD_NEGOTIATE, 0, 0, cut_words,
                   dec_negotiate, P, "NEGOTIATE reply too short (18 bytes)"},
                  {"negotiate: WordCount 16", imp_root, VHB_CMD_NEGOTIATE, 0, 0, wc_one_less,
                   dec_negotiate, P, "NEGOTIATE WordCount 16 (17 expected)"},
                  {"negotiate: ByteCount past the end", auto_root, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) { put16(m, kWords + 34, 91); }, dec_negotiate, P,
                   "NEGOTIATE ByteCount 91 over the frame"},
                  {"negotiate: no bytes block", imp_root, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) { m->resize(kWords + 34); }, dec_negotiate, P,
                   "extended-security NEGOTIATE carried no bytes block"},
                  {"negotiate: GUID cut", auto_root, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) {
                     // 34 bytes of words and 2 of ByteCount, then 10 of the GUID's 16 bytes.
                     m->resize(kWords + 36 + 10);
                     // ByteCount is lowered along with the cut. Otherwise it would reach past the
                     // frame and that check would refuse the reply before the GUID is looked at.
                     put16(m, kWords + 34, 10);
                   },
                   dec_negotiate, P, "extended-security NEGOTIATE carried no ServerGuid"},
                  {"negotiate: no dialect taken", imp_root, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) { set_word16(m, 0, 0xFFFF); }, dec_negotiate,
                   VHSMB1C_E_UNSUPPORTED, "NEGOTIATE: the server does not offer SMB1 (NT LM 0.12)"},
                  {"negotiate: another dialect", kNonext, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) { set_word16(m, 0, 1); }, dec_negotiate, P,
                   "NEGOTIATE DialectIndex 1 (0 expected)"},
                  {"negotiate: challenge of 7", kNonext, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) { m->at(kWords + kNegChallengeLen) = 7; }, dec_negotiate, P,
                   "ChallengeLength 7 (8 expected)"},
                  {"negotiate: challenge cut", kNonext, VHB_CMD_NEGOTIATE, 0, 0,
                   [](std::string *m) {
                     m->resize(kWords + 36 + 5);
                     // Again ByteCount agrees with the shortened frame, so that what fails is the
                     // comparison of 5 bytes with a ChallengeLength of 8.
                     put16(m, kWords + 34, 5);
                   },
                   dec_negotiate, P, "NEGOTIATE ByteCount 5 < ChallengeLength 8"},
                  // TREE_CONNECT_ANDX.
                  {"tree: words cut", auto_root, VHB_CMD_TREE_CONNECT_ANDX, 0, 0, cut_words,
                   dec_tree, P, "TREE_CONNECT reply too short (40 bytes)"},
                  {"tree: header alone", imp_root, VHB_CMD_TREE_CONNECT_ANDX, 0, 0,
                   [](std::string *m) { m->resize(kWc); }, dec_tree, P,
                   "TREE_CONNECT reply too short (32 bytes)"},
                  {"tree: no TID", auto_root, VHB_CMD_TREE_CONNECT_ANDX, 0, 0,
                   [](std::string *m) { put16(m, 24, 0); }, dec_tree, P,
                   "TREE_CONNECT did not assign a Tid"},
                  // TREE_DISCONNECT (no words) and LOGOFF_ANDX (none, or the AndX block).
                  {"tree disconnect: header alone", auto_root, VHB_CMD_TREE_DISCONNECT, 0, 0,
                   [](std::string *m) { m->resize(kWc); }, dec_tree_disconnect, P,
                   "TREE_DISCONNECT reply too short (32 bytes)"},
                  {"tree disconnect: a word past the end", imp_root, VHB_CMD_TREE_DISCONNECT, 0, 0,
                   [](std::string *m) { m->at(kWc) = 2; }, dec_tree_disconnect, P,
                   "TREE_DISCONNECT reply too short (35 bytes)"},
                  {"logoff: words cut", auto_root, VHB_CMD_LOGOFF_ANDX, 0, 0, cut_words, dec_logoff,
                   P, "LOGOFF reply too short (35 bytes)"},
                  {"logoff: header alone", imp_root, VHB_CMD_LOGOFF_ANDX, 0, 0,
                   [](std::string *m) { m->resize(kWc); }, dec_logoff, P,
                   "LOGOFF reply too short (32 bytes)"},
                  {"logoff: WordCount 1", auto_root, VHB_CMD_LOGOFF_ANDX, 0, 0, wc_one_less,
                   dec_logoff, P, "LOGOFF reply WordCount 1 (2 expected)"},
                  {"logoff: a chained command", "samba-mandatory-shares.dump", VHB_CMD_LOGOFF_ANDX,
                   0, 0, [](std::string *m) { m->at(kWords) = VHB_CMD_TREE_CONNECT_ANDX; },
                   dec_logoff, P, "LOGOFF reply chains command 0x75"},
                  // NT_CREATE_ANDX.
                  {"create: words cut", auto_small, VHB_CMD_NT_CREATE_ANDX, 0, 0, cut_words,
                   dec_create, P, "NT_CREATE reply too short (67 bytes)"},
                  {"create: WordCount 33", imp_small, VHB_CMD_NT_CREATE_ANDX, 0, 0, wc_one_less,
                   dec_create, P, "NT_CREATE reply WordCount 33 (34 expected)"},
                  {"create: the error reply as recorded", "samba-auto-cat-missing.dump",
                   VHB_CMD_NT_CREATE_ANDX, 0, 0xC0000034u, nullptr, dec_create, P,
                   "NT_CREATE reply WordCount 0 (34 expected)"},
                  // READ_ANDX.
                  {"read: words cut", auto_small, VHB_CMD_READ_ANDX, 0, 0, cut_words, dec_read, P,
                   "READ reply too short (45 bytes)"},
                  {"read: WordCount 11", imp_small, VHB_CMD_READ_ANDX, 0, 0, wc_one_less, dec_read,
                   P, "READ reply WordCount 11"},
                  {"read: DataOffset past the end", auto_small, VHB_CMD_READ_ANDX, 0, 0,
                   [](std::string *m) {
                     // The data would start where the message ends, which leaves no room for the
                     // 100 bytes the length field still claims.
                     set_word16(m, kRdDataOff, static_cast<unsigned>(m->size()));
                   },
                   dec_read, P, "READ reply data lies outside the frame"},
                  {"read: DataLength past the end", imp_small, VHB_CMD_READ_ANDX, 0, 0,
                   [](std::string *m) { set_word16(m, kRdDataLen, 101); }, dec_read, P,
                   "READ reply data lies outside the frame"},
                  {"read: data over the words", auto_small, VHB_CMD_READ_ANDX, 0, 0,
                   [](std::string *m) { set_word16(m, kRdDataOff, 40); }, dec_pipe_read, P,
                   "the pipe data lies outside the frame"},
                  // Data starts after ByteCount (57 and 58): its bytes are no data.
                  {"read: data at ByteCount", imp_small, VHB_CMD_READ_ANDX, 0, 0,
                   [](std::string *m) { set_word16(m, kRdDataOff, 57); }, dec_read, P,
                   "READ reply data lies outside the frame"},
                  {"read: data inside ByteCount", auto_small, VHB_CMD_READ_ANDX, 0, 0,
                   [](std::string *m) { set_word16(m, kRdDataOff, 58); }, dec_read, P,
                   "READ reply data lies outside the frame"},
                  // TRANSACTION on the pipe.
                  {"pipe: words cut", auto_shares, VHB_CMD_TRANSACTION, 1, 0, cut_words, dec_pipe,
                   P, "TRANS reply too short (43 bytes)"},
                  {"pipe: WordCount 9", imp_shares, VHB_CMD_TRANSACTION, 1, 0, wc_one_less,
                   dec_pipe, P, "TRANS reply WordCount 9"},
                  {"pipe: DataOffset past the end", imp_shares, VHB_CMD_TRANSACTION, 1, 0,
                   [](std::string *m) { set_word16(m, kTrDataOff, 57); }, dec_pipe, P,
                   "the pipe data lies outside the frame"},
                  {"pipe: DataOffset 0", auto_shares, VHB_CMD_TRANSACTION, 1, 0,
                   [](std::string *m) { set_word16(m, kTrDataOff, 0); }, dec_pipe, P,
                   "the pipe data lies outside the frame"},
                  {"pipe: no data", auto_shares, VHB_CMD_TRANSACTION, 1, 0,
                   [](std::string *m) { set_word16(m, kTrDataCount, 0); }, dec_pipe, P,
                   "the pipe answered no data"},
                  {"pipe: more data to come", imp_shares, VHB_CMD_TRANSACTION, 1, 0,
                   [](std::string *m) { set_word16(m, kTrTotalData, 193); }, dec_pipe, P,
                   "TRANS reply comes in several parts"},
                  {"pipe: parameters without an offset", imp_shares, VHB_CMD_TRANSACTION, 1, 0,
                   [](std::string *m) { set_word16(m, kTrParamCount, 2); }, dec_pipe, P,
                   "TRANS parameters lie outside the frame"},
                  // TRANSACTION2 search pages.
                  {"find: words cut", auto_root, VHB_CMD_TRANSACTION2, 0, 0, cut_words,
                   dec_find_first, P, "FIND_FIRST2 reply too short (43 bytes)"},
                  {"find: WordCount 9", imp_root, VHB_CMD_TRANSACTION2, 0, 0, wc_one_less,
                   dec_find_first, P, "FIND_FIRST2 reply WordCount 9"},
                  {"find: DataOffset past the end", auto_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) { set_word16(m, kTrDataOff, 69); }, dec_find_first, P,
                   "FIND_FIRST2 data lies outside the frame"},
                  {"find: DataCount past the end", imp_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) { set_word16(m, kTrDataCount, 641); }, dec_find_first, P,
                   "FIND_FIRST2 data lies outside the frame"},
                  // One byte short of the standard 10 and 8: a one-byte EndOfSearch.
                  {"find: parameters cut", auto_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) {
                     // Total and count go down together. Lowering the count alone would make the
                     // reply look like one of several parts and hit that refusal instead.
                     set_word16(m, kTrTotalParams, 9);
                     set_word16(m, kTrParamCount, 9);
                   },
                   dec_find_first, P, "FIND_FIRST2 reply carries 9 parameter bytes"},
                  {"find: ParameterOffset 0", imp_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) { set_word16(m, kTrParamOff, 0); }, dec_find_first, P,
                   "FIND_FIRST2 parameters lie outside the frame"},
                  // Blocks start after ByteCount (55 in a 10-word reply).
                  {"find: ParameterOffset inside ByteCount", auto_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) { set_word16(m, kTrParamOff, 53); }, dec_find_first, P,
                   "FIND_FIRST2 parameters lie outside the frame"},
                  {"find: DataOffset inside the words", imp_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) { set_word16(m, kTrDataOff, 40); }, dec_find_first, P,
                   "FIND_FIRST2 data lies outside the frame"},
                  {"find: ParameterOffset past the end", auto_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) {
                     // Nine bytes before the end there is room for all but one of the ten
                     // parameter bytes.
                     set_word16(m, kTrParamOff, static_cast<unsigned>(m->size()) - 9);
                   },
                   dec_find_first, P, "FIND_FIRST2 parameters lie outside the frame"},
                  {"find: more parameters to come", auto_root, VHB_CMD_TRANSACTION2, 0, 0,
                   [](std::string *m) { set_word16(m, kTrTotalParams, 20); }, dec_find_first, P,
                   "FIND_FIRST2 reply comes in several parts"},
                  {"find next: parameters cut", auto_many, VHB_CMD_TRANSACTION2, 1, 0,
                   [](std::string *m) {
                     // The same pair of changes as for FIND_FIRST2, with 7 where 8 are standard.
                     set_word16(m, kTrTotalParams, 7);
                     set_word16(m, kTrParamCount, 7);
                   },
                   dec_find_next, P, "FIND_NEXT2 reply carries 7 parameter bytes"},
                  {"find next: DataOffset past the end", auto_many, VHB_CMD_TRANSACTION2, 1, 0,
                   [](std::string *m) { set_word16(m, kTrDataOff, 65); }, dec_find_next, P,
                   "FIND_NEXT2 data lies outside the frame"},
                  {"find next: WordCount 9", "samba-mandatory-ls-many.dump", VHB_CMD_TRANSACTION2,
                   1, 0, wc_one_less, dec_find_next, P, "FIND_NEXT2 reply WordCount 9"},
                  // Recorded TRANSACTION2 answers that are no search page.
                  {"find: the error reply as recorded", kNonext, VHB_CMD_TRANSACTION2, 0,
                   0xC0000225u, nullptr, dec_find_first, P, "FIND_FIRST2 reply WordCount 0"},
                  {"find: an answer without parameters", kNonext, VHB_CMD_TRANSACTION2, 1, 0,
                   nullptr, dec_find_first, P, "FIND_FIRST2 reply carries 0 parameter bytes"},
              };
  for (const Damaged &c : cases) {
    SCOPED_TRACE(c.what);
    std::string m = recorded(c.file, c.cmd, c.nth, c.status);
    ASSERT_FALSE(m.empty());
    // The cases without damage hand a recorded reply to a decoder that must refuse it as it
    // stands, such as an error reply without words.
    if (c.damage) c.damage(&m);
    // The damage made here never moves the header, so a view is built.
    const vhb_reply r = view(m);
    EXPECT_EQ(c.decode(&r), c.code);
    // Read right after the decode, since the error text is that of the latest failure; the text
    // proves that the intended check fired and not an earlier one.
    EXPECT_STREQ(vhb_error(), c.text);
  }
}

TEST(RecordedDecoders, DamagedLogonRepliesAreNotComplete) {
  struct {
    const char *what;
    const char *file;
    uint32_t status;
    // Passed to the decoder as the kind of session; it also sets how many words count as complete,
    // four or three.
    int extsec;
    Damage damage;
    // Whether words and data bytes are all there. A blob length past ByteCount leaves this at 1
    // and takes away just the token: 170 is one more than the 212 - 43 = 169 data bytes.
    int complete;
    size_t tokn;
    // 1 when bit 0 of Action is set. The extended guest case keeps its token of 9 bytes, so the
    // flag does not disturb the rest of the answer.
    int guest;
  } cases[] = {
      {"interim, words cut", "samba-auto-ls-root.dump", kMoreProcessing, 1, cut_words, 0, 0, 0},
      {"interim, WordCount 3", "impacket-ls-root.dump", kMoreProcessing, 1, wc_one_less, 0, 0, 0},
      {"interim, blob past ByteCount", "samba-mandatory-ls-root.dump", kMoreProcessing, 1,
       [](std::string *m) { set_word16(m, kSsBlobLen, 170); }, 1, 0, 0},
      {"final, words cut", "impacket-shares.dump", 0, 1, cut_words, 0, 0, 0},
      {"final, ByteCount past the end", "samba-auto-shares.dump", 0, 1,
       [](std::string *m) { put16(m, kWords + 8, 96); }, 0, 0, 0},
      {"final, guest", "samba-auto-shares.dump", 0, 1,
       [](std::string *m) { set_word16(m, kSsAction, 1); }, 1, 9, 1},
      {"non-extended, words cut", kNonext, 0, 0, cut_words, 0, 0, 0},
      {"non-extended, guest", kNonext, 0, 0, [](std::string *m) { set_word16(m, kSsAction, 1); }, 1,
       0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string m = recorded(c.file, VHB_CMD_SESSION_SETUP_ANDX, 0, c.status);
    ASSERT_FALSE(m.empty());
    // No null check, unlike the table above: each case here brings its own damage.
    c.damage(&m);
    const vhb_reply r = view(m);
    vhb_session_setup_res res;
    vhb_session_setup_reply(&r, c.extsec, &res);
    // This decoder returns nothing; status and size come out even for a cut reply, and the caller
    // has to look at complete before it relies on the other fields.
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.reply_n, m.size());
    EXPECT_EQ(res.complete, c.complete);
    EXPECT_EQ(res.tokn, c.tokn);
    // Pointer and length go together: a token without length, or a length without token, would be
    // a half-set result.
    EXPECT_EQ(res.tok != nullptr, c.tokn != 0);
    EXPECT_EQ(res.guest, c.guest);
  }
}

}  // namespace
