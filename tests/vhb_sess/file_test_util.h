// Replies of a scripted file server (TREE_CONNECT, NT_CREATE, READ, CLOSE)
// and a small in-test server that answers them for a few named files, for
// the tree, file and handle tests. Built on the engine tests' helpers.
#ifndef VHB_FILE_TEST_UTIL_H
#define VHB_FILE_TEST_UTIL_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vhb_sess/sess_test_util.h"

namespace filetest {

using namespace sesstest;

// Replaces the TID of a built reply (servers assign it in the header).
inline std::string with_tid(std::string m, unsigned tid) {
  if (m.size() >= 26) {
    m[24] = (char)(uint8_t)tid;
    m[25] = (char)(uint8_t)(tid >> 8);
  }
  return m;
}

// An error reply as servers send it: WordCount 0, ByteCount 0.
inline std::string err_reply(const Req &q, uint32_t status) {
  return reply(q, status, "", "");
}

// TREE_CONNECT_ANDX success: 3 words, the service and an empty file system name.
inline std::string tree_ok(const Req &q, unsigned tid, uint32_t status = 0) {
  std::string w = std::string("\xff\x00", 2) + le16(0) + le16(1);
  return with_tid(reply(q, status, w, std::string("A:\0\0\0", 5)), tid);
}

struct CreateOpt {
  unsigned fid = 0x4001;
  uint64_t eof = 0;
  uint64_t last_write = 0x01DA1747C66D0000ull;  // 1700000000 s
  unsigned wc = 34;                             // words declared
  size_t cut = 0;                               // >0: reply cut to this many bytes
  uint32_t status = 0;
  int folder = -1;  // the kind reported: -1 what the request asked for, 0 a file, 1 a folder
};

// NT_CREATE_ANDX success: 34 words (more when opt.wc says so), ByteCount 0.
// A folder has the directory attribute and the Directory flag, a file NORMAL.
inline std::string create_ok(const Req &q, CreateOpt o = {}) {
  const bool folder = o.folder >= 0 ? o.folder == 1 : (rd32(q.words(), 39) & 1u) != 0;
  std::string w = std::string("\xff\x00", 2) + le16(0);
  w += '\0';  // OplockLevel
  w += le16(o.fid) + le32(1);
  w += le64(o.last_write) + le64(o.last_write) + le64(o.last_write) + le64(o.last_write);
  w += le32(folder ? 0x10 : 0x80) + le64((o.eof + 4095) & ~4095ull) + le64(o.eof);
  w += le16(0) + le16(0) + (folder ? '\1' : '\0');
  while (w.size() < 2u * o.wc) w += '\0';
  RepOpt ro;
  ro.wc = (int)o.wc;
  std::string m = reply(q, o.status, w.substr(0, 2u * o.wc), "", ro);
  if (o.cut) m.resize(o.cut);
  return m;
}

struct ReadOpt {
  int wc = 12;
  int data_off = -1;  // -1: after ByteCount and the pad
  int data_len = -1;  // -1: the data's length
  bool no_byte_count = false;
  int pad = 1;  // bytes between ByteCount and the data (Samba 1, impacket 0)
  uint32_t status = 0;
};

// READ_ANDX success: 12 words, ByteCount, one pad byte, then the data.
inline std::string read_ok(const Req &q, const std::string &data, ReadOpt o = {}) {
  const size_t words_end = 33 + 2 * (size_t)(o.wc < 0 ? 0 : o.wc);
  const size_t start = o.no_byte_count ? words_end : words_end + 2 + (size_t)o.pad;
  const unsigned doff = o.data_off >= 0 ? (unsigned)o.data_off : (unsigned)start;
  const unsigned dlen = o.data_len >= 0 ? (unsigned)o.data_len : (unsigned)data.size();
  std::string w = std::string("\xff\x00", 2) + le16(0) + le16(0xFFFF) + le16(0) + le16(0);
  w += le16(dlen) + le16(doff) + le16(0) + std::string(8, '\0');
  w.resize(2 * (size_t)o.wc);
  RepOpt ro;
  ro.wc = o.wc;
  ro.no_byte_count = true;
  std::string m = reply(q, o.status, w, "", ro);
  if (!o.no_byte_count)
    m += le16((unsigned)(data.size() + (size_t)o.pad)) + std::string((size_t)o.pad, '\0');
  return m + data;
}

// The bytes a test file holds at offset i.
inline char file_byte(uint64_t i) {
  return (char)(uint8_t)((i * 31 + 7) ^ (i >> 11));
}

// A small server behind a LoopbackPeer: a share table, files with sizes
// (content from file_byte), FIDs handed out in order. Thread-safe; it
// records every request.
class MiniServer {
 public:
  std::map<std::string, unsigned> shares;  // share name (upper case) -> TID
  std::map<std::string, uint64_t> files;   // path as sent (UTF-8, '\\') -> size
  unsigned next_fid = 1;

