// The fake server's files, searches and pipe at the byte level: the exact
// NT_CREATE answer, reads at any offset (past 4 GiB too), the 64 handle
// slots, search entries and paging, and the srvsvc bind and share list.
#include <set>
#include <string>

#include "fake_wire.h"

namespace {

using fw::bytes;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}],
  "shares": [
    {"name": "Media", "root": [
      {"name": "f.bin", "size": 12, "mtime": 1600000000},
      {"name": "dir", "mtime": 1650000000, "children": [
        {"name": "c", "size": 3}, {"name": "a", "size": 1}, {"name": "B", "size": 70000}
      ]},
      {"name": "t.txt", "text": "hello world!"},
      {"name": "big", "size": 6000000000}
    ]},
    {"name": "A"}
  ]
})";
// Node ids in document order: Media 1001, f.bin 1002, dir 1003, c 1004,
// a 1005, B 1006, t.txt 1007, big 1008, A 1009.

constexpr uint32_t ST_NOT_FOUND = 0xC0000034u, ST_BAD_HANDLE = 0xC0000008u, ST_PARAM = 0xC000000Du,
                   ST_IS_DIR = 0xC00000BAu, ST_NOT_DIR = 0xC0000103u;

uint64_t filetime(int64_t unix_sec) {
  return (uint64_t)unix_sec * 10000000u + 116444736000000000ull;
}

class FakeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhb_fake_load(kTree), 0);
    const fw::session s = fw::logon("alice", "pw1");
    ASSERT_TRUE(s.ok);
    h.uid = s.uid;
    h.tid = 1;
  }
  void TearDown() override { vhb_fake_load(nullptr); }

  // FID of a successful open, 0 otherwise.
  unsigned open(const std::string &name, bool dir, unsigned tid = 1) {
    fw::hdr x = h;
    x.tid = tid;
    const bytes m = fw::send(fw::create(name, dir, x));
    return fw::status(m) == 0 ? fw::r16(m, 38) : 0;
  }

  fw::hdr h;
};

TEST_F(FakeFiles, CreateAnswerLayout) {
  const bytes m = fw::send(fw::create("f.bin", false, h));
  ASSERT_EQ(fw::status(m), 0u);
  const unsigned fid = fw::r16(m, 38);
  EXPECT_EQ(fid & 0xF, 1u);
  fw::out w;
  w.u8(34).u8(0xFF).u8(0).u16(0).u8(0).u16(fid).u32(1);
  for (int i = 0; i < 4; i++) w.u64(filetime(1600000000));
  w.u32(0x21).u64(65536).u64(12).u16(0).u16(0).u8(0).zeros(20);
  EXPECT_EQ(fw::body(m), w.b);

  const bytes d = fw::send(fw::create("dir", true, h));
  ASSERT_EQ(fw::status(d), 0u);
  // Offsets in the whole reply: times from 44, attributes 76, allocation
  // 80, end of file 88, Directory 100.
  EXPECT_EQ(fw::r64(d, 44), filetime(1650000000));
  EXPECT_EQ(fw::r32(d, 76), 0x11u);
  EXPECT_EQ(fw::r64(d, 80), 0u);
  EXPECT_EQ(d[100], 1);
}

