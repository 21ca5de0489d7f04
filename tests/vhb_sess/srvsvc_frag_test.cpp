// Share enumerations whose answer outgrows one TRANSACTION reply: the join
// of DCE/RPC response fragments over crafted PDUs (counts, call ids,
// lengths, marks, limits), and whole enumerations against a scripted IPC$
// server that hands the answer out as further fragments, as BUFFER_OVERFLOW
// parts read on with READ_ANDX, or as both, including every refused read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "vhb_sess/search_util.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

// ---- fragments ------------------------------------------------------------------

struct FragOpt {
  // Each field overrides one header field written by frag(). The defaults describe a response
  // fragment that the join accepts for call 2, so a test changes just the field whose refusal it
  // wants to see.
  unsigned ptype = 2;  // response
  unsigned callid = 2;
  int flen = -1;  // -1: the fragment's real length
  // A test that sets this to 16 claims an authentication trailer without appending one; the join
  // has to refuse on the length field alone.
  unsigned alen = 0;
  unsigned vers = 5;
  // First byte of the data representation label: 0x10 means little-endian integers. The big-endian
  // case puts 0x00 here while le16() and le32() still write the other fields little-endian, so the
  // label is what gets refused.
  unsigned drep = 0x10;
};

// One fragment: common header, response header, then its piece of the stub.
std::string frag(const std::string &stub, unsigned flags, FragOpt o = {}) {
  // The layout by offset: version 0 and 1, type 2, flags 3, data representation 4, frag_length 8,
  // auth_length 10, call id 12, allocation hint 16, context id 20, and two zero bytes up to 24.
  // The tests cut and patch PDUs at these offsets.
  std::string h;
  h += (char)o.vers;
  h += '\0';
  h += (char)o.ptype;
  h += (char)flags;
  h += (char)o.drep + std::string(3, '\0');
  // frag_length covers the header as well as the stub, so 100 stub bytes give 124. An override
  // changes the claim only; the bytes that follow stay as they are. The field has 16 bits, so a
  // real piece may hold at most 65535 - 24 = 65511 stub bytes.
  h += le16(o.flen >= 0 ? (unsigned)o.flen : (unsigned)(24 + stub.size()));
  h += le16(o.alen) + le32(o.callid);
  h += le32((uint32_t)stub.size()) + le16(0) + std::string(2, '\0');
  return h + stub;
}

// The stub cut at the given sizes (the rest in a last piece), each piece a
// fragment marked first and last as its place says.
std::string fragments(const std::string &stub, const std::vector<size_t> &sizes) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t n : sizes) {
    pieces.push_back(stub.substr(at, n));
    at += n;
  }
  // The sizes must not add up to more than the stub, or substr() throws. If they add up to exactly
  // its length, the last fragment is an empty one, which is still needed to carry the last mark.
  pieces.push_back(stub.substr(at));
  std::string s;
  // With an empty size list the one piece is both first and last and gets flags 0x03; middle
  // pieces get 0.
  for (size_t i = 0; i < pieces.size(); i++)
    s += frag(pieces[i], (i == 0 ? 0x01 : 0) | (i + 1 == pieces.size() ? 0x02 : 0));
  return s;
}

// Drops the 24-byte response header that enum_answer() puts in front, leaving NDR that can be cut
// up and given new headers.
std::string stub_of(const std::vector<Share> &sh) {
  return enum_answer(sh).substr(24);
}

std::vector<Share> numbered(int n, const std::string &prefix = "Share") {
  std::vector<Share> v;
  for (int i = 0; i < n; i++) v.push_back(Share{prefix + std::to_string(i)});
  return v;
}

std::vector<std::string> table() {
  std::vector<std::string> v;
  for (int i = 0; i < g_s.n_shares; i++) v.push_back(g_s.share_names[i]);
  return v;
}

// The cap mirrors the 256 names the session table holds. Types and administrative names are not
// filtered here, so this fits only lists of plain disk shares; the huge list with printers builds
// its expectation itself.
std::vector<std::string> names_of(const std::vector<Share> &sh, size_t cap = 256) {
  std::vector<std::string> v;
  for (const Share &s : sh)
    if (v.size() < cap) v.push_back(s.name);
  return v;
}