  std::string serve(const Req &q) {
    std::lock_guard<std::mutex> g(mu_);
    reqs_.push_back(q);
    switch (q.cmd()) {
      case VHB_CMD_TREE_CONNECT_ANDX: {
        std::string path = narrow(q.bytes().substr(1));
        const size_t cut = path.rfind('\\');
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        for (char &c : name) c = (char)toupper((unsigned char)c);
        auto it = shares.find(name);
        if (it == shares.end()) return err_reply(q, 0xC00000CCu);
        return tree_ok(q, it->second);
      }
      case VHB_CMD_NT_CREATE_ANDX: {
        const std::string b = q.bytes();
        std::string name = narrow(b.size() > 1 ? b.substr(1) : "");
        auto it = files.find(name);
        if (it == files.end()) return err_reply(q, 0xC0000034u);
        const unsigned fid = next_fid++;
        open_[fid] = it->second;
        CreateOpt o;
        o.fid = fid;
        o.eof = it->second;
        return create_ok(q, o);
      }
      case VHB_CMD_READ_ANDX: {
        const std::string w = q.words();
        const unsigned fid = rd16(w, 4);
        const uint64_t off = rd32(w, 6) | ((uint64_t)rd32(w, 20) << 32);
        const unsigned max = rd16(w, 10);
        auto it = open_.find(fid);
        if (it == open_.end()) return err_reply(q, 0xC0000008u);
        if (off >= it->second) return err_reply(q, VHB_ST_END_OF_FILE);
        uint64_t n = it->second - off < max ? it->second - off : max;
        std::string data((size_t)n, '\0');
        for (size_t i = 0; i < n; i++) data[i] = file_byte(off + i);
        return read_ok(q, data);
      }
      case VHB_CMD_CLOSE: {
        const unsigned fid = rd16(q.words(), 0);
        if (!open_.erase(fid)) return err_reply(q, 0xC0000008u);
        return reply(q, 0, "", "");
      }
      case VHB_CMD_TREE_DISCONNECT:
      case VHB_CMD_LOGOFF_ANDX:
        return reply(q, 0, "", "");
      default:
        return err_reply(q, 0xC00000BBu);
    }
  }

  std::vector<Req> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return reqs_;
  }
  size_t open_count() {
    std::lock_guard<std::mutex> g(mu_);
    return open_.size();
  }
  // n Respond steps answered by this server.
  std::vector<PeerStep> steps(int n) {
    std::vector<PeerStep> v;
    for (int i = 0; i < n; i++)
      v.push_back(vhbtest::Respond([this](const std::string &m) { return serve(Req{m}); }));
    return v;
  }

 private:
  // UTF-16LE up to a zero unit, ASCII only (the tests' names), as 8-bit text.
  static std::string narrow(const std::string &u) {
    std::string o;
    for (size_t i = 0; i + 1 < u.size(); i += 2) {
      if (u[i] == 0 && u[i + 1] == 0) break;
      o += u[i];
    }
    return o;
  }
  std::mutex mu_;
  std::vector<Req> reqs_;
  std::map<unsigned, uint64_t> open_;
};

}  // namespace filetest

#endif
