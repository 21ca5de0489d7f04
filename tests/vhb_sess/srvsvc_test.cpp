// Share enumeration: the bind and NetrShareEnum PDUs byte for byte, the
// response decoder over crafted NDR (administrative names, 300 shares, cut
// and odd names, referents, counts that disagree or that the array cannot
// hold, truncations, return values) and the entries it records, and whole
// enumerations against a scripted IPC$ server with every refused
// TRANSACTION reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "vhb_sess/scripted_servers.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

// Returns what a PDU builder appends to an empty buffer. The buffer starts zeroed, and its pointer
// is checked because a std::string cannot be built from null.
std::string built(void (*fn)(vhb_buf *, unsigned), unsigned callid) {
  vhb_buf b{};
  fn(&b, callid);
  std::string s(b.p ? b.p : "", b.n);
  vhb_buf_free(&b);
  return s;
}

// Both PDUs are 72 bytes long, 0x48 in their frag_length, a size that the TRANSACTION words
// further down rely on. The call id is at offset 12 and is the caller's choice.
TEST(SrvsvcPdu, BindAndRequestAsSent) {
  EXPECT_EQ(built(vhb_srvsvc_build_bind, 1),
            hex("05 00 0b 03 10 00 00 00 48 00 00 00 01 00 00 00"
                "10 0d 10 0d 00 00 00 00 01 00 00 00 00 00 01 00"
                "c8 4f 32 4b 70 16 d3 01 12 78 5a 47 bf 6e e1 88 03 00 00 00"
                "04 5d 88 8a eb 1c c9 11 9f e8 08 00 2b 10 48 60 02 00 00 00"));
  EXPECT_EQ(built(vhb_srvsvc_build_request, 2),
            hex("05 00 00 03 10 00 00 00 48 00 00 00 02 00 00 00"
                "00 00 20 00 00 00 0f 00"
                "00 00 02 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
                "01 00 00 00 01 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00"
                "ff ff ff ff 00 00 00 00"));
  EXPECT_EQ(built(vhb_srvsvc_build_bind, 7).substr(12, 4), le32(7));
  // frag_length counts the PDU alone when the buffer already holds bytes.
  for (auto fn : {vhb_srvsvc_build_bind, vhb_srvsvc_build_request}) {
    vhb_buf b{};
    vhb_buf_put(&b, "abc", 3);
    fn(&b, 2);
    EXPECT_EQ(std::string(b.p, b.n), "abc" + built(fn, 2));
    vhb_buf_free(&b);
  }
}

// ---- NetrShareEnum responses ---------------------------------------------------

std::vector<std::string> table() {
  std::vector<std::string> v;
  for (int i = 0; i < g_s.n_shares; i++) v.push_back(g_s.share_names[i]);
  return v;
}

// Decodes an answer and keeps its disk shares in g_s, as the enumeration does.
int parse(const std::string &a) {
  vhb_share_list l{};
  const int rc = vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(a.data()), a.size(), &l);
  vhb_srvsvc_keep_shares(&g_s, &l);
  vhb_share_list_free(&l);
  return rc;
}

struct Entry {
  std::string name;
  uint32_t type;
  std::string remark;
  bool operator==(const Entry &) const = default;
};
// Lets gtest print the fields of entries that differ, rather than their raw bytes.
std::ostream &operator<<(std::ostream &o, const Entry &e) {
  return o << "{" << e.name << ", " << e.type << ", " << e.remark << "}";
}
struct Decoded {
  int rc;
  std::vector<Entry> entries;
};
// Shows the decoder's own list, before the session's filter drops printers and administrative
// names. Strings are copied into Entry, so they outlive the release of the list.
Decoded decode(const std::string &a) {
  vhb_share_list l{};
  Decoded d{vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(a.data()), a.size(), &l), {}};
  for (size_t i = 0; i < l.v.n; i++)
    d.entries.push_back(Entry{l.v.p[i].name, l.v.p[i].type, l.v.p[i].remark});
  vhb_share_list_free(&l);
  return d;
}

class SrvsvcParse : public ::testing::Test {
 protected:
  // The tests share the global session, so each starts from a cleared one.
  void SetUp() override { vhb_sess_clear(&g_s); }
};