TEST_F(FakeFiles, CreateRefusals) {
  struct {
    std::string name;
    bool dir;
    uint32_t disposition;
    unsigned tid;
    uint32_t st;
  } const cases[] = {
      {"f.bin", false, 2, 1, ST_NOT_FOUND},  // only FILE_OPEN
      {"f.bin", false, 3, 1, ST_NOT_FOUND},
      {"dir", false, 1, 1, ST_IS_DIR},
      {"f.bin", true, 1, 1, ST_NOT_DIR},
      {"missing", false, 1, 1, ST_NOT_FOUND},
      {"dir\\..\\f.bin", false, 1, 1, ST_NOT_FOUND},
      {"srvsvc", false, 1, 1, ST_NOT_FOUND},
      {"f.bin", false, 1, 9, ST_NOT_FOUND},  // no such tree
      {"\\lsarpc", false, 1, 0xFF01, ST_NOT_FOUND},
      {"DIR/A", false, 1, 1, 0},  // separators and case
      {"", true, 1, 1, 0},        // the share's root
      {"\\srvsvc", false, 1, 0xFF01, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fw::hdr x = h;
    x.tid = c.tid;
    EXPECT_EQ(fw::status(fw::send(fw::create(c.name, c.dir, x, c.disposition))), c.st);
  }
  // The pipe's answer.
  fw::hdr ipc = h;
  ipc.tid = 0xFF01;
  const bytes p = fw::send(fw::create("\\SRVSVC", false, ipc));
  ASSERT_EQ(fw::status(p), 0u);
  EXPECT_EQ(fw::r64(p, 44), 0x01DA1747C66D0000ull);
  EXPECT_EQ(fw::r32(p, 76), 0u);
  EXPECT_EQ(fw::r64(p, 80), 7168u);
  EXPECT_EQ(fw::r64(p, 88), 7168u);
  EXPECT_EQ(p[100], 0);
}

TEST_F(FakeFiles, ANameRunningPastTheRequestOpensTheRoot) {
  bytes req = fw::create("f.bin", false, h);
  req[33 + 5] = 200;  // NameLength
  const bytes m = fw::send(req);
  EXPECT_EQ(fw::status(m), ST_IS_DIR);
  // An odd UTF-16 length never decodes.
  req = fw::create("f.bin", false, h);
  req[33 + 5] = 7;
  EXPECT_EQ(fw::status(fw::send(req)), ST_NOT_FOUND);
  // 8-bit names, no pad byte, under a request without UNICODE.
  fw::hdr oem = h;
  oem.flags2 = fw::F2_OEM;
  const char nm[] = "dir\\C";
  const bytes m8 = fw::send(fw::create_raw(sizeof nm, bytes(nm, nm + sizeof nm), false, oem));
  EXPECT_EQ(fw::status(m8), 0u);
  EXPECT_EQ(fw::r64(m8, 88), 3u);
}

TEST_F(FakeFiles, ReadsAnyRange) {
  const unsigned t = open("t.txt", false), big = open("big", false);
  ASSERT_NE(t, 0u);
  ASSERT_NE(big, 0u);
  struct {
    unsigned fid;
    uint64_t off;
    unsigned count;
    std::string want;
  } const cases[] = {
      {t, 0, 100, "hello world!"}, {t, 5, 10, " world!"}, {t, 11, 1, "!"}, {t, 12, 10, ""},
      {t, 1ull << 32, 4, ""},
  };
  // The standard reply: ByteCount (the pad and the data), one pad byte, the
  // data at the even offset 60 that DataOffset names.
  for (const auto &c : cases) {
    const bytes m = fw::send(fw::read(c.fid, c.off, c.count, h));
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_EQ(fw::wc(m), 12u);
    EXPECT_EQ(fw::r16(m, 43), c.want.size());
    EXPECT_EQ(fw::r16(m, 45), 60u);
    EXPECT_EQ(fw::r16(m, 57), c.want.size() + 1);
    EXPECT_EQ(m[59], 0u);
    EXPECT_EQ(m.size(), 60 + c.want.size());
    EXPECT_EQ(std::string(m.begin() + 60, m.end()), c.want);
  }
  // Synthetic content at offsets above 4 GiB, and across the 256 boundary.
  for (uint64_t off : {0ull, 250ull, (1ull << 32) - 3, (1ull << 32) + 12345, 5999999990ull}) {
    SCOPED_TRACE(off);
    const bytes m = fw::send(fw::read(big, off, 300, h));
    ASSERT_EQ(fw::status(m), 0u);
    const size_t n = fw::r16(m, 43);
    EXPECT_EQ(n, off + 300 <= 6000000000ull ? 300u : 6000000000ull - off);
    ASSERT_EQ(m.size(), 60 + n);
    for (size_t i = 0; i < n; i++) {
      const uint64_t o = off + i;
      ASSERT_EQ(m[60 + i], (uint8_t)(7 * o + o / 256 + 31 * 1008)) << o;
    }
  }
  // The largest count one read can ask for: ByteCount holds as much as 16
  // bits can.
  const bytes most = fw::send(fw::read(big, 7, 0xFFFF, h));
  EXPECT_EQ(fw::r16(most, 43), 0xFFFFu);
  EXPECT_EQ(fw::r16(most, 57), 0xFFFFu);
  EXPECT_EQ(most.size(), 60u + 0xFFFF);
}

TEST_F(FakeFiles, ReadRefusesWhatIsNoOpenFile) {
  const unsigned d = open("dir", true);
  fw::hdr ipc = h;
  ipc.tid = 0xFF01;
  const unsigned p = fw::r16(fw::send(fw::create("\\srvsvc", false, ipc)), 38);
  for (unsigned fid : {d, p, 0x7FF1u})
    EXPECT_EQ(fw::status(fw::send(fw::read(fid, 0, 4, h))), ST_BAD_HANDLE);
  // Ten words only: OffsetHigh is missing.
  bytes req = fw::read(open("t.txt", false), 0, 4, h);
  req.resize(33 + 20);
  req[32] = 10;
  EXPECT_EQ(fw::status(fw::send(req)), ST_BAD_HANDLE);
}

TEST_F(FakeFiles, SixtyFourHandlesWithDistinctFids) {
  std::set<unsigned> fids;
  for (int i = 0; i < 64; i++) {
    const unsigned f = open("f.bin", false);
    ASSERT_NE(f, 0u) << i;
    fids.insert(f);
  }
  EXPECT_EQ(fids.size(), 64u);
  EXPECT_EQ(fw::status(fw::send(fw::create("f.bin", false, h))), ST_NOT_FOUND);
  const unsigned first = *fids.begin();
  EXPECT_EQ(fw::body(fw::send(fw::close(first, h))), (bytes{2, 0, 0, 0, 0}));
  EXPECT_EQ(fw::status(fw::send(fw::close(first, h))), ST_BAD_HANDLE);
  fids.erase(first);
  // FIDs come round every 4096 ids; one still open is never handed out again.
  for (int i = 0; i < 9000; i++) {
    const unsigned f = open("f.bin", false);
    ASSERT_NE(f, 0u);
    ASSERT_EQ(fids.count(f), 0u) << i;
    ASSERT_EQ(fw::status(fw::send(fw::close(f, h))), 0u);
  }
}

// Entries of one search reply's data block: name, and the raw entry.
struct entry {
  std::string name;
  bytes raw;
};
std::vector<entry> entries(const bytes &m) {
  std::vector<entry> v;
  const size_t doff = fw::r16(m, 47), dcount = fw::r16(m, 45);
  const bytes d = fw::slice(m, doff, dcount);
  EXPECT_EQ(d.size(), dcount);
  size_t off = 0;
  while (off + 94 <= d.size()) {
    const size_t next = fw::r32(d, off), len = fw::r32(d, off + 60);
    EXPECT_GT(next, 0u);
    EXPECT_EQ(next % 8, 0u);
    std::string name;
    for (size_t i = 0; i + 1 < len; i += 2) name += (char)d[off + 94 + i];
    v.push_back({name, fw::slice(d, off, next)});
    off += next;
  }
  EXPECT_EQ(off, d.size());
  return v;
}
std::vector<std::string> names(const bytes &m) {
  std::vector<std::string> r;
  for (const entry &e : entries(m)) r.push_back(e.name);
  return r;
}

TEST_F(FakeFiles, SearchEntryLayout) {
  ASSERT_NE(open("dir", true), 0u);
  const bytes m = fw::send(fw::find_first("dir\\B", 10, h));
  ASSERT_EQ(fw::status(m), 0u);
  // Words: 9 parameter bytes at 53, the data right after them at 62.
  fw::out w;
  const size_t dcount = fw::r16(m, 45);
  w.u8(10).u16(9).u16((unsigned)dcount).u16(0).u16(9).u16(53).u16(0).u16((unsigned)dcount);
  w.u16(62).u16(0).u8(0).u8(0);
  EXPECT_EQ(fw::slice(m, 32, 21), w.b);
  EXPECT_NE(fw::r16(m, 53), 0u);  // SID
  EXPECT_EQ(fw::r16(m, 55), 3u);  // ".", "..", "B"
  EXPECT_EQ(m[57], 1);            // EndOfSearch
  EXPECT_EQ(fw::r32(m, 58), 0u);
  const auto e = entries(m);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, ".");
  EXPECT_EQ(e[1].name, "..");
  // "B": 94 fixed bytes, 2 name bytes, 0 pad... rounded to 96.
  fw::out x;
  x.u32(96).u32(1006);
  for (int i = 0; i < 4; i++) x.u64(filetime(1700000000));
  x.u64(70000).u64(131072).u32(0x21).u32(2).u32(0).u8(0).u8(0).zeros(24).u8('B').u8(0);
  EXPECT_EQ(e[2].raw, x.b);
  // "." is the folder itself, ".." its parent (the share's root).
  EXPECT_EQ(fw::r32(e[0].raw, 4), 1003u);
  EXPECT_EQ(fw::r32(e[0].raw, 56), 0x11u);
  EXPECT_EQ(fw::r64(e[0].raw, 8), filetime(1650000000));
  EXPECT_EQ(fw::r32(e[1].raw, 4), 1001u);
  EXPECT_EQ(e[1].raw.size(), 104u);  // 94 + 4 + 6 pad
}

