// The fake server's files, searches and pipe at the byte level: the exact
// NT_CREATE answer, reads at any offset (past 4 GiB too), the 64 handle
// slots, search entries, paging and the searches' lives, CHECK_DIRECTORY,
// and the srvsvc bind and share list through TRANSACTION or WRITE and READ.
#include <set>
#include <string>
#include <utility>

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
                   ST_IS_DIR = 0xC00000BAu, ST_NOT_DIR = 0xC0000103u,
                   ST_PATH_NOT_FOUND = 0xC000003Au, ST_NO_SUCH_FILE = 0xC000000Fu,
                   ST_OVERFLOW = 0x80000005u, ST_DENIED = 0xC0000022u, ST_LEVEL = 0xC0000148u,
                   ST_BAD_TID = 0x00050002u;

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
    // Media is tree 1, A tree 2 and IPC$ 0xFF01.
    for (const char *share : {"Media", "A", "IPC$"})
      ASSERT_EQ(fw::status(fw::send(fw::tree_connect(share, h))), 0u) << share;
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
  // ByteCount 0 ends the reply.
  w.u32(0x21).u64(65536).u64(12).u16(0).u16(0).u8(0).u16(0);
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
      {"f.bin", false, 2, 1, ST_DENIED},  // only FILE_OPEN: the rest writes
      {"f.bin", false, 3, 1, ST_DENIED},
      {"new.bin", false, 5, 1, ST_DENIED},
      {"\\srvsvc", false, 2, 0xFF01, ST_DENIED},
      {"dir", false, 1, 1, ST_IS_DIR},
      {"f.bin", true, 1, 1, ST_NOT_DIR},
      {"missing", false, 1, 1, ST_NOT_FOUND},
      {"dir\\..\\f.bin", false, 1, 1, ST_NOT_FOUND},
      {"srvsvc", false, 1, 1, ST_NOT_FOUND},
      {"f.bin", false, 1, 9, ST_BAD_TID},  // no such tree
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
  // Options that name neither kind open either, and the reply tells which.
  for (const char *name : {"dir", "f.bin"}) {
    SCOPED_TRACE(name);
    const bytes m = fw::send(fw::create_opts(name, fw::OPEN_ANY, h));
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_EQ(m[100], std::string(name) == "dir" ? 1 : 0);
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
  const bytes m8 =
      fw::send(fw::create_raw(sizeof nm, bytes(nm, nm + sizeof nm), fw::OPEN_FILE, oem));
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
  for (unsigned fid : {d, 0x7FF1u})
    EXPECT_EQ(fw::status(fw::send(fw::read(fid, 0, 4, h))), ST_BAD_HANDLE);
  // The pipe reads what was written to it: nothing yet.
  const bytes empty = fw::send(fw::read(p, 0, 4, h));
  EXPECT_EQ(fw::status(empty), 0u);
  EXPECT_EQ(fw::r16(empty, 43), 0u);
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
  EXPECT_EQ(fw::body(fw::send(fw::close(first, h))), (bytes{0, 0, 0}));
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

// The parameter block of a search reply: SID (FIND_FIRST2 only),
// SearchCount, EndOfSearch, EaErrorOffset, LastNameOffset, at 56.
struct search_params {
  unsigned sid, count, eos;
};
search_params first_params(const bytes &m) {
  EXPECT_EQ(fw::r16(m, 39), 10u);
  EXPECT_EQ(fw::r16(m, 41), 56u);
  return {fw::r16(m, 56), fw::r16(m, 58), fw::r16(m, 60)};
}
search_params next_params(const bytes &m) {
  EXPECT_EQ(fw::r16(m, 39), 8u);
  EXPECT_EQ(fw::r16(m, 41), 56u);
  return {0, fw::r16(m, 56), fw::r16(m, 58)};
}

TEST_F(FakeFiles, SearchEntryLayout) {
  const bytes m = fw::send(fw::find_first("dir\\*", 3, h));
  ASSERT_EQ(fw::status(m), 0u);
  // Words and ByteCount; one pad byte puts the 10 parameter bytes at 56,
  // two more put the data at 68.
  fw::out w;
  const size_t dcount = fw::r16(m, 45);
  w.u8(10).u16(10).u16((unsigned)dcount).u16(0).u16(10).u16(56).u16(0).u16((unsigned)dcount);
  w.u16(68).u16(0).u8(0).u8(0).u16(13 + (unsigned)dcount).u8(0);
  EXPECT_EQ(fw::slice(m, 32, 24), w.b);
  const search_params p = first_params(m);
  EXPECT_NE(p.sid, 0u);
  EXPECT_EQ(p.count, 3u);  // ".", "..", "B"
  EXPECT_EQ(p.eos, 0u);
  EXPECT_EQ(fw::r32(m, 62), 0u);  // EaErrorOffset, LastNameOffset
  EXPECT_EQ(fw::r16(m, 66), 0u);  // the pad before the data
  EXPECT_EQ(m.size(), 68 + dcount);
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
  bytes m = fw::send(fw::find_first("dir\\*", 200, h));
  ASSERT_EQ(fw::status(m), 0u);
  const unsigned sid = first_params(m).sid;
  EXPECT_EQ(names(m), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(first_params(m).eos, 0u);
  m = fw::send(fw::find_next(sid, 200, h));
  ASSERT_EQ(fw::status(m), 0u);
  // Eight parameter bytes at 56: count, EndOfSearch, two offsets; data at 64.
  EXPECT_EQ(fw::r16(m, 47), 64u);
  EXPECT_EQ(fw::r16(m, 53), 1u + 8u + fw::r16(m, 45));
  EXPECT_EQ(names(m), (std::vector<std::string>{"B", "a"}));  // byte order
  EXPECT_EQ(next_params(m).eos, 0u);
  m = fw::send(fw::find_next(sid, 200, h));
  EXPECT_EQ(names(m), (std::vector<std::string>{"c"}));
  EXPECT_EQ(next_params(m).count, 1u);
  EXPECT_EQ(next_params(m).eos, 1u);
  // The search asked to be closed at its end: its SID is gone.
  EXPECT_EQ(fw::status(fw::send(fw::find_next(sid, 200, h))), ST_BAD_HANDLE);

  ASSERT_EQ(vhb_fake_fault("page", 0), 0);
  // The pattern names the folder and filters its entries, "." and ".."
  // included; no folder needs to be open.
  struct {
    std::string pattern;
    std::vector<std::string> want;
  } const cases[] = {
      {"dir\\*", {".", "..", "B", "a", "c"}},
      {"\\dir\\*", {".", "..", "B", "a", "c"}},
      {"dir\\A*", {"a"}},
      {"dir\\?", {".", "B", "a", "c"}},
      {"dir\\", {".", "..", "B", "a", "c"}},
      {"DIR/b", {"B"}},
      {"", {".", "big", "dir", "f.bin", "t.txt"}},  // the share's root lists no ".."
      {"*", {".", "big", "dir", "f.bin", "t.txt"}},
      {"\\t.txt", {"t.txt"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    m = fw::send(fw::find_first(c.pattern, 200, h));
    EXPECT_EQ(names(m), c.want);
    EXPECT_EQ(first_params(m).eos, 1u);
  }
  // A SearchCount below the page size sets the page.
  m = fw::send(fw::find_first("*", 1, h));
  EXPECT_EQ(names(m), (std::vector<std::string>{"."}));
  EXPECT_EQ(g_fconn.nhandles, 1) << "the unfinished search holds its slot; the finished ones none";
}

TEST_F(FakeFiles, SearchPagesStayWithinMaxDataCount) {
  bytes m = fw::send(fw::find_first("dir\\*", 200, h, 200));
  ASSERT_EQ(fw::status(m), 0u);
  const unsigned sid = first_params(m).sid;
  std::vector<std::string> all = names(m);
  EXPECT_LE(fw::r16(m, 45), 200u);
  bool eos = first_params(m).eos != 0;
  for (int i = 0; i < 10 && !eos; i++) {
    m = fw::send(fw::find_next(sid, 200, h, 200));
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_LE(fw::r16(m, 45), 200u);
    for (const std::string &n : names(m)) all.push_back(n);
    eos = next_params(m).eos != 0;
  }
  EXPECT_TRUE(eos);
  EXPECT_EQ(all, (std::vector<std::string>{".", "..", "B", "a", "c"}));
}

TEST_F(FakeFiles, SearchRefusals) {
  struct {
    bytes req;
    uint32_t st;
  } const cases[] = {
      {fw::find_first("nowhere\\*", 200, h), ST_PATH_NOT_FOUND},
      {fw::find_first("f.bin\\*", 200, h), ST_PATH_NOT_FOUND},  // a file is no folder
      {fw::find_first("dir\\x*", 200, h), ST_NO_SUCH_FILE},     // nothing matches
      {fw::find_first("dir\\..\\*", 200, h), ST_PATH_NOT_FOUND},
      {fw::find_next(0x7777, 10, h), ST_BAD_HANDLE},
      {fw::trans2(2, bytes{1, 0, 10, 0, 4, 1, 0, 0, 0, 0, 0, 0}, h), ST_PARAM},  // 12 bytes
      {fw::trans2(1, bytes{0x37, 0, 10, 0, 2, 0, 1, 1, 0, 0, 0, 0, 0, 0}, h), ST_PARAM},  // level
      {fw::trans2(6, bytes{1, 0}, h), ST_DENIED},                   // SET_PATH_INFORMATION writes
      {fw::trans2(8, bytes{1, 0}, h), ST_DENIED},                   // SET_FILE_INFORMATION
      {fw::trans2(0x0D, bytes{0, 0, 0, 0, 'd', 0}, h), ST_DENIED},  // CREATE_DIRECTORY
      {fw::trans2(0x0B, bytes{1, 0}, h), 0xC00000BBu},              // an unknown one is not served
  };
  for (const auto &c : cases) {
    const bytes m = fw::send(c.req);
    EXPECT_EQ(fw::status(m), c.st);
    EXPECT_EQ(fw::body(m), (bytes{0, 0, 0})) << "a refused search answers with its status alone";
  }
  EXPECT_EQ(g_fconn.nhandles, 0) << "no refused search holds a slot";
  // IPC$ holds no folders; a tree never connected is refused before.
  for (auto [tid, st] : {std::pair{0xFF01u, ST_BAD_HANDLE}, std::pair{9u, ST_BAD_TID}}) {
    fw::hdr x = h;
    x.tid = tid;
    EXPECT_EQ(fw::status(fw::send(fw::find_first("*", 200, x))), st);
  }
}

TEST_F(FakeFiles, SearchesLiveUntilClosedOrEndedAsAsked) {
  // Flags 0: the search stays after its end until FIND_CLOSE2.
  const auto first = [&](unsigned flags, unsigned count) {
    fw::out p;
    p.u16(0x37).u16(count).u16(flags).u16(0x104).u32(0).put(fw::u16("dir\\*"));
    return fw::send(fw::trans2(1, p.b, h));
  };
  bytes m = first(0, 200);
  ASSERT_EQ(fw::status(m), 0u);
  unsigned sid = first_params(m).sid;
  EXPECT_EQ(first_params(m).eos, 1u);
  m = fw::send(fw::find_next(sid, 10, h));
  ASSERT_EQ(fw::status(m), 0u);
  EXPECT_EQ(next_params(m).count, 0u);
  EXPECT_EQ(next_params(m).eos, 1u);
  EXPECT_EQ(fw::status(fw::send(fw::find_next(sid, 10, h))), ST_BAD_HANDLE)
      << "FIND_NEXT2 asked to close at the end";
  // FIND_CLOSE2 ends a search: no words, no bytes; its SID is gone after.
  m = first(0, 2);
  sid = first_params(m).sid;
  m = fw::send(fw::find_close(sid, h));
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(fw::body(m), (bytes{0, 0, 0}));
  EXPECT_EQ(fw::status(fw::send(fw::find_close(sid, h))), ST_BAD_HANDLE);
  EXPECT_EQ(fw::status(fw::send(fw::find_next(sid, 10, h))), ST_BAD_HANDLE);
  // CLOSE_AFTER_REQUEST ends it at once, whatever is left.
  m = first(1, 2);
  EXPECT_EQ(first_params(m).eos, 0u);
  EXPECT_EQ(fw::status(fw::send(fw::find_next(first_params(m).sid, 10, h))), ST_BAD_HANDLE);
  // A search is no open: closing a folder ends none, and its SID is no FID.
  const unsigned d = open("dir", true);
  m = first(0, 2);
  sid = first_params(m).sid;
  ASSERT_EQ(fw::status(fw::send(fw::close(d, h))), 0u);
  EXPECT_EQ(names(fw::send(fw::find_next(sid, 2, h))), (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(g_fconn.nhandles, 1);
  for (const vhb_fhandle &slot : g_fconn.handles) {
    if (!slot.used) continue;
    EXPECT_EQ(fw::status(fw::send(fw::close(slot.fid, h))), ST_BAD_HANDLE);
    EXPECT_EQ(fw::status(fw::send(fw::read(slot.fid, 0, 4, h))), ST_BAD_HANDLE);
  }
  // A session's end takes its searches along.
  ASSERT_EQ(fw::status(fw::send(fw::request(0x74, {}, {}, h))), 0u);
  EXPECT_EQ(g_fconn.nhandles, 0);
}

// The data block of a TRANSACTION2 reply, checked to stand where the
// parameters (pn bytes at 56) and the 4-byte alignment put it.
bytes t2_data(const bytes &m, unsigned pn) {
  EXPECT_EQ(fw::r16(m, 39), pn);
  EXPECT_EQ(fw::r16(m, 47), (56 + pn + 3) & ~3u);
  return fw::slice(m, fw::r16(m, 47), fw::r16(m, 45));
}

TEST_F(FakeFiles, InformationQueries) {
  const auto path = [&](unsigned level, const std::string &name) {
    fw::out p;
    p.u16(level).u32(0).put(fw::u16(name));
    return fw::send(fw::trans2(5, p.b, h));
  };
  const auto file = [&](unsigned fid, unsigned level) {
    fw::out p;
    p.u16(fid).u16(level);
    return fw::send(fw::trans2(7, p.b, h));
  };
  const uint64_t ft = filetime(1600000000);
  // Basic: four times, attributes, a reserved word; standard: allocation,
  // size, links, delete pending, directory; the SMB and NT forms alike.
  fw::out basic;
  for (int i = 0; i < 4; i++) basic.u64(ft);
  basic.u32(0x21).u32(0);
  fw::out standard;
  standard.u64(65536).u64(12).u32(1).u8(0).u8(0).u16(0);
  fw::out all;
  all.put(basic.b).u64(65536).u64(12).u32(1).u8(0).u8(0).u16(0).u32(0);
  all.u32(12).put(fw::u16("\\f.bin", false));
  fw::out stream;
  stream.u32(0).u32(14).u64(12).u64(65536).put(fw::u16("::$DATA", false));
  fw::out netopen;
  for (int i = 0; i < 4; i++) netopen.u64(ft);
  netopen.u64(65536).u64(12).u32(0x21).u32(0);
  struct {
    unsigned level;
    bytes want;
  } const levels[] = {
      {0x101, basic.b},
      {1004, basic.b},
      {0x102, standard.b},
      {1005, standard.b},
      {0x103, {0, 0, 0, 0}},
      {1006, {0xEA, 0x03, 0, 0, 0, 0, 0, 0}},
      {0x107, all.b},
      {0x108, {0, 0, 0, 0}},
      {1021, {0, 0, 0, 0}},
      {0x109, stream.b},
      {1022, stream.b},
      {1034, netopen.b},
      {1035, {0x21, 0, 0, 0, 0, 0, 0, 0}},
      {0x104,
       [] {
         fw::out n;
         n.u32(12).put(fw::u16("\\f.bin", false));
         return n.b;
       }()},
  };
  const unsigned fid = open("f.bin", false);
  for (const auto &c : levels) {
    SCOPED_TRACE(c.level);
    bytes m = path(c.level, "\\f.bin");
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_EQ(fw::r16(m, 56), 0u);  // EaErrorOffset
    EXPECT_EQ(t2_data(m, 2), c.want);
    m = file(fid, c.level);
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_EQ(t2_data(m, 2), c.want) << "the open file answers as its path";
  }
  // A folder: its attributes and Directory flag, and no data stream.
  bytes m = path(0x102, "dir");
  EXPECT_EQ(t2_data(m, 2)[21], 1);
  EXPECT_EQ(fw::r32(t2_data(path(0x101, "dir"), 2), 32), 0x11u);
  EXPECT_TRUE(t2_data(path(0x109, "dir"), 2).empty());
  EXPECT_EQ(fw::r64(t2_data(path(0x102, "big"), 2), 8), 6000000000ull) << "64-bit sizes";
  // The share's root is "\\".
  EXPECT_EQ(fw::slice(t2_data(path(0x104, ""), 2), 4, 2), fw::u16("\\", false));
  // Refusals: a missing path, an unknown level, a FID that is none.
  EXPECT_EQ(fw::status(path(0x101, "nope")), ST_NOT_FOUND);
  EXPECT_EQ(fw::status(path(0x999, "f.bin")), ST_LEVEL);
  EXPECT_EQ(fw::status(file(0x7FF1, 0x101)), ST_BAD_HANDLE);
  EXPECT_EQ(fw::status(fw::send(fw::trans2(5, bytes{1}, h))), ST_PARAM);

  // The volume: no parameters, sizes of a read-only disk with nothing free.
  const auto fs = [&](unsigned level) {
    fw::out p;
    p.u16(level);
    return fw::send(fw::trans2(3, p.b, h));
  };
  fw::out size;
  size.u64(1ull << 24).u64(0).u32(128).u32(512);
  fw::out full;
  full.u64(1ull << 24).u64(0).u64(0).u32(128).u32(512);
  fw::out attr;
  attr.u32(0x00080006).u32(255).u32(8).put(fw::u16("NTFS", false));
  fw::out vol;
  vol.u64(0x01DA1747C66D0000ull).u32(0x5EED5EEDu).u32(0).u16(0);
  struct {
    unsigned level;
    bytes want;
  } const volume[] = {
      {0x103, size.b},
      {1003, size.b},
      {1007, full.b},
      {0x105, attr.b},
      {1005, attr.b},
      {0x102, vol.b},
      {1001, vol.b},
      {0x104, {7, 0, 0, 0, 2, 0, 0, 0}},
      {1, {0, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2}},
  };
  for (const auto &c : volume) {
    SCOPED_TRACE(c.level);
    m = fs(c.level);
    ASSERT_EQ(fw::status(m), 0u);
    EXPECT_EQ(t2_data(m, 0), c.want);
  }
  EXPECT_EQ(fw::status(fs(0x999)), ST_LEVEL);
  fw::hdr ipc = h;
  ipc.tid = 0xFF01;
  fw::out p;
  p.u16(0x103);
  EXPECT_EQ(fw::status(fw::send(fw::trans2(3, p.b, ipc))), ST_BAD_HANDLE) << "IPC$ has no volume";
}

TEST_F(FakeFiles, CheckDirectory) {
  struct {
    std::string name;
    uint32_t st;
  } const cases[] = {
      {"", 0},
      {"\\dir", 0},
      {"DIR", 0},
      {"f.bin", ST_NOT_DIR},
      {"nope", ST_PATH_NOT_FOUND},
      {"dir\\..", ST_PATH_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes m = fw::send(fw::check_directory(c.name, h));
    EXPECT_EQ(fw::status(m), c.st);
    if (c.st == 0) {
      EXPECT_EQ(fw::body(m), (bytes{0, 0, 0}));
    }
  }
  // Without the buffer format byte the request is malformed.
  EXPECT_EQ(fw::status(fw::send(fw::request(0x10, {}, fw::u16("dir"), h))), ST_PARAM);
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

TEST_F(FakeFiles, PipeAnswersWritesThroughReadsAndLongAnswersInParts) {
  fw::hdr ipc = h;
  ipc.tid = 0xFF01;
  const unsigned fid = fw::r16(fw::send(fw::create("\\srvsvc", false, ipc)), 38);
  const bytes bind = fw::rpc(11, bytes(56, 0));
  const bytes whole = fw::slice(fw::send(fw::pipe(fid, bind, ipc)), 56, 68);
  ASSERT_EQ(whole.size(), 68u);
  // WRITE_ANDX puts the PDU in; its reply: 6 words, Count, no bytes.
  bytes m = fw::send(fw::write(fid, bind, ipc));
  ASSERT_EQ(fw::status(m), 0u);
  fw::out w;
  w.u8(6).u8(0xFF).u8(0).u16(0).u16((unsigned)bind.size()).u16(0).u16(0).u16(0).u16(0);
  EXPECT_EQ(fw::body(m), w.b);
  // READ_ANDX takes the answer out, in parts marked BUFFER_OVERFLOW.
  m = fw::send(fw::read(fid, 0, 40, ipc));
  EXPECT_EQ(fw::status(m), ST_OVERFLOW);
  EXPECT_EQ(fw::slice(m, 60, m.size() - 60), fw::slice(whole, 0, 40));
  m = fw::send(fw::read(fid, 0, 1000, ipc));
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(fw::slice(m, 60, m.size() - 60), fw::slice(whole, 40, 28));
  EXPECT_EQ(fw::r16(fw::send(fw::read(fid, 0, 1000, ipc)), 43), 0u) << "the pipe is empty";
  // A TRANSACTION answer beyond MaxDataCount: its first part, the rest read.
  m = fw::send(fw::pipe(fid, bind, ipc, 50));
  EXPECT_EQ(fw::status(m), ST_OVERFLOW);
  EXPECT_EQ(fw::r16(m, 35), 50u);  // TotalDataCount
  EXPECT_EQ(fw::r16(m, 45), 50u);  // DataCount
  EXPECT_EQ(fw::slice(m, 56, 50), fw::slice(whole, 0, 50));
  m = fw::send(fw::read(fid, 0, 1000, ipc));
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(fw::slice(m, 60, m.size() - 60), fw::slice(whole, 50, 18));
  // Writes reach the pipe only: files are read-only, and a PDU must be one.
  const unsigned f = open("f.bin", false);
  m = fw::send(fw::write(f, bytes(20, 1), h));
  EXPECT_EQ(fw::status(m), ST_DENIED);
  EXPECT_EQ(fw::flags2(m), 0xC001u);
  EXPECT_EQ(fw::status(fw::send(fw::write(0x7FF1, bind, ipc))), ST_BAD_HANDLE);
  // A TRANSACTION names an open pipe: no answer, in parts or whole, on a
  // FID never handed out or on a file's.
  for (const unsigned bad : {0x7FF1u, f}) {
    m = fw::send(fw::pipe(bad, bind, ipc, 50));
    EXPECT_EQ(fw::status(m), ST_BAD_HANDLE) << bad;
    EXPECT_EQ(fw::body(m), (bytes{0, 0, 0})) << bad;
  }
  EXPECT_EQ(fw::status(fw::send(fw::write(fid, bytes(15, 5), ipc))), ST_PARAM);
  bytes ten = fw::write(fid, bind, ipc);
  ten[32] = 10;  // WordCount 10: too few words for a WRITE_ANDX
  EXPECT_EQ(fw::status(fw::send(ten)), ST_PARAM);
}

}  // namespace
