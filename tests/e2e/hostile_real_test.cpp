// Whole sessions against a private Samba through a hostile man-in-the-middle
// (support/mitm_proxy.h): connect, the share list, a folder of several
// search pages, an open file, a single read and vhsmb1c_read_full of the
// whole file, close and logoff, while one reply of the session is cut
// short, the connection closes at a byte of the server's stream, a header
// field or a count of a reply is rewritten, a signature byte flips, or a
// reply drips in slowly (with a short time-out). A clean session through the
// proxy is recorded first and the cases are drawn from its replies.
//
// Every call ends within a bound of the time-out (a hang fails), with a
// protocol, network or status error and a message, or with exactly what
// the share holds. While signing protects the session (server signing
// mandatory, or auto with the "supported" setting) every change of a signed
// reply is refused. Unsigned, a rewritten name or data field may go
// unnoticed: those classes then only have to end cleanly, and are counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/mitm_proxy.h"
#include "support/peers.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"

namespace {

using vhbtest::mitm_fault;

// The share's content: a folder of several search pages and a file that
// takes a window of reads whether the session signs (0x1FFFF-byte reads)
// or not (1 MiB reads).
constexpr size_t kEntries = 500;
constexpr size_t kFileSize = 1100077;
// Long names: fewer entries fill a page, and Samba's search costs per entry.
const char *const kEntryPrefix =
    "A film title of the length a media library holds, with its year and its cut, part ";
constexpr long long kReadAtOff = 300001;
constexpr int kReadAtLen = 65280;
const char *const kShares[] = {"media", "other"};

constexpr int kCaseTimeoutMs = 1000;
// A call that takes longer than this many time-outs counts as a hang.
constexpr int kHangFactor = 5;
// A drip: one byte every kDripMs, so that the reply needs many time-outs.
constexpr int kDripMs = 150;
constexpr int kKeepaliveCount = 12;
constexpr int kKeepaliveMs = 500;

// Offsets in a bare SMB1 message.
constexpr size_t kCmd = 4, kStatus = 5, kSig = 14, kSigLen = 8, kMid = 30, kWc = 32, kWords = 33;
constexpr unsigned kCmdSetup = 0x73, kCmdRead = 0x2E, kCmdTrans = 0x25, kCmdTrans2 = 0x32,
                   kCmdTreeDisconnect = 0x71, kCmdLogoff = 0x74, kCmdNegotiate = 0x72;
constexpr uint32_t kStPending = 0x00000103, kStEndOfFile = 0xC0000011, kStAccessDenied = 0xC0000022,
                   kStMoreProcessing = 0xC0000016;

// Fields of the READ_ANDX reply's words and of the TRANSACTION and
// TRANSACTION2 reply's words, as byte offsets in the message.
struct field {
  const char *name;
  size_t at;
  bool is_offset;
};
constexpr field kReadFields[] = {
    {"DataLength", kWords + 10, false},
    {"DataOffset", kWords + 12, true},
    {"DataLengthHigh", kWords + 14, false},
};
constexpr field kTransFields[] = {
    {"TotalParameterCount", kWords + 0, false},
    {"TotalDataCount", kWords + 2, false},
    {"ParameterCount", kWords + 6, false},
    {"ParameterOffset", kWords + 8, true},
    {"ParameterDisplacement", kWords + 10, false},
    {"DataCount", kWords + 12, false},
    {"DataOffset", kWords + 14, true},
    {"DataDisplacement", kWords + 16, false},
};

unsigned u8(const std::string &m, size_t at) {
  return at < m.size() ? static_cast<uint8_t>(m[at]) : 0u;
}
unsigned u16(const std::string &m, size_t at) {
  return u8(m, at) | (u8(m, at + 1) << 8);
}
uint32_t u32(const std::string &m, size_t at) {
  return u16(m, at) | (static_cast<uint32_t>(u16(m, at + 2)) << 16);
}
std::string put16(std::string m, size_t at, unsigned v) {
  m[at] = static_cast<char>(v & 0xFF);
  m[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  return m;
}
std::string put32(std::string m, size_t at, uint32_t v) {
  return put16(put16(std::move(m), at, v & 0xFFFF), at + 2, v >> 16);
}
// Where the reply's words end and its ByteCount field starts.
size_t words_end(const std::string &m) {
  return kWords + 2 * u8(m, kWc);
}
bool has_words(const std::string &m) {
  return m.size() > kWc && words_end(m) + 2 <= m.size();
}

// ---- the cases -------------------------------------------------------------

struct hostile_case {
  std::string what;
  mitm_fault fault;
  int changed = -1;       // the reply whose bytes change; -1 when none does
  bool may_pass = false;  // unsigned, a wrong result of this change may go unnoticed
  bool slow = false;      // the fault spends time on purpose (drips)
  int mapped = 0;         // the error code of a status written into the reply
};

std::string describe(const std::vector<std::string> &replies, int i) {
  char b[96];
  const std::string &m = replies[static_cast<size_t>(i)];
  snprintf(b, sizeof b, "reply %d (command %02x, status %08x, %zu bytes)", i, u8(m, kCmd),
           u32(m, kStatus), m.size());
  return b;
}

// The first reply of each sort, where a sort is the command, WordCount,
// status and, for a transaction, whether the frame continues an earlier
// one; reads and share-list transactions are told apart by their size too.
// That covers every command of the session, a first and a later search
// frame, the share list's bind and answer, and a read of each size.
std::vector<int> sample_replies(const std::vector<std::string> &replies) {
  std::set<std::string> sorts;
  std::vector<int> out;
  for (size_t i = 0; i < replies.size(); i++) {
    const std::string &m = replies[i];
    const unsigned cmd = u8(m, kCmd);
    const bool later =
        (cmd == kCmdTrans || cmd == kCmdTrans2) && has_words(m) && u16(m, kWords + 16) > 0;
    char k[64];
    snprintf(k, sizeof k, "%02x/%u/%08x/%d/%zu", cmd, u8(m, kWc), u32(m, kStatus), later ? 1 : 0,
             cmd == kCmdRead || cmd == kCmdTrans ? m.size() : 0);
    if (sorts.insert(k).second) out.push_back(static_cast<int>(i));
  }
  return out;
}

using edit_fn = std::function<std::string(const std::string &)>;

std::string shape(const std::string &m) {
  char k[48];
  snprintf(k, sizeof k, "%02x/%u/%08x/%zu", u8(m, kCmd), u8(m, kWc), u32(m, kStatus), m.size());
  return k;
}

// Picks the live reply that stands for recorded reply i: the same
// occurrence of its shape (command, WordCount, status, size). The replies
// of a window of reads may come in another order in each session; those of
// one shape are alike.
std::function<bool(const std::string &)> pick_of(const std::vector<std::string> &replies, int i) {
  const std::string want = shape(replies[static_cast<size_t>(i)]);
  int nth = 0;
  for (int j = 0; j < i; j++) nth += shape(replies[static_cast<size_t>(j)]) == want ? 1 : 0;
  return [want, nth, seen = 0](const std::string &m) mutable {
    return shape(m) == want && seen++ == nth;
  };
}

// A case that sends reply i changed by `edit`. The edits write values taken
// from the recorded reply (counts, offsets, MID and status are the same in
// every session) into the live one, whose UID, keys and signature are its
// own.
hostile_case edited(const std::vector<std::string> &replies, int i, edit_fn edit,
                    const std::string &what, bool may_pass) {
  hostile_case c;
  c.what = describe(replies, i) + ": " + what;
  c.fault.kind = mitm_fault::kEdit;
  c.fault.pick = pick_of(replies, i);
  c.fault.edit = std::move(edit);
  c.changed = i;
  c.may_pass = may_pass;
  return c;
}

edit_fn cut_to(size_t n) {
  return [n](const std::string &m) { return m.substr(0, n); };
}
edit_fn set8(size_t at, unsigned v) {
  return [at, v](std::string m) {
    if (at < m.size()) m[at] = static_cast<char>(v);
    return m;
  };
}
edit_fn set16(size_t at, unsigned v) {
  return [at, v](const std::string &m) { return at + 2 <= m.size() ? put16(m, at, v) : m; };
}
edit_fn set32(size_t at, uint32_t v) {
  return [at, v](const std::string &m) { return at + 4 <= m.size() ? put32(m, at, v) : m; };
}
edit_fn flip8(size_t at, unsigned mask) {
  return [at, mask](std::string m) {
    if (at < m.size()) m[at] = static_cast<char>(static_cast<uint8_t>(m[at]) ^ mask);
    return m;
  };
}

// Every length up to the end of the words and ByteCount, then a sample of
// the bytes: the start, the middle and the last byte.
void cut_cases(const std::vector<std::string> &replies, std::vector<hostile_case> *out) {
  for (int i : sample_replies(replies)) {
    const std::string &m = replies[static_cast<size_t>(i)];
    const size_t head = has_words(m) ? words_end(m) + 2 : m.size();
    std::set<size_t> lengths;
    for (size_t n = 0; n <= head && n < m.size(); n++) lengths.insert(n);
    for (size_t n : {head + 1, head + 2, head + (m.size() - head) / 2, m.size() - 1})
      if (n < m.size()) lengths.insert(n);
    for (size_t n : lengths)
      out->push_back(
          edited(replies, i, cut_to(n), "cut to " + std::to_string(n) + " bytes", false));
  }
}

// Closes inside the NBSS header, after it, inside the SMB header, after the
// words, in the middle, before the last byte of each sampled reply and
// right after it.
void close_cases(const std::vector<std::string> &replies, std::vector<hostile_case> *out) {
  for (int i : sample_replies(replies)) {
    const std::string &m = replies[static_cast<size_t>(i)];
    const size_t frame = 4 + m.size();
    std::set<size_t> at = {0, 1, 3, 4, 4 + kMid, frame / 2, frame - 1, frame};
    if (has_words(m)) at.insert(4 + words_end(m) + 1);
    for (size_t a : at) {
      hostile_case c;
      c.what = describe(replies, i) + ": connection closed after " + std::to_string(a) +
               " of its " + std::to_string(frame) + " bytes";
      c.fault.kind = mitm_fault::kCloseAt;
      c.fault.pick = pick_of(replies, i);
      c.fault.close_at = a;
      out->push_back(c);
    }
  }
}

// MID, command and status of each sampled reply.
void header_cases(const std::vector<std::string> &replies, std::vector<hostile_case> *out) {
  for (int i : sample_replies(replies)) {
    const std::string &m = replies[static_cast<size_t>(i)];
    if (m.size() < kWords) continue;
    const unsigned mid = u16(m, kMid), cmd = u8(m, kCmd);
    for (unsigned v : {(mid + 1) & 0xFFFF, mid ^ 0x8000, 0u})
      if (v != mid)
        out->push_back(edited(replies, i, set16(kMid, v), "MID " + std::to_string(v), false));
    for (unsigned v : {cmd ^ 0x01, cmd == kCmdRead ? kCmdTrans2 : kCmdRead})
      out->push_back(edited(replies, i, set8(kCmd, v), "command " + std::to_string(v), false));
    for (uint32_t st : {kStPending, kStEndOfFile, kStAccessDenied})
      if (st != u32(m, kStatus)) {
        char w[32];
        snprintf(w, sizeof w, "status %08x", st);
        out->push_back(edited(replies, i, set32(kStatus, st), w, false));
        out->back().mapped = vhb_status_code(st, 1);
      }
  }
}

// Whether a READ_ANDX or transaction reply still describes itself after a
// rewrite of its fields, so that no client can tell it from a real one: its
// blocks inside the frame, READ data after ByteCount, a transaction's blocks
// after the words, apart, within the totals and at the displacements they
// had. (The transaction decoder lets a block overlap ByteCount: what it
// then reads is no worse than any other lie of an unsigned server.)
bool describes_itself(const std::string &m, const std::string &was) {
  const size_t we = words_end(m);
  if (u8(m, kCmd) == kCmdRead) {
    const size_t off = u16(m, kWords + 12);
    const size_t len = u16(m, kWords + 10) | (static_cast<size_t>(u16(m, kWords + 14)) << 16);
    return off >= we + 2 && off <= m.size() && len <= m.size() - off;
  }
  const size_t tp = u16(m, kWords), td = u16(m, kWords + 2), pc = u16(m, kWords + 6),
               po = u16(m, kWords + 8), pd = u16(m, kWords + 10), dc = u16(m, kWords + 12),
               dof = u16(m, kWords + 14), dd = u16(m, kWords + 16);
  auto inside = [&](size_t off, size_t n) {
    return n == 0 || (off >= we && off <= m.size() && n <= m.size() - off);
  };
  const bool apart = pc == 0 || dc == 0 || po + pc <= dof || dof + dc <= po;
  return inside(po, pc) && inside(dof, dc) && apart && pd + pc <= tp && dd + dc <= td &&
         pd == u16(was, kWords + 10) && dd == u16(was, kWords + 16);
}

// WordCount and ByteCount of each sampled reply, and the data and
// transaction fields of its READ_ANDX or transaction words. Unsigned, a
// rewrite may pass with a wrong result only when the reply still describes
// itself; WordCount and ByteCount rewrites always may.
void field_cases(const std::vector<std::string> &replies, std::vector<hostile_case> *out) {
  for (int i : sample_replies(replies)) {
    const std::string &m = replies[static_cast<size_t>(i)];
    if (!has_words(m)) continue;
    const unsigned wc = u8(m, kWc), bc_at = static_cast<unsigned>(words_end(m));
    const unsigned bc = u16(m, bc_at);
    for (unsigned v : {0u, wc - 1, wc + 1, 255u})
      if (v != wc && v <= 255)
        out->push_back(edited(replies, i, set8(kWc, v), "WordCount " + std::to_string(v), true));
    for (unsigned v : {0u, bc - 1, bc + 1, 0xFFFFu})
      if (v != bc && v <= 0xFFFF)
        out->push_back(edited(replies, i, set16(bc_at, v), "ByteCount " + std::to_string(v), true));
    const unsigned cmd = u8(m, kCmd);
    std::vector<field> fields;
    if (cmd == kCmdRead && wc >= 12) fields.assign(std::begin(kReadFields), std::end(kReadFields));
    if ((cmd == kCmdTrans || cmd == kCmdTrans2) && wc >= 10)
      fields.assign(std::begin(kTransFields), std::end(kTransFields));
    for (const field &f : fields) {
      const unsigned v = u16(m, f.at);
      std::set<unsigned> values = {0u, (v + 1) & 0xFFFF, 0xFFFFu, (v - 1) & 0xFFFF};
      if (f.is_offset) {
        // At and inside ByteCount, and the end.
        values.insert(bc_at);
        values.insert(bc_at + 1);
        values.insert(static_cast<unsigned>(m.size()) & 0xFFFF);
      } else {
        values.insert(v / 2);
      }
      values.erase(v);
      for (unsigned x : values)
        out->push_back(edited(replies, i, set16(f.at, x),
                              std::string(f.name) + " " + std::to_string(x),
                              describes_itself(put16(m, f.at, x), m)));
    }
  }
}

// One flipped bit in the signature field of every reply, and each of the
// eight bytes of the sampled ones.
void flip_cases(const std::vector<std::string> &replies, std::vector<hostile_case> *out) {
  const std::vector<int> sampled = sample_replies(replies);
  for (int i = 0; i < static_cast<int>(replies.size()); i++) {
    const std::string &m = replies[static_cast<size_t>(i)];
    if (m.size() < kSig + kSigLen) continue;
    const bool all = std::count(sampled.begin(), sampled.end(), i) > 0;
    for (size_t b = 0; b < kSigLen; b++) {
      if (!all && b != static_cast<size_t>(i) % kSigLen) continue;
      out->push_back(edited(replies, i, flip8(kSig + b, 1u << b),
                            "signature byte " + std::to_string(b) + " flipped", false));
    }
  }
}

// A reply of each command but the teardown's (and a first and a later
// search frame, a read of each size), dripped and behind slow keep-alives.
void drip_cases(const std::vector<std::string> &replies, std::vector<hostile_case> *out) {
  std::set<std::string> seen;
  for (int i : sample_replies(replies)) {
    const std::string &m = replies[static_cast<size_t>(i)];
    const unsigned cmd = u8(m, kCmd);
    const bool later =
        (cmd == kCmdTrans || cmd == kCmdTrans2) && has_words(m) && u16(m, kWords + 16) > 0;
    const std::string sort = std::to_string(cmd) + (later ? "+" : "") +
                             (cmd == kCmdRead ? std::to_string(m.size()) : "");
    if (cmd == kCmdTreeDisconnect || cmd == kCmdLogoff || !seen.insert(sort).second) continue;
    hostile_case c;
    c.slow = true;
    c.fault.pick = pick_of(replies, i);
    c.fault.kind = mitm_fault::kDrip;
    c.fault.pause_ms = kDripMs;
    c.what = describe(replies, i) + ": dripped a byte every " + std::to_string(kDripMs) + " ms";
    out->push_back(c);
    c.fault.kind = mitm_fault::kKeepalives;
    c.fault.pause_ms = kKeepaliveMs;
    c.fault.keepalives = kKeepaliveCount;
    c.what = describe(replies, i) + ": after " + std::to_string(kKeepaliveCount) + " keep-alives " +
             std::to_string(kKeepaliveMs) + " ms apart";
    out->push_back(c);
  }
}

// The classes of cases, one test each.
struct case_class {
  const char *name;
  void (*make)(const std::vector<std::string> &replies, std::vector<hostile_case> *out);
};
const case_class kClasses[] = {
    {"cut", cut_cases},      {"close", close_cases}, {"header", header_cases},
    {"fields", field_cases}, {"flip", flip_cases},   {"drip", drip_cases},
};

// ---- the session -----------------------------------------------------------

// What the share holds.
struct content {
  std::set<std::string> shares;
  std::map<std::string, long long> entries;  // name -> size
  std::string file;
};

// One call of the session and how it ended.
struct step {
  const char *what;
  int rc = 0;
  bool right = false;  // succeeded with exactly the share's content
  std::string error;
  long long ms = 0;
  bool broke = false;   // the session was broken after it (later calls fail at once)
  int status_code = 0;  // vhsmb1c_last_code() after it
};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool listing_right(int n, const content &c) {
  if (n != static_cast<int>(c.entries.size()) || vhsmb1c_entry_count() != n) return false;
  std::set<std::string> seen;
  for (int i = 0; i < n; i++) {
    vhsmb1c_entry e{};
    if (vhsmb1c_entry_get(i, &e) != 0 || !e.name) return false;
    auto it = c.entries.find(e.name);
    if (it == c.entries.end() || e.folder || e.size != it->second || !seen.insert(e.name).second)
      return false;
  }
  return true;
}

bool shares_right(int n, const content &c) {
  if (n != static_cast<int>(c.shares.size())) return false;
  std::set<std::string> got;
  for (int i = 0; i < n; i++) got.insert(vhsmb1c_share_name(i));
  return got == c.shares;
}

// Connect, shares, list, open, read_at, read_full, close, logoff, each
// timed; a call after a failed open is left out.
std::vector<step> run_session(int port, const vhbtest::samba_options &o, const content &c) {
  std::vector<step> steps;
  long long t0 = now_ms();
  auto done = [&](const char *what, int rc, bool right) {
    step s;
    s.what = what;
    s.rc = rc;
    s.right = right;
    s.ms = now_ms() - t0;
    if (rc < 0) s.error = vhsmb1c_last_error();
    s.broke = g_s.broken != 0;
    s.status_code = vhsmb1c_last_code();
    steps.push_back(s);
    t0 = now_ms();
  };
  int rc = vhsmb1c_connect("127.0.0.1", port, "", o.user.c_str(), o.password.c_str());
  done("connect", rc, rc == 0);
  rc = vhsmb1c_shares();
  done("shares", rc, shares_right(rc, c));
  rc = vhsmb1c_list("media", "many");
  done("list", rc, listing_right(rc, c));
  const int h = vhsmb1c_open("media", "movie.bin");
  done("open", h, h > 0 && vhsmb1c_size(h) == static_cast<long long>(c.file.size()));
  if (h > 0) {
    std::string buf(kReadAtLen, '\0');
    rc = vhsmb1c_read_at(h, kReadAtOff, buf.data(), kReadAtLen);
    done("read_at", rc,
         rc > 0 && rc <= kReadAtLen &&
             buf.compare(0, static_cast<size_t>(rc), c.file, static_cast<size_t>(kReadAtOff),
                         static_cast<size_t>(rc)) == 0);
    buf.assign(c.file.size(), '\0');
    rc = vhsmb1c_read_full(h, 0, buf.data(), static_cast<int>(buf.size()));
    done("read_full", rc, rc == static_cast<int>(c.file.size()) && buf == c.file);
    // CLOSE reports nothing either: a refused reply breaks the session.
    const bool was_broken = g_s.broken != 0;
    vhsmb1c_close(h);
    const bool refused = !was_broken && g_s.broken;
    done("close", refused ? VHSMB1C_E_PROTOCOL : 0, !refused);
  }
  // The teardown reports nothing; a refused LOGOFF or TREE_DISCONNECT reply
  // leaves its text.
  vhb_set_error("%s", "");
  vhsmb1c_disconnect();
  const std::string left = vhsmb1c_last_error();
  done("logoff", left.empty() ? 0 : VHSMB1C_E_PROTOCOL, left.empty());
  if (!left.empty()) steps.back().error = left;
  return steps;
}

// ---- the suite -------------------------------------------------------------

struct config {
  const char *name;
  const char *server_signing;
  int setting;
  bool protects;  // the session signs, so no change of a signed reply may pass
};

const config kConfigs[] = {
    {"mandatory", "mandatory", VHSMB1C_SIGNING_DEFAULT, true},
    {"auto_supported", "auto", VHSMB1C_SIGNING_SUPPORTED, true},
    {"auto_unsigned", "auto", VHSMB1C_SIGNING_DEFAULT, false},
};

struct tally {
  int cases = 0, right = 0, failed = 0, undetected = 0;
  long long slowest_ms = 0;
  int slow_cases = 0;             // cases that spend time on purpose
  long long past_timeout_ms = 0;  // their slowest call past the time-out
};

class Hostile : public ::testing::TestWithParam<std::tuple<config, case_class>> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override {
    vhsmb1c_disconnect();
    vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT);
    vhsmb1c_set_timeout(30000);
    vhsmb1c_use_sockets();
  }
};