TEST_F(FakeFiles, SearchPagesAndPatterns) {
  ASSERT_EQ(vhb_fake_fault("page", 2), 0);
  ASSERT_NE(open("dir", true), 0u);
  bytes m = fw::send(fw::find_first("dir\\*", 200, h));
  ASSERT_EQ(fw::status(m), 0u);
  const unsigned sid = fw::r16(m, 53);
  EXPECT_EQ(names(m), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(m[57], 0);
  m = fw::send(fw::find_next(sid, 200, h));
  ASSERT_EQ(fw::status(m), 0u);
  // Seven parameter bytes: count, EndOfSearch, two offsets; data at 60.
  EXPECT_EQ(fw::r16(m, 39), 7u);
  EXPECT_EQ(fw::r16(m, 47), 60u);
  EXPECT_EQ(names(m), (std::vector<std::string>{"B", "a"}));  // byte order
  EXPECT_EQ(m[55], 0);
  m = fw::send(fw::find_next(sid, 200, h));
  EXPECT_EQ(names(m), (std::vector<std::string>{"c"}));
  EXPECT_EQ(fw::r16(m, 53), 1u);
  EXPECT_EQ(m[55], 1);
  // Past the end: nothing more, still the end.
  m = fw::send(fw::find_next(sid, 200, h));
  EXPECT_EQ(fw::r16(m, 53), 0u);
  EXPECT_EQ(m[55], 1);

  ASSERT_EQ(vhb_fake_fault("page", 0), 0);
  struct {
    std::string pattern;
    std::vector<std::string> want;
  } const cases[] = {
      {"dir\\*", {".", "..", "B", "a", "c"}}, {"dir\\A*", {".", "..", "a"}},
      {"dir\\?", {".", "..", "B", "a", "c"}}, {"dir\\x*", {".", ".."}},
      {"", {".", "..", "B", "a", "c"}},       {"dir\\", {".", "..", "B", "a", "c"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(names(fw::send(fw::find_first(c.pattern, 200, h))), c.want);
  }
  // A SearchCount below the page size sets the page.
  m = fw::send(fw::find_first("*", 1, h));
  EXPECT_EQ(names(m), (std::vector<std::string>{"."}));
  // The share's root lists "." without "..", and the children sorted.
  ASSERT_NE(open("", true), 0u);
  EXPECT_EQ(names(fw::send(fw::find_first("*", 200, h))),
            (std::vector<std::string>{".", "big", "dir", "f.bin", "t.txt"}));
}

TEST_F(FakeFiles, SearchPagesStayWithinMaxDataCount) {
  ASSERT_NE(open("dir", true), 0u);
  bytes m = fw::send(fw::find_first("*", 200, h, 200));
  ASSERT_EQ(fw::status(m), 0u);
  const unsigned sid = fw::r16(m, 53);
  std::vector<std::string> all = names(m);
  EXPECT_LE(fw::r16(m, 45), 200u);
  bool eos = m[57] != 0;
  for (int i = 0; i < 10 && !eos; i++) {
    m = fw::send(fw::find_next(sid, 200, h, 200));
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_LE(fw::r16(m, 45), 200u);
    for (const std::string &n : names(m)) all.push_back(n);
    eos = m[55] != 0;
  }
  EXPECT_TRUE(eos);
  EXPECT_EQ(all, (std::vector<std::string>{".", "..", "B", "a", "c"}));
}

TEST_F(FakeFiles, SearchHandlesAndRefusals) {
  // With a file open first, the folder opened after it is searched.
  ASSERT_NE(open("f.bin", false), 0u);
  const unsigned dir = open("dir", true);
  ASSERT_NE(dir, 0u);
  bytes m = fw::send(fw::find_first("dir\\*", 200, h));
  ASSERT_EQ(fw::status(m), 0u);
  EXPECT_EQ(names(m).size(), 5u);
  const unsigned sid = fw::r16(m, 53);
  // A tree without open handles has no search handle.
  fw::hdr other = h;
  other.tid = 2;
  EXPECT_EQ(fw::status(fw::send(fw::find_first("*", 200, other))), ST_BAD_HANDLE);
  struct {
    bytes req;
    uint32_t st;
  } const cases[] = {
      {fw::find_next(sid + 1, 10, h), ST_BAD_HANDLE},
      {fw::trans2(2, bytes{1, 0, 10, 0, 4, 1, 0, 0, 0, 0, 0, 0}, h), ST_PARAM},  // 12 bytes
      {fw::trans2(1, bytes{0x37, 0, 10, 0, 2, 0, 1, 1, 0, 0, 0, 0, 0, 0}, h), ST_PARAM},  // level
      {fw::trans2(3, {}, h), 0xC00000A0u},
  };
  for (const auto &c : cases) EXPECT_EQ(fw::status(fw::send(c.req)), c.st);
  // FIND_CLOSE2 ends the search: its SID is gone afterwards.
  fw::out p;
  p.u16(sid);
  m = fw::send(fw::trans2(6, p.b, h));
  EXPECT_EQ(fw::status(m), 0u);
  bytes ten_words(21, 0);
  ten_words[0] = 10;
  EXPECT_EQ(fw::body(m), ten_words);
  EXPECT_EQ(fw::status(fw::send(fw::find_next(sid, 10, h))), ST_BAD_HANDLE);
  // With only the file left open, the search has no folder to list.
  ASSERT_EQ(fw::status(fw::send(fw::close(dir, h))), 0u);
  EXPECT_EQ(fw::status(fw::send(fw::find_first("*", 200, h))), ST_PARAM);
}

TEST_F(FakeFiles, ClosingTheFolderEndsItsSearch) {
  const unsigned d = open("dir", true);
  const bytes m = fw::send(fw::find_first("*", 2, h));
  const unsigned sid = fw::r16(m, 53);
  EXPECT_EQ(fw::status(fw::send(fw::find_next(sid, 2, h))), 0u);
  ASSERT_EQ(fw::status(fw::send(fw::close(d, h))), 0u);
  EXPECT_EQ(fw::status(fw::send(fw::find_next(sid, 2, h))), ST_BAD_HANDLE);
}

// The UTF-16 units of an ASCII text as an NDR conformant varying string.
void ndr(fw::out &o, const std::string &s) {
  const uint32_t n = (uint32_t)s.size() + 1;
  o.u32(n).u32(0).u32(n).put(fw::u16(s));
  if (n % 2) o.u16(0);
}

TEST_F(FakeFiles, PipeServesBindAndShareList) {
  fw::hdr ipc = h;
  ipc.tid = 0xFF01;
  const unsigned fid = fw::r16(fw::send(fw::create("\\srvsvc", false, ipc)), 38);
  // The bind acknowledgement.
  bytes m = fw::send(fw::pipe(fid, fw::rpc(11, bytes(56, 0)), ipc));
  ASSERT_EQ(fw::status(m), 0u);
  EXPECT_EQ(fw::r16(m, 45), 68u);  // DataCount
  EXPECT_EQ(fw::r16(m, 47), 56u);  // DataOffset
  EXPECT_EQ(fw::r16(m, 53), 69u);  // ByteCount: pad and PDU
  bytes pdu = fw::slice(m, 56, 68);
  EXPECT_EQ(fw::slice(pdu, 0, 4), (bytes{5, 0, 12, 3}));
  EXPECT_EQ(fw::r16(pdu, 8), 68u);
  EXPECT_EQ(fw::r32(pdu, 12), 7u);
  EXPECT_EQ(fw::r16(pdu, 24), 13u);
  EXPECT_EQ(std::string(pdu.begin() + 26, pdu.begin() + 38), "\\PIPE\\srvsvc");
  EXPECT_EQ(pdu[40], 1);            // one result
  EXPECT_EQ(fw::r32(pdu, 44), 0u);  // accepted

  // NetShareEnumAll on a tree with the shares "Media" and "A".
  m = fw::send(fw::pipe(fid, fw::rpc_request(15), ipc));
  ASSERT_EQ(fw::status(m), 0u);
  pdu = fw::slice(m, 56, fw::r16(m, 45));
  fw::out stub;
  stub.u32(1).u32(1).u32(0x00020000).u32(3).u32(0x00020004).u32(3);
  stub.u32(0x00020008).u32(3).u32(0x0002000C);
  stub.u32(0x00020014).u32(0).u32(0x00020018);
  stub.u32(0x00020020).u32(0).u32(0x00020024);
  ndr(stub, "IPC$");
  ndr(stub, "IPC share");
  ndr(stub, "Media");
  ndr(stub, "read-only share");
  ndr(stub, "A");
  ndr(stub, "read-only share");
  stub.u32(3).u32(0).u32(0);
  EXPECT_EQ(fw::slice(pdu, 0, 4), (bytes{5, 0, 2, 3}));
  EXPECT_EQ(fw::r16(pdu, 8), pdu.size());
  EXPECT_EQ(fw::r32(pdu, 16), stub.b.size());  // alloc_hint
  EXPECT_EQ(fw::slice(pdu, 24, pdu.size() - 24), stub.b);

  // Other operations get a fault; short PDUs and disk trees nothing.
  m = fw::send(fw::pipe(fid, fw::rpc_request(16), ipc));
  pdu = fw::slice(m, 56, fw::r16(m, 45));
  ASSERT_EQ(pdu.size(), 32u);
  EXPECT_EQ(fw::r16(pdu, 8), 32u);
  EXPECT_EQ(pdu[2], 3);
  EXPECT_EQ(fw::r32(pdu, 24), 0x1C010003u);
  EXPECT_EQ(fw::status(fw::send(fw::pipe(fid, bytes(15, 5), ipc))), ST_NOT_FOUND);
  EXPECT_EQ(fw::status(fw::send(fw::pipe(fid, fw::rpc(13, bytes(8, 0)), ipc))), ST_NOT_FOUND);
  EXPECT_EQ(fw::status(fw::send(fw::pipe(fid, fw::rpc(11, bytes(56, 0)), h))), ST_NOT_FOUND);
}

}  // namespace
