// Who the fake lets in, over a real TCP port of the library's listener: one
// table of logons in both forms (extended NTLMSSP and the one leg without
// it) against users, guest shares and "map_to_guest", and of what a
// client may not do on a connection: log on before a NEGOTIATE chose the
// dialect, negotiate twice, log on again over a signing session, name
// another UID or a tree it has not connected.
#include <memory>
#include <string>

#include "fake_test_util.h"
#include "fake_wire.h"
#include "support/fake_listener.h"
#include "vhb_wire/vhb_wire.h"

namespace {

using fw::bytes;
using vhbtest::FakeListener;
using vhbtest::NbssClient;

// The row's logon ends the connection unanswered.
constexpr uint32_t ST_ENDS = 0xFFFFFFFFu;
constexpr uint32_t ST_LOGON = 0xC000006Du, ST_DENIED = 0xC0000022u, ST_DELETED = 0xC0000203u,
                   ST_BAD_UID = 0x005B0002u, ST_BAD_TID = 0x00050002u;
constexpr unsigned kSign = 0x0004;

// alice and bob (whose password is empty) may read Media; Public takes
// guests unless the row's tree says otherwise.
std::string tree(const char *top, bool guest_share = true) {
  return std::string("{") + top + R"("users": [{"name": "alice", "pass": "pw1"},
                {"name": "bob", "pass": ""}],
     "shares": [
       {"name": "Media", "root": [{"name": "a.txt", "text": "alice's file"}]},
       {"name": "Public", )" +
         (guest_share ? R"("guest": true, )" : "") +
         R"("root": [{"name": "p.txt", "text": "for everyone"}]}
     ]})";
}

// A client that skips the NEGOTIATE, or whose NEGOTIATE chose no dialect,
// has been sent no challenge: its one-leg logon answers the all-zero one,
// as a response a rogue server that offered it got from its victim would.
enum class form { extended, plain, unnegotiated, no_dialect };

// What the row does after its logon, on the same connection.
enum class then {
  nothing,
  reads,             // a tree connect to Media and a read of a.txt
  guest_shares,      // Public and IPC$ connect, Media is ACCESS_DENIED
  second_negotiate,  // an unsigned NEGOTIATE: the connection ends
  unsigned_logon,    // an unsigned anonymous SESSION_SETUP: the connection ends
  signed_logon,      // a signed one: refused, and alice's session goes on signing
  guest_after_user,  // unsigned: an anonymous logon gets none of alice's trees
  logoff_logon,      // a logoff ends the session, and the same logon starts another
  wrong_uid,         // a tree connect under another UID
  no_tree,           // a read on a TID never connected
  gone_tree,         // a read on a TID connected and disconnected
};

struct row {
  const char *what;
  std::string doc;
  form how;
  const char *user, *pass;
  bool empty_nt;  // the response removed from the named logon
  bool sign;      // the server requires signing
  uint32_t status;
  unsigned action;
  then next;
};