// Decodes a joined answer and keeps its disk shares in g_s.
int keep_of(const std::string &pdu) {
  vhb_share_list l{};
  const int rc =
      vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(pdu.data()), pdu.size(), &l);
  // Runs whatever the decoder returned, because an answer with a failing return value can still
  // yield names. The list is released only after its names have gone into the session.
  vhb_srvsvc_keep_shares(&g_s, &l);
  vhb_share_list_free(&l);
  return rc;
}

struct Joined {
  int rc;
  std::string out;
  std::string err;
};
// Runs the join into a fresh buffer and copies the result out, so that a test can look at return
// code, bytes and message after the buffer is gone.
Joined join(const std::string &p, unsigned callid = 2) {
  vhb_buf b{};
  Joined j;
  j.rc =
      vhb_srvsvc_rpc_join(reinterpret_cast<const unsigned char *>(p.data()), p.size(), callid, &b);
  // The buffer pointer is null if nothing was written, and a std::string must not be built from a
  // null pointer.
  j.out.assign(b.p ? b.p : "", b.n);
  // The message is taken only on failure, since after a success vhb_error() need not belong to
  // this call.
  j.err = j.rc ? vhb_error() : "";
  vhb_buf_free(&b);
  return j;
}

TEST(SrvsvcJoin, FragmentsGiveOnePdu) {
  const std::vector<Share> sh = numbered(40);
  const std::string stub = stub_of(sh);
  const std::string one = frag(stub, 0x03);
  // Cuts inside a string, inside an entry and on a 4-byte boundary alike.
  const std::string three = fragments(stub, {501, 1234});
  std::string tiny;  // every stub byte a fragment of its own, and empty ones
  // The first 100 rounds carry one stub byte each and the next 100 carry none. With the closing
  // fragment that makes 201, and the empty ones must neither end the join nor add bytes.
  for (size_t i = 0; i < 200; i++)
    tiny += frag(i < 100 ? stub.substr(i, 1) : "", i == 0 ? 0x01 : 0);
  tiny += frag(stub.substr(100), 0x02);
  for (const auto &[what, pdu] : std::vector<std::pair<const char *, std::string>>{
           {"one fragment", one}, {"three fragments", three}, {"201 fragments", tiny}}) {
    SCOPED_TRACE(what);
    const Joined j = join(pdu);
    ASSERT_EQ(j.rc, 0) << j.err;
    // The joined PDU keeps the first header unchanged, including its frag_length, which for
    // several fragments is smaller than the joined PDU. Code that reads the result has to go by
    // the buffer size.
    EXPECT_EQ(j.out.substr(0, 24), pdu.substr(0, 24)) << "the first fragment's header";
    EXPECT_TRUE(j.out.substr(24) == stub) << "then the stub bytes of all fragments in order";
    // Keeping shares appends behind the names already in the table, so without this the second
    // round would see the names of the first as well.
    vhb_sess_clear(&g_s);
    EXPECT_EQ(keep_of(j.out), 0);
    EXPECT_EQ(table(), names_of(sh));
  }
}

