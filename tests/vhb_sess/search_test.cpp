// Folder listing: the entry walk over crafted pages (limits, offset loops,
// odd and surrogate names, 8-bit names), the listing records the feed keeps,
// and whole listings against a scripted server: the requests as sent, paging,
// the item and request limits, a missing-file answer as an empty folder, and
// every refused reply and status with the previous listing left in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vhb_sess/scripted_servers.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

// ---- the entry walk -----------------------------------------------------------

struct Fed {
  std::string name;
  // The size is in bytes and the time in milliseconds since 1970. Either is -1 when the wire value
  // is unusable, which the tables below rely on.
  long long size, mtime;
  int dir;
  bool operator==(const Fed &o) const {
    return name == o.name && size == o.size && mtime == o.mtime && dir == o.dir;
  }
};
// Lets gtest print a mismatch in readable form. It has to stand in the same namespace as Fed, or
// argument-dependent lookup would not find it from inside gtest.
std::ostream &operator<<(std::ostream &os, const Fed &f) {
  return os << "{" << f.name << "," << f.size << "," << f.mtime << "," << f.dir << "}";
}

// The callback handed to vhb_find_parse, with `ud` pointing at the vector to fill. Building a
// std::string copies the name, so the result does not depend on the parser's buffer. The
// attributes are ignored here; the record tests cover them.
int collect(const char *name, long long size, long long mtime, int is_dir, uint32_t, void *ud) {
  static_cast<std::vector<Fed> *>(ud)->push_back({name, size, mtime, is_dir});
  return 0;
}

// The entries of a page that parses; a damaged one gives -1 in *count.
std::vector<Fed> walk(const std::string &data, int unicode = 1, int *count = nullptr) {
  // On a damaged page `got` may already hold entries fed before the damage was met, so the
  // returned vector means something only when the count is not negative. The table test compares
  // entries under just that condition.
  std::vector<Fed> got;
  const int n = vhb_find_parse(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                               unicode, collect, &got);
  if (count) *count = n;
  if (n >= 0) {
    EXPECT_EQ((size_t)n, got.size()) << "the count is the number of entries fed";
  }
  return got;
}

// An entry whose name is taken byte for byte, with no conversion, so that a test can put malformed
// UTF-16 or 8-bit text on the wire. The size and time are fixed, as only the name matters to its
// callers.
Entry raw(const std::string &bytes) {
  Entry e;
  e.name = bytes;
  e.eof = 7;
  e.last_write = ft_of(1000);
  return e;
}

