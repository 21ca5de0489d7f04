// Loading the fake's tree document: which documents are refused, the
// defaults and rules of node, share and user entries, node ids from the
// shared counter in pre-order, the nesting limit, generated folders up to
// their cap, and a load replacing the switches, counters and ids.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_test_util.h"
#include "vhb_util/vhb_json.h"

using namespace faketest;

namespace {

/* ---- whole documents ------------------------------------------------------- */

struct doc_case {
  const char *what;
  std::string json;
  // What the load returns: 0 for an accepted document, -1 for a refused one.
  int want;
  // The share count left behind. It is 0 for a refused document, because the refusal also drops
  // the share loaded just before it.
  int nsh;
};

// The first rows show what is tolerated: a "root" or "users" of the wrong type is passed over, and
// so are unknown members. A missing or wrongly typed "shares", or one bad share name, refuses the
// whole document, even when a good share precedes the bad one.
TEST(FakeLoad, DocumentsAcceptedAndRefused) {
  // The two lengths sit on either side of the limit for a share name: 80 bytes load, 81 are
  // refused rather than cut.
  const std::string n80(80, 'n'), n81(81, 'n');
  const doc_case cases[] = {
      {"no shares", R"({"shares":[]})", 0, 0},
      {"two shares", R"({"shares":[{"name":"a"},{"name":"b","root":[]}]})", 0, 2},
      {"80-byte name", R"({"shares":[{"name":")" + n80 + R"("}]})", 0, 1},
      {"root not an array", R"({"shares":[{"name":"a","root":{}}]})", 0, 1},
      {"users not an array", R"({"shares":[],"users":7})", 0, 0},
      {"unknown members", R"({"shares":[],"x":[1,2]})", 0, 0},
      {"first shares wins", R"({"shares":[{"name":"a"}],"shares":5})", 0, 1},
      {"first shares wins, refused", R"({"shares":5,"shares":[]})", -1, 0},
      {"81-byte name", R"({"shares":[{"name":")" + n81 + R"("}]})", -1, 0},
      {"empty name", R"({"shares":[{"name":""}]})", -1, 0},
      {"name not a string", R"({"shares":[{"name":5}]})", -1, 0},
      {"no name", R"({"shares":[{"root":[]}]})", -1, 0},
      {"name with NUL", R"({"shares":[{"name":"a\u0000b"}]})", -1, 0},
      {"share empty object", R"({"shares":[{}]})", -1, 0},
      {"share not an object", R"({"shares":["a"]})", -1, 0},
      {"bad share after good", R"({"shares":[{"name":"a"},{"name":""}]})", -1, 0},
      {"shares missing", R"({"users":[]})", -1, 0},
      {"shares not an array", R"({"shares":{}})", -1, 0},
      {"empty object", "{}", -1, 0},
      {"root an array", "[]", -1, 0},
      {"root a string", R"("x")", -1, 0},
      {"empty text", "", -1, 0},
      {"trailing comma", R"({"shares":[],})", -1, 0},
      {"comment", R"({"shares":[]} // c)", -1, 0},
      {"text after root", R"({"shares":[]} {})", -1, 0},
      {"invalid UTF-8", "{\"shares\":[{\"name\":\"\xC3\x28\"}]}", -1, 0},
      {"single quotes", "{'shares':[]}", -1, 0},
  };
  for (const doc_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A good load first, so a refusal is seen to drop the earlier tree.
    ASSERT_EQ(load(R"({"shares":[{"name":"prev"}]})"), 0);
    // One share is loaded at this point, so a count of 0 shows that the old tree went and a count
    // of 2 that the new shares replaced it instead of adding to it.
    EXPECT_EQ(load(c.json), c.want);
    EXPECT_EQ(g_fake.nsh, c.nsh);
  }
  EXPECT_EQ(vhb_fake_load(nullptr), -1);
  EXPECT_EQ(vhb_fake_loaded(), 0);
}

// Returns the text the last load left. The length reported has to match the terminated string in
// the buffer, so it leaves out the NUL. The check is an EXPECT because an ASSERT cannot be used in
// a function that returns a value.
std::string load_text() {
  char t[4096];
  const size_t n = vhb_fake_load_text(t, sizeof t);
  EXPECT_EQ(n, strlen(t));
  return t;
}

TEST(FakeLoad, ARefusalSaysWhyAndWhere) {
  const struct {
    const char *json, *why;
  } cases[] = {
      {"{\"shares\":[\n {\"name\":\"a\" \"root\":[]}]}",
       "line 2, column 14 (byte 25): Missing a comma or '}' after an object member."},
      {"{\"shares\":[]} {}",
       "line 1, column 15 (byte 14): The document root must not be followed by other values."},
      {"", "line 1, column 1 (byte 0): The document is empty."},
      {"{\"shares\":5}", "\"shares\" is not an array"},
      {"{\"shares\":[{\"name\":\"\"}]}",
       "a share's \"name\" is not a text of 1 to 80 bytes without a NUL"},
      {"[]", "the tree is not an object with members"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(load(c.json), -1);
    EXPECT_EQ(load_text(), c.why);
  }
  // A NUL inside the text is named with its offset.
  const std::string nul("{\"shares\":[]}\0x", 15);
  vhb_jdoc doc;
  char why[128];
  // The parser is called directly with an explicit length, so it can see past the NUL: 13 bytes of
  // valid document, the NUL at offset 13 and one more byte. Column 14 is that offset counted from
  // 1.
  EXPECT_EQ(vhb_json_parse_why(&doc, nul.data(), nul.size(), why, sizeof why), -1);
  EXPECT_STREQ(why, "line 1, column 14 (byte 13): a NUL byte");
}

TEST(FakeLoad, UnknownKeysAreNamedWhereTheyStand) {
  ASSERT_EQ(load(R"({"shares":[{"name":"S","comment":"c","root":[{"name":"a","sise":5},
    {"name":"d","children":[{"name":"x","text":"t","colour":1},{"mtime":1,"nmae":"y"}]},7]}],
    "users":[{"name":"u","pass":"p","password":"p"}],"gest":true})"),
            0);
  // The order is that of the loader's walk, not of the document: the tree's own keys, then the
  // users, then the shares with their nodes in pre-order. So "gest" comes first although it stands
  // last. A node without a name is told by its parent's path and its index, as in S/d[1], and the
  // bare 7 in the root has no keys to report.
  EXPECT_EQ(load_text(),
            "unknown key \"gest\" in the tree, ignored\n"
            "unknown key \"password\" in users[0], ignored\n"
            "unknown key \"comment\" in the share S, ignored\n"
            "unknown key \"sise\" in S/a, ignored\n"
            "unknown key \"colour\" in S/d/x, ignored\n"
            "unknown key \"nmae\" in S/d[1], ignored\n");
  // The keys that are read stay quiet, and a load starts the text over.
  ASSERT_EQ(load(R"({"guest":true,"map_to_guest":false,"users":[{"name":"u","pass":"p"}],
    "shares":[{"name":"S","guest":true,"root":[{"name":"a","size":1,"mtime":2,"deny":true},
    {"name":"t","text":"x"},{"name":"g","generate":2,"prefix":"p","children":[]}]}]})"),
            0);
  EXPECT_EQ(load_text(), "");
  // Past the text's cap the rest are counted in one last line.
  std::string many = R"({"shares":[{"name":"S","root":[)";
  // The comma goes before every entry but the first, since a trailing one would be refused. Each
  // entry costs a line of 35 bytes, so 500 of them need 17500 bytes, far more than the 4096 byte
  // buffer holds.
  for (int i = 0; i < 500; i++) many += std::string(i ? "," : "") + R"({"name":"f","sise":1})";
  ASSERT_EQ(load(many + "]}]}"), 0);
  const std::string t = load_text();
  EXPECT_LT(t.size(), 4096u);
  // Every one is told: a line each, or in the count of the last line.
  const size_t last = t.rfind("\nand ");
  ASSERT_NE(last, std::string::npos);
  long more = 0;
  ASSERT_EQ(sscanf(t.c_str() + last, "\nand %ld more unknown keys\n", &more), 1);
  size_t lines = 0;
  // The pattern includes the line's newline, so a line cut short by the cap would not be counted
  // and the sum below would miss 500. Moving on by one byte after a match is enough to find the
  // next one.
  for (size_t at = 0;
       (at = t.find("unknown key \"sise\" in S/f, ignored\n", at)) != std::string::npos; at++)
    lines++;
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(lines + (size_t)more, 500u);
  // The sscanf above is satisfied once it has read the number, whatever follows. This comparison
  // pins the rest of the line and that nothing comes after it.
  EXPECT_EQ(t.substr(last), "\nand " + std::to_string(more) + " more unknown keys\n");
}