// One client connection to the listener; signs its requests once `key` is
// set, numbered as the library's client numbers them (the logon pair took
// 0 and 1).
struct conn {
  explicit conn(int port) : c(port) {}
  bytes send(const bytes &req) {
    // A logon again on this connection: its NEGOTIATE is not sent, and the
    // reply to the first one stands in for it.
    if (again && req.size() > 4 && req[4] == 0x72) return negotiated;
    if (key.empty()) {
      bytes m = c.exchange(req);
      if (req.size() > 4 && req[4] == 0x72) negotiated = m;
      return m;
    }
    bytes m = req;
    EXPECT_EQ(vhb_sign_frame(key.data(), key.size(), seq, m.data(), m.size()), 0);
    seq += 2;
    return c.exchange(m);
  }
  // The reply to the logon's last leg (empty when none came); uid set.
  bytes logon(const row &r) {
    const bool anon = !r.user[0];
    if (r.how == form::extended) {
      const fw::auth_edit drop_nt = [](bytes &t3) {
        t3[20] = t3[21] = t3[22] = t3[23] = 0;  // NtChallengeResponse Len and MaxLen
      };
      const fw::session s = fw::logon(
          r.user, r.pass, true, fw::F2_UNICODE | (r.sign ? kSign : 0),
          [this](const bytes &q) { return send(q); }, r.empty_nt ? drop_nt : nullptr);
      uid = fw::uid(s.last);
      if (s.ok && r.sign) key.assign(s.key, s.key + 16);
      return s.last;
    }
    if (r.how == form::unnegotiated || r.how == form::no_dialect) {
      if (r.how == form::no_dialect) {
        const char d[] = "\x02PC NETWORK PROGRAM 1.0";
        EXPECT_EQ(fw::r16(send(fw::request(0x72, {}, bytes(d, d + sizeof d))), 33), 0xFFFFu);
      }
      static const uint8_t zero[8] = {};
      const fw::plain_resp p = anon ? fw::plain_resp{} : fw::plain_responses(r.user, r.pass, zero);
      const bytes m = send(fw::plain_setup(r.user, p.lm, p.nt, true));
      uid = fw::uid(m);
      return m;
    }
    const bytes ng = send(fw::negotiate());
    if (fw::status(ng) != 0) return {};
    const bytes chal = fw::slice(ng, 69, 8);
    EXPECT_EQ(chal.size(), 8u);
    const fw::plain_resp p =
        anon ? fw::plain_resp{} : fw::plain_responses(r.user, r.pass, chal.data());
    const bytes m = send(
        fw::plain_setup(r.user, anon ? bytes{} : p.lm, anon || r.empty_nt ? bytes{} : p.nt, true));
    uid = fw::uid(m);
    return m;
  }
  fw::hdr at(unsigned tid) const {
    fw::hdr h;
    h.uid = uid;
    h.tid = tid;
    return h;
  }
  uint32_t connect(const std::string &share, unsigned *tid = nullptr) {
    const bytes m = send(fw::tree_connect(share, at(0)));
    if (tid) *tid = fw::tid(m);
    return fw::status(m);
  }
  // The text read from name on tree tid, or "" with the status.
  std::string read(unsigned tid, const std::string &name, uint32_t *st) {
    const bytes cr = send(fw::create(name, false, at(tid)));
    *st = fw::status(cr);
    if (*st != 0) return "";
    const bytes m = send(fw::read(fw::r16(cr, 38), 0, 100, at(tid)));
    *st = fw::status(m);
    const bytes d = fw::slice(m, fw::r16(m, 45), fw::r16(m, 43));
    return *st == 0 ? std::string(d.begin(), d.end()) : "";
  }
  NbssClient c;
  bool again = false;
  bytes negotiated;
  unsigned uid = 0;
  bytes key;
  unsigned seq = 2;
};

// An anonymous extended logon's first leg: bare NTLMSSP NEGOTIATE.
bytes anonymous_first_leg(unsigned uid) {
  vhb_buf t1{};
  vhb_ntlm_build_type1(&t1);
  const bytes tok(t1.p, t1.p + t1.n);
  vhb_buf_free(&t1);
  fw::hdr h;
  h.uid = uid;
  return fw::session_setup(tok, h);
}

