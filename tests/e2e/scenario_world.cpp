// Builds a fake tree document on disk for a private Samba: folders, files
// with the fake's literal or synthetic bytes (sparse beyond a size, written
// only where a scenario reads), the fake's modification times, and the
// Samba account and shares the document implies.
#include "e2e/scenario_world.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <set>
#include <string_view>

#include "support/fake_listener.h"

namespace vhbscen {

namespace {

// The first id handed out. build_on_disk spends it on the first share's root folder, so the first
// node inside that share gets 1002.
constexpr uint64_t kIdBase = 1001;
constexpr int64_t kDefaultMtime = 1700000000;  // the fake's time of a node without "mtime"
constexpr int kMaxDepth = 64;

using json = rapidjson::Value;

// Returns false so that a caller can set the reason and give up in one statement, as in "return
// fail(why, ...)".
bool fail(std::string *why, const std::string &text) {
  *why = text;
  return false;
}

// Every member of `o` is one of `known`: a member the disk cannot express
// would make the two worlds differ without anyone noticing.
bool only_members(const json &o, std::initializer_list<const char *> known,
                  const std::string &where, std::string *why) {
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    bool ok = false;
    for (const char *k : known) ok = ok || strcmp(m->name.GetString(), k) == 0;
    if (!ok)
      return fail(why, where + ": \"" + m->name.GetString() + "\" has no counterpart on disk");
  }
  return true;
}

// Checks up front what the callers rely on: after a true result they read d["shares"] and each
// share's "name" without testing for them again.
bool parse(const std::string &doc, rapidjson::Document *d, std::string *why) {
  d->Parse(doc.c_str(), doc.size());
  if (d->HasParseError() || !d->IsObject()) return fail(why, "the tree document does not parse");
  if (!only_members(*d, {"users", "shares", "guest"}, "the document", why)) return false;
  if (!d->HasMember("shares") || !(*d)["shares"].IsArray())
    return fail(why, "the document has no shares");
  for (const json &s : (*d)["shares"].GetArray())
    if (!s.IsObject() || !s.HasMember("name") || !s["name"].IsString())
      return fail(why, "a share without a name");
  return true;
}

bool set_mtime(const std::string &path, int64_t t, std::string *why) {
  // Access time and modification time both get t, in whole seconds.
  const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
    return fail(why, "utimensat " + path + ": " + strerror(errno));
  return true;
}

// pwrite may take fewer bytes than asked, so the loop goes on from what is done, and an
// interrupted call is tried again. Empty input succeeds without a write.
bool pwrite_all(int fd, const std::string &bytes, uint64_t off) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(off + done));
    if (w > 0)
      done += static_cast<size_t>(w);
    else if (errno != EINTR)
      return false;
  }
  return true;
}

// The bytes depend on the absolute offset, so a piece equals the same stretch of the whole file:
// synthetic(id, 4096, 2) gives bytes 4096 and 4097 of file id.
std::string synthetic(uint64_t id, uint64_t off, uint64_t len) {
  std::string s(len, '\0');
  for (uint64_t i = 0; i < len; i++) s[i] = static_cast<char>(synthetic_byte(id, off + i));
  return s;
}

// Walks the nodes of the document and writes them to disk. One builder must serve all shares of a
// document, because next_id runs on from one share to the next and used gathers the ranges met in
// any of them.
struct builder {
  const std::vector<disk_range> &ranges;
  std::set<size_t> used;  // ranges that met their file
  uint64_t next_id = kIdBase;
  std::string *why;