TEST(SrvsvcJoin, MalformedResponses) {
  const std::string stub = stub_of(numbered(5));
  const std::string a = stub.substr(0, 100), b = stub.substr(100, 100), c = stub.substr(200);
  // Builds the options in place: the lambda passed in edits a default FragOpt, which keeps each
  // case below down to the one field it breaks.
  auto with = [](auto set) {
    FragOpt o;
    set(o);
    return o;
  };
  const std::string first = frag(a, 0x01), last = frag(c, 0x02);
  std::string too_many, at_limit;
  // Two chains around the limit. at_limit has exactly VHB_RPC_MAX_FRAGS fragments and marks its
  // final one last; too_many has the same number without that mark and gets one more after the
  // loop, so only the count is wrong with it.
  for (int i = 0; i < VHB_RPC_MAX_FRAGS; i++) {
    const unsigned fl = (i == 0 ? 0x01 : 0) | (i + 1 == VHB_RPC_MAX_FRAGS ? 0x02 : 0);
    at_limit += frag("x", fl);
    too_many += frag("x", i == 0 ? 0x01 : 0);
  }
  too_many += frag("x", 0x02);
  const std::string huge = frag(std::string(VHB_PIPE_MAX_ANSWER, 'z'), 0x03, with([](FragOpt &o) {
                                  o.flen = 0;  // the size is refused before any fragment is read
                                }));

  // The pieces a and b make 124-byte fragments, so the third begins at 248. The cut at 230 + 48 =
  // 278 leaves it 30 bytes, a whole header and 6 stub bytes, and its frag_length then reaches past
  // the data. A cut within the 24 header bytes gives a different message.
  struct {
    const char *what;
    std::string pdu;
    const char *err;  // null: joins
  } cases[] = {
      {"exactly the fragment limit", at_limit, nullptr},
      {"a fragment with the wrong call_id",
       first + frag(b, 0, with([](FragOpt &o) { o.callid = 7; })) + last,
       "RPC fragment 2 answers call 7, not 2"},
      {"the first fragment answering another call",
       frag(stub, 0x03, with([](FragOpt &o) { o.callid = 1; })),
       "RPC fragment 1 answers call 1, not 2"},
      {"a fragment longer than the data",
       first + frag(b, 0) +
           frag(c, 0x02, with([&](FragOpt &o) { o.flen = 24 + (int)c.size() + 1; })),
       nullptr},
      {"a fragment shorter than its header",
       first + frag(b, 0, with([](FragOpt &o) { o.flen = 23; })) + last, nullptr},
      {"missing LAST_FRAG at the end", first + frag(b, 0) + frag(c, 0),
       "the RPC response ends without its last fragment"},
      {"too many fragments", too_many, nullptr},
      {"cut inside the last fragment", (first + frag(b, 0) + last).substr(0, 230 + 48), nullptr},
      {"cut inside a header", first + frag(b, 0).substr(0, 20),
       "RPC fragment 2 is shorter than its header"},
      {"nothing at all", "", "the RPC response ends without its last fragment"},
      {"the first fragment not marked first", frag(a, 0) + last,
       "the first RPC fragment is not marked first"},
      {"a later fragment marked first", first + frag(b, 0x01) + last,
       "RPC fragment 2 starts another PDU"},
      {"a fault among the response fragments",
       first + frag(b, 0, with([](FragOpt &o) { o.ptype = 3; })) + last,
       "RPC fragment 2 starts another PDU"},
      {"an authentication trailer",
       first + frag(b, 0, with([](FragOpt &o) { o.alen = 16; })) + last,
       "RPC fragment 2 carries authentication"},
      {"RPC version 4", frag(stub, 0x03, with([](FragOpt &o) { o.vers = 4; })),
       "RPC fragment 1 is not DCE/RPC 5.0"},
      {"big-endian data", frag(stub, 0x03, with([](FragOpt &o) { o.drep = 0x00; })),
       "RPC fragment 1 is not little-endian"},
      {"bytes after the last fragment", first + last + "\x05",
       "1 bytes follow the last RPC fragment"},
      {"a second response after the last fragment", frag(stub, 0x03) + frag(stub, 0x03), nullptr},
      {"larger than the answer limit", huge, nullptr},
  };
  // Messages that carry counts are checked by their start.
  const std::map<std::string, std::string> prefix{
      {"a fragment longer than the data", "RPC fragment 3: frag_length "},
      {"a fragment shorter than its header", "RPC fragment 2: frag_length 23 is below its header"},
      {"too many fragments", "the RPC response has more than "},
      {"cut inside the last fragment", "RPC fragment 3: frag_length "},
      {"a second response after the last fragment", " bytes follow the last RPC fragment"},
      {"larger than the answer limit", "the RPC response exceeds "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Joined j = join(c.pdu);
    auto it = prefix.find(c.what);
    // A null err has two meanings: the case joins, or its message is in the prefix map. If a name
    // is spelled differently in the two tables, the case expects success and fails visibly instead
    // of skipping its check.
    if (!c.err && it == prefix.end()) {
      EXPECT_EQ(j.rc, 0) << j.err;
      continue;
    }
    EXPECT_EQ(j.rc, VHSMB1C_E_PROTOCOL);
    // Fixed messages are compared whole. The others may have the text anywhere, as " bytes follow
    // the last RPC fragment" comes after a count.
    if (c.err)
      EXPECT_EQ(j.err, c.err);
    else
      EXPECT_NE(j.err.find(it->second), std::string::npos) << j.err;
  }
}

// The start of a response: whole fragments joined, a cut one left out, and
// the entries whose strings are all there decoded.
TEST(SrvsvcJoin, TheStartOfAResponse) {
  const std::vector<Share> sh = numbered(40);
  const std::string stub = stub_of(sh);
  const std::string three = fragments(stub, {1200, 1200});
  // The fragments end at 1224 and 2448 bytes. Between those ends the joined stub must not grow, so
  // a cut at 1724 still gives 1200 stub bytes.
  const size_t f1 = 24 + 1200, f2 = f1 + 24 + 1200;
  // For 40 shares this is 20 + 4 + 480 = 504 stub bytes. A prefix shorter than that has an
  // incomplete array, and the decoder is expected to return -1 with no entries.
  const size_t array_end = 20 + 4 + 12 * sh.size();  // head, MaxCount, entries
  struct {
    const char *what;
    size_t cut;        // bytes of the fragments
    size_t stub_have;  // stub bytes joined
  } cases[] = {
      {"inside the first header", 10, 0},
      {"the first fragment whole", f1, 1200},
      {"inside the second fragment", f1 + 500, 1200},
      {"two fragments", f2, 2400},
      {"all of it", three.size(), stub.size()},
  };
  size_t decoded_somewhere = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_buf b{};
    ASSERT_EQ(vhb_srvsvc_rpc_join_prefix(reinterpret_cast<const unsigned char *>(three.data()),
                                         c.cut, 2, &b),
              0)
        << vhb_error();
    const std::string got(b.p ? b.p : "", b.n);
    vhb_buf_free(&b);
    // Without one whole fragment the output is empty; there is not even a header in it.
    ASSERT_EQ(got.size(), c.stub_have ? 24 + c.stub_have : 0);
    EXPECT_TRUE(got.substr(got.empty() ? 0 : 24) == stub.substr(0, c.stub_have));
    // The decoded entries are exactly those whose strings lie in the bytes.
    vhb_share_list l{};
    const int rc =
        vhb_share_enum_prefix(reinterpret_cast<const uint8_t *>(got.data()), got.size(), &l);
    size_t want = 0;
    if (c.stub_have >= array_end) {
      for (size_t k = 1; k <= sh.size(); k++) {
        const std::string part = enum_answer(std::vector<Share>(sh.begin(), sh.begin() + (long)k));
        // Entry k's strings end where a k-entry answer's strings end, moved
        // by the array entries the longer answer holds in between.
        const size_t end = part.size() - 12 + 12 * (sh.size() - k) - 24;
        if (end <= c.stub_have) want = k;
      }
    }
    EXPECT_EQ(rc, c.stub_have >= array_end ? 0 : -1);
    EXPECT_EQ(l.v.n, want);
    if (want > 0 && want < sh.size()) decoded_somewhere++;
    for (size_t i = 0; i < l.v.n; i++) EXPECT_STREQ(l.v.p[i].name, sh[i].name.c_str());
    vhb_share_list_free(&l);
  }
  // Keeps the loop from passing on trivial cases: the cuts with 1200, 1200 and 2400 stub bytes
  // must each decode some shares but not the whole list.
  EXPECT_EQ(decoded_somewhere, 3u) << "three cuts fall inside the strings";
  vhb_buf b{};
  // A complete fragment of 124 bytes that answers call 9. Being a prefix excuses only a fragment
  // that is cut off, not one that is whole and wrong.
  const std::string bad = frag(stub.substr(0, 100), 0x01, [] {
    FragOpt o;
    o.callid = 9;
    return o;
  }());
  EXPECT_EQ(vhb_srvsvc_rpc_join_prefix(reinterpret_cast<const unsigned char *>(bad.data()),
                                       bad.size(), 2, &b),
            VHSMB1C_E_PROTOCOL)
      << "whole fragments are checked as the join checks them";
  vhb_buf_free(&b);
}