// Each case is one page of bytes with the entries it should feed and the count it should return.
// The valid neighbours, such as a name that ends exactly at the page end, stand next to the ones
// that miss by a single byte, so an off-by-one in either direction shows up.
TEST(FindParse, WalksEntriesAndStopsWhereThePageStops) {
  const std::string two =
      page_bytes({file_entry("a.mp3", 5, ft_of(1700000000, 9999999)), dir_entry("Sub", 0)});
  const std::string one = entry_bytes(file_entry("x", 1));
  const std::string exact = entry_bytes(file_entry("abc", 3), true);  // no padding
  std::string loop = entry_bytes(file_entry("first", 1));
  {
    // NextEntryOffset pointing into its own entry: must not walk back or loop.
    Entry e = file_entry("self", 2);
    // The name "self" takes 8 bytes in UTF-16, so this entry ends at 94 + 8 = 102 and an offset of
    // 94 lands on its own name.
    e.next = 94;  // smaller than 94 + name length
    loop = entry_bytes(e) + one;
  }
  Entry far = file_entry("far", 9);
  far.next = 0xFFFFFFF0;
  Entry one_past = file_entry("x", 1);
  // The entry "x" is 94 + 2 = 96 bytes long, so the offset becomes 97 in a page of 96. An offset
  // equal to the page length would be accepted, as the case with the last offset at the page end
  // shows.
  one_past.next = (int)entry_bytes(one_past, true).size() + 1;
  Entry zero_len = file_entry("z", 1);
  zero_len.name_len = 0;
  Entry zero_len_inside = zero_len;
  // One less than the head's 94 bytes. With an empty name the head is the whole entry, so this is
  // the largest offset that still falls inside it.
  zero_len_inside.next = 93;  // inside its 94-byte head
  Entry past = file_entry("past", 1);
  past.name_len = 200;  // runs past the page

  // A page that does not parse is damaged as a whole (-1): the entries
  // after the damage would otherwise be lost without a word.
  struct {
    const char *what;
    std::string data;
    std::vector<Fed> want;
    int count;
  } cases[] = {
      {"two entries, the last with offset 0",
       two,
       {{"a.mp3", 5, 1700000000000LL, 0}, {"Sub", 4096, -1, 1}},
       2},
      {"every entry with its own length (the last offset at the page end)",
       page_bytes({file_entry("p", 1), file_entry("q", 2)}, false),
       {{"p", 1, 1700000000000LL, 0}, {"q", 2, 1700000000000LL, 0}},
       2},
      {"a name ending exactly at the page end", exact, {{"abc", 3, 1700000000000LL, 0}}, 1},
      {"no bytes", "", {}, 0},
      {"a name one byte past the page end", exact.substr(0, exact.size() - 1), {}, -1},
      {"fewer than 94 bytes", one.substr(0, 93), {}, -1},
      {"a next offset inside the entry", loop, {}, -1},
      {"a next offset far past the page", entry_bytes(far) + one, {}, -1},
      {"a next offset one byte past the page", entry_bytes(one_past), {}, -1},
      {"FileNameLength 0 is fed as an empty name",
       entry_bytes(zero_len) + one,
       {{"", 1, 1700000000000LL, 0}, {"x", 1, 1700000000000LL, 0}},
       2},
      {"FileNameLength 0 with a next offset inside its head",
       entry_bytes(zero_len_inside) + one,
       {},
       -1},
      {"a name length past the page", entry_bytes(past), {}, -1},
      {"the second entry's head cut short", one + one.substr(0, 60), {}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value no case expects, so a count that was never written cannot pass for a
    // result.
    int count = 99;
    const std::vector<Fed> got = walk(c.data, 1, &count);
    EXPECT_EQ(count, c.count);
    if (c.count >= 0) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(FindParse, NamesAndTimes) {
  const std::string big1023(1023, 'n'), big1024(1024, 'n');
  std::string cjk;
  // Each of these characters takes three UTF-8 bytes but one UTF-16 unit, so 341 of them make 1023
  // bytes. That shows the limit applies to the converted name and not to its length on the wire.
  for (int i = 0; i < 341; i++) cjk += "日";  // 1023 UTF-8 bytes
  // A name that cannot be converted is fed as an empty string instead of ending the walk, so one
  // bad name costs one entry and not the page. Only a terminator at the very end is dropped; a
  // zero anywhere else makes the whole name unusable, since a C string would silently cut it
  // there.
  struct {
    const char *what;
    std::string wire;
    int unicode;
    std::string want;
  } cases[] = {
      {"accents", u16le("café"), 1, "café"},
      {"CJK", u16le("日本語"), 1, "日本語"},
      {"surrogate pair", u16le("emoji-😀"), 1, "emoji-😀"},
      {"a terminator counted in the length", u16le("t.txt") + std::string(2, '\0'), 1, "t.txt"},
      {"odd length", u16le("ab").substr(0, 3), 1, ""},
      {"lone high surrogate", std::string("\x3d\xd8", 2) + u16le("x"), 1, ""},
      {"lone low surrogate", std::string("\x00\xde", 2), 1, ""},
      {"a zero unit inside", u16le("a") + std::string(2, '\0') + u16le("b"), 1, ""},
      {"1023 UTF-8 bytes fit", u16le(big1023), 1, big1023},
      {"1023 bytes of CJK fit", u16le(cjk), 1, cjk},
      {"1024 UTF-8 bytes do not", u16le(big1024), 1, ""},
      {"8-bit UTF-8 with a terminator", std::string("caf\xc3\xa9\0", 6), 0, "café"},
      {"8-bit, not UTF-8", std::string("caf\xe9", 4), 0, ""},
      {"8-bit with a zero inside", std::string("a\0b", 3), 0, ""},
      {"8-bit, 1024 bytes", big1024, 0, ""},
      {"8-bit, 1023 bytes", big1023, 0, big1023},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int n = 0;
    auto got = walk(entry_bytes(raw(c.wire)), c.unicode, &n);
    ASSERT_EQ(n, 1) << "an entry whose name does not convert is still fed";
    EXPECT_EQ(got[0].name, c.want);
  }

  // FILETIME counts ticks of 100 ns, ten million to the second. Anything before 1970 gives -1, and
  // the fraction of a second is dropped: 1700000000 seconds and 5000000 ticks give 1700000000000
  // ms and not 1700000000500.
  struct {
    uint64_t ft;
    long long ms;
  } times[] = {
      {0, -1},
      {1, -1},
      {9999999, -1},
      {kFt1970 - 1, -1},
      {kFt1970, 0},
      {ft_of(0, 9999999), 0},
      {ft_of(1, 0), 1000},
      {ft_of(1700000000, 5000000), 1700000000000LL},
  };
  for (const auto &t : times) {
    Entry e = file_entry("t", 1, t.ft);
    auto got = walk(entry_bytes(e));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mtime, t.ms) << t.ft;
  }

  // Sizes follow the open's rule: an EndOfFile no file has is fed as -1.
  struct {
    uint64_t eof;
    long long size;
  } sizes[] = {
      {0, 0},
      {0x7FFFFFFFFFFFFFFFull, INT64_MAX},
      {0x8000000000000000ull, -1},
      {0xFFFFFFFFFFFFFFF6ull, -1},  // would read as -10
      {0xFFFFFFFFFFFFFFFFull, -1},
  };
  for (const auto &z : sizes) {
    auto got = walk(entry_bytes(file_entry("s", z.eof)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size, z.size) << z.eof;
    EXPECT_EQ(vhb_eof_size(z.eof), z.size) << "the open's rule, one helper";
  }
  // Without data the walk returns 0 whatever length is given. The null `ud` doubles as a check,
  // since collect would dereference it if it were called at all.
  EXPECT_EQ(vhb_find_parse(nullptr, 100, 1, collect, nullptr), 0);
}

// ---- the listing records --------------------------------------------------------

// One record as text: name, path, folder, size, mtime, attributes, hidden.
std::string rec(const vhb_listing &l, const vhb_item &it) {
  char path[VHB_ITEM_PATH_CAP];
  EXPECT_GE(vhb_item_path(&l, &it, path, sizeof path), 0);
  const char *name = vhb_item_name(&l, &it);
  // The names are kept in one shared buffer and their lengths in the records. If a terminator were
  // missing, strlen would run on into the next name and differ from name_len.
  EXPECT_EQ(strlen(name), it.name_len) << "each name ends with its terminator";
  return std::string(name) + "|" + path + "|" + (it.folder ? "dir" : "file") + "|" +
         std::to_string(it.size) + "|" + std::to_string(it.mtime_ms) + "|" +
         std::to_string(it.attrs) + (it.hidden ? "|hidden" : "");
}

// Every record in the server's order, and the visible ones in theirs.
std::vector<std::string> all_records(const vhb_listing &l) {
  std::vector<std::string> v;
  for (size_t i = 0; i < l.items.n; i++) v.push_back(rec(l, l.items.p[i]));
  return v;
}
std::vector<std::string> visible_records(const vhb_listing &l) {
  std::vector<std::string> v;
  // Walks by visible index until the lookup returns null, so the loop depends on the function's
  // own bound. The size is then compared with n_items, which has to agree with it.
  for (size_t i = 0; const vhb_item *it = vhb_listing_item(&l, i); i++) v.push_back(rec(l, *it));
  EXPECT_EQ(v.size(), (size_t)l.n_items);
  return v;
}

// Owns a draft for the length of a test and frees its records at the end. After vhb_listing_set
// has moved the list away the destructor finds an empty one, so the same memory is not released
// twice.
struct Listing {
  vhb_listing_draft q{};
  explicit Listing(const char *path) { snprintf(q.list.path, sizeof q.list.path, "%s", path); }
  ~Listing() { vhb_listing_free(&q.list); }
  void feed(const char *name, long long size, long long mtime, int dir) {
    // The attributes depend on the kind alone, 0x10 for a folder and 0x80 for a file, which is why
    // the expected records below end in 16 or 128.
    EXPECT_EQ(vhb_listing_feed(name, size, mtime, dir, dir ? 0x10u : 0x80u, &q), 0);
  }
  // Both kinds share one array, and `visible` holds only the shown ones, so the difference is the
  // number of hidden records kept. It can be smaller than n_hidden, which goes on counting past
  // the limit.
  size_t hidden_kept() const { return q.list.items.n - q.list.visible.n; }
};

TEST(ListingRecords, EveryEntryKeptInOrderHiddenOnesFlagged) {
  Listing l("music/jazz");
  // Quotes, a backslash, control bytes, a slash and characters of two to four UTF-8 bytes. The
  // records must hold them unchanged, without any escaping.
  const std::string odd = "q\"b\\t\tn\nr\r\x01\x08\x0c\x1f\x7f/é日😀";
  l.feed(".", 0, 0, 1);
  l.feed("..", 0, 0, 1);
  l.feed(".git", 0, 5, 1);
  l.feed("$RECYCLE.BIN", 0, 5, 1);
  l.feed("a.mp3", 5, -1, 0);
  l.feed("@eaDir", 7, 5, 0);
  l.feed("Sub", 1234, 1700000000000LL, 1);
  l.feed(odd.c_str(), 9, 0, 0);
  l.feed("", 1, 1, 0);
  l.feed("x.git", 1, 2, 0);  // hidden only by its first byte
  l.feed(nullptr, 1, 1, 0);
  // Eleven feeds leave seven records: four visible and three hidden. The folder itself, its
  // parent, the empty name and the null name leave no record and are in neither count.
  EXPECT_EQ(l.q.list.n_items, 4);
  EXPECT_EQ(l.q.list.n_hidden, 3);
  EXPECT_EQ(l.q.list.oom, 0);
  const std::vector<std::string> want_all = {
      ".git|music/jazz/.git|dir|-1|5|16|hidden",
      "$RECYCLE.BIN|music/jazz/$RECYCLE.BIN|dir|-1|5|16|hidden",
      "a.mp3|music/jazz/a.mp3|file|5|-1|128",
      "@eaDir|music/jazz/@eaDir|file|7|5|128|hidden",
      "Sub|music/jazz/Sub|dir|-1|1700000000000|16",
      odd + "|music/jazz/" + odd + "|file|9|0|128",
      "x.git|music/jazz/x.git|file|1|2|128",
  };
  EXPECT_EQ(all_records(l.q.list), want_all) << "a folder's size is -1";
  EXPECT_EQ(visible_records(l.q.list),
            (std::vector<std::string>{want_all[2], want_all[4], want_all[5], want_all[6]}));
  EXPECT_EQ(vhb_listing_item(&l.q.list, 4), nullptr);
  EXPECT_EQ(vhb_listing_item(&l.q.list, SIZE_MAX), nullptr);
  EXPECT_EQ(vhb_listing_item(nullptr, 0), nullptr);
}

TEST(ListingRecords, RootPathsEmptyFoldersLongNamesAndTheLimits) {
  {
    Listing l("");
    l.feed("song.flac", 10, 3000, 0);
    EXPECT_EQ(visible_records(l.q.list),
              std::vector<std::string>{"song.flac|song.flac|file|10|3000|128"});
  }
  {
    Listing l("x");
    l.feed(".", 0, 0, 1);
    l.feed("..", 0, 0, 1);
    EXPECT_EQ(l.q.list.items.n, 0u);
    EXPECT_EQ(l.q.list.n_hidden, 0) << "the folder and its parent are not hidden names";
  }
  {
    // Names off the wire are at most 1023 bytes; a longer one is left out
    // like a name that did not convert.
    Listing l(std::string(1024, 'd').c_str());
    const std::string kept(VHB_ITEM_NAME_MAX, 'n'), longer(VHB_ITEM_NAME_MAX + 1, 'n');
    l.feed(kept.c_str(), 1, 0, 0);
    l.feed(longer.c_str(), 1, 0, 0);
    // A name that is both hidden and too long. The length decides first, so it adds to `skipped`
    // and leaves n_hidden at 0.
    l.feed(("." + longer).c_str(), 1, 0, 0);
    l.feed("", 1, 0, 0);
    ASSERT_EQ(l.q.list.items.n, 1u);
    EXPECT_EQ(l.q.list.n_hidden, 0);
    EXPECT_EQ(l.q.list.skipped, 3) << "two names too long and one that did not convert";
    char path[VHB_ITEM_PATH_CAP];
    // The folder's 1024 bytes, a slash and a name of 1023 bytes make 2048. A buffer of 2048 has no
    // room left for the terminator, so the next call fails with -1 and leaves an empty string.
    EXPECT_EQ(vhb_item_path(&l.q.list, vhb_listing_item(&l.q.list, 0), path, sizeof path),
              1024 + 1 + VHB_ITEM_NAME_MAX);
    EXPECT_EQ(vhb_item_path(&l.q.list, vhb_listing_item(&l.q.list, 0), path, 2048), -1);
    EXPECT_STREQ(path, "") << "a path that does not fit is not cut";
  }
  Listing l("d");
  // Two visible names more than the limit: f0 to f49999 are kept and the last two are dropped. The
  // hidden name fed afterwards has to be kept all the same, as each kind has a limit of its own.
  for (int i = 0; i < VHB_MAX_LIST_ITEMS + 2; i++)
    l.feed(("f" + std::to_string(i)).c_str(), 1, 0, 0);
  l.feed(".late", 1, 0, 0);
  EXPECT_EQ(l.q.list.n_items, VHB_MAX_LIST_ITEMS);
  EXPECT_EQ(l.q.list.n_hidden, 1) << "hidden names still count past the limit";
  EXPECT_EQ(l.hidden_kept(), 1u) << "and are kept as records";
  EXPECT_STREQ(vhb_item_name(&l.q.list, vhb_listing_item(&l.q.list, VHB_MAX_LIST_ITEMS - 1)),
               "f49999");
  EXPECT_EQ(vhb_listing_item(&l.q.list, VHB_MAX_LIST_ITEMS), nullptr);
  // Together with ".late", 50006 hidden names are fed and counted, but only 50000 are kept.
  // ".late" holds the first of those places, so the last record is $h49998 and not $h49999.
  for (int i = 0; i < VHB_MAX_LIST_ITEMS + 5; i++)
    l.feed(("$h" + std::to_string(i)).c_str(), 1, 0, 0);
  EXPECT_EQ(l.q.list.n_hidden, VHB_MAX_LIST_ITEMS + 6) << "every hidden name is counted";
  EXPECT_EQ(l.hidden_kept(), (size_t)VHB_MAX_LIST_ITEMS) << "hidden records are bounded alike";
  EXPECT_STREQ(vhb_item_name(&l.q.list, &l.q.list.items.p[l.q.list.items.n - 1]), "$h49998");
  EXPECT_EQ(l.q.list.n_items, VHB_MAX_LIST_ITEMS);
  EXPECT_EQ(l.q.list.oom, 0);
}

TEST(ListingRecords, AnEntryWithoutMemoryMarksTheListing) {
  Listing l("d");
  l.feed("a", 1, 0, 0);
  // Has to stand directly before the feed that should fail. The long name needs more room than the
  // buffer holds, so the refused allocation hits exactly this entry, and the record made before it
  // must survive.
  vhb_buf_test_fail_next_alloc();
  l.feed(std::string(300, 'b').c_str(), 1, 0, 0);  // grows the name arena
  EXPECT_EQ(l.q.list.oom, 1);
  EXPECT_EQ(l.q.list.n_items, 1) << "what could not be kept is not counted";
}

TEST(ListingRecords, SetAndFreeHandOverEverything) {
  vhb_sess s{};
  Listing l("d");
  l.feed("a", 1, 0, 0);
  l.feed(".b", 1, 0, 0);
  // Feeding does not set this flag, so the test sets it by hand to see that it travels with the
  // records.
  l.q.list.made = 1;
  vhb_listing_set(&s, &l.q.list);
  EXPECT_EQ(l.q.list.items.p, nullptr) << "the listing moved";
  EXPECT_EQ(l.q.list.n_items, 0);
  EXPECT_EQ(s.list.made, 1);
  EXPECT_EQ(all_records(s.list),
            (std::vector<std::string>{"a|d/a|file|1|0|128", ".b|d/.b|file|1|0|128|hidden"}));
  // Stands for text made from the records that are about to be replaced. It comes from strdup
  // because the list takes it over and releases it; the test must not free it.
  s.list.json = strdup("{}");
  Listing m("e");
  m.feed("c", 2, 0, 0);
  vhb_listing_set(&s, &m.q.list);  // the old records and text go
  EXPECT_EQ(s.list.json, nullptr);
  EXPECT_EQ(all_records(s.list), std::vector<std::string>{"c|e/c|file|2|0|128"});
  // The session here is a plain local without a destructor, so its list has to be freed by hand.
  // The checks afterwards show that it is left empty and not with dangling pointers.
  vhb_listing_free(&s.list);
  EXPECT_EQ(s.list.items.p, nullptr);
  EXPECT_EQ(s.list.made, 0);
  EXPECT_STREQ(s.list.path, "");
}

// ---- whole listings against a scripted server ----------------------------------

constexpr unsigned kCreate = VHB_CMD_NT_CREATE_ANDX, kClose = VHB_CMD_CLOSE, kFirst = 0x3201,
                   kNext = 0x3202, kFindClose = VHB_CMD_FIND_CLOSE2;

// Runs whole listings over a loopback connection to a FolderServer. The peer is a member, so it
// outlives the call that starts it and serves for the rest of the test; the session itself is the
// shared g_s, which is why tests that loop over cases reset it each time.
class Search : public SessTest {
 protected:
  // Starts the peer and attaches an already logged-on session. Callers pass more steps than the
  // requests they expect, which leaves room for an unwanted extra request to show up in the
  // recorded commands. The default flags2 has the Unicode bit 0x8000 set; 0x4801 lacks it. The
  // ASSERT only leaves this helper and not the calling test.
  void run_with(FolderServer *srv, int steps, unsigned flags2 = 0xC801) {
    peer_ = ServingPeer(srv, steps);
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    connect_logged_on(peer_->port(), flags2);
  }
  // A previous listing that a failed one must leave alone.
  void previous() { install_listing("Old", "was", {{"before", 3}, {".h1", 1}, {"$h2", 1}}); }
  // Checks the listing that previous() installed: three records of which one is visible and two
  // are hidden. Looking at the share, the path and both counts catches a failed call that replaced
  // only a part of it.
  void expect_previous() {
    EXPECT_EQ(g_s.list.made, 1);
    EXPECT_STREQ(g_s.list.share, "Old");
    EXPECT_STREQ(g_s.list.path, "was");
    EXPECT_EQ(visible_records(g_s.list),
              std::vector<std::string>{"before|was/before|file|3|-1|128"});
    EXPECT_EQ(g_s.list.n_hidden, 2);
    EXPECT_EQ(g_s.list.items.n, 3u);
  }
  std::unique_ptr<LoopbackPeer> peer_;
};

TEST_F(Search, RequestsAsSentWithUnicode) {
  FolderServer srv;
  // With "." and ".." the server has 452 entries to send, so its pages hold 200, 200 and 52: one
  // FIND_FIRST2 and two FIND_NEXT2.
  srv.entries = files(450);
  run_with(&srv, 8);
  // A value of its own, so that it can be recognised in the request: it comes back as le32(2500)
  // among the FIND_FIRST2 words.
  g_s.timeout_ms = 2500;
  ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "music/jazz", kTid), 0) << vhb_error();
  EXPECT_EQ(g_s.list.n_items, 450);
  // commands() records a TRANSACTION2 as 0x3200 plus its subcommand, so the kinds of search
  // request can be told apart in one list.
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kCreate, kFirst, kNext, kNext, kClose}))
      << "450 entries in pages of 200 end with EndOfSearch: no FIND_CLOSE2";
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);

  const Req &open = reqs[0];
  EXPECT_EQ(open.tid(), kTid);
  EXPECT_EQ(rd32(open.words(), 39), 1u) << "FILE_DIRECTORY_FILE";

  const Req &ff = reqs[1];
  EXPECT_EQ(ff.tid(), kTid);
  EXPECT_EQ(ff.wc(), 15u);
  const std::string ffp = le16(0x37) + le16(1024) + le16(0x0002) + le16(0x0104) + le32(0) +
                          u16le("music\\jazz\\*") + std::string(2, '\0');
  // Over a stream a page may come in several frames: MaxDataCount is the
  // largest the field can say.
  const std::string ffw = le16((unsigned)ffp.size()) + le16(0) + le16(10) + le16(0xFFFF) +
                          std::string(2, '\0') + le16(0) + le32(2500) + le16(0) +
                          le16((unsigned)ffp.size()) + le16(65) + le16(0) + le16(0) +
                          std::string("\x01\x00", 2) + le16(1);
  // The offset of 65 in these words is the header's 32 bytes, one for WordCount, 30 for the 15
  // words and two for ByteCount. The parameters follow at once, with no padding between.
  EXPECT_EQ(ff.words(), ffw);
  EXPECT_EQ(ff.bytes(), ffp) << "the parameters alone, at offset 65";
  EXPECT_EQ(t2_params(ff), ffp);

  const std::string fnp =
      le16(kSid) + le16(1024) + le16(0x0104) + le32(0) + le16(0x000A) + std::string(2, '\0');
  // Two bytes each for the SID, the count and the level, four for the resume key, two for the
  // flags and two for the empty UTF-16 name.
  ASSERT_EQ(fnp.size(), 14u);
  // Both continuations must be byte for byte the same. They name no last entry and give no key, so
  // the place to go on from is kept by the server under the SID it handed out with the first page.
  for (int i : {2, 3}) {
    EXPECT_EQ(t2_sub(reqs[i]), 2u);
    EXPECT_EQ(reqs[i].bytes(), fnp);
    EXPECT_EQ(rd16(reqs[i].words(), 6), 0xFFFFu) << "MaxDataCount";
  }
  EXPECT_EQ(rd16(reqs[4].words(), 0), kFid) << "the folder's FID is closed";
  EXPECT_EQ(g_s.frames_sent, 5);
}

