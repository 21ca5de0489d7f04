// The recorded real-server replies in tests/fixtures/replies/ are what the
// reply decoder tests build on: every file loads as whole SMB1 replies, each
// case holds the exchanges it was recorded for, signing shows where the server
// signed, and the data (file bytes, listed names) is in the replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/replies.h"

namespace {

using vhbtest::find_reply;
using vhbtest::load_replies;
using vhbtest::reply_command;
using vhbtest::reply_status;

// Command bytes as reply_command gives them. The underlying type is unsigned so that comparing
// them with step::cmd never mixes signed and unsigned values.
enum : unsigned {
  NEGOTIATE = 0x72,
  SESSION_SETUP = 0x73,
  TREE_CONNECT = 0x75,
  TREE_DISCONNECT = 0x71,
  LOGOFF = 0x74,
  NT_CREATE = 0xA2,
  TRANSACTION = 0x25,
  TRANSACTION2 = 0x32,
  READ_ANDX = 0x2E,
  CLOSE = 0x04,
};

constexpr uint32_t OK = 0;
constexpr uint32_t MORE_PROCESSING = 0xC0000016u;
constexpr uint32_t NO_SUCH_FILE = 0xC000000Fu;
constexpr uint32_t NAME_NOT_FOUND = 0xC0000034u;
constexpr uint32_t INVALID_PARAMETER = 0xC000000Du;

// WordCount is the byte right after the 32-byte header. The two NEGOTIATE offsets follow from it:
// the words begin at 33, DialectIndex takes two bytes and SecurityMode sits at 35. The 16 bytes
// from 36 on hold the mpx, VC, buffer, raw size and session key fields, which puts Capabilities at
// 52.
constexpr size_t kWordCount = vhbtest::kSmbHeaderLen;
constexpr size_t kNegSecurityMode = 35;
constexpr size_t kNegCaps = 52;
constexpr uint32_t kCapExtSec = 0x80000000u;
constexpr unsigned kSecModeSignRequired = 0x08;
// READ_ANDX reply words: DataLength is word 5, DataOffset word 6.
constexpr size_t kReadDataLength = 33 + 10;
constexpr size_t kReadDataOffset = 33 + 12;

// One reply a fixture must contain. Both members have to match exactly, so a refused command is
// described by its error status and not by leaving the step out.
struct step {
  unsigned cmd;
  uint32_t status;
};

// What the tests expect of one recorded server. The page bounds are inclusive, and they and `many`
// matter only for the entries of kServers; the servers made inside fixtures() leave them 0.
struct server {
  const char *prefix;
  bool ext;                  // extended-security logon (NTLMSSP legs)
  bool signs;                // signing required and replies signed after the logon
  uint32_t missing;          // status of an open of a missing name
  int many;                  // files in the folder "many"
  int min_pages, max_pages;  // TRANSACTION2 replies listing "many"
};

const server kSambaAuto{"samba-auto", true, false, NAME_NOT_FOUND, 230, 2, 8};
const server kSambaMandatory{"samba-mandatory", true, true, NAME_NOT_FOUND, 230, 2, 8};
// impacket's FIND_NEXT2 pages are malformed: its folder fits one page.
const server kImpacket{"impacket", true, false, NO_SUCH_FILE, 100, 1, 1};
const server kServers[] = {kSambaAuto, kSambaMandatory, kImpacket};

// `srv` is a plain pointer, so it must point at an object with static storage: an element of
// kServers or one of the statics in fixtures(). `kase` selects the additional checks a test makes
// for that recording.
struct fixture {
  std::string file;
  const server *srv;
  std::string kase;
  std::vector<step> steps;  // in this order, other replies may stand between
};

std::vector<step> joined(std::initializer_list<std::vector<step>> parts) {
  std::vector<step> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Builds the table once, on the first call, and hands out the same vector afterwards. Three
// servers with ten cases each and four recordings without extended security make 34 files, and the
// folder test compares exactly this set with the disk, so a new recording needs a row here.
const std::vector<fixture> &fixtures() {
  static const std::vector<fixture> all = [] {
    const std::vector<step> logon = {
        {NEGOTIATE, OK}, {SESSION_SETUP, MORE_PROCESSING}, {SESSION_SETUP, OK}, {TREE_CONNECT, OK}};
    const std::vector<step> logoff = {{TREE_DISCONNECT, OK}, {LOGOFF, OK}};
    const std::vector<step> list = {{NT_CREATE, OK}, {TRANSACTION2, OK}, {CLOSE, OK}};
    std::vector<fixture> v;
    // The loop variable has to be a reference: `add` stores its address in the fixture, and the
    // address of a copy would dangle after the iteration.
    for (const server &s : kServers) {
      // Puts a case's own steps between the logon and the logoff and derives the file name, for
      // example "samba-auto" and "ls-root" give "samba-auto-ls-root.dump".
      auto add = [&](const char *kase, std::vector<step> middle) {
        v.push_back({std::string(s.prefix) + "-" + kase + ".dump", &s, kase,
                     joined({logon, middle, logoff})});
      };
      // The share list: srvsvc pipe open, bind and NetShareEnumAll answers.
      add("shares", {{NT_CREATE, OK}, {TRANSACTION, OK}, {TRANSACTION, OK}, {CLOSE, OK}});
      add("ls-root", list);
      add("ls-many", list);
      add("ls-empty", list);
      add("ls-nonascii", list);
      add("cat-small", {{NT_CREATE, OK}, {READ_ANDX, OK}, {CLOSE, OK}});
      // The refused open yields no FID, so neither a read nor a CLOSE is expected after it. The
      // status comes from the table because the servers differ in it.
      add("cat-missing", {{NT_CREATE, s.missing}});
      add("ls-missing", {{NT_CREATE, s.missing}});
      // A stat: the path query at the basic and at the standard level.
      add("stat-file", {{TRANSACTION2, OK}, {TRANSACTION2, OK}});
      add("stat-folder", {{TRANSACTION2, OK}, {TRANSACTION2, OK}});
    }
    // smbclient's non-extended logon: one SESSION_SETUP leg, then a listing.
    static const server nonext{"samba-auto", false, false, NAME_NOT_FOUND, 0, 0, 0};
    v.push_back({"samba-auto-nonext-smbclient-ls.dump",
                 &nonext,
                 "nonext",
                 {{NEGOTIATE, OK}, {SESSION_SETUP, OK}, {TREE_CONNECT, OK}, {TRANSACTION2, OK}}});
    // The library's own logon without extended security: taken by a Samba
    // with raw NTLMv2 auth, refused by Samba's default.
    static const server raw{"samba-raw", false, false, NAME_NOT_FOUND, 0, 0, 0};
    const std::vector<step> raw_logon = {{NEGOTIATE, OK}, {SESSION_SETUP, OK}, {TREE_CONNECT, OK}};
    v.push_back({"samba-raw-nonext-ls-root.dump", &raw, "nonext-ls-root",
                 joined({raw_logon, list, logoff})});
    v.push_back({"samba-raw-nonext-cat-small.dump", &raw, "nonext-cat-small",
                 joined({raw_logon, {{NT_CREATE, OK}, {READ_ANDX, OK}, {CLOSE, OK}}, logoff})});
    // The recording ends with the refusal, so no tree connect or logoff is asked for. The
    // signature test knows this case by its name and expects no completed logon in it.
    v.push_back({"samba-auto-nonext-refused.dump",
                 &nonext,
                 "nonext-refused",
                 {{NEGOTIATE, OK}, {SESSION_SETUP, INVALID_PARAMETER}}});
    return v;
  }();
  return all;
}

std::string hexstatus(uint32_t s) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", s);
  return b;
}

std::string sequence(const std::vector<std::string> &msgs) {
  std::string s;
  for (const std::string &m : msgs) {
    char b[24];
    snprintf(b, sizeof b, " %02X/%08X", reply_command(m), reply_status(m));
    s += b;
  }
  return s;
}

// at() throws on an offset past the end, so a short message fails the test instead of reading
// foreign memory. The casts to unsigned char keep a byte of 0x80 or more from being sign-extended
// into the other half.
uint16_t u16(const std::string &m, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(m.at(off)) |
                               static_cast<unsigned char>(m.at(off + 1)) << 8);
}