TEST_F(SrvsvcParse, Answers) {
  std::vector<Share> many;
  std::vector<std::string> first256;
  for (int i = 0; i < 300; i++) {
    many.push_back(Share{"share" + std::to_string(i)});
    if (i < 256) first256.push_back("share" + std::to_string(i));
  }
  const std::string s100(100, 'L');
  // The text is 81 bytes in UTF-8 and a plain cut at 80 would keep half of the accent. The cut has
  // to step back to 79.
  const std::string cut_accent = std::string(79, 'a') + "é";  // é spans bytes 79 and 80
  // With the terminator, lengths 1 to 5 take 4, 6, 8, 10 and 12 bytes in UTF-16. The 6 and the 10
  // need two bytes of padding to reach a multiple of 4; a decoder that misses them misreads the
  // next string.
  std::vector<Share> odd = named({"a", "bb", "ccc", "dddd", "eeeee"});
  odd[1].remark = "";
  Share lone{"x"};
  // A high surrogate followed by an ordinary "x" instead of a low surrogate, which has no UTF-8
  // form. It makes the whole answer fail, including the good share in front of it.
  lone.raw_name = std::string("\x3d\xd8", 2) + u16le("x");
  Share zero_actual{"ignored"};
  zero_actual.actual = 0;
  Share only_term{"ignored"};
  only_term.actual = 1;
  Share over{"o"};
  // One above the largest count the decoder accepts, 65535.
  over.actual = 65536;
  Share long_actual{"o"};
  // 40 characters need 80 bytes, more than this short answer has left, so the count has to be
  // checked against the bytes that remain.
  long_actual.actual = 40;
  Share no_name{"n"};
  // A zero referent means that no string follows for this share. The decoder treats that as an
  // error for the name and for the remark alike.
  no_name.name_ref = 0;
  Share no_remark{"r"};
  no_remark.remark_ref = 0;

  // The low bits of the type say what the share is; 0x80000000 and 0x40000000 are flags on top.
  // Both flagged disk shares must be kept, and D$ stays because only certain names are left out as
  // administrative.
  std::vector<Share> kinds = named({"Laser", "Music", "COM1", "IPC", "D$", "Scratch"});
  kinds[0].type = 1;            // a printer
  kinds[2].type = 2;            // a device
  kinds[3].type = 0x80000003u;  // IPC, flagged special
  kinds[4].type = 0x80000000u;  // a special disk share
  kinds[5].type = 0x40000000u;  // a temporary disk share
  // The base for the truncated answers. One byte less damages just the return value, so both names
  // survive. Twenty bytes less removes the 12 bytes after the strings and 8 of the last string,
  // and then nothing is kept.
  const std::string full = enum_answer(named({"Music", "Films"}));
  struct {
    const char *what;
    std::string answer;
    int rc;
    std::vector<std::string> names;
  } cases[] = {
      {"administrative names left out",
       enum_answer(named({"IPC$", "ADMIN$", "C$", "print$", "Music", "D$"})),
       0,
       {"Music", "D$"}},
      {"only disk trees are kept", enum_answer(kinds), 0, {"Music", "D$", "Scratch"}},
      {"compared exactly",
       enum_answer(named({"ipc$", "Admin$", "c$", "PRINT$"})),
       0,
       {"ipc$", "Admin$", "c$", "PRINT$"}},
      {"300 shares fill 256 names", enum_answer(many), 0, first256},
      {"a 100-character name is cut to 80 bytes",
       enum_answer(named({s100.c_str()})),
       0,
       {std::string(80, 'L')}},
      {"the cut keeps whole characters",
       enum_answer(named({cut_accent.c_str()})),
       0,
       {std::string(79, 'a')}},
      {"names outside ASCII",
       enum_answer(named({"Médiathèque", "音楽", "😀 Fun"})),
       0,
       {"Médiathèque", "音楽", "😀 Fun"}},
      {"odd and even name lengths pad differently",
       enum_answer(odd),
       0,
       {"a", "bb", "ccc", "dddd", "eeeee"}},
      {"names that would reach the top level or another share are left out",
       enum_answer(named({"", "Music", "\\", "/", "/\\", "Music/Films", "a\\b", "x/"})),
       0,
       {"Music"}},
      {"ActualCount 0 gives the empty name", enum_answer({zero_actual}), -1, {}},
      {"ActualCount 1 is the terminator alone", enum_answer({only_term}), -1, {}},
      {"a null Buffer with return value 0",
       enum_answer({},
                   [] {
                     EnumOpt o;
                     // No array at all is a valid way to say that there are no shares, as long as
                     // the return value is 0.
                     o.buffer_ref = 0;
                     return o;
                   }()),
       0,
       {}},
      {"no entries", enum_answer({}), 0, {}},
      {"a non-zero return value keeps the names",
       enum_answer(named({"Music"}),
                   [] {
                     EnumOpt o;
                     // The failing return value stands behind the complete list, so the result is
                     // -1 while the decoded name is kept.
                     o.ret = 5;
                     return o;
                   }()),
       -1,
       {"Music"}},
      {"the return value cut off keeps the names",
       full.substr(0, full.size() - 1),
       -1,
       {"Music", "Films"}},
      {"cut inside the last string keeps nothing", full.substr(0, full.size() - 20), -1, {}},
      {"cut inside the entries", full.substr(0, 50), -1, {}},
      {"shorter than 44 bytes", full.substr(0, 43), -1, {}},
      {"level 2",
       enum_answer(named({"Music"}),
                   [] {
                     EnumOpt o;
                     // Only the level is changed here and only the union switch in the next case,
                     // so each of the two has to be checked by itself.
                     o.level = 2;
                     return o;
                   }()),
       -1,
       {}},
      {"union switch 2",
       enum_answer(named({"Music"}),
                   [] {
                     EnumOpt o;
                     o.sw = 2;
                     return o;
                   }()),
       -1,
       {}},
      {"EntriesRead above the array's count",
       enum_answer(named({"a", "b"}),
                   [] {
                     EnumOpt o;
                     // The array still says 2. The two counts must agree, and the next case has
                     // the array's count as the larger one.
                     o.entries = 3;
                     return o;
                   }()),
       -1,
       {}},
      {"the array's count above EntriesRead",
       enum_answer(named({"a", "b"}),
                   [] {
                     EnumOpt o;
                     o.max_count = 5;
                     return o;
                   }()),
       -1,
       {}},
      {"EntriesRead far beyond the answer",
       enum_answer(named({"a"}),
                   [] {
                     EnumOpt o;
                     // Both counts carry the same value, so comparing them finds nothing wrong.
                     // Only a check against the bytes of the answer can refuse this.
                     o.entries = 0xFFFFFFFF;
                     o.max_count = 0xFFFFFFFF;
                     return o;
                   }()),
       -1,
       {}},
      {"a null netname referent", enum_answer({Share{"ok"}, no_name}), -1, {}},
      {"a null remark referent", enum_answer({no_remark}), -1, {}},
      {"ActualCount above 65535", enum_answer({over}), -1, {}},
      {"ActualCount beyond the answer", enum_answer({long_actual}), -1, {}},
      {"a lone surrogate", enum_answer({Share{"ok"}, lone}), -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Needed since parse() appends to the table; otherwise names from one case would appear in the
    // next.
    g_s.n_shares = 0;
    EXPECT_EQ(parse(c.answer), c.rc);
    EXPECT_EQ(table(), c.names);
  }
}

TEST(ShareEnumReply, EveryEntryWithTypeAndRemark) {
  std::vector<Share> sh = named({"IPC$", "Music", "Laser", "C$", "Ünï"});
  sh[0].type = 0x80000003u;
  sh[0].remark = "IPC Service";
  sh[1].remark = "";
  sh[2].type = 1;
  // Twenty characters over the limit: remarks are cut to 80 bytes just as names are.
  sh[2].remark = std::string(100, 'r');
  sh[3].type = 0x80000000u;
  sh[4].remark = "café 音楽";
  const Decoded d = decode(enum_answer(sh));
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.entries, (std::vector<Entry>{{"IPC$", 0x80000003u, "IPC Service"},
                                           {"Music", 0, ""},
                                           {"Laser", 1, std::string(80, 'r')},
                                           {"C$", 0x80000000u, "read-only share"},
                                           {"Ünï", 0, "café 音楽"}}));

  // The record is emptied first: a second answer replaces the first.
  vhb_share_list l{};
  const std::string one = enum_answer(named({"One"})), two = enum_answer(named({"A", "B"}));
  // The same list is passed again without being released in between. The second answer must
  // replace the two entries, not follow them.
  ASSERT_EQ(vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(two.data()), two.size(), &l), 0);
  ASSERT_EQ(vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(one.data()), one.size(), &l), 0);
  ASSERT_EQ(l.v.n, 1u);
  EXPECT_STREQ(l.v.p[0].name, "One");
  // 48 bytes up to the array plus one 12-byte entry make 60, so the array is complete and the
  // strings are missing. The failed call must also drop the entry left from the call before.
  const std::string bad = one.substr(0, 60);
  EXPECT_EQ(vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), &l),
            -1);
  EXPECT_EQ(l.v.n, 0u);
  vhb_share_list_free(&l);
}