  // A file of synthetic content: whole, or sparse with the listed ranges.
  bool synthetic_file(const std::string &share, const std::string &rel, const std::string &path,
                      uint64_t id, uint64_t size) {
    // Returns before the ranges are looked at, so a range listed for a small file stays out of
    // used and build_on_disk refuses it at the end.
    if (size <= kWholeFileMax)
      return vhbtest::write_file(path, synthetic(id, 0, size)) || fail(why, "writing " + path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(why, "open " + path + ": " + strerror(errno));
    // Gives the file its full size without writing data; whatever no range covers reads back as
    // zeros, not as the synthetic bytes.
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    bool any = false;
    for (size_t i = 0; ok && i < ranges.size(); i++) {
      const disk_range &r = ranges[i];
      if (r.share != share || r.path != rel) continue;
      // Once off is known to be below size, size - off cannot wrap, whereas off + len could. With
      // size 100 and off 90, a len of 10 passes and 11 is refused.
      if (r.off >= size || r.len > size - r.off) {
        close(fd);
        return fail(why, rel + ": a range outside the file");
      }
      ok = pwrite_all(fd, synthetic(id, r.off, r.len), r.off);
      used.insert(i);
      any = true;
    }
    // A write error may be reported only at close, so a failed close counts as a failed write.
    if (close(fd) != 0) ok = false;
    if (!ok) return fail(why, "writing " + path + ": " + strerror(errno));
    if (!any)
      return fail(
          why, rel + " is " + std::to_string(size) + " bytes: list the ranges its scenarios read");
    return true;
  }

  // Writes one node and, for a folder, everything below it by calling itself. The first failure
  // ends the whole walk and leaves what was already written on disk.
  bool node(const json &o, const std::string &share, const std::string &dir,
            const std::string &rel_dir, int depth) {
    // Nodes directly in a share have depth 1, so 64 levels are accepted and the 65th is refused.
    if (depth > kMaxDepth) return fail(why, "the tree is too deep");
    if (!o.IsObject() || !o.HasMember("name") || !o["name"].IsString() ||
        o["name"].GetStringLength() == 0)
      return fail(why, "a node without a name in " + share);
    const std::string name(o["name"].GetString(), o["name"].GetStringLength());
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    if (!only_members(o, {"name", "children", "text", "size", "mtime", "generate", "prefix"}, rel,
                      why))
      return false;
    if (name.find('/') != std::string::npos || name == "." || name == "..")
      return fail(why, rel + ": a name a folder on disk cannot hold");
    // Taken by every node, also by folders and text files that make no use of it, and before the
    // children take theirs. A folder with id 1002, two listed files and "generate" 2 gives the
    // listed files 1003 and 1004 and the generated ones 1005 and 1006. Skipping or reordering an
    // id would change the synthetic bytes of all later files.
    const uint64_t id = next_id++;
    const int64_t mtime =
        o.HasMember("mtime") && o["mtime"].IsInt64() ? o["mtime"].GetInt64() : kDefaultMtime;
    const std::string path = dir + "/" + name;
    const bool has_kids = o.HasMember("children") && o["children"].IsArray();
    const bool generates = o.HasMember("generate") && o["generate"].IsInt64();
    // Either member makes the node a folder, even with "generate" 0, and its "text" or "size" is
    // then not read.
    if (has_kids || generates) {
      if (!vhbtest::make_dirs(path)) return fail(why, "mkdir " + path);
      if (has_kids)
        for (const json &k : o["children"].GetArray())
          if (!node(k, share, path, rel, depth + 1)) return false;
      if (generates) {
        const std::string prefix =
            o.HasMember("prefix") && o["prefix"].IsString() ? o["prefix"].GetString() : "f";
        // File i is i bytes long and i seconds younger than the default time: with the default
        // prefix, f0 is empty and f3 holds 3 bytes.
        for (int64_t i = 0; i < o["generate"].GetInt64(); i++) {
          const std::string g = path + "/" + prefix + std::to_string(i);
          if (!synthetic_file(share, rel + "/" + prefix + std::to_string(i), g, next_id++,
                              static_cast<uint64_t>(i)) ||
              !set_mtime(g, kDefaultMtime + i, why))
            return false;
        }
      }
      // Last: writing the children changed the folder's time.
      return set_mtime(path, mtime, why);
    }
    if (o.HasMember("text") && o["text"].IsString()) {
      // Built with the explicit length, so a zero byte inside the text does not cut the content
      // short.
      const std::string_view text(o["text"].GetString(), o["text"].GetStringLength());
      if (!vhbtest::write_file(path, text)) return fail(why, "writing " + path);
    } else {
      const int64_t size = o.HasMember("size") && o["size"].IsInt64() ? o["size"].GetInt64() : 0;
      // A missing, non-integer or negative size gives an empty file.
      if (!synthetic_file(share, rel, path, id, size > 0 ? static_cast<uint64_t>(size) : 0))
        return false;
    }
    return set_mtime(path, mtime, why);
  }
};

}  // namespace

uint8_t synthetic_byte(uint64_t id, uint64_t off) {
  return vhbtest::fake_synthetic_byte(id, off);
}

// Fills *o step by step, so its content counts only when the result is true: an unknown share
// member is found after the account has been set.
bool samba_options_for(const std::string &doc, const std::string &signing,
                       vhbtest::samba_options *o, std::string *why) {
  rapidjson::Document d;
  if (!parse(doc, &d, why)) return false;
  if (!d.HasMember("users") || !d["users"].IsArray() || d["users"].Empty())
    return fail(why, "a world without users has no Samba counterpart (it always has an account)");
  const json &u = d["users"][0];
  if (!u.IsObject() || !u.HasMember("name") || !u["name"].IsString() || !u.HasMember("pass") ||
      !u["pass"].IsString())
    return fail(why, "the first user needs a name and a password");
  if (std::string(u["name"].GetString()) != "root")
    return fail(why, std::string("the first user is ") + u["name"].GetString() +
                         "; the Samba account must be a Unix account, root");
  o->user = u["name"].GetString();
  o->password = u["pass"].GetString();
  o->signing = signing;
  o->shares.clear();
  const bool tree_guest = d.HasMember("guest") && d["guest"].IsTrue();
  for (const json &s : d["shares"].GetArray()) {
    if (!only_members(s, {"name", "root", "guest"}, std::string("share ") + s["name"].GetString(),
                      why))
      return false;
    vhbtest::share sh;
    sh.name = s["name"].GetString();
    // The share's own setting wins in both directions: "guest" false closes a share even where the
    // document says true.
    sh.guest_ok = s.HasMember("guest") && s["guest"].IsBool() ? s["guest"].GetBool() : tree_guest;
    o->shares.push_back(sh);
  }
  return true;
}

// The server must already have every share the document names. Shares are visited in document
// order, which the ids depend on.
bool build_on_disk(const std::string &doc, const vhbtest::samba_server &smb,
                   const std::vector<disk_range> &ranges, std::string *why) {
  rapidjson::Document d;
  if (!parse(doc, &d, why)) return false;
  builder b{ranges, {}, kIdBase, why};
  for (const json &s : d["shares"].GetArray()) {
    const std::string name = s["name"].GetString();
    const std::string dir = smb.share_path(name);
    if (dir.empty()) return fail(why, "the server has no share " + name);
    b.next_id++;  // the share's root folder takes an id too
    if (s.HasMember("root") && s["root"].IsArray())
      for (const json &n : s["root"].GetArray())
        if (!b.node(n, name, dir, "", 1)) return false;
  }
  // Catches a misspelt share or path, and a range for a small file or one with "text", which would
  // otherwise be dropped silently.
  for (size_t i = 0; i < ranges.size(); i++)
    if (!b.used.count(i))
      return fail(why, "the range in " + ranges[i].share + "/" + ranges[i].path +
                           " names no file above " + std::to_string(kWholeFileMax) + " bytes");
  return true;
}

}  // namespace vhbscen
