// Lookups in the loaded tree (separators, ASCII-only case folding, "." and
// "..", over-long segments), the stable byte-wise sort of a folder against
// std::stable_sort, synthetic and literal file content at any offset (past
// 4 GiB too), attributes, allocation sizes and times, switches and counters.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_test_util.h"

using namespace faketest;

namespace {

/* ---- resolve ------------------------------------------------------------------ */

class FakeResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string a255(255, 'a'), a45(45, 'a');
    // Child indexes used below: 0 is Docs (Read Me.txt, Sub and the umlaut name at 0 to 2), 1
    // file.TXT, 2 twin, 3 TWIN, 4 empty, 5 the 255-byte name, whose one child has 45. A new entry
    // goes last, or the expected index paths shift.
    ASSERT_EQ(load(one_share(R"({"name":"Docs","children":[
                 {"name":"Read Me.txt","size":3},
                 {"name":"Sub","children":[{"name":"deep.bin"}]},
                 {"name":"\u00c4rger"}]},
               {"name":"file.TXT"},
               {"name":"twin"},{"name":"TWIN"},
               {"name":"empty","children":[]},
               {"name":")" + a255 +
                             R"(","children":[{"name":")" + a45 + R"("}]})")),
              0);
  }
};

TEST_F(FakeResolve, Paths) {
  vhb_fnode *root = share_root(0);
  ASSERT_NE(root, nullptr);
  // 300 bytes split as 255 + 45, which are exactly the lengths of the long folder name and of its
  // child, hence the path {5, 0}.
  const std::string a300(300, 'a');
  struct {
    std::string path;
    std::vector<size_t> want; /* index path; {99} for "nothing" */
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"\\/\\//", {}},
      {"Docs", {0}},
      {"docs", {0}},
      {"DOCS/read me.TXT", {0, 0}},
      {"Docs\\Sub\\DEEP.BIN", {0, 1, 0}},
      {"/Docs//Sub/", {0, 1}},
      {"\\docs/sub\\deep.bin", {0, 1, 0}},
      {"FILE.txt", {1}},
      {"twin", {2}},  // first match in the current order
      {"Twin", {2}},
      {a300, {5, 0}},  // 255 bytes, then the rest as the next segment
      {"Docs/\xC3\x84rger", {0, 2}},
      {"Docs/\xC3\xA4rger", {99}},  // only ASCII letters fold
      {".", {99}},
      {"..", {99}},
      {"Docs/.", {99}},
      {"Docs/./Sub", {99}},
      {"Docs/Sub/../Sub", {99}},
      {"...", {99}},
      {"nope", {99}},
      {"file.TXT/x", {99}},  // a file has no children
      {"empty/x", {99}},
      {"Docs/Sub/deep.bin/", {0, 1, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vhb_fnode *got = vhb_fake_resolve(root, c.path.c_str());
    // An empty index path already means the root itself, so a miss needs its own mark; 99 is
    // beyond the children of any folder here.
    if (c.want == std::vector<size_t>{99})
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_EQ(got, node_at(0, c.want));
  }
  EXPECT_EQ(vhb_fake_resolve(root, nullptr), root);
  // A null root gives null even for the empty path, which would otherwise return the root it was
  // given.
  EXPECT_EQ(vhb_fake_resolve(nullptr, "Docs"), nullptr);
  EXPECT_EQ(vhb_fake_resolve(nullptr, ""), nullptr);
}

TEST_F(FakeResolve, ChildByCountedName) {
  const vhb_fnode *docs = node_at(0, {0});
  // The count ends the name, not a NUL: of "SUBxyz" only "SUB" is compared. The next line shows
  // that a mere prefix of a child's name does not match.
  EXPECT_EQ(vhb_fake_child(docs, "SUBxyz", 3), node_at(0, {0, 1}));
  EXPECT_EQ(vhb_fake_child(docs, "Su", 2), nullptr);
  EXPECT_EQ(vhb_fake_child(docs, "", 0), nullptr);
  EXPECT_EQ(vhb_fake_child(nullptr, "Sub", 3), nullptr);
  const std::string a256(256, 'a');
  // A count of 256 is refused, not cut to 255 as resolve does with an over-long segment; the same
  // buffer counted as 255 does match.
  EXPECT_EQ(vhb_fake_child(share_root(0), a256.c_str(), 256), nullptr);
  EXPECT_EQ(vhb_fake_child(share_root(0), a256.c_str(), 255), node_at(0, {5}));
}

TEST_F(FakeResolve, LookupSeesTheSortedOrder) {
  vhb_fnode *root = share_root(0);
  // The sort reorders the child array in place, so index paths from SetUp no longer hold after it.
  // That is why the result is checked by name.
  ASSERT_EQ(vhb_fake_sort_children(root), 0);
  // "TWIN" sorts before "twin", so the case-blind lookup now finds it.
  EXPECT_STREQ(vhb_fake_resolve(root, "twin")->name, "TWIN");
}

/* ---- sorting ------------------------------------------------------------------ */

TEST(FakeSort, ByteOrderStableAndPersistent) {
  // The sizes 1, 2 and 3 serve as tags that tell the three "a" entries apart after sorting.
  ASSERT_EQ(load(one_share(R"({"name":"d","children":[
      {"name":"b"},{"name":"B"},{"name":"a","size":1},{"name":"A"},{"name":"a","size":2},
      {"name":"_"},{"name":"\u00e9"},{"name":"Z"},{"name":""},{"name":"a","size":3}]})")),
            0);
  vhb_fnode *d = node_at(0, {0});
  ASSERT_EQ(vhb_fake_sort_children(d), 0);
  // Bytes compare as unsigned: the last name begins with 0xC3 and so follows all ASCII names; as a
  // signed char it would come before them. The empty name sorts first.
  EXPECT_EQ(kid_names(d),
            (std::vector<std::string>{"", "A", "B", "Z", "_", "a", "a", "a", "b", "\xC3\xA9"}));
  // Equal names keep their document order.
  EXPECT_EQ(d->kids[5]->size, 1);
  EXPECT_EQ(d->kids[6]->size, 2);
  EXPECT_EQ(d->kids[7]->size, 3);
  const std::vector<std::string> once = kid_names(d);
  // Sorting a sorted folder must leave its names in the same order.
  ASSERT_EQ(vhb_fake_sort_children(d), 0);
  EXPECT_EQ(kid_names(d), once);
  EXPECT_EQ(vhb_fake_sort_children(nullptr), 0);
  EXPECT_EQ(vhb_fake_sort_children(node_at(0, {0, 0})), 0);  // a file: nothing to sort
}