// The upper half is widened before the shift; as a promoted int, a half of 0x8000 or more would be
// shifted into the sign bit.
uint32_t u32(const std::string &m, size_t off) {
  return u16(m, off) | static_cast<uint32_t>(u16(m, off + 2)) << 16;
}

// Works on code units, not characters, so a surrogate pair simply becomes four bytes.
std::string utf16le(std::u16string_view s) {
  std::string b;
  for (char16_t c : s) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed load the
// caller goes on with an empty vector, so callers must check what they look up before using it.
std::vector<std::string> must_load(const std::string &file) {
  std::string why;
  std::vector<std::string> msgs = load_replies(file, &why);
  EXPECT_FALSE(msgs.empty()) << why;
  return msgs;
}

// Compares two sets, so a file without a row fails just as a row without a file does. Files with
// another extension are passed over and do not count towards the size limit either.
TEST(ReplyFixtures, TheFolderHoldsExactlyTheTabledFiles) {
  std::set<std::string> want, have;
  for (const fixture &f : fixtures()) want.insert(f.file);
  uintmax_t total = 0;
  for (const auto &e : std::filesystem::directory_iterator(vhbtest::replies_dir())) {
    if (e.path().extension() != ".dump") continue;
    have.insert(e.path().filename().string());
    total += e.file_size();
  }
  EXPECT_EQ(have, want);
  EXPECT_LT(total, 1u << 20) << "the recorded replies should stay small";
}

TEST(ReplyFixtures, EveryMessageIsOneWholeReply) {
  for (const fixture &f : fixtures()) {
    SCOPED_TRACE(f.file);
    const std::vector<std::string> msgs = must_load(f.file);
    for (size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE("reply " + std::to_string(i));
      const std::string &m = msgs[i];
      // 35 bytes is the smallest reply: the header, a WordCount of 0 and a ByteCount of 0. The
      // check also covers the fixed offsets read next.
      ASSERT_GE(m.size(), vhbtest::kSmbHeaderLen + 3);
      EXPECT_EQ(m.substr(0, 4), std::string("\xFFSMB", 4));
      EXPECT_EQ(static_cast<unsigned char>(m[vhbtest::kSmbFlags]) & 0x80, 0x80);
      // WordCount, the words, ByteCount and the bytes fill the message exactly.
      const size_t wc = static_cast<unsigned char>(m[kWordCount]);
      // Must come before the exact comparison, which reads ByteCount behind the words. With 12
      // words, ByteCount lies at 32 + 1 + 24 = 57 and the message must be 59 bytes plus that
      // count.
      ASSERT_GE(m.size(), kWordCount + 1 + 2 * wc + 2);
      EXPECT_EQ(m.size(), kWordCount + 1 + 2 * wc + 2 + u16(m, kWordCount + 1 + 2 * wc));
    }
  }
}

TEST(ReplyFixtures, EachCaseHoldsItsExchanges) {
  for (const fixture &f : fixtures()) {
    SCOPED_TRACE(f.file + ":" + sequence(load_replies(f.file)));
    const std::vector<std::string> msgs = must_load(f.file);
    size_t at = 0;
    for (const step &s : f.steps) {
      // Matches the steps as an ordered subsequence: the cursor only moves forward and skips
      // replies that do not fit. In a listing the one TRANSACTION2 step takes the first page, and
      // later pages are skipped on the way to CLOSE.
      while (at < msgs.size() &&
             (reply_command(msgs[at]) != s.cmd || reply_status(msgs[at]) != s.status))
        ++at;
      ASSERT_LT(at, msgs.size()) << "no reply " << std::hex << s.cmd << " with status "
                                 << hexstatus(s.status) << " in order";
      // Steps past the matched reply, so that two equal steps, such as the two queries of a stat,
      // need two separate replies.
      ++at;
    }
    const std::string *neg = find_reply(msgs, NEGOTIATE);
    ASSERT_NE(neg, nullptr);
    EXPECT_EQ(u32(*neg, kNegCaps) & kCapExtSec, f.srv->ext ? kCapExtSec : 0u);
    if (!f.srv->ext) {
      EXPECT_EQ(find_reply(msgs, SESSION_SETUP, 0, MORE_PROCESSING), nullptr);
    }
    if (f.kase == "ls-many") {
      int pages = 0;
      while (find_reply(msgs, TRANSACTION2, pages, OK)) ++pages;
      EXPECT_GE(pages, f.srv->min_pages);
      EXPECT_LE(pages, f.srv->max_pages);
    }
    if (f.kase == "cat-missing" || f.kase == "ls-missing") {
      EXPECT_EQ(find_reply(msgs, READ_ANDX), nullptr);
      EXPECT_EQ(find_reply(msgs, TRANSACTION2), nullptr);
    }
  }
}

TEST(ReplyFixtures, SignaturesAppearExactlyWhereTheServerSigns) {
  for (const fixture &f : fixtures()) {
    SCOPED_TRACE(f.file);
    const std::vector<std::string> msgs = must_load(f.file);
    const std::string *neg = find_reply(msgs, NEGOTIATE);
    ASSERT_NE(neg, nullptr);
    EXPECT_EQ(static_cast<unsigned char>((*neg)[kNegSecurityMode]) & kSecModeSignRequired,
              f.srv->signs ? kSecModeSignRequired : 0u);
    const std::string zero(8, '\0');
    bool logged_on = false;
    for (size_t i = 0; i < msgs.size(); ++i) {
      const std::string &m = msgs[i];
      // Set before the signature is looked at, so the reply that completes the logon is itself
      // held to be signed. On a signing server the replies before it are not checked either way.
      if (reply_command(m) == SESSION_SETUP && reply_status(m) == OK) logged_on = true;
      const std::string sig = m.substr(vhbtest::kSmbSignature, 8);
      // The successful SESSION_SETUP reply is the first one signed (number 1).
      if (f.srv->signs && logged_on) {
        EXPECT_NE(sig, zero) << "reply " << i << " is not signed";
      } else if (!f.srv->signs) {
        EXPECT_EQ(sig, zero) << "reply " << i << " carries a signature";
      }
    }
    EXPECT_EQ(logged_on, f.kase != "nonext-refused");
  }
}

TEST(ReplyFixtures, TheReadReplyCarriesTheFileBytes) {
  std::vector<std::string> files = {"samba-raw-nonext-cat-small.dump"};
  for (const server &s : kServers) files.push_back(std::string(s.prefix) + "-cat-small.dump");
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const std::vector<std::string> msgs = must_load(file);
    const std::string *r = find_reply(msgs, READ_ANDX, 0, OK);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(static_cast<unsigned char>((*r)[kWordCount]), 12);
    const size_t len = u16(*r, kReadDataLength), off = u16(*r, kReadDataOffset);
    ASSERT_EQ(len, 100u);
    // The order matters: only once `off` is known to lie within the message can the subtraction in
    // the next check not wrap around.
    ASSERT_LE(off, r->size());
    ASSERT_LE(len, r->size() - off);
    std::string want;
    // The step 37 is odd, so the 100 bytes all differ: the first is 11, and number 7 is 270 & 0xFF
    // = 14. Data taken from a shifted offset therefore cannot match.
    for (int i = 0; i < 100; ++i) want.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    EXPECT_EQ(r->substr(off, len), want);
  }
}