TEST(FakeLoad, ShareRootsAndNames) {
  ASSERT_EQ(load(R"({"shares":[{"name":"Media","root":[{"name":"a"}]},{"name":"Empty"}]})"), 0);
  ASSERT_EQ(g_fake.nsh, 2);
  EXPECT_STREQ(g_fake.sh[0].name, "Media");
  EXPECT_STREQ(g_fake.sh[1].name, "Empty");
  // A share gets a root folder even when its entry has no "root", so code that walks a share need
  // not test for a missing one. The root has an empty name and no parent, which is what ends a
  // walk upwards.
  for (int i = 0; i < 2; i++) {
    const vhb_fnode *r = share_root(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, VHB_FAKE_FOLDER);
    EXPECT_STREQ(r->name, "");
    EXPECT_EQ(r->mtime, 1700000000);
    EXPECT_EQ(r->parent, nullptr);
  }
  EXPECT_EQ(share_root(0)->nkids, 1u);
  EXPECT_EQ(share_root(0)->kids[0]->parent, share_root(0));
  EXPECT_EQ(share_root(1)->nkids, 0u);
}

/* ---- node entries ---------------------------------------------------------- */

struct node_case {
  // Names the case in a failure's trace.
  const char *what;
  std::string entry;
  const char *name;
  int type;
  int64_t size;
  int64_t mtime;
  const char *text; /* null: synthetic content */
  // The children's names in the order the loader stored them, before any sorting; empty for a
  // file.
  std::vector<std::string> kids;
};

