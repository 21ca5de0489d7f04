/* Loading the fake server's tree document: shares, users and the node tree
 * with its ids from the one shared counter, plus the switches, the command
 * counters and the fixed challenge. A load replaces everything; a refused
 * document leaves no tree loaded, so the transports will not use the fake. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_internal.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"

vhb_fake_server g_fake;
uint8_t g_fake_challenge[8];
uint64_t g_fake_gen;

static pthread_mutex_t g_tree_mu = PTHREAD_MUTEX_INITIALIZER;

void vhb_fake_lock(void) {
  pthread_mutex_lock(&g_tree_mu);
}

void vhb_fake_unlock(void) {
  pthread_mutex_unlock(&g_tree_mu);
}

/* The server challenge of every NEGOTIATE and CHALLENGE the fake sends. Any
 * fixed value serves: the fake checks responses to it, never how they were
 * made. */
static const uint8_t TREE_CHALLENGE[8] = {0x76, 0x68, 0x62, 0x66, 0x61, 0x6B, 0x65, 0x21};

/* ---- nodes ---------------------------------------------------------------- */

/* A node and its name in one block; the name is cut at an embedded NUL. */
static vhb_fnode *tree_node_new(const char *name, size_t len, vhb_fnode *parent) {
  len = name ? strnlen(name, len) : 0;
  if (len > SIZE_MAX - sizeof(vhb_fnode) - 1) return nullptr;
  vhb_fnode *n = static_cast<vhb_fnode *>(calloc(1, sizeof(vhb_fnode) + len + 1));
  if (!n) return nullptr;
  char *nm = reinterpret_cast<char *>(n + 1);
  if (len) memcpy(nm, name, len);
  nm[len] = '\0';
  n->name = nm;
  n->type = VHB_FAKE_FILE;
  n->mtime = VHB_FAKE_DEFAULT_MTIME;
  n->parent = parent;
  return n;
}

/* Releases a subtree; its depth is bounded by the loader. */
static void tree_node_free(vhb_fnode *n) {
  if (!n) return;
  for (size_t i = 0; i < n->nkids; i++) tree_node_free(n->kids[i]);
  free(n->kids);
  free(n->text);
  free(n);
}

static int tree_kid_add(vhb_fnode *d, vhb_fnode *k) {
  void *p = d->kids;
  if (vhb_vec_grow_raw(&p, &d->kcap, d->nkids + 1, sizeof(vhb_fnode *)) != 0) return -1;
  d->kids = static_cast<vhb_fnode **>(p);
  d->kids[d->nkids++] = k;
  return 0;
}

/* Node ids are handed out in registration (pre-)order from the shared counter. */
static void tree_reg(vhb_fnode *n) {
  n->fileid = VHB_FAKE_ID_BASE + g_fake.next_id++;
}

/* ---- document values ------------------------------------------------------ */

/* An "integer" member as int64 (an unsigned one above the int64 range comes
 * out as INT64_MAX): 0, or -1 when absent or not an integer. */
static int tree_int(const vhb_jval *o, const char *key, int64_t *out) {
  const vhb_jval *v = vhb_json_get(o, key);
  if (!vhb_json_is_integer(v)) return -1;
  if (vhb_json_int64(v, out) != 0) *out = INT64_MAX;
  return 0;
}

static int tree_nonempty_object(const vhb_jval *v) {
  return v && v->IsObject() && v->MemberCount() > 0;
}

static int tree_true(const vhb_jval *o, const char *key) {
  const vhb_jval *v = vhb_json_get(o, key);
  return v && v->IsTrue();
}

/* A boolean member as 1 or 0, or def when it is absent or no boolean. */
static int tree_bool(const vhb_jval *o, const char *key, int def) {
  const vhb_jval *v = vhb_json_get(o, key);
  return v && v->IsBool() ? (v->IsTrue() ? 1 : 0) : def;
}

/* Copies at most cap-1 bytes of a string member (empty when not a string). */
static void tree_copy_str(const vhb_jval *o, const char *key, char *out, size_t cap) {
  size_t n = 0;
  const char *s = vhb_json_str(vhb_json_get(o, key), &n);
  if (!s) n = 0;
  if (n > cap - 1) n = cap - 1;
  if (n) memcpy(out, s, n);
  out[n] = '\0';
}

/* ---- node building -------------------------------------------------------- */