// ---- whole enumerations against a scripted IPC$ server --------------------------

constexpr unsigned kIpcTid = 0xFF01, kPipeFid = 0x0A11;
constexpr unsigned kTree = VHB_CMD_TREE_CONNECT_ANDX, kCreate = VHB_CMD_NT_CREATE_ANDX,
                   kTrans = VHB_CMD_TRANSACTION, kRead = VHB_CMD_READ_ANDX, kClose = VHB_CMD_CLOSE;

// One message the pipe hands out: bytes and the status they come with, or a
// whole reply built from the request.
struct Part {
  std::string data;
  uint32_t status = 0;
  // When set, this builds the entire reply and the data and status above are ignored. That is how
  // a case sends error replies or read replies with broken fields.
  std::function<std::string(const Req &)> raw = {};
};
Part more(std::string d) {
  return Part{std::move(d), VHB_ST_BUFFER_OVERFLOW};
}
Part done(std::string d) {
  return Part{std::move(d), 0};
}
// Cuts bytes into parts of the given sizes (the rest last); all but the
// last come with BUFFER_OVERFLOW.
std::vector<Part> overflowing(const std::string &s, const std::vector<size_t> &sizes) {
  std::vector<Part> v;
  size_t at = 0;
  for (size_t n : sizes) {
    v.push_back(more(s.substr(at, n)));
    at += n;
  }
  v.push_back(done(s.substr(at)));
  return v;
}
// One part per fragment, each a message of its own with success.
std::vector<Part> per_fragment(const std::string &stub, const std::vector<size_t> &sizes) {
  std::vector<Part> v;
  const std::string all = fragments(stub, sizes);
  // Walks the bytes by the frag_length at offset 8 of each header. It ends because frag() writes
  // the real length there, at least 24; a zero length would loop forever.
  for (size_t at = 0; at < all.size();) {
    const size_t n = rd16(all, at + 8);
    v.push_back(done(all.substr(at, n)));
    at += n;
  }
  return v;
}