// An array in "children" or an integer in "generate" makes a folder, even an empty one; everything
// else is a file. A folder has size 0 and no text, whatever its entry says. A member of the wrong
// type counts as absent, so a node entry never refuses the document here, unlike a share's name.
TEST(FakeLoad, NodeRulesAndDefaults) {
  // The time a node gets when its entry has no integer "mtime".
  const int64_t T = 1700000000;
  const node_case cases[] = {
      {"plain file", R"({"name":"a"})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"not an object", "5", "", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"array entry", R"(["x"])", "", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"empty object", "{}", "", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"name not a string", R"({"name":5,"size":3})", "", VHB_FAKE_FILE, 3, T, nullptr, {}},
      {"name cut at NUL", R"({"name":"ab\u0000cd"})", "ab", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"unicode name", R"({"name":"caf\u00e9"})", "caf\xC3\xA9", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"size", R"({"name":"a","size":12})", "a", VHB_FAKE_FILE, 12, T, nullptr, {}},
      {"size above 4 GiB",
       R"({"name":"a","size":6000000000})",
       "a",
       VHB_FAKE_FILE,
       6000000000LL,
       T,
       nullptr,
       {}},
      {"size beyond int64",
       R"({"name":"a","size":18446744073709551615})",
       "a",
       VHB_FAKE_FILE,
       INT64_MAX,
       T,
       nullptr,
       {}},
      {"size real", R"({"name":"a","size":1.5})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"size exponent", R"({"name":"a","size":1e3})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"size string", R"({"name":"a","size":"7"})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"size negative", R"({"name":"a","size":-3})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"mtime", R"({"name":"a","mtime":86400})", "a", VHB_FAKE_FILE, 0, 86400, nullptr, {}},
      {"mtime negative", R"({"name":"a","mtime":-5})", "a", VHB_FAKE_FILE, 0, -5, nullptr, {}},
      {"mtime real", R"({"name":"a","mtime":1.5})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"mtime bool", R"({"name":"a","mtime":true})", "a", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"text", R"({"name":"t","text":"hello"})", "t", VHB_FAKE_FILE, 5, T, "hello", {}},
      {"text beats size",
       R"({"name":"t","size":99,"text":"hey"})",
       "t",
       VHB_FAKE_FILE,
       3,
       T,
       "hey",
       {}},
      {"empty text", R"({"name":"t","text":""})", "t", VHB_FAKE_FILE, 0, T, "", {}},
      {"text not a string",
       R"({"name":"t","text":5,"size":2})",
       "t",
       VHB_FAKE_FILE,
       2,
       T,
       nullptr,
       {}},
      {"duplicate keys: first wins",
       R"({"name":"one","name":"two","size":1,"size":2})",
       "one",
       VHB_FAKE_FILE,
       1,
       T,
       nullptr,
       {}},
      {"folder",
       R"({"name":"d","children":[{"name":"x"},{"name":"y"}]})",
       "d",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {"x", "y"}},
      {"children and text",
       R"({"name":"d","children":[],"text":"abc"})",
       "d",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {}},
      {"children not an array",
       R"({"name":"d","children":{},"size":4})",
       "d",
       VHB_FAKE_FILE,
       4,
       T,
       nullptr,
       {}},
      {"generate",
       R"({"name":"g","generate":3,"prefix":"P"})",
       "g",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {"P0", "P1", "P2"}},
      {"generate after children",
       R"({"name":"g","children":[{"name":"c"}],"generate":2})",
       "g",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {"c", "f0", "f1"}},
      {"generate turns a file into a folder",
       R"({"name":"g","size":9,"text":"x","generate":1})",
       "g",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {"f0"}},
      {"generate 0", R"({"name":"g","generate":0})", "g", VHB_FAKE_FOLDER, 0, T, nullptr, {}},
      {"generate negative",
       R"({"name":"g","generate":-4})",
       "g",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {}},
      {"generate real", R"({"name":"g","generate":2.0})", "g", VHB_FAKE_FILE, 0, T, nullptr, {}},
      {"prefix not a string",
       R"({"name":"g","generate":2,"prefix":7})",
       "g",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {"f0", "f1"}},
      {"empty prefix",
       R"({"name":"g","generate":2,"prefix":""})",
       "g",
       VHB_FAKE_FOLDER,
       0,
       T,
       nullptr,
       {"0", "1"}},
  };
  for (const node_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(one_share(c.entry)), 0);
    // The entry under test is the only one in the share's root, hence share 0, child 0.
    const vhb_fnode *n = node_at(0, {0});
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, c.name);
    EXPECT_EQ(n->type, c.type);
    EXPECT_EQ(n->size, c.size);
    EXPECT_EQ(n->mtime, c.mtime);
    // Null and empty text differ: "text":"" gives a non-null pointer with length 0, while null
    // marks a file whose content is made up from its size.
    if (c.text) {
      ASSERT_NE(n->text, nullptr);
      // Built from the stored length, so a wrong textn fails here even when the bytes are right.
      EXPECT_EQ(std::string(n->text, n->textn), c.text);
    } else {
      EXPECT_EQ(n->text, nullptr);
    }
    EXPECT_EQ(kid_names(n), c.kids);
    for (size_t i = 0; i < n->nkids; i++) EXPECT_EQ(n->kids[i]->parent, n);
  }
}