TEST(FakeSort, MatchesStableSortOnShuffledNames) {
  // Few distinct names, many repeats, random order: stability shows.
  std::mt19937 rng(12345);
  std::string entries;
  std::vector<std::pair<std::string, int>> ref;
  for (int i = 0; i < 5000; i++) {
    std::string nm;
    // One to three letters out of five give 5 + 25 + 125 = 155 possible names, so 5000 entries
    // average about 32 per name. Plain rng() % n keeps the sequence the same on every standard
    // library, which the distributions do not promise.
    const int len = 1 + (int)(rng() % 3);
    for (int k = 0; k < len; k++) nm += "aBb_Z"[rng() % 5];
    // The size records the entry's position in the document, so equal names that swapped places
    // show up as a size mismatch.
    entries += (i ? "," : "") + std::string(R"({"name":")") + nm + R"(","size":)" +
               std::to_string(i) + "}";
    ref.push_back({nm, i});
  }
  ASSERT_EQ(load(one_share(R"({"name":"d","children":[)" + entries + "]}")), 0);
  vhb_fnode *d = node_at(0, {0});
  ASSERT_EQ(d->nkids, 5000u);
  ASSERT_EQ(vhb_fake_sort_children(d), 0);
  // Only the names are compared, so the order among equal names rests on stability alone, as it
  // must in the fake's sort.
  std::stable_sort(ref.begin(), ref.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  for (size_t i = 0; i < ref.size(); i++) {
    ASSERT_EQ(d->kids[i]->name, ref[i].first) << i;
    ASSERT_EQ(d->kids[i]->size, ref[i].second) << i;
  }
}

/* ---- content -------------------------------------------------------------------- */

uint8_t synthetic(uint64_t id, uint64_t off) {
  // The cast keeps the sum modulo 256. Moving 65536 bytes on adds 7 * 65536 + 256, a multiple of
  // 256, hence the repeat.
  return (uint8_t)(7 * off + off / 256 + 31 * id);
}

TEST(FakeContent, SyntheticBytesKnownValues) {
  vhb_fnode f{};
  f.name = "x";
  f.type = VHB_FAKE_FILE;
  // The size does not bound the reads: offset 256 below still gets a formula byte.
  f.size = 3;
  f.fileid = 1001;
  // 31 * 1001 = 31031 = 0x7937, whose low byte is 0x37. Each further byte adds 7; at offset 256
  // the 7 * 256 drops out and off / 256 adds 1, giving 0x38.
  EXPECT_EQ(vhb_fake_file_byte(&f, 0), 0x37);
  EXPECT_EQ(vhb_fake_file_byte(&f, 1), 0x3E);
  EXPECT_EQ(vhb_fake_file_byte(&f, 2), 0x45);
  EXPECT_EQ(vhb_fake_file_byte(&f, 256), 0x38);
  EXPECT_EQ(vhb_fake_file_byte(nullptr, 0), 0);
}

TEST(FakeContent, SyntheticBytesPast4GiB) {
  ASSERT_EQ(load(one_share(R"({"name":"huge","size":10000000000})")), 0);
  const vhb_fnode *f = node_at(0, {0});
  ASSERT_EQ(f->size, 10000000000LL);
  // The 16-byte reads from 255 and 4294967295 cross a 256-byte step and the 4 GiB line. The last
  // one starts 10 bytes before the end of the file, and the formula simply carries on past it.
  const uint64_t starts[] = {0, 255, 4294967040ull, 4294967295ull, 4294967296ull, 9999999990ull};
  // The formula repeats every 65536 bytes, so these only show that large
  // offsets are computed without overflow, not which offset was read.
  for (uint64_t s : starts) {
    uint8_t got[16];
    vhb_fake_file_bytes(f, s, got, sizeof got);
    for (uint64_t i = 0; i < sizeof got; i++) {
      EXPECT_EQ(got[i], synthetic(f->fileid, s + i)) << s + i;
      EXPECT_EQ(vhb_fake_file_byte(f, s + i), got[i]);
    }
  }
}

TEST(FakeContent, TextBytesThenZeros) {
  // The escaped NUL is part of the text, so its length is 4 and cannot come from strlen, which
  // would stop after "Hi".
  ASSERT_EQ(load(one_share(R"({"name":"t","text":"Hi\u0000!"})")), 0);
  const vhb_fnode *t = node_at(0, {0});
  const uint8_t want[] = {'H', 'i', 0, '!', 0, 0};
  uint8_t got[6];
  vhb_fake_file_bytes(t, 0, got, sizeof got);
  EXPECT_EQ(memcmp(got, want, sizeof want), 0);
  EXPECT_EQ(vhb_fake_file_byte(t, 3), '!');
  EXPECT_EQ(vhb_fake_file_byte(t, 1ull << 40), 0);
  vhb_fake_file_bytes(t, 1, got, 2);
  EXPECT_EQ(got[0], 'i');
  EXPECT_EQ(got[1], 0);
}

TEST(FakeContent, AttributesAllocationAndTimes) {
  ASSERT_EQ(load(one_share(R"({"name":"d","children":[]},{"name":"f","mtime":0})")), 0);
  // As SMB attributes, 0x11 is directory plus read-only and 0x21 is archive plus read-only.
  EXPECT_EQ(vhb_fake_attrs(node_at(0, {0})), 0x11u);
  EXPECT_EQ(vhb_fake_attrs(node_at(0, {1})), 0x21u);

  struct {
    int64_t size;
    // Sizes round up to a multiple of 65536, so 65537 takes two units. INT64_MAX rounds up to
    // 2^63, which only the unsigned type can hold.
    uint64_t alloc;
  } cases[] = {{0, 0},
               {1, 65536},
               {65535, 65536},
               {65536, 65536},
               {65537, 131072},
               {5368709121LL, 5368774656ull},
               {INT64_MAX, 1ull << 63}};
  for (const auto &c : cases) {
    vhb_fnode f{};
    f.size = c.size;
    EXPECT_EQ(vhb_fake_alloc_size(&f), c.alloc) << c.size;
  }
  // Unix seconds become 100 ns ticks since 1601: (t + 11644473600) * 10000000, so 0 gives
  // 116444736000000000.
  EXPECT_EQ(vhb_fake_filetime(1700000000), 0x01DA1747C66D0000ull);
  EXPECT_EQ(vhb_fake_filetime(0), 116444736000000000ull);
  EXPECT_EQ(vhb_fake_filetime(-11644473600LL), 0u);  // 1601-01-01
}

/* ---- switches and counters -------------------------------------------------------- */

TEST(FakeSwitches, NamesValuesAndRefusals) {
  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  struct {
    const char *name;
    int *field;
  } sw[] = {{"sign_required", &g_fake.sign_required},
            {"refuse_nt1", &g_fake.refuse_nt1},
            {"garbage", &g_fake.garbage},
            {"logon_fail", &g_fake.logon_fail},
            {"no_ipc", &g_fake.no_ipc},
            {"no_extsec", &g_fake.no_extsec},
            {"page", &g_fake.page}};
  // Each switch gets a different value, 1 to 7, so a name tied to the wrong field is noticed.
  int v = 1;
  for (const auto &s : sw) {
    EXPECT_EQ(vhb_fake_fault(s.name, v), 0) << s.name;
    EXPECT_EQ(*s.field, v) << s.name;
    v++;
  }
  const vhb_fake_server before = g_fake;
  // Names must match exactly: another case, a trailing space, or just a part of "reset_counts" or
  // "sign_required" is refused, and the memcmp shows that a refusal changes nothing.
  const char *unknown[] = {"Garbage", "page ", "", "reset", "counts", "sign"};
  for (const char *u : unknown) EXPECT_EQ(vhb_fake_fault(u, 5), -1) << u;
  EXPECT_EQ(vhb_fake_fault(nullptr, 5), -1);
  EXPECT_EQ(memcmp(&before, &g_fake, sizeof g_fake), 0);
}

TEST(FakeSwitches, PageFallsBackTo50) {
  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  // If the test above ran in this process, it left page at 7, so the 50 depends on the load
  // resetting the switch.
  EXPECT_EQ(vhb_fake_page(), 50);
  const int in[] = {1, 7, 0, -3, 1000};
  const int want[] = {1, 7, 50, 50, 1000};
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(vhb_fake_fault("page", in[i]), 0);
    EXPECT_EQ(vhb_fake_page(), want[i]) << in[i];
  }
}

TEST(FakeCounters, CountRangeAndReset) {
  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  // Outside 0 to 255 the answer is -1, distinct from the 0 of a command not yet seen.
  EXPECT_EQ(vhb_fake_count(-1), -1);
  EXPECT_EQ(vhb_fake_count(256), -1);
  EXPECT_EQ(vhb_fake_count(0x72), 0);
  vhb_fake_count_frame(0x72);
  vhb_fake_count_frame(0x72);
  vhb_fake_count_frame(0x00);
  vhb_fake_count_frame(0xFF);
  vhb_fake_count_frame(256);  // not a command byte: ignored
  EXPECT_EQ(vhb_fake_count(0x72), 2);
  EXPECT_EQ(vhb_fake_count(0x00), 1);
  EXPECT_EQ(vhb_fake_count(0xFF), 1);
  EXPECT_EQ(vhb_fake_count(0x73), 0);
  // "reset_counts" zeroes the counters and nothing else; its value is ignored.
  ASSERT_EQ(vhb_fake_fault("garbage", 2), 0);
  EXPECT_EQ(vhb_fake_fault("reset_counts", 12345), 0);
  // The whole range is checked, including both end slots, 0x00 and 0xFF, that were counted above.
  for (int c = 0; c < 256; c++) ASSERT_EQ(vhb_fake_count(c), 0) << c;
  EXPECT_EQ(g_fake.garbage, 2);
}

}  // namespace