void check_then(const row &r, conn &k) {
  uint32_t st = 1;
  unsigned tid = 0;
  switch (r.next) {
    case then::nothing:
      return;
    case then::reads:
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      EXPECT_EQ(k.read(tid, "a.txt", &st), "alice's file");
      return;
    case then::guest_shares:
      EXPECT_EQ(k.connect("Media"), ST_DENIED);
      EXPECT_EQ(k.connect("IPC$"), 0u) << "the share list stays open to guests";
      ASSERT_EQ(k.connect("Public", &tid), 0u);
      EXPECT_EQ(k.read(tid, "p.txt", &st), "for everyone");
      return;
    case then::second_negotiate:
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      EXPECT_TRUE(k.c.send_msg(fw::negotiate()));
      EXPECT_TRUE(k.c.closed_within());
      return;
    case then::unsigned_logon: {
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      EXPECT_TRUE(k.c.send_msg(anonymous_first_leg(0)));
      EXPECT_TRUE(k.c.closed_within());
      // Nothing of alice's is left to read on that connection.
      EXPECT_TRUE(k.c.exchange(fw::create("a.txt", false, k.at(tid)), 500).empty());
      return;
    }
    case then::signed_logon: {
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      const bytes m = k.send(anonymous_first_leg(k.uid));
      EXPECT_EQ(fw::status(m), ST_DENIED);
      EXPECT_TRUE(vhb_sign_check(k.key.data(), k.key.size(), k.seq - 1, m.data(), m.size()));
      EXPECT_EQ(fw::uid(m), k.uid);
      EXPECT_EQ(k.read(tid, "a.txt", &st), "alice's file");
      return;
    }
    case then::guest_after_user: {
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      const bytes m = k.send(anonymous_first_leg(k.uid));
      ASSERT_EQ(fw::status(m), 0xC0000016u);
      vhb_buf t3{};
      vhb_type2 t2{};
      const uint8_t *tok = nullptr;
      size_t tn = 0;
      int raw = 0;
      const bytes blob = fw::slice(m, 43, fw::r16(m, 39));
      ASSERT_EQ(vhb_spnego_unwrap_resp(blob.data(), blob.size(), &tok, &tn, &raw), 0);
      ASSERT_EQ(vhb_ntlm_parse_type2(tok, tn, &t2), 0);
      uint8_t key[16];
      ASSERT_EQ(vhb_ntlm_build_type3(&t2, "", "", "", 1700000000, &t3, key), 0);
      fw::hdr h;
      h.uid = k.uid;
      const bytes done = k.send(fw::session_setup(bytes(t3.p, t3.p + t3.n), h));
      vhb_buf_free(&t3);
      ASSERT_EQ(fw::status(done), 0u);
      EXPECT_EQ(fw::r16(done, 37), 1u) << "a guest";
      EXPECT_EQ(k.read(tid, "a.txt", &st), "");
      EXPECT_EQ(st, ST_BAD_TID);
      EXPECT_EQ(k.connect("Media"), ST_DENIED);
      return;
    }
    case then::logoff_logon: {
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      ASSERT_EQ(fw::status(k.send(fw::request(0x74, {0xFF, 0, 0, 0}, {}, k.at(0)))), 0u);
      EXPECT_EQ(k.read(tid, "a.txt", &st), "");
      EXPECT_EQ(st, ST_DELETED);
      k.again = true;
      EXPECT_EQ(fw::status(k.logon(r)), 0u) << "the logon after the logoff";
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      EXPECT_EQ(k.read(tid, "a.txt", &st), "alice's file");
      return;
    }
    case then::wrong_uid: {
      fw::hdr h = k.at(0);
      h.uid = k.uid + 1;
      EXPECT_EQ(fw::status(k.send(fw::tree_connect("Media", h))), ST_BAD_UID);
      EXPECT_EQ(k.connect("Media"), 0u) << "its own UID still works";
      return;
    }
    case then::no_tree:
      ASSERT_EQ(k.connect("Public", &tid), 0u);
      EXPECT_EQ(k.read(1, "a.txt", &st), "");
      EXPECT_EQ(st, ST_BAD_TID);
      return;
    case then::gone_tree: {
      ASSERT_EQ(k.connect("Media", &tid), 0u);
      ASSERT_EQ(k.connect("Media"), 0u);  // the same TID twice
      EXPECT_EQ(fw::status(k.send(fw::request(0x71, {}, {}, k.at(tid)))), 0u);
      EXPECT_EQ(k.read(tid, "a.txt", &st), "alice's file") << "one connect is left";
      EXPECT_EQ(fw::status(k.send(fw::request(0x71, {}, {}, k.at(tid)))), 0u);
      EXPECT_EQ(k.read(tid, "a.txt", &st), "");
      EXPECT_EQ(st, ST_BAD_TID);
      return;
    }
  }
}

// One row on a listener of its own (the tree stays loaded while it runs).
void run_row(const row &r) {
  SCOPED_TRACE(r.what);
  ASSERT_EQ(faketest::load(r.doc), 0);
  ASSERT_EQ(vhb_fake_fault("no_extsec", r.how == form::plain), 0);
  ASSERT_EQ(vhb_fake_fault("sign_required", r.sign), 0);
  auto srv = std::make_unique<FakeListener>();
  ASSERT_TRUE(srv->listening()) << srv->why_not();
  conn k(srv->port());
  const bytes last = k.logon(r);
  if (r.status == ST_ENDS) {
    EXPECT_TRUE(last.empty()) << "answered with status " << std::hex << fw::status(last);
    EXPECT_TRUE(k.c.closed_within());
    return;
  }
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(fw::status(last), r.status);
  if (r.status != 0) {
    // No session: nothing of the tree is reachable.
    EXPECT_EQ(k.connect("Public"), ST_DELETED);
    return;
  }
  EXPECT_EQ(fw::r16(last, 37), r.action) << "Action";
  if (r.action == 1) {
    EXPECT_TRUE(k.key.empty()) << "a guest has no key";
  }
  check_then(r, k);
}

