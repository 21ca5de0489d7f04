// Scripted servers behind a LoopbackPeer for the search and share-list
// tests: a folder server (NT_CREATE, CLOSE and the three searches over a list
// of entries, paged) and an IPC$ server (TREE_CONNECT, the srvsvc pipe's open,
// bind and NetrShareEnum TRANSACTIONs, CLOSE). Either may answer a
// transaction in several frames through its parts hook.
#ifndef VHB_SCRIPTED_SERVERS_H
#define VHB_SCRIPTED_SERVERS_H

#include <functional>
#include <string>
#include <vector>

#include "vhb_sess/search_util.h"

namespace searchtest {

constexpr unsigned kFid = 0x4007, kSid = 0x0107, kTid = 5;

// Files prefix0, prefix1, ... with sizes 0, 1, ...
inline std::vector<Entry> files(int n, const std::string &prefix = "f") {
  std::vector<Entry> v;
  for (int i = 0; i < n; i++) v.push_back(file_entry(prefix + std::to_string(i), (uint64_t)i));
  return v;
}

// Answers NT_CREATE, CLOSE, the two search pages and FIND_CLOSE2 over a list of entries,
// `page` per reply; `alter` may replace any search reply, and `parts` may
// send a search page (its parameter and data blocks) as several frames.
// Requests recorded.
struct FolderServer : RecordingServer {
  std::vector<Entry> entries;  // after "." and ".."
  size_t page = 200;
  bool with_parent = true;
  uint32_t close_status = 0;
  uint32_t create_status = 0;
  std::function<std::string(const Req &, int, const std::string &)> alter;
  std::function<std::vector<std::string>(const Req &, int, const std::string &params,
                                         const std::string &data)>
      parts;

  // The frames of one answer: several only for a page that `parts` splits.
  std::vector<std::string> serve_parts(const Req &q) {
    record(q);
    switch (q.cmd()) {
      case VHB_CMD_NT_CREATE_ANDX: {
        if (create_status) return {err_reply(q, create_status)};
        CreateOpt o;
        o.fid = kFid;
        return {create_ok(q, o)};
      }
      case VHB_CMD_CLOSE:
        return {close_status ? err_reply(q, close_status) : reply(q, 0, "", "")};
      case VHB_CMD_FIND_CLOSE2:
        return {reply(q, 0, "", "")};
      case VHB_CMD_TRANSACTION2: {
        const int idx = n_t2_++;
        const unsigned sub = t2_sub(q);
        if (sub == 1) cursor_ = 0;
        std::vector<Entry> all{dir_entry(".")};
        if (with_parent) all.push_back(dir_entry(".."));
        all.insert(all.end(), entries.begin(), entries.end());
        std::vector<Entry> out;
        while (cursor_ < all.size() && out.size() < page) out.push_back(all[cursor_++]);
        const bool eos = cursor_ == all.size();
        const std::string params = sub == 1 ? ff_params(kSid, (unsigned)out.size(), eos)
                                            : fn_params((unsigned)out.size(), eos);
        const std::string data = page_bytes(out, false);
        const std::string def = trans_reply(q, params, data);
        if (alter) {
          std::string a = alter(q, idx, def);
          if (!a.empty()) return {a};
        }
        if (parts) {
          std::vector<std::string> v = parts(q, idx, params, data);
          if (!v.empty()) return v;
        }
        return {def};
      }
      default:
        return {err_reply(q, 0xC00000BBu)};
    }
  }
  // The answer of a one-frame server (nothing when it would take several).
  std::string serve(const Req &q) {
    std::vector<std::string> v = serve_parts(q);
    return v.size() == 1 ? v[0] : std::string();
  }
  std::vector<unsigned> commands() {
    std::vector<unsigned> v;
    for (const Req &q : requests())
      v.push_back(q.cmd() == VHB_CMD_TRANSACTION2 ? 0x3200 + t2_sub(q) : q.cmd());
    return v;
  }

 private:
  size_t cursor_ = 0;
  int n_t2_ = 0;
};

// A FolderServer `alter` for a search that never ends: each page (the
// FIND_FIRST2 reply and every FIND_NEXT2 one) holds per_page new files named
// prefix<page>-<i>, none with EndOfSearch; other transactions keep theirs.
inline std::function<std::string(const Req &, int, const std::string &)> endless_pages(
    const std::string &prefix, int per_page) {
  return [prefix, per_page](const Req &q, int idx, const std::string &) {
    std::vector<Entry> v;
    for (int i = 0; i < per_page; i++)
      v.push_back(file_entry(prefix + std::to_string(idx) + "-" + std::to_string(i), 1));
    if (t2_sub(q) == 1)
      return trans_reply(q, ff_params(kSid, (unsigned)v.size(), false), page_bytes(v));
    if (t2_sub(q) == 2) return trans_reply(q, fn_params((unsigned)v.size(), false), page_bytes(v));
    return std::string();
  };
}

constexpr unsigned kIpcTid = 0xFF01, kPipeFid = 0x0A11;

struct IpcServer : RecordingServer {
  std::vector<Share> shares = named({"IPC$", "Music", "Films"});
  EnumOpt opt;
  uint32_t tree_status = 0, create_status = 0, bind_status = 0;
  std::string bind_answer = hex("05 00 0c 03 10 00 00 00 10 00 00 00 01 00 00 00");
  // Replaces the reply to the NetrShareEnum TRANSACTION when set.
  std::function<std::string(const Req &, const std::string &pdu)> enum_reply;
  // Sends the NetrShareEnum answer as several frames when set.
  std::function<std::vector<std::string>(const Req &, const std::string &pdu)> enum_parts;

  std::vector<std::string> serve_parts(const Req &q) {
    record(q);
    switch (q.cmd()) {
      case VHB_CMD_TREE_CONNECT_ANDX:
        return {tree_status ? err_reply(q, tree_status) : tree_ok(q, kIpcTid)};
      case VHB_CMD_NT_CREATE_ANDX: {
        if (create_status) return {err_reply(q, create_status)};
        CreateOpt o;
        o.fid = kPipeFid;
        o.eof = 7168;
        return {create_ok(q, o)};
      }
      case VHB_CMD_TRANSACTION: {
        const std::string w = q.words();
        const std::string pdu = q.m.substr(rd16(w, 24), rd16(w, 22));
        if (pdu.size() > 2 && pdu[2] == 11)
          return {bind_status ? err_reply(q, bind_status) : trans_reply(q, "", bind_answer)};
        const std::string ans = enum_answer(shares, opt);
        if (enum_reply) return {enum_reply(q, ans)};
        if (enum_parts) {
          std::vector<std::string> v = enum_parts(q, ans);
          if (!v.empty()) return v;
        }
        return {trans_reply(q, "", ans)};
      }
      case VHB_CMD_CLOSE:
        return {reply(q, 0, "", "")};
      default:
        return {err_reply(q, 0xC00000BBu)};
    }
  }
  std::string serve(const Req &q) {
    std::vector<std::string> v = serve_parts(q);
    return v.size() == 1 ? v[0] : std::string();
  }
};

}  // namespace searchtest

#endif