/* The generated files of a "generate" folder, appended after its children.
 * Names are cut at a UTF-8 character boundary so they stay valid UTF-8. */
static void tree_generate(vhb_fnode *d, const vhb_jval *o, int64_t count) {
  if (count <= 0) return;
  if (count > VHB_FAKE_GENERATE_MAX) count = VHB_FAKE_GENERATE_MAX;
  size_t plen = 0;
  const char *prefix = vhb_json_str(vhb_json_get(o, "prefix"), &plen);
  if (!prefix) prefix = "f";
  void *p = d->kids;
  if (vhb_vec_grow_raw(&p, &d->kcap, d->nkids + (size_t)count, sizeof(vhb_fnode *)) == 0)
    d->kids = static_cast<vhb_fnode **>(p);
  for (int64_t i = 0; i < count; i++) {
    /* One byte more than is kept, so the first dropped byte can be seen. */
    char nm[VHB_FAKE_GEN_NAME_MAX + 2];
    const int w = snprintf(nm, sizeof nm, "%s%lld", prefix, (long long)i);
    if (w < 0) return;
    size_t len = (size_t)w;
    if (len > VHB_FAKE_GEN_NAME_MAX) {
      len = VHB_FAKE_GEN_NAME_MAX;
      while (len > 0 && (static_cast<unsigned char>(nm[len]) & 0xC0) == 0x80) len--;
    }
    vhb_fnode *k = tree_node_new(nm, len, d);
    if (!k) return;
    k->size = i;
    k->mtime = VHB_FAKE_DEFAULT_MTIME + i;
    tree_reg(k);
    if (tree_kid_add(d, k) != 0) {
      tree_node_free(k);
      return;
    }
  }
}

/* One node and its subtree from an entry of "root" or "children". null when
 * the entry is dropped (allocation failure) or, with *too_deep set, when the
 * nesting passes the limit, which refuses the whole document. */
static vhb_fnode *tree_build(const vhb_jval *o, vhb_fnode *parent, int depth, int *too_deep) {
  if (depth > VHB_FAKE_MAX_DEPTH) {
    *too_deep = 1;
    return nullptr;
  }
  const int obj = tree_nonempty_object(o);
  size_t nl = 0;
  const char *nm = obj ? vhb_json_str(vhb_json_get(o, "name"), &nl) : nullptr;
  vhb_fnode *n = tree_node_new(nm, nm ? nl : 0, parent);
  if (!n) return nullptr;
  if (obj) tree_int(o, "mtime", &n->mtime);
  tree_reg(n);
  if (!obj) return n;
  n->deny = tree_true(o, "deny");

  const vhb_jval *ch = vhb_json_get(o, "children");
  if (ch && ch->IsArray()) {
    n->type = VHB_FAKE_FOLDER;
    for (const vhb_jval &e : ch->GetArray()) {
      vhb_fnode *k = tree_build(&e, n, depth + 1, too_deep);
      if (*too_deep) break;
      if (k && tree_kid_add(n, k) != 0) tree_node_free(k);
    }
    if (*too_deep) {
      tree_node_free(n);
      return nullptr;
    }
  } else {
    size_t tn = 0;
    const char *t = vhb_json_str(vhb_json_get(o, "text"), &tn);
    if (t) {
      n->text = static_cast<char *>(malloc(tn + 1));
      if (!n->text) {
        tree_node_free(n);
        return nullptr;
      }
      memcpy(n->text, t, tn);
      n->text[tn] = '\0';
      n->textn = tn;
      n->size = (int64_t)tn;
    } else {
      tree_int(o, "size", &n->size);
      /* A negative size describes no file; such an entry is empty. */
      if (n->size < 0) n->size = 0;
    }
  }

  int64_t gen = 0;
  if (tree_int(o, "generate", &gen) == 0) {
    /* A folder holds no content of its own. */
    n->type = VHB_FAKE_FOLDER;
    n->size = 0;
    free(n->text);
    n->text = nullptr;
    n->textn = 0;
    tree_generate(n, o, gen);
  }
  return n;
}

/* ---- what a load says ----------------------------------------------------- */

/* The last load's text: why it refused the document, or its warnings, one
 * a line. Bounded: the warnings past the cap are counted in a last line. */
enum { TREE_TEXT_CAP = 4096, TREE_WARN_ROOM = TREE_TEXT_CAP - 64, TREE_WHERE_CAP = 512 };
static char g_tree_text[TREE_TEXT_CAP];
static size_t g_tree_text_len;
static long g_tree_warn_more;

