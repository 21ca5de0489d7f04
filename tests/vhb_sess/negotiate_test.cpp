// NEGOTIATE against scripted replies: the request, what is kept from a good
// answer (limits raised, Flags2 from the server's UNICODE capability,
// signing from SecurityMode), and every malformed answer a real server will
// not send on demand.
#include <gtest/gtest.h>

#include <functional>

#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

// Sends one real NEGOTIATE to a loopback peer and checks the request, the fields kept in g_s and
// the refusal of bad answers. run() takes a closure that turns the captured request into the
// reply, connects, negotiates and waits for the peer to finish its script. Unlike a full logon
// run, it leaves g_s as the call left it, so tests read the outcome there and in vhb_error().
// Tests that loop over a table call SetUp and TearDown themselves, so that no row sees the session
// of the one before.
class Negotiate : public SessTest {
 protected:
  // One NEGOTIATE answered by make; the request is kept in req_.
  int run(std::function<std::string(const Req &)> make) {
    LoopbackPeer peer({Accept(), On(&seen_, make)});
    if (!peer.listening()) {
      // A peer that cannot listen is reported as a failure of its own; the 1 returned then fails
      // the caller's check too.
      ADD_FAILURE() << peer.why_not();
      return 1;
    }
    connect_to(peer.port());
    int rc = vhb_negotiate(&g_s);
    EXPECT_TRUE(peer.wait_done());
    return rc;
  }
  Seen seen_;
};

TEST_F(Negotiate, OffersOnlyNtLm012Unsigned) {
  ASSERT_EQ(run([](const Req &q) { return neg_reply_ext(q); }), 0) << vhb_error();
  auto reqs = seen_.all();
  ASSERT_EQ(reqs.size(), 1u);
  const Req &q = reqs[0];
  EXPECT_EQ(q.cmd(), 0x72u);
  EXPECT_EQ(q.flags2(), 0xC801u) << "Flags2 before any negotiation";
  EXPECT_EQ(q.tid(), 0u);
  EXPECT_EQ(q.sig(), std::string(8, '\0'));
  EXPECT_EQ(q.wc(), 0u);
  // The length is explicit so that the terminating zero counts: format byte, ten characters and
  // the zero make 12.
  EXPECT_EQ(q.bytes(), std::string("\x02NT LM 0.12\0", 12));
  // 32 header bytes, WordCount, a 2-byte ByteCount and the 12 bytes of the dialect: 47, with
  // nothing after them.
  EXPECT_EQ(q.m.size(), 47u);
}

// The rows vary one server property against another. Bit 0x4 of the capabilities turns on 0x8000
// in Flags2, and bit 0x08 of SecurityMode turns signing on, so 0x0F and 0x08 sign while 0x07 does
// not. A buffer of 512 is raised to 1024, and 16644 is kept as it is.
TEST_F(Negotiate, KeepsTheServersAnswer) {
  struct {
    const char *name;
    NegOpt o;
    bool ext;
    unsigned flags2;
    int signing;
    unsigned max_buffer;
  } cases[] = {
      {"extended, unicode, signing required",
       {.secmode = 0x0F, .caps = 0x8000E3FDu},
       true,
       0xC801,
       1,
       16644},
      {"extended, no unicode", {.secmode = 0x07, .caps = 0x8000E3F9u}, true, 0x4801, 0, 16644},
      {"non-extended, unicode, small buffer",
       {.max_buffer = 512, .caps = 0x0000E3FDu},
       false,
       0xC801,
       0,
       1024},
      {"non-extended, no unicode", {.secmode = 0x08, .caps = 0x000003F0u}, false, 0x4801, 1, 16644},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    NegOpt o = c.o;
    o.dialect = 0;
    ASSERT_EQ(
        run([&](const Req &q) { return c.ext ? neg_reply_ext(q, o) : neg_reply_nonext(q, o); }), 0)
        << vhb_error();
    EXPECT_EQ(g_s.negotiated, 1);
    EXPECT_EQ(g_s.extsec, c.ext ? 1 : 0);
    EXPECT_EQ(g_s.flags2, c.flags2);
    EXPECT_EQ(g_s.signing_on, c.signing);
    // The mode is kept as received, whatever was decided about signing from it.
    EXPECT_EQ(g_s.security_mode, o.secmode);
    EXPECT_EQ(g_s.max_buffer, c.max_buffer);
    EXPECT_EQ(g_s.max_mpx, 50u);
    EXPECT_EQ(g_s.max_raw, 65536u);
    EXPECT_EQ(g_s.server_caps, c.ext ? o.caps : (o.caps & ~0x80000000u));
    // The two forms use the bytes block differently: a ServerGuid for extended security, an 8-byte
    // challenge otherwise. An extended answer must not leave a challenge marked as present.
    if (c.ext) {
      EXPECT_EQ(std::string((char *)g_s.server_guid, 16), server_guid());
      EXPECT_EQ(g_s.have_challenge, 0);
    } else {
      EXPECT_EQ(g_s.have_challenge, 1);
      EXPECT_EQ(std::string((char *)g_s.challenge, 8), fixed_challenge());
    }
    TearDown();
  }
}