TEST_F(Search, WithoutUnicodeStringsAreEightBitAndTheRootIsAStar) {
  FolderServer srv;
  // Without ".." there are 251 entries to send, which makes pages of 200 and 51 and thus a single
  // FIND_NEXT2.
  srv.entries = files(250);
  srv.with_parent = false;
  run_with(&srv, 6, 0x4801);
  g_s.max_buffer = 8192;  // over a stream a larger page comes in several frames
  ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "", kTid), 0) << vhb_error();
  const auto reqs = srv.requests();
  ASSERT_EQ(srv.commands(), (std::vector<unsigned>{kCreate, kFirst, kNext, kClose}));
  // The length is given because the terminator belongs to the request; a plain literal would stop
  // in front of it. For the root the pattern has no leading separator.
  const std::string ffp =
      le16(0x37) + le16(1024) + le16(2) + le16(0x0104) + le32(0) + std::string("*\0", 2);
  EXPECT_EQ(reqs[1].bytes(), ffp);
  EXPECT_EQ(rd16(reqs[1].words(), 6), 0xFFFFu);
  EXPECT_EQ(reqs[2].bytes(),
            le16(kSid) + le16(1024) + le16(0x0104) + le32(0) + le16(0x000A) + std::string(1, '\0'))
      << "an empty 8-bit FileName is one zero byte";
  EXPECT_EQ(g_s.list.n_items, 250);
}