static void tree_say(const char *fmt, ...) VHB_PRINTF(1, 2);
static void tree_say(const char *fmt, ...) {
  char line[TREE_WHERE_CAP + 128];
  va_list ap;
  va_start(ap, fmt);
  const int w = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (w < 0) return;
  const size_t n = strlen(line);
  if (g_tree_text_len + n + 1 >= TREE_WARN_ROOM) {
    g_tree_warn_more++;
    return;
  }
  memcpy(g_tree_text + g_tree_text_len, line, n);
  g_tree_text_len += n;
  g_tree_text[g_tree_text_len++] = '\n';
  g_tree_text[g_tree_text_len] = '\0';
}

/* The document refused: the text is the reason alone. -1. */
static int tree_refuse(const char *why) {
  snprintf(g_tree_text, sizeof g_tree_text, "%s", why);
  g_tree_text_len = strlen(g_tree_text);
  return -1;
}

/* The keys each kind of object knows. */
static const char *const TREE_KEYS_TOP[] = {"users", "shares", "guest", "map_to_guest", nullptr};
static const char *const TREE_KEYS_USER[] = {"name", "pass", nullptr};
static const char *const TREE_KEYS_SHARE[] = {"name", "guest", "root", nullptr};
static const char *const TREE_KEYS_ENTRY[] = {"name", "mtime",    "deny",   "children", "text",
                                              "size", "generate", "prefix", nullptr};

/* Warns of each member of the object o whose key is not in `known`; `where`
 * names o. */
static void tree_known(const vhb_jval *o, const char *const *known, const char *where) {
  if (!o || !o->IsObject()) return;
  for (auto m = o->MemberBegin(); m != o->MemberEnd(); ++m) {
    const char *k = m->name.GetString();
    const size_t kn = m->name.GetStringLength();
    int ok = 0;
    for (const char *const *w = known; *w && !ok; w++) ok = strlen(*w) == kn && !memcmp(*w, k, kn);
    if (!ok) tree_say("unknown key \"%.*s\" in %s, ignored", kn > 64 ? 64 : (int)kn, k, where);
  }
}

/* Appends "/name" of entry o (or "[i]" without a name) to the where text
 * at w (length *n); the caller cuts it back. */
static void tree_where_push(char *w, size_t *n, const vhb_jval *o, size_t i) {
  size_t nl = 0;
  const char *nm = vhb_json_str(vhb_json_get(o, "name"), &nl);
  const size_t room = TREE_WHERE_CAP - *n;
  const int k = nm ? snprintf(w + *n, room, "/%.*s", nl > 255 ? 255 : (int)nl, nm)
                   : snprintf(w + *n, room, "[%zu]", i);
  if (k > 0) *n += (size_t)k < room ? (size_t)k : room - 1;
}

/* The entries of a "root" or "children" array, each checked, below
 * `where`; the nesting is bounded as the load bounds it. */
static void tree_check_entries(const vhb_jval *arr, char *w, size_t n, int depth) {
  if (!arr || !arr->IsArray() || depth > VHB_FAKE_MAX_DEPTH) return;
  size_t i = 0;
  for (const vhb_jval &e : arr->GetArray()) {
    size_t m = n;
    tree_where_push(w, &m, &e, i++);
    tree_known(&e, TREE_KEYS_ENTRY, w);
    tree_check_entries(vhb_json_get(&e, "children"), w, m, depth + 1);
    w[n] = '\0';
  }
}

/* Warns of every key in the document that the loader does not read. */
static void tree_check_keys(const vhb_jval *doc) {
  tree_known(doc, TREE_KEYS_TOP, "the tree");
  char w[TREE_WHERE_CAP];
  const vhb_jval *users = vhb_json_get(doc, "users");
  if (users && users->IsArray()) {
    size_t i = 0;
    for (const vhb_jval &u : users->GetArray()) {
      snprintf(w, sizeof w, "users[%zu]", i++);
      tree_known(&u, TREE_KEYS_USER, w);
    }
  }
  const vhb_jval *shares = vhb_json_get(doc, "shares");
  if (!shares || !shares->IsArray()) return;
  for (const vhb_jval &sh : shares->GetArray()) {
    size_t nl = 0;
    const char *nm = vhb_json_str(vhb_json_get(&sh, "name"), &nl);
    snprintf(w, sizeof w, "the share %.*s", nm ? (int)nl : 0, nm ? nm : "");
    tree_known(&sh, TREE_KEYS_SHARE, w);
    const int n = snprintf(w, sizeof w, "%.*s", nm ? (int)nl : 0, nm ? nm : "");
    tree_check_entries(vhb_json_get(&sh, "root"), w, n > 0 ? (size_t)n : 0, 1);
  }
  if (g_tree_warn_more > 0) {
    const size_t room = TREE_TEXT_CAP - g_tree_text_len;
    const int k = snprintf(g_tree_text + g_tree_text_len, room, "and %ld more unknown keys\n",
                           g_tree_warn_more);
    if (k > 0 && (size_t)k < room) g_tree_text_len += (size_t)k;
  }
}