TEST(FakeLoad, TextKeepsEmbeddedNulAndMultibyte) {
  ASSERT_EQ(load(one_share(R"({"name":"t","text":"a\u0000b\u00e9"})")), 0);
  const vhb_fnode *n = node_at(0, {0});
  ASSERT_NE(n, nullptr);
  // The escapes are decoded first: one byte each for a, NUL and b, and two for the accented
  // letter, 5 in all. Unlike a name, a text is not cut at the NUL, so readers must go by textn and
  // not by strlen.
  ASSERT_EQ(n->textn, 5u);
  EXPECT_EQ(n->size, 5);
  // The explicit 5 is needed here too, or the expected string would end at its NUL.
  EXPECT_EQ(std::string(n->text, n->textn), std::string("a\0b\xC3\xA9", 5));
}

TEST(FakeLoad, GeneratedFilesSizesTimesAndNames) {
  ASSERT_EQ(load(one_share(R"({"name":"g","generate":4,"prefix":"clip-"})")), 0);
  const vhb_fnode *g = node_at(0, {0});
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nkids, 4u);
  // The index goes into name, size and time alike: the file at index 3 is clip-3 with 3 bytes and
  // a time 3 seconds past the default. Tests can therefore recognise a generated file by its size
  // alone.
  for (size_t i = 0; i < 4; i++) {
    const vhb_fnode *k = g->kids[i];
    EXPECT_EQ(std::string(k->name), "clip-" + std::to_string(i));
    EXPECT_EQ(k->type, VHB_FAKE_FILE);
    EXPECT_EQ(k->size, (int64_t)i);
    EXPECT_EQ(k->mtime, 1700000000 + (int64_t)i);
    EXPECT_EQ(k->text, nullptr);
  }
}