TEST_F(Search, AnEmptyFolderAndTheTraceLine) {
  FolderServer srv;
  run_with(&srv, 4);
  setenv("VHSMB1C_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  // The result is kept and checked only after the capture has ended and the variable is unset. An
  // ASSERT in between would leave both in force for the tests that follow.
  const int rc = vhb_query_directory_all(&g_s, "Media", "empty", kTid);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("VHSMB1C_TRACE");
  ASSERT_EQ(rc, 0) << vhb_error();
  EXPECT_EQ(g_s.list.made, 1);
  EXPECT_STREQ(g_s.list.share, "Media");
  EXPECT_STREQ(g_s.list.path, "empty");
  EXPECT_EQ(g_s.list.items.n, 0u);
  EXPECT_EQ(g_s.list.n_items, 0);
  EXPECT_EQ(g_s.list.n_hidden, 0);
  // The two entries parsed are "." and "..", and neither becomes a record, so the same line also
  // reports zero items.
  EXPECT_NE(err.find("[ff] parsed=2 dcnt="), std::string::npos) << err;
  EXPECT_NE(err.find(" q->n=0"), std::string::npos) << err;
}

TEST_F(Search, NamesFollowTheReplyFlags2) {
  FolderServer srv;
  Entry e;
  e.name = "caf\xc3\xa9";
  e.eof = 4;
  srv.entries = {e};
  srv.alter = [](const Req &q, int, const std::string &) {
    TransOpt o;
    // Leaves out the Unicode bit in the reply, so its names have to be read as 8-bit text. The
    // same bytes taken as UTF-16 would not give "café".
    o.flags2 = 0x4801;
    Entry dot;
    dot.name = std::string(".\0", 2);
    dot.attrs = 0x10;
    Entry f;
    f.name = "caf\xc3\xa9";
    f.eof = 4;
    return trans_reply(q, ff_params(kSid, 2, true), page_bytes({dot, f}), o);
  };
  run_with(&srv, 4, 0x4801);
  ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "", kTid), 0) << vhb_error();
  EXPECT_EQ(all_records(g_s.list), std::vector<std::string>{"café|café|file|4|-1|32"});
}