size_t vhb_fake_load_text(char *out, size_t cap) {
  vhb_fake_guard g;
  if (out && cap > 0) snprintf(out, cap, "%s", g_tree_text);
  return g_tree_text_len;
}

/* ---- load, reset ---------------------------------------------------------- */

static void tree_release(void) {
  for (int i = 0; i < g_fake.nsh; i++) tree_node_free(g_fake.sh[i].root);
  free(g_fake.sh);
  free(g_fake.us);
  memset(&g_fake, 0, sizeof g_fake);
  g_fake.page = VHB_FAKE_PAGE_DEFAULT;
}

/* The shares: each an object with a name of 1 to 80 bytes (a name with a NUL
 * inside cannot be served and is refused too). A share's own "guest" says
 * whether guests may connect to it, else the tree's (guest_def). 0 or -1. */
static int tree_load_shares(const vhb_jval *arr, int guest_def) {
  if (!arr || !arr->IsArray()) return tree_refuse("\"shares\" is not an array");
  const size_t cnt = arr->Size();
  if (cnt == 0) return 0;
  if (cnt > (size_t)INT32_MAX) return tree_refuse("too many shares");
  g_fake.sh = static_cast<vhb_fshare *>(calloc(cnt, sizeof(vhb_fshare)));
  if (!g_fake.sh) return tree_refuse("out of memory");
  int too_deep = 0;
  for (const vhb_jval &s : arr->GetArray()) {
    if (!tree_nonempty_object(&s)) return tree_refuse("a share is not an object with members");
    size_t nl = 0;
    const char *nm = vhb_json_str(vhb_json_get(&s, "name"), &nl);
    if (!nm || nl == 0 || nl > VHB_FAKE_SHARE_NAME_MAX || memchr(nm, '\0', nl))
      return tree_refuse("a share's \"name\" is not a text of 1 to 80 bytes without a NUL");
    vhb_fnode *root = tree_node_new("", 0, nullptr);
    if (!root) return tree_refuse("out of memory");
    root->type = VHB_FAKE_FOLDER;
    tree_reg(root);
    vhb_fshare *sh = &g_fake.sh[g_fake.nsh++];
    memcpy(sh->name, nm, nl);
    sh->name[nl] = '\0';
    sh->root = root;
    sh->guest = tree_bool(&s, "guest", guest_def);
    const vhb_jval *entries = vhb_json_get(&s, "root");
    if (!entries || !entries->IsArray()) continue;
    for (const vhb_jval &e : entries->GetArray()) {
      vhb_fnode *k = tree_build(&e, root, 1, &too_deep);
      if (too_deep) return tree_refuse("the entries nest more than 256 levels deep");
      if (k && tree_kid_add(root, k) != 0) tree_node_free(k);
    }
  }
  return 0;
}

/* Users: non-empty objects with a string "name" (others are skipped). */
static int tree_load_users(const vhb_jval *arr) {
  if (!arr || !arr->IsArray() || arr->Size() == 0) return 0;
  if (arr->Size() > (size_t)INT32_MAX) return tree_refuse("too many users");
  g_fake.us = static_cast<vhb_fuser *>(calloc(arr->Size(), sizeof(vhb_fuser)));
  if (!g_fake.us) return tree_refuse("out of memory");
  for (const vhb_jval &u : arr->GetArray()) {
    if (!tree_nonempty_object(&u) || !vhb_json_str(vhb_json_get(&u, "name"), nullptr)) continue;
    vhb_fuser *x = &g_fake.us[g_fake.nus++];
    tree_copy_str(&u, "name", x->name, sizeof x->name);
    tree_copy_str(&u, "pass", x->pass, sizeof x->pass);
  }
  return 0;
}