TEST(FakeLoad, GeneratedNamesCutTo63BytesOnCharacterBoundaries) {
  const std::string p70(70, 'p');
  // 62 ASCII bytes, then a 2-byte character that would straddle the cut.
  const std::string p61e = std::string(62, 'q') + "\\u00e9";
  ASSERT_EQ(load(one_share(R"({"name":"a","generate":1,"prefix":")" + p70 + R"("},)" +
                           R"({"name":"b","generate":1,"prefix":")" + p61e + R"("})")),
            0);
  const vhb_fnode *a = node_at(0, {0, 0}), *b = node_at(0, {1, 0});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The index is appended before the cut. The first name is 70 + 1 = 71 bytes and loses its digit
  // along with the excess. The second is 62 + 2 + 1 = 65 bytes; a cut at 63 would split the 2-byte
  // character, so it falls back to 62.
  EXPECT_EQ(std::string(a->name), std::string(63, 'p'));
  EXPECT_EQ(std::string(b->name), std::string(62, 'q'));
}

TEST(FakeLoad, DenyAndGuestsRecorded) {
  ASSERT_EQ(load(one_share(R"({"name":"a","deny":true},{"name":"b","deny":1},)"
                           R"({"name":"c","deny":"true"},{"name":"d"})")),
            0);
  // Only a JSON true denies: the number 1 and the string "true" leave the node open, as does a
  // missing member.
  const int want[] = {1, 0, 0, 0};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(node_at(0, {i})->deny, want[i]) << i;

  // The tree's "guest": by default whether it has no users; a boolean
  // decides, in a tree without users too.
  struct guest_case {
    const char *doc;
    // The expected values of both switches. Neither follows the other: map_to_guest is off unless
    // it is a boolean true, whatever "guest" says.
    int guest, map_to_guest;
  } cases[] = {
      {R"({"shares":[]})", 1, 0},
      {R"({"shares":[],"guest":false})", 0, 0},
      {R"({"shares":[],"users":[{"name":"u"}]})", 0, 0},
      {R"({"shares":[],"users":[{"name":"u"}],"guest":true})", 1, 0},
      {R"({"shares":[],"users":[{"name":"u"}],"guest":1})", 0, 0},
      {R"({"shares":[],"users":[{"pass":"p"}]})", 1, 0},  // the user is skipped
      {R"({"shares":[],"users":[{"name":"u"}],"map_to_guest":true})", 0, 1},
      {R"({"shares":[],"users":[{"name":"u"}],"map_to_guest":"yes"})", 0, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(load(c.doc), 0) << c.doc;
    EXPECT_EQ(g_fake.guest, c.guest) << c.doc;
    EXPECT_EQ(g_fake.map_to_guest, c.map_to_guest) << c.doc;
    // None of these documents has a share, so the tree's own value is the whole answer.
    EXPECT_EQ(vhb_fake_guest_anywhere(), c.guest) << c.doc;
  }
  // A share's own boolean "guest" outweighs the tree's.
  const struct {
    const char *tree;
    // The expected guest value of the shares a, b and c.
    int a, b, c;
  } shares[] = {
      {R"("guest":true,)", 1, 0, 1},
      {"", 1, 0, 0},
  };
  for (const auto &k : shares) {
    const std::string doc = std::string(R"({"users":[{"name":"u"}],)") + k.tree +
                            R"("shares":[{"name":"a","guest":true},{"name":"b","guest":false},)"
                            R"({"name":"c","guest":"no"}]})";
    ASSERT_EQ(load(doc), 0) << doc;
    ASSERT_EQ(g_fake.nsh, 3);
    EXPECT_EQ(g_fake.sh[0].guest, k.a) << doc;
    EXPECT_EQ(g_fake.sh[1].guest, k.b) << doc;
    // The string "no" is not a boolean, so c takes the tree's value: 1 where the tree says true,
    // and 0 where the tree is silent but has a user.
    EXPECT_EQ(g_fake.sh[2].guest, k.c) << doc;
    // In the second document the tree allows no guest, yet share a does, and one such share is
    // enough.
    EXPECT_EQ(vhb_fake_guest_anywhere(), 1) << doc;
  }
  ASSERT_EQ(load(R"({"users":[{"name":"u"}],"shares":[{"name":"b","guest":false}]})"), 0);
  // The opposite case: a tree with a user and a share that says false leave no place for a guest.
  EXPECT_EQ(vhb_fake_guest_anywhere(), 0);
}

/* ---- users ----------------------------------------------------------------- */

TEST(FakeLoad, UsersKeptSkippedAndCut) {
  const std::string n130(130, 'u'), p300(300, 'p');
  // A user needs a string "name", which may be empty; entries without one are skipped without
  // refusing the document. A missing or non-string "pass" gives an empty password. Overlong values
  // are cut, to 128 bytes for the name and 256 for the password, where an overlong share name
  // would be refused.
  ASSERT_EQ(load(R"({"shares":[],"users":[)"
                 R"({"name":"Alice","pass":"pw1"},)"
                 R"(5, {}, {"pass":"x"}, {"name":7,"pass":"y"},)"
                 R"({"name":"nopass"},)"
                 R"({"name":"numpass","pass":12},)"
                 R"({"name":")" +
                 n130 + R"(","pass":")" + p300 +
                 R"("},)"
                 R"({"name":"","pass":"z"},)"
                 R"({"name":"dup","name":"second","pass":"a","pass":"b"}]})"),
            0);
  struct {
    std::string name, pass;
  } want[] = {{"Alice", "pw1"}, {"nopass", ""},
              {"numpass", ""},  {std::string(128, 'u'), std::string(256, 'p')},
              {"", "z"},        {"dup", "a"}};
  // Ten entries stand in the document. The 5, the empty object, the one with only a password and
  // the one named 7 are skipped, and the six kept close up without gaps.
  ASSERT_EQ(g_fake.nus, 6);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(g_fake.us[i].name, want[i].name) << i;
    EXPECT_EQ(g_fake.us[i].pass, want[i].pass) << i;
  }
}