// EntriesRead against the bytes the array can have. Where size_t is 32 bits
// 0x15555556 * 12 wraps to 8: a check that multiplies lets it pass, and a
// walk over the entries that stops only at a null referent then reads past
// the answer when its bytes after the array are all non-zero ("filled").
TEST(ShareEnumReply, CountsTheArrayCannotHold) {
  // Offset 36 holds EntriesRead and 44 the array's own count. Both are set alike, so that the
  // comparison of the two passes and the size check is what decides.
  auto counted = [](std::string a, uint32_t count) {
    a.replace(36, 4, le32(count));
    a.replace(44, 4, le32(count));
    return a;
  };
  const std::string three = enum_answer(named({"a", "b", "c"}));
  // Keeps the three real entries, which end at 48 + 36 = 84, and puts 64 non-zero bytes where the
  // strings were. Read as further entries, these would never show a null referent.
  const std::string filled = three.substr(0, 48 + 3 * 12) + std::string(64, 'A');
  // Three whole entries and 5 bytes of the strings: (n - 48) / 12 is 3.
  const std::string cut = three.substr(0, 48 + 3 * 12 + 5);
  ASSERT_EQ((cut.size() - 48) / 12, 3u);
  struct {
    const char *what;
    std::string answer;
  } cases[] = {
      {"0x15555556 entries, filled (x12 wraps to 8 at 32 bits)", counted(filled, 0x15555556u)},
      {"0x2AAAAAAB entries, filled (wraps to 4)", counted(filled, 0x2AAAAAABu)},
      {"0x40000000 entries, filled (wraps to 0)", counted(filled, 0x40000000u)},
      {"0x15555556 entries before the real strings", counted(three, 0x15555556u)},
      {"0xFFFFFFFF entries", counted(three, 0xFFFFFFFFu)},
      {"one entry more than the bytes hold", counted(cut, 4)},
      {"as many entries as fit, strings cut", counted(cut, 3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.answer);
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(d.entries.empty());
  }
  EXPECT_EQ(decode(three).rc, 0) << "only the counts make the answers above fail";
}

TEST_F(SrvsvcParse, AppendsBehindWhatTheTableHolds) {
  // Six places are left of 256, so s0 to s5 go in and the other four are dropped. A full table is
  // no error for the decoder, which still returns 0.
  g_s.n_shares = 250;
  std::vector<Share> ten;
  for (int i = 0; i < 10; i++) ten.push_back(Share{"s" + std::to_string(i)});
  EXPECT_EQ(parse(enum_answer(ten)), 0);
  EXPECT_EQ(g_s.n_shares, 256);
  EXPECT_STREQ(g_s.share_names[250], "s0");
  EXPECT_STREQ(g_s.share_names[255], "s5");
}

// ---- whole enumerations against a scripted IPC$ server --------------------------

constexpr unsigned kTree = VHB_CMD_TREE_CONNECT_ANDX, kCreate = VHB_CMD_NT_CREATE_ANDX,
                   kTrans = VHB_CMD_TRANSACTION, kClose = VHB_CMD_CLOSE;

class Srvsvc : public SessTest {
 protected:
  // The flags2 value goes into the logged-on session. Bit 0x8000 selects UTF-16 strings: 0xC801
  // has it, 0x4801 does not.
  void run_with(IpcServer *srv, int steps, unsigned flags2 = 0xC801) {
    peer_ = ServingPeer(srv, steps);
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    connect_logged_on(peer_->port(), flags2);
  }
  std::unique_ptr<LoopbackPeer> peer_;
};

TEST_F(Srvsvc, EnumerationAsSent) {
  for (unsigned flags2 : {0xC801u, 0x4801u}) {
    SCOPED_TRACE(flags2);
    vhb_sess_reset(&g_s);
    IpcServer srv;
    run_with(&srv, 6, flags2);
    // An unusual timeout that has to turn up again as the 32-bit Timeout among the TRANSACTION
    // words.
    g_s.timeout_ms = 2750;
    // Nine stale entries; only the two names from the server may be in the table afterwards.
    g_s.n_shares = 9;
    ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
    EXPECT_EQ(table(), (std::vector<std::string>{"Music", "Films"}));
    EXPECT_EQ(g_s.ipc_tid, kIpcTid);
    ASSERT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate, kTrans, kTrans, kClose}));
    const auto reqs = srv.requests();
    EXPECT_EQ(reqs[1].tid(), kIpcTid);
    // CreateOptions is at byte 39 of the NT_CREATE_ANDX words.
    EXPECT_EQ(rd32(reqs[1].words(), 39), 0u) << "the pipe is not a directory";
    const bool uni = flags2 & 0x8000;
    EXPECT_NE(reqs[1].bytes().find(uni ? u16le("\\srvsvc") : std::string("\\srvsvc")),
              std::string::npos);

    // The byte area begins at 32 + 1 + 32 + 2 = 67. The Unicode name with its padding takes 16
    // bytes and the other form 8, which puts the PDU at 83 or 75.
    const unsigned doff = uni ? 83 : 75;
    const std::string name = uni ? std::string(1, '\0') + u16le("\\PIPE\\") + std::string(3, '\0')
                                 : std::string("\\PIPE\\") + std::string(2, '\0');
    for (int i : {2, 3}) {
      const Req &t = reqs[i];
      // Request 2 carries the bind and request 3 the enumeration, so i - 1 gives their call ids, 1
      // and 2.
      const std::string pdu =
          built(i == 2 ? vhb_srvsvc_build_bind : vhb_srvsvc_build_request, i - 1);
      EXPECT_EQ(t.tid(), kIpcTid);
      EXPECT_EQ(t.wc(), 16u);
      // The 72 appears as total and as actual data count, because the whole PDU goes in one
      // TRANSACTION. The two setup words at the end are 0x26, the named pipe transact function,
      // and the FID.
      const std::string w = le16(0) + le16(72) + le16(1024) + le16(0xFFE0) + std::string(2, '\0') +
                            le16(0) + le32(2750) + le16(0) + le16(0) + le16(doff) + le16(72) +
                            le16(doff) + std::string("\x02\x00", 2) + le16(0x26) + le16(kPipeFid);
      EXPECT_EQ(t.words(), w);
      EXPECT_EQ(t.bytes(), name + pdu);
      // Confirms that DataOffset counts from the start of the message, and that nothing follows
      // the PDU.
      EXPECT_EQ(t.m.substr(doff), pdu);
    }
    EXPECT_EQ(rd16(reqs[4].words(), 0), kPipeFid) << "the pipe is closed";
  }
}