// Judges one case's session: what it did against the rules ("" when
// nothing), and its counts.
std::string judge(const hostile_case &hc, const config &cfg, int first_signed,
                  const std::vector<step> &steps, tally *t) {
  std::string bad;
  auto rule = [&](const step &s, const std::string &what) {
    bad += std::string(bad.empty() ? "" : "; ") + s.what + ": " + what;
  };
  bool failed = false, wrong = false, broke = false;
  long long slowest = 0;
  for (const step &s : steps) {
    slowest = std::max(slowest, s.ms);
    if (s.ms > (long long)kHangFactor * kCaseTimeoutMs)
      rule(s, "took " + std::to_string(s.ms) + " ms");
    if (s.rc < 0) {
      if (s.error.empty()) rule(s, "code " + std::to_string(s.rc) + " without a message");
      // A status error: the code of the last reply's status, or of the
      // status the case wrote (a command may send more after the failure).
      const bool mapped = s.rc == s.status_code || (hc.mapped < 0 && s.rc == hc.mapped);
      const bool allowed = s.rc == VHSMB1C_E_PROTOCOL || s.rc == VHSMB1C_E_NETWORK ||
                           (mapped && s.rc != VHSMB1C_E_NOMEM) ||
                           ((failed || broke) && s.rc == VHSMB1C_E_NOSESSION);
      if (!allowed) rule(s, "code " + std::to_string(s.rc) + ": " + s.error);
      failed = true;
    } else if (!s.right) {
      wrong = true;
      if (cfg.protects || !hc.may_pass)
        rule(s, "succeeded (" + std::to_string(s.rc) + ") with a result unlike the share");
    }
    broke = broke || s.broke;
  }
  if (cfg.protects && hc.changed >= first_signed && !failed && !broke)
    bad += std::string(bad.empty() ? "" : "; ") + "the change of a signed reply was not refused";
  t->cases++;
  if (failed) t->failed++;
  if (wrong) t->undetected++;
  if (!failed && !wrong) t->right++;
  t->slowest_ms = std::max(t->slowest_ms, slowest);
  if (hc.slow) {
    t->past_timeout_ms =
        std::max(t->slow_cases ? t->past_timeout_ms : LLONG_MIN, slowest - kCaseTimeoutMs);
    t->slow_cases++;
  }
  return bad;
}