// These 16 bytes are enough of a bind_ack for the client to go on to its request. Cut at 5, they
// arrive as parts of 5 and 11 bytes.
const std::string kBindAck = hex("05 00 0c 03 10 00 00 00 10 00 00 00 01 00 00 00");

class PipeServer : public RecordingServer {
 public:
  // The answer to the bind, and to the NetrShareEnum request: the first part
  // rides on the TRANSACTION reply, the rest on READ_ANDX replies.
  std::vector<Part> bind = {done(kBindAck)};
  std::vector<Part> answer;

  // Answers one request and keeps the state of the pipe in queue_: a TRANSACTION fills it, each
  // READ_ANDX takes one part from its front, and an empty queue reads as END_OF_FILE. Each request
  // is recorded first, so refused ones show up in the command list too.
  std::string serve(const Req &q) {
    record(q);
    switch (q.cmd()) {
      case VHB_CMD_TREE_CONNECT_ANDX:
        return tree_ok(q, kIpcTid);
      case VHB_CMD_NT_CREATE_ANDX: {
        CreateOpt o;
        o.fid = kPipeFid;
        return create_ok(q, o);
      }
      case VHB_CMD_TRANSACTION: {
        const std::string w = q.words();
        // The words at 22 and 24 are the request's DataCount and DataOffset, and the offset counts
        // from the start of the message. Byte 2 of the PDU found there is its type; 11 is a bind.
        const std::string pdu = q.m.substr(rd16(w, 24), rd16(w, 22));
        const std::vector<Part> &parts = pdu.size() > 2 && pdu[2] == 11 ? bind : answer;
        // Replaces whatever the previous exchange left unread. The script must hold at least one
        // part, since the first is sent with this reply and only the others are queued.
        queue_.assign(parts.begin() + 1, parts.end());
        const Part &p = parts.front();
        if (p.raw) return p.raw(q);
        TransOpt o;
        o.status = p.status;
        return trans_reply(q, "", p.data, o);
      }
      case VHB_CMD_READ_ANDX: {
        if (queue_.empty()) return err_reply(q, VHB_ST_END_OF_FILE);
        // A copy, not a reference, because the erase on the next line destroys the front element.
        const Part p = queue_.front();
        queue_.erase(queue_.begin());
        if (p.raw) return p.raw(q);
        ReadOpt o;
        o.status = p.status;
        return read_ok(q, p.data, o);
      }
      case VHB_CMD_CLOSE:
        return reply(q, 0, "", "");
      default:
        return err_reply(q, 0xC00000BBu);
    }
  }