/* ---- ids --------------------------------------------------------------------- */

TEST(FakeIds, PreOrderFromTheSharedCounter) {
  const std::string doc = R"({"shares":[
      {"name":"A","root":[
        {"name":"d","children":[{"name":"x"},{"name":"e","children":[{"name":"y"}]}],
         "generate":2},
        {"name":"z"}]},
      {"name":"B","root":[{"name":"w"}]}]})";
  // The second round expects the very same ids, which holds only if each load starts the counter
  // over.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(load(doc), 0);
    // A node's id is 1000 plus the counter after its step, so the first root gets 1001. A folder
    // takes its id before its children do, and a share is numbered to its end before the next one
    // begins.
    EXPECT_EQ(share_root(0)->fileid, 1001u);
    EXPECT_EQ(node_at(0, {0})->fileid, 1002u);        // d
    EXPECT_EQ(node_at(0, {0, 0})->fileid, 1003u);     // x
    EXPECT_EQ(node_at(0, {0, 1})->fileid, 1004u);     // e
    EXPECT_EQ(node_at(0, {0, 1, 0})->fileid, 1005u);  // y
    EXPECT_EQ(node_at(0, {0, 2})->fileid, 1006u);     // f0, after the listed children
    EXPECT_EQ(node_at(0, {0, 3})->fileid, 1007u);     // f1
    EXPECT_EQ(node_at(0, {1})->fileid, 1008u);        // z
    EXPECT_EQ(share_root(1)->fileid, 1009u);
    EXPECT_EQ(node_at(1, {0})->fileid, 1010u);  // w
    // Ten nodes were numbered, two of them roots, so the counter rests at the last value used and
    // not at the next free one.
    EXPECT_EQ(g_fake.next_id, 10u);
  }
  // Handle and search ids advance the same counter.
  EXPECT_EQ(vhb_fake_new_fid(), (11u << 4 | 1));
  // The handle above took 11, so the search id is 12 as it stands. The handle after it takes 13
  // and becomes 13 * 16 + 1 = 209. The set low bit means that a handle can never be 0.
  EXPECT_EQ(vhb_fake_new_sid(), 12u);
  EXPECT_EQ(vhb_fake_new_fid(), (13u << 4 | 1));
  EXPECT_EQ(g_fake.next_id, 13u);
  // A reload starts the counter again.
  ASSERT_EQ(load(doc), 0);
  EXPECT_EQ(g_fake.next_id, 10u);
}