// Every case makes one search reply go wrong and then checks the code, the text, the previous
// listing, the closing of the folder and what the session remembers of the status. The failure is
// placed by the index of the search request: 0 is FIND_FIRST2 and 1 is the first FIND_NEXT2.
TEST_F(Search, RefusedRepliesKeepThePreviousListing) {
  using Alter = std::function<std::string(const Req &, int, const std::string &)>;
  // Replaces the reply to search request `at` with fn(request, normal reply).
  auto at = [](int which, std::function<std::string(const Req &, const std::string &)> fn) {
    // An empty string tells the server to send its normal answer, so only the chosen request is
    // altered.
    return Alter([which, fn](const Req &q, int idx, const std::string &def) {
      return idx == which ? fn(q, def) : std::string();
    });
  };
  // The 100 data bytes fix the limit for the data cases: a DataCount of 101 reaches one byte past
  // the frame. The zeros are never meant to be parsed, as each of these cases fails before that.
  auto ff = [](TransOpt o, const std::string &data = std::string(100, '\0')) {
    return [o, data](const Req &q, const std::string &) {
      return trans_reply(q, ff_params(kSid, 1, false), data, o);
    };
  };
  auto fn = [](TransOpt o) {
    return [o](const Req &q, const std::string &) {
      return trans_reply(q, fn_params(1, false), page_bytes(files(1)), o);
    };
  };
  auto opt = [](auto set) {
    TransOpt o;
    set(o);
    return o;
  };
  // An error reply carrying `status`, read as NT or (flags2 without
  // NT_STATUS) as a DOS error.
  auto refuse = [](uint32_t status, bool nt = true) {
    return [status, nt](const Req &q, const std::string &) {
      RepOpt o;
      o.flags2 = nt ? 0xC801 : 0x8801;
      return reply(q, status, "", "", o);
    };
  };
  struct {
    const char *what;
    Alter alter;
    int code;
    const char *text;
    // Only a status the server refused with is remembered. A malformed reply carries none, so
    // those cases keep 0 here and the values from before the call must still stand.
    uint32_t remembered = 0;  // the status the failure leaves; 0: none
  } cases[] = {
      {"FIND_FIRST2 ACCESS_DENIED", at(0, refuse(0xC0000022u)), VHSMB1C_E_AUTH,
       "FIND_FIRST2: ACCESS_DENIED", 0xC0000022u},
      {"FIND_FIRST2 OBJECT_NAME_NOT_FOUND is no empty folder", at(0, refuse(0xC0000034u)),
       VHSMB1C_E_NOTFOUND, "FIND_FIRST2: OBJECT_NAME_NOT_FOUND", 0xC0000034u},
      {"FIND_FIRST2 a status of no table", at(0, refuse(0xC0001234u)), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2: UNKNOWN", 0xC0001234u},
      {"FIND_FIRST2 DOS ERRDOS/ERRnoaccess", at(0, refuse(0x00050001u, false)), VHSMB1C_E_AUTH,
       "FIND_FIRST2: ERRaccess", 0x00050001u},
      {"FIND_FIRST2 DOS ERRDOS/ERRbadpath", at(0, refuse(0x00030001u, false)), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2: ERRbadpath", 0x00030001u},
      {"FIND_FIRST2 DOS ERRSRV/ERRbadfile's code in another class",
       at(0, refuse(0x00020002u, false)), VHSMB1C_E_PROTOCOL, "FIND_FIRST2: ERRSRV", 0x00020002u},
      // A status counted as success leaves the reply to its words.
      {"FIND_FIRST2 NO_MORE_FILES without words", at(0, refuse(VHB_ST_NO_MORE_FILES)),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply WordCount 0"},
      {"FIND_FIRST2 with 9 words", at(0, ff(opt([](TransOpt &o) { o.wc = 9; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply WordCount 9"},
      {"FIND_FIRST2 of 33 bytes", at(0, ff(opt([](TransOpt &o) { o.cut = 33; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply too short (33 bytes)"},
      {"FIND_FIRST2 cut inside its words", at(0, ff(opt([](TransOpt &o) { o.cut = 50; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply too short (50 bytes)"},
      {"FIND_FIRST2 of 32 bytes", at(0, ff(opt([](TransOpt &o) { o.cut = 32; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply too short (32 bytes)"},
      // Fewer parameters than a search reply has, the whole block (a count
      // below its total would announce the rest in further frames).
      {"FIND_FIRST2 ParameterCount 8", at(0, ff(opt([](TransOpt &o) {
                                            o.pcount = 8;
                                            o.total_p = 8;
                                          }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply carries 8 parameter bytes"},
      {"FIND_FIRST2 ParameterOffset 0", at(0, ff(opt([](TransOpt &o) { o.poff = 0; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 parameters lie outside the frame"},
      {"FIND_FIRST2 parameters past the end", at(0, ff(opt([](TransOpt &o) { o.poff = 0xFFF0; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 parameters lie outside the frame"},
      {"FIND_FIRST2 DataOffset 0", at(0, ff(opt([](TransOpt &o) { o.doff = 0; }))),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 data lies outside the frame"},
      {"FIND_FIRST2 data one byte past the end",
       at(0, ff(opt([](TransOpt &o) { o.dcount = 101; }))), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 data lies outside the frame"},
      {"FIND_FIRST2 DataOffset beyond 65535 bytes",
       at(0, ff(opt([](TransOpt &o) { o.doff = 0xFFFF; }))), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 data lies outside the frame"},
      {"FIND_NEXT2 INVALID_PARAMETER", at(1, refuse(0xC000000Du)), VHSMB1C_E_PROTOCOL,
       "FIND_NEXT2: INVALID_PARAMETER", 0xC000000Du},
      {"FIND_NEXT2 ACCESS_DENIED", at(1, refuse(0xC0000022u)), VHSMB1C_E_AUTH,
       "FIND_NEXT2: ACCESS_DENIED", 0xC0000022u},
      {"FIND_NEXT2 NO_SUCH_FILE ends nothing", at(1, refuse(0xC000000Fu)), VHSMB1C_E_NOTFOUND,
       "FIND_NEXT2: NO_SUCH_FILE", 0xC000000Fu},
      {"FIND_NEXT2 BUFFER_OVERFLOW without words", at(1, refuse(VHB_ST_BUFFER_OVERFLOW)),
       VHSMB1C_E_PROTOCOL, "FIND_NEXT2 reply WordCount 0"},
      {"FIND_NEXT2 ParameterCount 4", at(1, fn(opt([](TransOpt &o) {
                                           o.pcount = 4;
                                           o.total_p = 4;
                                         }))),
       VHSMB1C_E_PROTOCOL, "FIND_NEXT2 reply carries 4 parameter bytes"},
      {"FIND_NEXT2 parameters outside", at(1, fn(opt([](TransOpt &o) { o.poff = 0xFFF0; }))),
       VHSMB1C_E_PROTOCOL, "FIND_NEXT2 parameters lie outside the frame"},
      {"FIND_NEXT2 data outside", at(1, fn(opt([](TransOpt &o) {
                                       o.doff = 1;
                                       o.dcount = 4000;
                                     }))),
       VHSMB1C_E_PROTOCOL, "FIND_NEXT2 data lies outside the frame"},
      {"FIND_NEXT2 cut short", at(1, fn(opt([](TransOpt &o) { o.cut = 40; }))), VHSMB1C_E_PROTOCOL,
       "FIND_NEXT2 reply too short (40 bytes)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    // With "." and ".." there are 302 entries, more than one page of 200, so the cases that damage
    // the second page do get a FIND_NEXT2 to answer.
    srv.entries = files(300);
    srv.alter = c.alter;
    // The folder's CLOSE is refused too: that must replace neither the text
    // nor the status of the failure.
    srv.close_status = 0xC0000008u;
    run_with(&srv, 6);
    previous();
    // A marker that is no status of any case. Finding it unchanged afterwards proves that nothing
    // was written, which a zero could not show.
    g_s.last_status = 0x1234;
    g_s.last_code = 0;
    EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    expect_previous();
    const auto cmds = srv.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds.back(), kClose) << "the folder is closed, and no FIND_CLOSE2 follows";
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kFindClose), 0);
    if (c.remembered) {
      EXPECT_EQ(g_s.last_status, c.remembered) << "the refusing status is remembered";
      EXPECT_EQ(g_s.last_code, c.code);
    } else {
      EXPECT_EQ(g_s.last_status, 0x1234u) << "no status is remembered";
      EXPECT_EQ(g_s.last_code, 0);
    }
  }
}

// An empty Windows volume root has nothing for the pattern to match: the
// FIND_FIRST2 answer is NO_SUCH_FILE (or its DOS form) with no words, which
// is an empty listing and leaves no search open.
TEST_F(Search, NoSuchFileOnTheFirstPageIsAnEmptyFolder) {
  // In the DOS form the low byte is the class and the upper 16 bits are the code, so 0x00020001 is
  // class 1 with code 2. The byte between them is reserved: 0x0002FF01 has to be read as the same
  // error.
  struct {
    const char *what;
    uint32_t status;
    unsigned flags2;
  } cases[] = {
      {"NT NO_SUCH_FILE", 0xC000000Fu, 0xC801},
      {"DOS ERRDOS/ERRbadfile", 0x00020001u, 0x8801},
      {"DOS ERRbadfile with the reserved byte set", 0x0002FF01u, 0x8801},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    // The folder has entries on purpose. Were the listing to go on after the first answer, they
    // would turn up in it and in the recorded commands.
    srv.entries = files(5);
    srv.alter = [&c](const Req &q, int idx, const std::string &) {
      if (idx != 0) return std::string();
      RepOpt o;
      o.flags2 = c.flags2;
      return reply(q, c.status, "", "", o);
    };
    run_with(&srv, 4);
    previous();
    g_s.last_status = 0x1234;
    ASSERT_EQ(vhb_query_directory_all(&g_s, "", "", kTid), 0) << vhb_error();
    EXPECT_EQ(g_s.list.made, 1);
    EXPECT_EQ(g_s.list.items.n, 0u);
    EXPECT_EQ(g_s.list.n_items, 0);
    EXPECT_EQ(g_s.list.n_hidden, 0);
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kCreate, kFirst, kClose}))
        << "no FIND_NEXT2 and no FIND_CLOSE2: no search was opened";
    EXPECT_EQ(g_s.last_status, 0x1234u) << "an empty folder is no failure to remember";
  }
}

// A search that never ends meets the request limit and fails while the
// listing holds everything it met; one of visible names stops at their
// bound with the listing cut. Either way the library closes it.
TEST_F(Search, ASearchThatNeverEndsIsStoppedAndClosed) {
  // The first request of a search is FIND_FIRST2, so the number of FIND_NEXT2 is one less than the
  // pages. With four visible names a page the bound of 50000 is met after 12500 pages, hence 12499
  // continuations; one hidden name a page meets the request limit instead.
  struct {
    const char *what;
    const char *prefix;  // each page's names
    int per_page;
    int rc;
    int nexts;  // FIND_NEXT2 requests sent
  } cases[] = {
      {"one hidden name a page", ".again", 1, VHSMB1C_E_PROTOCOL, VHB_MAX_SEARCH_REQUESTS - 1},
      {"visible names past their bound", "more", 4, 0, VHB_MAX_LIST_ITEMS / 4 - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    srv.entries = files(1);
    srv.alter = endless_pages(c.prefix, c.per_page);
    // The search requests are joined by the open, the CLOSE and the FIND_CLOSE2, which leaves one
    // step to spare.
    run_with(&srv, VHB_MAX_SEARCH_REQUESTS + 4);
    previous();
    EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "loop", kTid), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(vhb_error(), "the search does not end after " +
                                 std::to_string(VHB_MAX_SEARCH_REQUESTS) + " requests");
      expect_previous();
    } else {
      EXPECT_EQ(g_s.list.n_items, VHB_MAX_LIST_ITEMS);
      EXPECT_EQ(g_s.list.cut, 1) << "the listing says it is cut";
    }
    const auto cmds = srv.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kFirst), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kNext), c.nexts);
    ASSERT_GE(cmds.size(), 2u);
    // The folder's own handle is closed first and the search after it. The two are separate: CLOSE
    // takes the FID of the open, FIND_CLOSE2 the SID of the search.
    EXPECT_EQ(cmds[cmds.size() - 2], kClose);
    EXPECT_EQ(cmds.back(), kFindClose) << "the library stopped the search, so it closes it";
    const Req close = srv.requests().back();
    EXPECT_EQ(close.wc(), 1u) << "FIND_CLOSE2 carries the SID as its one word";
    EXPECT_EQ(rd16(close.words(), 0), kSid);
    EXPECT_EQ(close.bytes().size(), 0u);
  }
}

// An empty page ends the search; a page that does not parse, or
// END_OF_FILE in place of a page, fails the listing instead of leaving it
// short of entries, and a search the server still holds open is closed.
TEST_F(Search, EmptyPagesEndTheSearchAndDamagedOnesFailIt) {
  using Alter = std::function<std::string(const Req &, int, const std::string &)>;
  auto on = [](int page, std::function<std::string(const Req &)> fn) {
    return Alter([page, fn](const Req &q, int idx, const std::string &) {
      return idx == page ? fn(q) : std::string();
    });
  };
  Entry nameless = file_entry("n", 1);
  nameless.name_len = 0;
  Entry inside = file_entry("loop", 1);
  // The name "loop" ends at 94 + 8 = 102, so this offset points back into the entry it belongs to.
  inside.next = 94;
  Entry far = file_entry("far", 1);
  far.next = 0x7FFFFFFF;
  const std::string good = entry_bytes(file_entry("ok", 1));
  const char *damaged = "FIND_NEXT2 data holds a damaged entry";
  struct {
    const char *what;
    Alter alter;
    int rc;
    const char *text;
    // The first page brings 200 entries, and without "." and ".." 198 of them become records.
    int items;  // the listing's entries when it succeeds
    // True when the last good answer left the search open on the server, that is, a page without
    // EndOfSearch. After EndOfSearch or an error status there is nothing to close, and a
    // FIND_CLOSE2 would be one request too many.
    bool find_close;
  } cases[] = {
      {"no data", on(1, [](const Req &q) { return trans_reply(q, fn_params(0, false), ""); }), 0,
       nullptr, 198, true},
      {"NO_MORE_FILES instead of EndOfSearch",
       on(1, [](const Req &q) { return err_reply(q, VHB_ST_NO_MORE_FILES); }), 0, nullptr, 198,
       false},
      {"no data but EndOfSearch",
       on(1, [](const Req &q) { return trans_reply(q, fn_params(0, true), ""); }), 0, nullptr, 198,
       false},
      {"fewer than 94 data bytes",
       on(1,
          [](const Req &q) { return trans_reply(q, fn_params(1, false), std::string(93, 'x')); }),
       VHSMB1C_E_PROTOCOL, damaged, 0, true},
      {"an entry without a name",
       on(1,
          [nameless](const Req &q) {
            // The damage is the tail: the entry leads on to 20 more bytes, too few for another
            // 94-byte head. An empty name alone would not fail the page, since the walk feeds such
            // an entry.
            return trans_reply(q, fn_params(1, false),
                               entry_bytes(nameless) + std::string(20, '\0'));
          }),
       VHSMB1C_E_PROTOCOL, damaged, 0, true},
      {"a next offset inside its entry",
       on(1,
          [inside, good](const Req &q) {
            return trans_reply(q, fn_params(2, false), entry_bytes(inside) + good);
          }),
       VHSMB1C_E_PROTOCOL, damaged, 0, true},
      {"a next offset past the page",
       on(1,
          [far, good](const Req &q) {
            return trans_reply(q, fn_params(2, false), entry_bytes(far) + good);
          }),
       VHSMB1C_E_PROTOCOL, damaged, 0, true},
      {"the last entry cut short, EndOfSearch set",
       on(1,
          [good](const Req &q) {
            // The page announces two entries, but the second has only 60 of its 94 head bytes.
            // EndOfSearch does not excuse it: the listing still fails, and only the FIND_CLOSE2 is
            // dropped.
            return trans_reply(q, fn_params(2, true), good + good.substr(0, 60));
          }),
       VHSMB1C_E_PROTOCOL, damaged, 0, false},
      {"a damaged first page",
       on(0,
          [good](const Req &q) {
            return trans_reply(q, ff_params(kSid, 2, false), good + good.substr(0, 100));
          }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 data holds a damaged entry", 0, true},
      {"END_OF_FILE on the second page",
       on(1, [](const Req &q) { return err_reply(q, VHB_ST_END_OF_FILE); }), VHSMB1C_E_PROTOCOL,
       "FIND_NEXT2: END_OF_FILE", 0, false},
      {"END_OF_FILE on the first page",
       on(0, [](const Req &q) { return err_reply(q, VHB_ST_END_OF_FILE); }), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2: END_OF_FILE", 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    srv.entries = files(400);
    srv.alter = c.alter;
    run_with(&srv, 6);
    EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), c.rc) << vhb_error();
    if (c.rc == 0) {
      EXPECT_EQ(g_s.list.n_items, c.items) << "the first page stands";
    } else {
      EXPECT_STREQ(vhb_error(), c.text);
      // No previous listing is installed in this test, so after the reset a flag of 0 means that
      // the failed call made none itself.
      EXPECT_EQ(g_s.list.made, 0) << "no listing is made of a damaged page";
      // The damage lies inside a reply that arrived whole, so the connection stays usable. That is
      // what allows the CLOSE and the FIND_CLOSE2 to be sent after the failure.
      EXPECT_EQ(g_s.broken, 0) << "the stream is in step";
    }
    // The failing page is read from the expected text, whose first 11 characters name the request.
    // A failure on the first page means that no FIND_NEXT2 is sent.
    const bool first = c.text && strncmp(c.text, "FIND_FIRST2", 11) == 0;
    std::vector<unsigned> want{kCreate, kFirst};
    if (!first) want.push_back(kNext);
    want.push_back(kClose);
    if (c.find_close) want.push_back(kFindClose);
    EXPECT_EQ(srv.commands(), want);
  }
}

// Each kind of entry has its bound. Once either kind reaches it the search
// is stopped (and closed) and the listing is cut, hidden names counted as
// far as the search read; a folder past a bound is a cut listing, never a
// search that "does not end".
TEST_F(Search, TheItemLimitsCutTheListingAndStopTheSearch) {
  std::vector<Entry> visible = files(VHB_MAX_LIST_ITEMS + 300);
  // Hidden names come first and three visible ones last, so the visible names must still be listed
  // although the hidden bound has been passed on the same page.
  std::vector<Entry> hidden_then_three = files(VHB_MAX_LIST_ITEMS + 1, ".h");
  for (const Entry &e : files(3, "v")) hidden_then_three.push_back(e);
  std::vector<Entry> both = files(VHB_MAX_LIST_ITEMS);
  for (const Entry &e : files(VHB_MAX_LIST_ITEMS + 1, ".h")) both.push_back(e);
  for (const Entry &e : files(1000, "late")) both.push_back(e);
  // "." and ".." come first; the visible bound is reached on this page.
  const int full_page = (VHB_MAX_LIST_ITEMS + 2 + 199) / 200;
  struct {
    const char *what;
    std::vector<Entry> entries;
    size_t page;
    // The entries up to the deciding one, with "." and "..", divided by the page size and rounded
    // up. 50002 entries in pages of 200 take 251 pages. The second case has 50006 in pages of 25:
    // 2000 full pages and a last one of six, so the search ends by itself where the bound is met.
    int pages;  // search requests sent
    // In the third case 251 pages bring 50200 entries. Without the two dot entries and the 50000
    // visible ones, 198 hidden names were read before the search stopped, and only those are
    // counted.
    int visible, hidden_counted;
    bool find_close;
    const char *last_visible;
  } cases[] = {
      {"visible entries past their bound", visible, 200, full_page, VHB_MAX_LIST_ITEMS, 0, true,
       "f49999"},
      {"hidden names past their bound in small pages: the page that fills them ends the folder",
       hidden_then_three, 25, (VHB_MAX_LIST_ITEMS + 6 + 24) / 25, 3, VHB_MAX_LIST_ITEMS + 1, false,
       "v2"},
      {"both kinds past their bounds: stopped at the first", both, 200, full_page,
       VHB_MAX_LIST_ITEMS, full_page * 200 - (VHB_MAX_LIST_ITEMS + 2), true, "f49999"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    srv.entries = c.entries;
    srv.page = c.page;
    // Makes sure the item bound is what stops the search; with more pages than requests allowed
    // the call would fail for the other reason.
    ASSERT_LT(c.pages, VHB_MAX_SEARCH_REQUESTS);
    run_with(&srv, c.pages + 4);
    ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "", kTid), 0) << vhb_error();
    EXPECT_EQ(g_s.list.n_items, c.visible);
    EXPECT_EQ(g_s.list.n_hidden, c.hidden_counted);
    // Counting goes on past the bound but keeping does not: in the second case 50001 hidden names
    // are counted and 50000 are held as records.
    EXPECT_EQ(g_s.list.items.n - g_s.list.visible.n,
              (size_t)std::min(c.hidden_counted, (int)VHB_MAX_LIST_ITEMS));
    EXPECT_EQ(g_s.list.cut, 1);
    const auto cmds = srv.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kNext), c.pages - 1);
    ASSERT_GE(cmds.size(), 2u);
    if (c.find_close) {
      EXPECT_EQ(cmds[cmds.size() - 2], kClose);
      EXPECT_EQ(cmds.back(), kFindClose);
    } else {
      EXPECT_EQ(cmds.back(), kClose) << "the server ended the search";
    }
    EXPECT_STREQ(vhb_item_name(&g_s.list, vhb_listing_item(&g_s.list, (size_t)c.visible - 1)),
                 c.last_visible);
  }
}

// Entries an open would refuse or could not name are left out and counted;
// a time the open reads as none is -1; a folder's EndOfFile says nothing.
// A name of separators alone names the folder itself ("d/\\" is "d"), a
// folder a walker would list for ever.
TEST_F(Search, EntriesAnOpenWouldRefuseAreCountedNotListed) {
  FolderServer srv;
  Entry nameless = file_entry("n", 1);
  nameless.name_len = 0;
  // Shows the rule the separator entries depend on: the path helper drops trailing separators, so
  // joining "d" with such a name leads back to "d". Listing it would give a recursive walk the
  // same folder again and again.
  char self[VHB_PATH_CAP];
  ASSERT_EQ(vhb_vpath("d/\\", self, sizeof self), 0);
  ASSERT_STREQ(self, "d");
  Entry big_dir = dir_entry("BigDir");
  // A file of this size would be left out. For a folder the field is ignored, so "BigDir" stays in
  // the listing with size -1.
  big_dir.eof = 0x8000000000000000ull;
  // Thirteen entries of which five are listed and eight are skipped. The hidden one with the
  // impossible size shows that the size is judged before the name is counted as hidden.
  srv.entries = {file_entry("minus-ten", 0xFFFFFFFFFFFFFFF6ull),
                 file_entry("two-to-63", 0x8000000000000000ull),
                 file_entry(".hidden-huge", 0xFFFFFFFFFFFFFFFFull),
                 nameless,
                 file_entry("largest", 0x7FFFFFFFFFFFFFFFull),
                 file_entry("zero-time", 3, 0),
                 file_entry("tick-time", 4, 1),
                 file_entry("before-1970", 5, kFt1970 - 10000000),
                 big_dir,
                 dir_entry("\\"),
                 dir_entry("/"),
                 dir_entry("\\/\\"),
                 file_entry("\\", 6)};
  run_with(&srv, 4);
  ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), 0) << vhb_error();
  EXPECT_EQ(all_records(g_s.list),
            (std::vector<std::string>{
                "largest|d/largest|file|9223372036854775807|1700000000000|32",
                "zero-time|d/zero-time|file|3|-1|32",
                "tick-time|d/tick-time|file|4|-1|32",
                "before-1970|d/before-1970|file|5|-1|32",
                "BigDir|d/BigDir|dir|-1|1700000000000|16",
            }));
  EXPECT_EQ(g_s.list.skipped, 8)
      << "two sizes, a hidden file's size, an empty name and four of separators alone";
  EXPECT_EQ(g_s.list.n_hidden, 0) << "an entry left out is not counted as hidden too";
  EXPECT_EQ(g_s.list.cut, 0);
}

// A server that answers every request just inside the time-out would hold
// a listing for thousands of time-outs; the call's deadline ends it after
// the few requests that fit, mid-wait, and the session is lost as after a
// time-out.
TEST_F(Search, ADeadlineEndsACallWhoseRepliesEachComeJustInTime) {
  // The delay is shorter than the time-out, so no single wait expires. Two answers take 500 ms and
  // a third would be complete at 750, so the deadline of 700 falls in the middle of the third
  // wait.
  static constexpr int kTimeout = 300, kDeadline = 700, kDelay = 250;
  FolderServer srv;
  srv.entries = files(1);
  srv.alter = [](const Req &q, int idx, const std::string &) {
    Entry e = file_entry("slow" + std::to_string(idx), 1);  // no EndOfSearch
    if (t2_sub(q) == 1) return trans_reply(q, ff_params(kSid, 1, false), page_bytes({e}));
    return trans_reply(q, fn_params(1, false), page_bytes({e}));
  };
  std::vector<PeerStep> script{Accept()};
  // More answers than can fit the deadline, so the script cannot run out first and end the call in
  // some other way.
  for (int i = 0; i < 12; i++)
    script.push_back(vhbtest::Respond([&srv](const std::string &m) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kDelay));
      return srv.serve(Req{m});
    }));
  peer_ = std::make_unique<LoopbackPeer>(std::move(script));
  ASSERT_TRUE(peer_->listening()) << peer_->why_not();
  connect_logged_on(peer_->port());
  g_s.timeout_ms = kTimeout;
  g_s.deadline_ms = kDeadline;
  // Called after both limits are set and before the listing, so that the listing runs as a call
  // with this deadline.
  vhb_call_begin(&g_s);
  previous();
  EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "slow", kTid), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "the call did not finish within its deadline of 700 ms");
  EXPECT_EQ(g_s.broken, 1) << "a reply may still be on its way";
  expect_previous();
  // The script also refers to `srv`, a local that is destroyed before the fixture's member, so the
  // peer has to be gone before the test returns.
  peer_.reset();  // stops the script: every request it answered is recorded
  // Each request takes at least kDelay, so no more than fit the deadline
  // were sent; the CLOSE after the failure is not sent over a lost session.
  const auto cmds = srv.commands();
  EXPECT_GE(cmds.size(), 1u);
  // 700 / 250 + 1 is 3: two requests that were answered in time and the one under way when the
  // deadline passed. Only an upper bound is checked, as a slow machine may get through fewer.
  EXPECT_LE(cmds.size(), (size_t)(kDeadline / kDelay + 1));
  EXPECT_EQ(cmds[0], kCreate);
  // g_s is shared by the tests, so the deadline is taken off again to keep it from ending a later
  // call.
  g_s.deadline_ms = 0;
}

TEST_F(Search, AFolderThatDoesNotOpenSendsNoSearch) {
  FolderServer srv;
  srv.create_status = 0xC0000103u;  // NOT_A_DIRECTORY
  run_with(&srv, 2);
  previous();
  EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "song.mp3", kTid), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhb_error(), "OPEN DIR: NOT_A_DIRECTORY");
  expect_previous();
  // The open gave no FID and started no search, so there is nothing to close and the refused
  // request is the only one sent.
  EXPECT_EQ(srv.commands(), std::vector<unsigned>{kCreate});
  EXPECT_EQ(g_s.last_status, 0xC0000103u);
}

}  // namespace