TEST(FakeAdmission, LogonsAndWhatAConnectionMayDo) {
  const std::string users = tree(""), mapped = tree(R"("map_to_guest": true, )"),
                    no_guests = tree("", false), open = tree(R"("guest": true, )", false);
  const row rows[] = {
      // Named users, each with their own password, in both forms.
      {"alice", users, form::extended, "alice", "pw1", false, false, 0, 0, then::reads},
      {"ALICE", users, form::plain, "ALICE", "pw1", false, false, 0, 0, then::reads},
      {"bob's empty password", users, form::extended, "bob", "", false, false, 0, 0, then::nothing},
      {"bob plain", users, form::plain, "bob", "", false, false, 0, 0, then::nothing},
      {"alice without a response", users, form::extended, "alice", "pw1", true, false, ST_LOGON, 0,
       then::nothing},
      {"alice plain without a response", users, form::plain, "alice", "pw1", true, false, ST_LOGON,
       0, then::nothing},
      {"alice, wrong password", users, form::extended, "alice", "pw2", false, false, ST_LOGON, 0,
       then::nothing},
      {"alice plain, wrong password", users, form::plain, "alice", "pw2", false, false, ST_LOGON, 0,
       then::nothing},
      {"bob with alice's password", users, form::extended, "bob", "pw1", false, false, ST_LOGON, 0,
       then::nothing},
      // Names that are no user's: refused, or guests under map_to_guest.
      {"carol", users, form::extended, "carol", "pw1", false, false, ST_LOGON, 0, then::nothing},
      {"carol plain", users, form::plain, "carol", "pw1", false, false, ST_LOGON, 0, then::nothing},
      {"carol mapped", mapped, form::extended, "carol", "x", false, false, 0, 1,
       then::guest_shares},
      {"carol plain mapped", mapped, form::plain, "carol", "x", false, false, 0, 1,
       then::guest_shares},
      {"alice mapped, wrong password", mapped, form::extended, "alice", "pw2", false, false,
       ST_LOGON, 0, then::nothing},
      {"carol mapped, no guest share", tree(R"("map_to_guest": true, )", false), form::extended,
       "carol", "x", false, false, ST_LOGON, 0, then::nothing},
      // No logon before a NEGOTIATE chose the dialect and sent a challenge.
      {"alice without a NEGOTIATE", users, form::unnegotiated, "alice", "pw1", false, false,
       ST_ENDS, 0, then::nothing},
      {"alice after a NEGOTIATE of no dialect", users, form::no_dialect, "alice", "pw1", false,
       false, ST_ENDS, 0, then::nothing},
      {"anonymous without a NEGOTIATE", users, form::unnegotiated, "", "", false, false, ST_ENDS, 0,
       then::nothing},
      // Anonymous: only where a share takes guests.
      {"anonymous", users, form::extended, "", "", false, false, 0, 1, then::guest_shares},
      {"anonymous plain", users, form::plain, "", "", false, false, 0, 1, then::guest_shares},
      {"anonymous, no guest share", no_guests, form::extended, "", "", false, false, ST_LOGON, 0,
       then::nothing},
      {"anonymous plain, no guest share", no_guests, form::plain, "", "", false, false, ST_LOGON, 0,
       then::nothing},
      {"anonymous, guests everywhere", open, form::extended, "", "", false, false, 0, 1,
       then::reads},
      // A signing connection.
      {"second NEGOTIATE", users, form::extended, "alice", "pw1", false, true, 0, 0,
       then::second_negotiate},
      {"unsigned logon on a signed connection", users, form::extended, "alice", "pw1", false, true,
       0, 0, then::unsigned_logon},
      {"signed logon on a signed connection", users, form::extended, "alice", "pw1", false, true, 0,
       0, then::signed_logon},
      {"signed, read", users, form::extended, "alice", "pw1", false, true, 0, 0, then::reads},
      {"anonymous after alice, unsigned", users, form::extended, "alice", "pw1", false, false, 0, 0,
       then::guest_after_user},
      {"logoff and logon again", users, form::extended, "alice", "pw1", false, false, 0, 0,
       then::logoff_logon},
      {"logoff and logon again, plain", users, form::plain, "alice", "pw1", false, false, 0, 0,
       then::logoff_logon},
      // UIDs and TIDs.
      {"wrong UID", users, form::extended, "alice", "pw1", false, false, 0, 0, then::wrong_uid},
      {"wrong UID, signed", users, form::extended, "alice", "pw1", false, true, 0, 0,
       then::wrong_uid},
      {"TID never connected", users, form::plain, "alice", "pw1", false, false, 0, 0,
       then::no_tree},
      {"TID disconnected", users, form::extended, "alice", "pw1", false, false, 0, 0,
       then::gone_tree},
  };
  // A row's fatal failure ends that row only.
  for (const row &r : rows) run_row(r);
  vhb_fake_fault("no_extsec", 0);
  vhb_fake_fault("sign_required", 0);
  vhb_fake_load(nullptr);
}

}  // namespace