TEST(FakeIds, FidAndSidKeepTheirLow16Bits) {
  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  // Set directly to reach the overflow without thousands of calls. The counter steps to 0x12345
  // first; shifted and marked it is 0x123451, of which 0x3451 remains.
  g_fake.next_id = 0x12344;
  EXPECT_EQ(vhb_fake_new_fid(), (0x12345u << 4 | 1) & 0xFFFFu);
  // The next step gives 0x2FFFF, whose low 16 bits are all set: the last search id before the
  // wrap.
  g_fake.next_id = 0x2FFFE;
  EXPECT_EQ(vhb_fake_new_sid(), 0xFFFFu);
  // Zero means "no search id": the counter steps over it.
  EXPECT_EQ(vhb_fake_new_sid(), 1u);
  // From 0x2FFFF the counter went to 0x30000, whose low 16 bits are 0, and so on to 0x30001. One
  // call used two values.
  EXPECT_EQ(g_fake.next_id, 0x30001u);
}

/* ---- nesting limit --------------------------------------------------------- */

/* A chain of `levels` nested folders below a share's root, a file at the end. */
std::string nested(int levels) {
  std::string s, e;
  // The leaf counts as a level, so there is one folder fewer: nested(3) is two folders and the
  // file. The openers and the closers grow side by side and are joined around the leaf at the end.
  for (int i = 0; i < levels - 1; i++) {
    s += R"({"name":"d","children":[)";
    e += "]}";
  }
  return one_share(s + R"({"name":"leaf"})" + e);
}

TEST(FakeLoad, NestingUpTo256LevelsOnly) {
  ASSERT_EQ(load(nested(256)), 0);
  const vhb_fnode *n = share_root(0);
  int depth = 0;
  // Each folder in the chain has one child and the leaf has none, so following the first child
  // visits every node and stops at the leaf.
  while (n->nkids) {
    n = n->kids[0];
    depth++;
  }
  EXPECT_EQ(depth, 256);
  EXPECT_STREQ(n->name, "leaf");
  // 256 nodes below the root and the root itself.
  EXPECT_EQ(g_fake.next_id, 257u);

  EXPECT_EQ(load(nested(257)), -1);
  EXPECT_EQ(g_fake.nsh, 0);
  // Far deeper than the limit: refused, never walked recursively to the end.
  EXPECT_EQ(load(nested(20000)), -1);
  // A deep array nest that is not a node chain is only JSON, and parses.
  EXPECT_EQ(load(R"({"shares":[],"x":)" + std::string(50000, '[') + std::string(50000, ']') + "}"),
            0);
}

/* ---- generated folders at their cap ----------------------------------------- */