 private:
  std::vector<Part> queue_;
};

// The commands of an enumeration that reads `bind_reads` and `reads` times.
std::vector<unsigned> expected(int bind_reads, int reads) {
  std::vector<unsigned> v{kTree, kCreate, kTrans};
  v.insert(v.end(), (size_t)bind_reads, kRead);
  v.push_back(kTrans);
  v.insert(v.end(), (size_t)reads, kRead);
  v.push_back(kClose);
  return v;
}

class SrvsvcLong : public SessTest {
 protected:
  // The steps are the number of messages the peer is prepared to answer, logon not included; a
  // client that stops early may use fewer. This returns void because ASSERT_TRUE can only be used
  // in a void function.
  void run_with(PipeServer *srv, int steps) {
    peer_ = ServingPeer(srv, steps);
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    connect_logged_on(peer_->port());
  }
  std::unique_ptr<LoopbackPeer> peer_;
};

TEST_F(SrvsvcLong, AnswersReadOnToTheirEnd) {
  const std::vector<Share> sh60 = numbered(60, "Music ");
  const std::vector<Share> sh300 = numbered(300, "Film ");
  const std::string s60 = stub_of(sh60), s300 = stub_of(sh300);
  const std::string whole60 = frag(s60, 0x03);
  const std::string three60 = fragments(s60, {1500, 1500});

  // The first of the three60 fragments ends at byte 1524. Parts of 1530, 10 and 1 bytes therefore
  // end 6, 16 and 17 bytes into the second header, so the client must gather a header over several
  // reads before it can trust its length. The reads are always one fewer than the parts.
  struct {
    const char *what;
    std::vector<Part> bind;
    std::vector<Part> answer;
    std::vector<std::string> names;
    int bind_reads, reads;
  } cases[] = {
      {"each fragment a message of its own",
       {done(kBindAck)},
       per_fragment(s60, {1500, 1500}),
       names_of(sh60),
       0,
       2},
      {"one fragment in BUFFER_OVERFLOW parts",
       {done(kBindAck)},
       overflowing(whole60, {1000, 1000}),
       names_of(sh60),
       0,
       2},
      {"parts cut across fragment boundaries",
       {done(kBindAck)},
       overflowing(three60, {1530, 10, 1}),
       names_of(sh60),
       0,
       3},
      {"a part ending just after a fragment header",
       {done(kBindAck)},
       overflowing(three60, {1524 + 16}),
       names_of(sh60),
       0,
       1},
      {"BUFFER_OVERFLOW parts, then further fragments",
       {done(kBindAck)},
       [&] {
         // The first fragment comes as 700 and 824 bytes. per_fragment() supplies it once more at
         // index 2, where it is erased, leaving four parts: one on the TRANSACTION reply and three
         // reads.
         std::vector<Part> v = overflowing(three60.substr(0, 1524), {700});
         for (Part &p : per_fragment(s60, {1500, 1500})) v.push_back(p);
         v.erase(v.begin() + 2);  // the first fragment came in the two parts
         return v;
       }(),
       names_of(sh60),
       0,
       3},
      {"a bind_ack in parts", overflowing(kBindAck, {5}), per_fragment(s60, {3000}), names_of(sh60),
       1, 1},
      {"300 shares keep 256 names",
       {done(kBindAck)},
       per_fragment(s300, {3312, 3312, 3312, 3312, 3312}),
       names_of(sh300),
       0,
       5},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    PipeServer srv;
    srv.bind = c.bind;
    srv.answer = c.answer;
    run_with(&srv, 4 + c.bind_reads + c.reads + 1);
    // A stale count: the enumeration has to empty the table first, or five old names would stand
    // before the new ones.
    g_s.n_shares = 5;
    ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
    EXPECT_EQ(table(), c.names);
    ASSERT_EQ(srv.commands(), expected(c.bind_reads, c.reads));
    for (const Req &q : srv.requests()) {
      if (q.cmd() != kRead) continue;
      EXPECT_EQ(q.tid(), kIpcTid);
      // In the 12 words of the read request the FID is at offset 4 and the largest count to return
      // at 10, here 16644 - 64 = 16580.
      EXPECT_EQ(q.wc(), 12u);
      const std::string w = q.words();
      EXPECT_EQ(rd16(w, 4), kPipeFid);
      EXPECT_EQ(rd16(w, 10), 16644u - 64) << "bounded by the server's buffer";
    }
  }
}