TEST_F(Srvsvc, ThreeHundredSharesFillTheTable) {
  IpcServer srv;
  srv.shares.clear();
  for (int i = 0; i < 300; i++) srv.shares.push_back(Share{"Share" + std::to_string(i)});
  run_with(&srv, 6);
  ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
  EXPECT_EQ(g_s.n_shares, 256);
  EXPECT_STREQ(g_s.share_names[255], "Share255");
}

// The client does not judge the answer to its bind. A refusal becomes visible only when the
// request is answered by a fault, which the decoder rejects, and the pipe is closed as usual.
TEST_F(Srvsvc, ABindNakStillProceedsToTheRequest) {
  IpcServer srv;
  srv.bind_answer = hex("05 00 0d 03 10 00 00 00 12 00 00 00 01 00 00 00 00 00");
  srv.enum_reply = [](const Req &q, const std::string &) {
    // What a server answers to a request on an unbound pipe: a fault.
    return trans_reply(q, "",
                       hex("05 00 03 03 10 00 00 00 20 00 00 00 02 00 00 00"
                           "00 00 00 00 00 00 00 00 03 00 01 1c 00 00 00 00"));
  };
  run_with(&srv, 6);
  EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhb_error(), "srvsvc reply is not a level-1 NetShareEnumAll");
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate, kTrans, kTrans, kClose}));
}