int vhb_fake_load(const char *json) {
  vhb_fake_guard g;
  /* Handles go first: their listings point into the tree. Every other
   * connection record sees the new count at its next frame and starts over
   * before it touches a node. */
  g_fake_gen++;
  vhb_fake_conn_start(&g_fconn);
  tree_release();
  g_tree_text[0] = '\0';
  g_tree_text_len = 0;
  g_tree_warn_more = 0;
  if (!json) return tree_refuse("no tree");
  vhb_jdoc doc;
  char why[160];
  if (vhb_json_parse_why(&doc, json, strlen(json), why, sizeof why) != 0) return tree_refuse(why);
  if (!tree_nonempty_object(&doc)) return tree_refuse("the tree is not an object with members");
  if (tree_load_users(vhb_json_get(&doc, "users")) != 0) {
    tree_release();
    return -1;
  }
  /* Guests: everywhere in a tree without users, else where the tree or a
   * share says "guest": true. */
  g_fake.guest = tree_bool(&doc, "guest", g_fake.nus == 0);
  g_fake.map_to_guest = tree_true(&doc, "map_to_guest");
  if (tree_load_shares(vhb_json_get(&doc, "shares"), g_fake.guest) != 0) {
    tree_release();
    return -1;
  }
  memcpy(g_fake.challenge, TREE_CHALLENGE, sizeof g_fake.challenge);
  memcpy(g_fake_challenge, TREE_CHALLENGE, sizeof g_fake_challenge);
  g_fake.loaded = 1;
  tree_check_keys(&doc);
  return 0;
}

const vhb_fuser *vhb_fake_user(const char *name) {
  if (!name || !name[0]) return nullptr;
  for (int i = 0; i < g_fake.nus; i++)
    if (vhb_casecmp(g_fake.us[i].name, name) == 0) return &g_fake.us[i];
  return nullptr;
}

int vhb_fake_guest_anywhere(void) {
  if (g_fake.guest) return 1;
  for (int i = 0; i < g_fake.nsh; i++)
    if (g_fake.sh[i].guest) return 1;
  return 0;
}

int vhb_fake_loaded(void) {
  vhb_fake_guard g;
  return g_fake.loaded ? 1 : 0;
}

/* ---- switches, counters, ids ---------------------------------------------- */

int vhb_fake_fault(const char *what, int v) {
  if (!what) return -1;
  vhb_fake_guard g;
  if (strcmp(what, "reset_counts") == 0) {
    memset(g_fake.counts, 0, sizeof g_fake.counts);
    return 0;
  }
  const struct {
    const char *name;
    int *field;
  } sw[] = {
      {"sign_required", &g_fake.sign_required},
      {"refuse_nt1", &g_fake.refuse_nt1},
      {"garbage", &g_fake.garbage},
      {"logon_fail", &g_fake.logon_fail},
      {"drop_after", &g_fake.drop_after},
      {"no_ipc", &g_fake.no_ipc},
      {"no_extsec", &g_fake.no_extsec},
      {"no_path_info", &g_fake.no_path_info},
      {"page", &g_fake.page},
      {"no_signing", &g_fake.no_signing},
  };
  for (const auto &s : sw)
    if (strcmp(what, s.name) == 0) {
      *s.field = v;
      return 0;
    }
  return -1;
}

long long vhb_fake_count(int cmd) {
  if (cmd < 0 || cmd >= VHB_FAKE_NCMD) return -1;
  vhb_fake_guard g;
  return g_fake.counts[cmd];
}

void vhb_fake_count_frame(unsigned cmd) {
  if (cmd < VHB_FAKE_NCMD) g_fake.counts[cmd]++;
}

int vhb_fake_page(void) {
  return g_fake.page > 0 ? g_fake.page : VHB_FAKE_PAGE_DEFAULT;
}

unsigned vhb_fake_new_fid(void) {
  g_fake.next_id++;
  return (unsigned)(((g_fake.next_id << 4) | 1) & 0xFFFF);
}

/* A search id of 0 means "none yet", so a counter whose low 16 bits are zero
 * is advanced once more. */
unsigned vhb_fake_new_sid(void) {
  g_fake.next_id++;
  if ((g_fake.next_id & 0xFFFF) == 0) g_fake.next_id++;
  return (unsigned)(g_fake.next_id & 0xFFFF);
}
