// Helpers for the host-adapter tests: the fake server's test tree, calls into
// the content handler that return the result with the reply, and small JSON
// readers for the replies.
#ifndef VHB_TEST_ADAPTERS_UTIL_H
#define VHB_TEST_ADAPTERS_UTIL_H

#include <gtest/gtest.h>

// The library's JSON helper before any other RapidJSON header: under clang
// it wraps RapidJSON's first inclusion in an attribute region.
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace adtest {

// Media/Movies holds files, a subfolder and a hidden name; Media/five five
// generated files f0..f4; Media/mix a folder at index 1 among files; Other
// is empty. alice/pw1 is the one account; guests may read every share.
inline const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}],
  "guest": true,
  "shares": [
    {"name": "Media", "root": [
      {"name": "Movies", "children": [
        {"name": "a.mkv", "size": 1234, "mtime": 1600000000},
        {"name": "b.mkv", "text": "hello"},
        {"name": "Sub", "children": [{"name": "deep.txt", "text": "x"}]},
        {"name": "q\"uote \u00fc.txt", "size": 7},
        {"name": ".hidden", "size": 1}
      ]},
      {"name": "five", "generate": 5, "prefix": "f"},
      {"name": "mix", "children": [
        {"name": "a.bin", "size": 1}, {"name": "b", "children": []},
        {"name": "c.bin", "size": 3}, {"name": "d.bin", "size": 4}
      ]},
      {"name": "root.txt", "text": "root"}
    ]},
    {"name": "Other", "root": []}
  ]
})";

inline const char *kNoShares = R"({"shares": []})";

// Loads the tree, then puts sockets back so each test chooses its transport.
inline bool load_tree(const char *tree = kTree) {
  if (vhsmb1c_use_fake(tree) != 0) return false;
  return vhsmb1c_use_sockets() == 0;
}

inline int mode_now() {
  int m = -1;
  vhb_transport_peek(&m, nullptr);
  return m;
}

inline const velkanor_io *io_now() {
  const velkanor_io *io = nullptr;
  vhb_transport_peek(nullptr, &io);
  return io;
}

// The context of a backend table.
inline vhb_ffa_context *ctx_of(const vhffa_backend *b) {
  return static_cast<vhb_ffa_context *>(b->ctx);
}

struct reply {
  int rc = 0;
  std::string out;
};

constexpr int kBig = 1 << 24;

// Calls one handler operation with a big reply buffer.
inline reply call_validate(const velkanor_io *io, const std::string &settings) {
  std::vector<char> buf(kBig, '\x7f');
  reply r;
  r.rc = vhrch_get()->validate(io, settings.c_str(), buf.data(), kBig);
  if (buf[0] != '\x7f') r.out = buf.data();
  return r;
}
inline reply call_list(const velkanor_io *io, const std::string &settings, const char *folder) {
  std::vector<char> buf(kBig, '\x7f');
  reply r;
  r.rc = vhrch_get()->list(io, settings.c_str(), folder, buf.data(), kBig);
  if (buf[0] != '\x7f') r.out = buf.data();
  return r;
}
inline reply call_stream(const velkanor_io *io, const char *settings, const char *entry) {
  std::vector<char> buf(kBig, '\x7f');
  reply r;
  r.rc = vhrch_get()->stream_url(io, settings, entry, buf.data(), kBig);
  if (buf[0] != '\x7f') r.out = buf.data();
  return r;
}

inline rapidjson::Document parse(const std::string &s) {
  rapidjson::Document d;
  d.Parse(s.c_str(), s.size());
  EXPECT_FALSE(d.HasParseError()) << s;
  return d;
}

// The "error" text of an error reply ("" when there is none).
inline std::string error_of(const reply &r) {
  rapidjson::Document d;
  d.Parse(r.out.c_str(), r.out.size());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("error") || !d["error"].IsString())
    return "";
  return d["error"].GetString();
}

// JSON string literal of s.
inline std::string jstr(const std::string &s) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return sb.GetString();
}

// Settings for the fake server reached through the canned fake record (any
// host name will do there) or through the fake transport (host "fake").
inline std::string fake_settings(const std::string &extra = "") {
  return std::string(R"({"HostName":"fake")") + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace adtest

#endif