// A list of more shares than fit the answer bound: only its start is read,
// as far as it holds more disk shares than the table keeps, and the list
// stops at the table's bound with its flag; the rest stays in the pipe,
// which is closed.
TEST_F(SrvsvcLong, AHugeListIsReadOnlyAsFarAsTheTableNeeds) {
  std::vector<Share> sh = numbered(18000);
  // The printers sit at indices 0, 7 and so on up to 273. The 257th disk share, the one that
  // proves the table too small, is therefore at index 296.
  for (int i = 0; i < 40; i++) sh[(size_t)i * 7].type = 1;  // printers among the first
  const std::string s = stub_of(sh);
  ASSERT_GT(s.size(), (size_t)VHB_PIPE_MAX_ANSWER) << "the whole answer is over the bound";
  // The division rounds down, so the remainder becomes a final shorter fragment, or an empty one
  // if nothing remains.
  std::vector<size_t> sizes(s.size() / 3312, 3312);
  const std::vector<Part> frags = per_fragment(s, sizes);
  std::vector<std::string> want;
  for (const Share &x : sh)
    if (x.type == 0 && want.size() < VHB_MAX_SHARES) want.push_back(x.name);

  PipeServer srv;
  srv.answer = frags;
  run_with(&srv, 4 + (int)frags.size() + 1);
  ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
  EXPECT_EQ(table(), want);
  EXPECT_EQ(g_s.shares_cut, 1);
  const auto cmds = srv.commands();
  const long reads = std::count(cmds.begin(), cmds.end(), kRead);
  // The array (12 bytes an entry) and the strings of 257 disk shares, read
  // in steps of the check, and not one step more.
  const size_t needed = 24 + 20 + 12 * sh.size() + 300 * 92;
  // A full fragment is 3312 + 24 = 3336 bytes. The allowance is one check step plus one fragment,
  // as the client only looks at intervals whether it has enough.
  EXPECT_LE((size_t)reads * 3336, needed + VHB_PIPE_CHECK_STEP + 3336);
  EXPECT_LT((size_t)reads, frags.size() / 4) << "the answer is not read to its end";
  EXPECT_EQ(cmds, expected(0, (int)reads)) << "the pipe is closed";
}