TEST_F(Srvsvc, RefusedTransactionRepliesCloseThePipe) {
  using Fn = std::function<std::string(const Req &, const std::string &)>;
  // Makes a reply function that sends the correct PDU with one TransOpt field changed. The setter
  // is captured by value because the returned function is called long after this one has returned.
  auto with = [](auto set) {
    return Fn([set](const Req &q, const std::string &pdu) {
      TransOpt o;
      set(o);
      return trans_reply(q, "", pdu, o);
    });
  };
  // The header is 32 bytes and the words start at 33, so a cut at 32 leaves no word count and a
  // cut at 44 ends within the words. A cut at 200 keeps the words whole but loses part of the data
  // they announce.
  struct {
    const char *what;
    Fn fn;
    int code;
    const char *text;
  } cases[] = {
      {"an error status",
       Fn([](const Req &q, const std::string &) { return err_reply(q, 0xC0000022u); }),
       VHSMB1C_E_AUTH, "TRANS \\PIPE\\: ACCESS_DENIED"},
      {"BUFFER_OVERFLOW carries only part of the answer",
       with([](TransOpt &o) { o.status = VHB_ST_BUFFER_OVERFLOW; }), VHSMB1C_E_PROTOCOL,
       "TRANS \\PIPE\\: BUFFER_OVERFLOW"},
      {"WordCount 9", with([](TransOpt &o) { o.wc = 9; }), VHSMB1C_E_PROTOCOL,
       "TRANS reply WordCount 9"},
      {"no words", with([](TransOpt &o) { o.wc = 0; }), VHSMB1C_E_PROTOCOL,
       "TRANS reply WordCount 0"},
      {"cut inside the words", with([](TransOpt &o) { o.cut = 44; }), VHSMB1C_E_PROTOCOL,
       "TRANS reply too short (44 bytes)"},
      {"only a header", with([](TransOpt &o) { o.cut = 32; }), VHSMB1C_E_PROTOCOL,
       "TRANS reply too short (32 bytes)"},
      {"DataCount 0", with([](TransOpt &o) { o.dcount = 0; }), VHSMB1C_E_PROTOCOL,
       "the pipe answered no data"},
      {"DataOffset 0", with([](TransOpt &o) { o.doff = 0; }), VHSMB1C_E_PROTOCOL,
       "the pipe data lies outside the frame"},
      {"DataOffset outside the frame", with([](TransOpt &o) { o.doff = 0xFF00; }),
       VHSMB1C_E_PROTOCOL, "the pipe data lies outside the frame"},
      {"data one byte past the frame", with([](TransOpt &o) { o.cut = 200; }), VHSMB1C_E_PROTOCOL,
       "the pipe data lies outside the frame"},
      {"a non-zero return value", Fn([](const Req &q, const std::string &pdu) {
         std::string a = pdu;
         // The return value is the last four bytes, little-endian, so this sets it to 1 and leaves
         // the share list intact.
         a[a.size() - 4] = 1;
         return trans_reply(q, "", a);
       }),
       VHSMB1C_E_PROTOCOL, "srvsvc reply is not a level-1 NetShareEnumAll"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    IpcServer srv;
    srv.enum_reply = c.fn;
    run_with(&srv, 6);
    g_s.n_shares = 3;
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    // No READ_ANDX appears for any case, the BUFFER_OVERFLOW one included, and CLOSE is sent each
    // time.
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate, kTrans, kTrans, kClose}));
    // The one case in which the list itself was decoded. The others fail before that, and there
    // the three stale entries must be gone as well.
    if (std::string(c.what) == "a non-zero return value") {
      EXPECT_EQ(table(), (std::vector<std::string>{"Music", "Films"}))
          << "names parsed before the return value stay";
    } else {
      EXPECT_EQ(g_s.n_shares, 0);
    }
  }
}