TEST_P(Hostile, EveryCaseEndsCleanly) {
  const config cfg = std::get<0>(GetParam());
  const case_class k = std::get<1>(GetParam());
  vhbtest::samba_options o;
  o.signing = cfg.server_signing;
  for (const char *name : kShares) {
    vhbtest::share s;
    s.name = name;
    o.shares.push_back(s);
  }
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  content c;
  c.shares.insert(std::begin(kShares), std::end(kShares));
  for (const std::string &n :
       vhbtest::make_many_entries(smb.share_path("media") + "/many", kEntries, kEntryPrefix))
    c.entries[n] = static_cast<long long>(n.size());
  ASSERT_EQ(c.entries.size(), kEntries);
  std::mt19937 rng(20240917);
  c.file.resize(kFileSize);
  for (char &b : c.file) b = static_cast<char>(rng());
  ASSERT_TRUE(vhbtest::write_file(smb.share_path("media") + "/movie.bin", c.file));
  vhbtest::mitm_proxy proxy(smb.port());
  ASSERT_TRUE(proxy.listening()) << proxy.why_not();
  ASSERT_EQ(vhsmb1c_set_signing(cfg.setting), 0);

  // The clean session the cases are drawn from, with the usual time-out.
  proxy.arm(mitm_fault{});
  const std::vector<step> clean = run_session(proxy.port(), o, c);
  for (const step &s : clean) ASSERT_TRUE(s.right) << s.what << ": " << s.error;
  ASSERT_TRUE(proxy.wait_idle());
  ASSERT_EQ(vhsmb1c_set_timeout(kCaseTimeoutMs), 0);
  const std::vector<std::string> replies = proxy.replies();
  int first_signed = -1;
  for (size_t i = 0; i < replies.size() && first_signed < 0; i++)
    if (u8(replies[i], kCmd) == kCmdSetup && u32(replies[i], kStatus) != kStMoreProcessing)
      first_signed = static_cast<int>(i);
  ASSERT_GT(first_signed, 0);
  ASSERT_EQ(u8(replies[0], kCmd), kCmdNegotiate);
  if (cfg.protects) {
    // Every request after the logon went out signed.
    const std::vector<std::string> reqs = proxy.requests();
    ASSERT_GT(reqs.size(), static_cast<size_t>(first_signed));
    for (size_t i = static_cast<size_t>(first_signed) + 1; i < reqs.size(); i++)
      ASSERT_TRUE(u16(reqs[i], 10) & 0x0004) << "request " << i << " unsigned";
  }

  std::vector<hostile_case> cases;
  k.make(replies, &cases);
  ASSERT_FALSE(cases.empty());
  tally t;
  const long long t0 = now_ms();
  // VHB_HOSTILE_ONLY=text runs only the cases whose description holds the
  // text, and shows how each call ended.
  const char *only = getenv("VHB_HOSTILE_ONLY");
  std::vector<std::string> broken;
  for (const hostile_case &hc : cases) {
    if (only && hc.what.find(only) == std::string::npos) continue;
    // A session that failed before the reply of the case (a slow moment of
    // a loaded machine) is run once more.
    std::vector<step> steps;
    for (int attempt = 0; attempt < 2 && (attempt == 0 || !proxy.applied()); attempt++) {
      proxy.arm(hc.fault);
      steps = run_session(proxy.port(), o, c);
      ASSERT_TRUE(proxy.wait_idle()) << hc.what;
    }
    EXPECT_TRUE(proxy.applied()) << hc.what;
    // The replies of a window come in another order in each session, so the
    // live reply picked may already hold what the edit writes: then nothing
    // changed, and the session must simply be right.
    hostile_case judged = hc;
    if (proxy.edit_was_noop()) judged.changed = -1;
    const std::string bad = judge(judged, cfg, first_signed, steps, &t);
    if (!bad.empty()) broken.push_back(hc.what + " -> " + bad);
    if (only) {
      printf("%s\n", hc.what.c_str());
      for (const step &s : steps)
        printf("  %s: %d%s, %lld ms %s\n", s.what, s.rc, s.right ? " right" : "", s.ms,
               s.error.c_str());
    }
  }
  printf(
      "[ hostile  ] %s/%s: %zu replies in a session, %d cases: %d right, %d failed cleanly, "
      "%d passed with a wrong result; slowest call %lld ms",
      cfg.name, k.name, replies.size(), t.cases, t.right, t.failed, t.undetected, t.slowest_ms);
  if (t.slow_cases) printf(", at most %lld ms past the time-out", t.past_timeout_ms);
  printf("; %lld ms\n", now_ms() - t0);
  std::string shown;
  for (size_t i = 0; i < broken.size() && i < 40; i++) shown += "\n  " + broken[i];
  EXPECT_TRUE(broken.empty()) << broken.size() << " of " << cases.size()
                              << " cases broke the rules:" << shown;
}

void PrintTo(const config &c, std::ostream *os) {
  *os << c.name;
}
void PrintTo(const case_class &k, std::ostream *os) {
  *os << k.name;
}

std::string case_name(const ::testing::TestParamInfo<Hostile::ParamType> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Samba, Hostile,
                         ::testing::Combine(::testing::ValuesIn(kConfigs),
                                            ::testing::ValuesIn(kClasses)),
                         case_name);

}  // namespace