TEST(FakeLoad, GeneratedFolderCappedAt200000AndSortsFast) {
  // The second entry shows that the load goes on after a capped folder, and its id tells how many
  // files were really made.
  ASSERT_EQ(load(one_share(R"({"name":"big","generate":250000},{"name":"after"})")), 0);
  vhb_fnode *big = node_at(0, {0});
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->nkids, 200000u);
  EXPECT_STREQ(big->kids[199999]->name, "f199999");
  EXPECT_EQ(big->kids[199999]->size, 199999);
  // The root has 1001, the folder 1002, its 200000 files run up to 201002, and this node follows
  // with 201003.
  EXPECT_EQ(node_at(0, {1})->fileid, 1001u + 1 + 1 + 200000);
  // Generation order is numeric, byte order is not: a real reordering.
  ASSERT_EQ(vhb_fake_sort_children(big), 0);
  // The sort works in place on the folder's child array, which is why the pointer is not const. By
  // bytes f10 comes before f2 and f199999 before f2 as well, so the last name is f99999.
  EXPECT_STREQ(big->kids[0]->name, "f0");
  EXPECT_STREQ(big->kids[1]->name, "f1");
  EXPECT_STREQ(big->kids[2]->name, "f10");
  EXPECT_STREQ(big->kids[199999]->name, "f99999");
  size_t out_of_order = 0;
  // Equal neighbours count as out of order too, since generated names in this folder are distinct.
  // Counting first gives one failure message instead of up to 199999.
  for (size_t i = 1; i < big->nkids; i++)
    if (strcmp(big->kids[i - 1]->name, big->kids[i]->name) >= 0) out_of_order++;
  EXPECT_EQ(out_of_order, 0u);
  // The path is matched without regard to case, and still finds the right file after the
  // reordering: the size equals the index in its name.
  EXPECT_EQ(vhb_fake_resolve(share_root(0), "BIG/F123456")->size, 123456);

  // A huge unsigned count is still the cap.
  ASSERT_EQ(load(one_share(R"({"name":"big","generate":18446744073709551615})")), 0);
  // The value is the largest unsigned 64-bit number. Taken as a signed one it would be -1, and a
  // negative count makes an empty folder.
  EXPECT_EQ(node_at(0, {0})->nkids, 200000u);
}

/* ---- reset at load ----------------------------------------------------------- */

TEST(FakeLoad, LoadResetsSwitchesCountersAndChallenge) {
  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  const char *names[] = {"sign_required", "refuse_nt1", "garbage", "logon_fail",
                         "no_ipc",        "no_extsec",  "page"};
  // The 9 differs from every value expected after the reload, including the page default, so a
  // switch the load forgot would show.
  for (const char *s : names) ASSERT_EQ(vhb_fake_fault(s, 9), 0) << s;
  vhb_fake_count_frame(0x72);
  // Zeroed by hand so that the check below can tell whether the load wrote a new challenge.
  memset(g_fake_challenge, 0, sizeof g_fake_challenge);

  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  EXPECT_EQ(g_fake.sign_required, 0);
  EXPECT_EQ(g_fake.refuse_nt1, 0);
  EXPECT_EQ(g_fake.garbage, 0);
  EXPECT_EQ(g_fake.logon_fail, 0);
  EXPECT_EQ(g_fake.no_ipc, 0);
  EXPECT_EQ(g_fake.no_extsec, 0);
  // The one switch here whose resting value is not 0.
  EXPECT_EQ(g_fake.page, 50);
  EXPECT_EQ(vhb_fake_count(0x72), 0);
  const uint8_t zero[8] = {};
  EXPECT_NE(memcmp(g_fake_challenge, zero, 8), 0);
  // The challenge is held in two places, and a load has to leave both the same.
  EXPECT_EQ(memcmp(g_fake_challenge, g_fake.challenge, 8), 0);

  // A refused load also clears the switches and leaves nothing loaded.
  ASSERT_EQ(vhb_fake_fault("garbage", 3), 0);
  EXPECT_EQ(load("{}"), -1);
  // The document parses and is refused only for its missing "shares", yet the switch set to 3 is
  // back at 0.
  EXPECT_EQ(g_fake.garbage, 0);
  EXPECT_EQ(g_fake.page, 50);
}

}  // namespace