TEST(ReplyFixtures, TheListingsCarryEveryName) {
  // Joins whole replies, headers included, because the names are searched for as plain UTF-16
  // bytes and no entry is decoded here.
  auto listed = [](const std::vector<std::string> &msgs) {
    std::string all;
    for (int i = 0; const std::string *m = find_reply(msgs, TRANSACTION2, i, OK); ++i) all += *m;
    return all;
  };
  for (const server &s : kServers) {
    const std::string prefix = s.prefix;
    SCOPED_TRACE(prefix);
    const std::string root = listed(must_load(prefix + "-ls-root.dump"));
    for (std::u16string_view n : {u"small.bin", u"many", u"empty", u"Médiathèque"})
      EXPECT_NE(root.find(utf16le(n)), std::string::npos);
    EXPECT_NE(listed(must_load(prefix + "-ls-nonascii.dump")).find(utf16le(u"clip.txt")),
              std::string::npos);
    const std::string many = listed(must_load(prefix + "-ls-many.dump"));
    for (int i = 0; i < s.many; ++i) {
      char name[16];
      snprintf(name, sizeof name, "f%03d.txt", i);
      // "f%03d.txt" is eight characters long for numbers below 1000, which the fixed `name + 8`
      // relies on. The check after the loop asks for the first number beyond the folder, f230.txt
      // or f100.txt, and expects not to find it.
      const std::u16string wide(name, name + 8);
      EXPECT_NE(many.find(utf16le(wide)), std::string::npos) << name;
    }
    char past[16];
    snprintf(past, sizeof past, "f%03d.txt", s.many);
    EXPECT_EQ(many.find(utf16le(std::u16string(past, past + 8))), std::string::npos);
  }
  // The listing after a logon without extended security.
  const std::string raw_root = listed(must_load("samba-raw-nonext-ls-root.dump"));
  for (std::u16string_view n : {u"small.bin", u"many", u"empty", u"Médiathèque"})
    EXPECT_NE(raw_root.find(utf16le(n)), std::string::npos);
}

}  // namespace