TEST_F(SrvsvcLong, RefusedReadsCloseThePipe) {
  const std::vector<Share> sh = numbered(60, "Music ");
  const std::string s = stub_of(sh);
  const std::string three = fragments(s, {1500, 1500});
  const std::vector<Part> frags = per_fragment(s, {1500, 1500});
  // Puts a faulty tail behind good parts; the head is taken by value, so the shared fragments stay
  // unchanged for the next case.
  auto then = [&](std::vector<Part> head, std::vector<Part> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  auto raw_read = [](ReadOpt o, std::string data) {
    return Part{"", 0, [o, data](const Req &q) { return read_ok(q, data, o); }};
  };
  const unsigned chunk = 16644 - 64;
  // A first fragment that claims far more bytes than the server ever sends.
  const std::string endless = frag(std::string(100, 'e'), 0x03).replace(8, 2, le16(60000));
  // Both scripts must hold more parts than the client will take. If the queue ran dry, END_OF_FILE
  // would end the case with a different message than the limit under test.
  std::vector<Part> dribble{more(endless)};
  for (int i = 0; i < VHB_PIPE_MAX_READS + 2; i++) dribble.push_back(more("d"));
  std::vector<Part> flood{more(endless.substr(0, 16))};
  for (int i = 0; i < 80; i++) flood.push_back(more(std::string(chunk, 'f')));

  struct {
    const char *what;
    std::vector<Part> answer;
    int reads;
    int code;
    std::string text;
  } cases[] = {
      {"the pipe empties before the last fragment",
       {frags[0], frags[1]},
       2,
       VHSMB1C_E_PROTOCOL,
       "the pipe ended inside the RPC response"},
      {"the pipe empties inside a fragment",
       {more(three.substr(0, 2000))},
       1,
       VHSMB1C_E_PROTOCOL,
       "the pipe ended inside the RPC response"},
      {"a read answered with no data", then({frags[0]}, {done("")}), 1, VHSMB1C_E_PROTOCOL,
       "the pipe ended inside the RPC response"},
      {"a refused read",
       then({frags[0]}, {Part{"", 0, [](const Req &q) { return err_reply(q, 0xC0000022u); }}}), 1,
       VHSMB1C_E_AUTH, "READ \\PIPE\\: ACCESS_DENIED"},
      {"BUFFER_OVERFLOW after the last fragment", then({frags[0], frags[1]}, {more(frags[2].data)}),
       2, VHSMB1C_E_PROTOCOL, "READ \\PIPE\\: BUFFER_OVERFLOW"},
      {"a read reply of 5 words",
       then({frags[0]}, {raw_read(
                            [] {
                              ReadOpt o;
                              // A successful read reply has 12 words; with 5 the data length and
                              // offset cannot be relied on.
                              o.wc = 5;
                              return o;
                            }(),
                            frags[1].data)}),
       1, VHSMB1C_E_PROTOCOL, "READ \\PIPE\\ reply WordCount 5"},
      {"read data outside the frame",
       then({frags[0]}, {raw_read(
                            [] {
                              ReadOpt o;
                              o.data_off = 0xF000;
                              return o;
                            }(),
                            frags[1].data)}),
       1, VHSMB1C_E_PROTOCOL, "the pipe data lies outside the frame"},
      {"read data claiming more than the frame holds",
       then({frags[0]}, {raw_read(
                            [&] {
                              ReadOpt o;
                              // One byte more than was sent, the smallest claim that leaves the
                              // frame.
                              o.data_len = (int)frags[1].data.size() + 1;
                              return o;
                            }(),
                            frags[1].data)}),
       1, VHSMB1C_E_PROTOCOL, "the pipe data lies outside the frame"},
      {"read data over the words",
       then({frags[0]}, {raw_read(
                            [] {
                              ReadOpt o;
                              // The 32-byte header and the word count put the 12 words at bytes 33
                              // to 56, so offset 50 points into them although it lies within the
                              // frame.
                              o.data_off = 50;
                              return o;
                            }(),
                            frags[1].data)}),
       1, VHSMB1C_E_PROTOCOL, "the pipe data lies outside the frame"},
      {"more read data than asked", then({frags[0]}, {done(std::string(chunk + 1, 'x'))}), 1,
       VHSMB1C_E_PROTOCOL, "READ \\PIPE\\ answered 16581 bytes, 16580 asked"},
      {"a fragment with the wrong call_id",
       then({frags[0]}, {done(frag(s.substr(1500, 1500), 0,
                                   [] {
                                     FragOpt o;
                                     // The wrong id is in the second fragment, yet the case
                                     // expects two reads: the client collects the answer to its
                                     // last fragment before the join checks the call ids.
                                     o.callid = 9;
                                     return o;
                                   }())),
                         frags[2]}),
       2, VHSMB1C_E_PROTOCOL, "RPC fragment 2 answers call 9, not 2"},
      {"a server that never ends its answer", dribble, VHB_PIPE_MAX_READS, VHSMB1C_E_PROTOCOL,
       "the pipe answer takes more than " + std::to_string(VHB_PIPE_MAX_READS) + " reads"},
      {"an answer over the size limit", flood, VHB_PIPE_MAX_ANSWER / chunk + 1, VHSMB1C_E_PROTOCOL,
       "the pipe answer exceeds " + std::to_string(VHB_PIPE_MAX_ANSWER) + " bytes"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    PipeServer srv;
    srv.answer = c.answer;
    run_with(&srv, 4 + c.reads + 1);
    g_s.n_shares = 5;
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), c.code);
    EXPECT_EQ(vhb_error(), c.text);
    // Whatever went wrong with a read, CLOSE must still follow, and nothing may be read after the
    // failure.
    EXPECT_EQ(srv.commands(), expected(0, c.reads)) << "the pipe is closed";
    EXPECT_EQ(g_s.n_shares, 0);
  }
}

}  // namespace