TEST_F(Negotiate, KeepsTheSecurityBlobAndSeesACHALLENGEInIt) {
  // A bare NTLM CHALLENGE, with no SPNEGO wrapper around it. It has to be kept byte for byte and
  // also be parsed into type2.
  const std::string blob = type2();
  ASSERT_EQ(run([&](const Req &q) { return neg_reply_ext(q, {}, blob); }), 0) << vhb_error();
  EXPECT_EQ(g_s.negotiate_token_n, (int)blob.size());
  EXPECT_EQ(std::string((char *)g_s.negotiate_token, blob.size()), blob);
  EXPECT_EQ(g_s.have_type2, 1);
  EXPECT_EQ(std::string((char *)g_s.type2.challenge, 8), fixed_challenge());
}

// Replies built by hand around NEGOTIATE words.
std::string neg_raw(const Req &q, const NegOpt &o, const std::string &bytes, RepOpt ro = {}) {
  return reply(q, 0, neg_words(o), bytes, ro);
}

struct BadNeg {
  const char *name;
  std::function<std::string(const Req &)> make;
  int code;
  const char *text;
};

// The texts are matched exactly, numbers included. The "too short" texts count what follows the
// 32-byte header: a reply cut to 60 bytes reports 28, and a bare header reports 0.
TEST_F(Negotiate, RefusesMalformedAnswers) {
  const NegOpt ext{};
  // An extended-security reply that picks dialect index d.
  auto dialect = [&ext](unsigned d) {
    // d is copied because it is gone once the outer lambda returns; ext can be held by reference,
    // since it lives as long as the table.
    return [&ext, d](const Req &q) {
      NegOpt o = ext;
      o.dialect = d;
      return neg_reply_ext(q, o);
    };
  };
  NegOpt nonext{};
  nonext.caps = 0x0000E3FDu;
  // The words announce an 8-byte challenge, so a row can contradict them through the bytes it
  // supplies.
  nonext.chal_len = 8;
  const BadNeg cases[] = {
      {"WordCount 16",
       [&](const Req &q) { return reply(q, 0, neg_words(ext).substr(0, 32), server_guid()); },
       VHSMB1C_E_PROTOCOL, "NEGOTIATE WordCount 16 (17 expected)"},
      // No dialect accepted (Samba without SMB1 answers WordCount 1 and
      // 0xFFFF), or an SMB2 answer: the server has no SMB1 to offer.
      {"WordCount 1 (no common dialect)",
       [&](const Req &q) { return reply(q, 0, le16(0xFFFF), ""); }, VHSMB1C_E_UNSUPPORTED,
       "NEGOTIATE: the server does not offer SMB1 (NT LM 0.12)"},
      {"dialect 0xFFFF with all the words", dialect(0xFFFF), VHSMB1C_E_UNSUPPORTED,
       "NEGOTIATE: the server does not offer SMB1 (NT LM 0.12)"},
      {"an SMB2 NEGOTIATE reply",
       [&](const Req &) { return std::string("\xfeSMB", 4) + std::string(60, '\0'); },
       VHSMB1C_E_UNSUPPORTED, "NEGOTIATE: the server does not offer SMB1 (NT LM 0.12)"},
      {"WordCount 1 with another index", [&](const Req &q) { return reply(q, 0, le16(0), ""); },
       VHSMB1C_E_PROTOCOL, "NEGOTIATE WordCount 1 (17 expected)"},
      // One dialect was offered: any index but 0 is no answer to it.
      {"dialect 1", dialect(1), VHSMB1C_E_PROTOCOL, "NEGOTIATE DialectIndex 1 (0 expected)"},
      {"dialect 11", dialect(11), VHSMB1C_E_PROTOCOL, "NEGOTIATE DialectIndex 11 (0 expected)"},
      {"dialect 0xFFFE", dialect(0xFFFE), VHSMB1C_E_PROTOCOL,
       "NEGOTIATE DialectIndex 65534 (0 expected)"},
      {"ByteCount over the frame",
       [&](const Req &q) {
         std::string s = neg_reply_ext(q);
         // 17 words fill bytes 33 to 66, so ByteCount is at 67 and 68. The 16 bytes that follow
         // are the ServerGuid, which makes 17 the smallest value that overruns the frame.
         s[67] = 17;  // 16 bytes follow
         s[68] = 0;
         return s;
       },
       VHSMB1C_E_PROTOCOL, "NEGOTIATE ByteCount 17 over the frame"},
      {"header only", [&](const Req &q) { return reply(q, 0, "", "").substr(0, 32); },
       VHSMB1C_E_PROTOCOL, "NEGOTIATE reply too short (0 bytes)"},
      {"WordCount 17, words cut",
       [&](const Req &q) { return reply(q, 0, neg_words(ext), "").substr(0, 60); },
       VHSMB1C_E_PROTOCOL, "NEGOTIATE reply too short (28 bytes)"},
      {"blob over 8192 bytes",
       [&](const Req &q) { return neg_reply_ext(q, ext, std::string(8193, 'b')); }, VHSMB1C_E_LIMIT,
       "the security blob is 8193 bytes"},
      {"extended without ServerGuid",
       [&](const Req &q) { return neg_raw(q, ext, std::string(15, 'g')); }, VHSMB1C_E_PROTOCOL,
       "extended-security NEGOTIATE carried no ServerGuid"},
      {"extended without bytes block",
       [&](const Req &q) { return reply(q, 0, neg_words(ext), "", RepOpt{.no_byte_count = true}); },
       VHSMB1C_E_PROTOCOL, "extended-security NEGOTIATE carried no bytes block"},
      {"ChallengeLength 9",
       [&](const Req &q) {
         NegOpt o = nonext;
         o.chal_len = 9;
         // Nine bytes really follow, so the length itself is the only thing wrong.
         return neg_raw(q, o, std::string(9, 'c'));
       },
       VHSMB1C_E_PROTOCOL, "ChallengeLength 9 (8 expected)"},
      {"ByteCount below ChallengeLength",
       [&](const Req &q) { return neg_raw(q, nonext, std::string(4, 'c')); }, VHSMB1C_E_PROTOCOL,
       "NEGOTIATE ByteCount 4 < ChallengeLength 8"},
      {"status NOT_SUPPORTED", [&](const Req &q) { return reply(q, 0xC00000BBu, "", ""); },
       VHSMB1C_E_UNSUPPORTED, "NEGOTIATE: NOT_SUPPORTED"},
      {"status that maps to success",
       [&](const Req &q) {
         // The words and the GUID are complete, so the warning status alone must cause the
         // refusal.
         return reply(q, VHB_ST_BUFFER_OVERFLOW, neg_words(ext), server_guid());
       },
       VHSMB1C_E_PROTOCOL, "NEGOTIATE: BUFFER_OVERFLOW"},
  };
  for (const BadNeg &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(run(c.make), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    // A refused answer must not leave the session marked as negotiated, whichever check stopped
    // it.
    EXPECT_EQ(g_s.negotiated, 0);
    TearDown();
  }
}

// Neither server offers extended security or a usable challenge. In the first row the nine bytes
// of "WORKGROUP" are present but announced with length 0, so their first eight must not be taken
// for a challenge; in the second, length 8 is announced and no bytes block exists.
TEST_F(Negotiate, OnlyThisServersChallengeCounts) {
  struct {
    const char *name;
    std::function<std::string(const Req &)> make;
  } cases[] = {
      {"ChallengeLength 0",
       [](const Req &q) {
         NegOpt o;
         o.caps = 0x0000E3FDu;
         return neg_raw(q, o, "WORKGROUP");
       }},
      {"no bytes block",
       [](const Req &q) {
         NegOpt o;
         o.caps = 0x0000E3FDu;
         o.chal_len = 8;
         return reply(q, 0, neg_words(o), "", RepOpt{.no_byte_count = true});
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A challenge left over from an earlier server must not be answered.
    memcpy(g_s.challenge, "stale!!!", 8);
    // Set before run(), so the negotiation itself has to clear the flag.
    g_s.have_challenge = 1;
    ASSERT_EQ(run(c.make), 0) << vhb_error();
    EXPECT_EQ(g_s.have_challenge, 0);
    // NEGOTIATE succeeds and the logon is what fails. run() has already finished with its peer, so
    // this refusal has to come from the session's state and not from a reply.
    EXPECT_EQ(vhb_session_setup(&g_s), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "the server offered no challenge and no extended security");
    TearDown();
  }
}

TEST_F(Negotiate, TraceLine) {
  setenv("VHSMB1C_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  NegOpt o;
  o.secmode = 0x0F;
  // The server says 100 and the trace shows buf=1024: the line prints the raised limit that is
  // kept, not the value received.
  o.max_buffer = 100;
  const int rc = run([&](const Req &q) { return neg_reply_ext(q, o); });
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("VHSMB1C_TRACE");
  // Asserted only after the capture has ended and the variable is unset, so a failure does not
  // leave tracing on for other tests.
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(err, "[neg] idx=0 sec=0x0f mpx=50 buf=1024 caps=0x8000e3fd extsec=1\n");
}

}  // namespace