// Three failures, each one step earlier than the last. CLOSE is expected only when the open
// succeeded, since otherwise there is no FID to close.
TEST_F(Srvsvc, FailuresBeforeTheRequest) {
  {
    IpcServer srv;
    // A status without a known name is reported as UNKNOWN and maps to the general protocol error.
    // Unlike a bind_nak, a failed TRANSACTION for the bind stops the enumeration before its
    // request.
    srv.bind_status = 0xC00000B0u;  // PIPE_DISCONNECTED: not in the table
    run_with(&srv, 5);
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "TRANS \\PIPE\\: UNKNOWN");
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate, kTrans, kClose}));
  }
  {
    vhb_sess_reset(&g_s);
    IpcServer srv;
    srv.create_status = 0xC0000034u;
    run_with(&srv, 3);
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), VHSMB1C_E_NOTFOUND);
    EXPECT_STREQ(vhb_error(), "OPEN srvsvc: OBJECT_NAME_NOT_FOUND");
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate}));
    // The tree connect had already succeeded, so its id stays in the session although the pipe
    // could not be opened.
    EXPECT_EQ(g_s.ipc_tid, kIpcTid) << "IPC$ stays connected";
  }
  {
    vhb_sess_reset(&g_s);
    IpcServer srv;
    srv.tree_status = 0xC0000022u;
    run_with(&srv, 2);
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), VHSMB1C_E_AUTH);
    EXPECT_STREQ(vhb_error(), "TREE_CONNECT IPC$: ACCESS_DENIED");
    EXPECT_EQ(srv.commands(), std::vector<unsigned>{kTree});
  }
}

}  // namespace
