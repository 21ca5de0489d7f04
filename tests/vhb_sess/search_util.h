// Builders for the folder-search and share-enumeration tests:
// FILE_BOTH_DIRECTORY_INFO entries, TRANSACTION/TRANSACTION2 replies with
// every count and offset adjustable, NetrShareEnum level-1 answers, readers
// for the TRANSACTION2 requests the engine sends, and an independent
// UTF-8 -> UTF-16LE encoder for names outside ASCII, and listings put in
// place by hand.
#ifndef VHB_SEARCH_UTIL_H
#define VHB_SEARCH_UTIL_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "vhb_sess/file_test_util.h"

namespace searchtest {

using namespace filetest;

// UTF-8 (assumed valid) to UTF-16LE, surrogate pairs above U+FFFF.
inline std::string u16le(const std::string &s) {
  std::string o;
  auto put = [&o](uint32_t u) {
    o += (char)(uint8_t)u;
    o += (char)(uint8_t)(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = (uint8_t)s[i];
    uint32_t v;
    int more;
    if (c < 0x80) {
      v = c;
      more = 0;
    } else if (c < 0xE0) {
      v = c & 0x1F;
      more = 1;
    } else if (c < 0xF0) {
      v = c & 0x0F;
      more = 2;
    } else {
      v = c & 0x07;
      more = 3;
    }
    for (int k = 1; k <= more; k++) v = (v << 6) | ((uint8_t)s[i + k] & 0x3F);
    i += 1 + more;
    if (v >= 0x10000) {
      v -= 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(v);
    }
  }
  return o;
}

constexpr uint64_t kFt1970 = 116444736000000000ull;
// FILETIME of whole second `s` since 1970, plus `ticks` of 100 ns.
inline uint64_t ft_of(long long s, uint64_t ticks = 0) {
  return kFt1970 + (uint64_t)s * 10000000ull + ticks;
}

struct Entry {
  std::string name;       // bytes on the wire (UTF-16LE or 8-bit)
  uint32_t attrs = 0x20;  // 0x10: folder
  uint64_t eof = 0;
  uint64_t last_write = 0;
  int64_t next = -1;      // -1: the entry's length rounded up to 8
  int64_t name_len = -1;  // -1: name.size()
};

inline Entry file_entry(const std::string &utf8, uint64_t eof, uint64_t lw = ft_of(1700000000)) {
  Entry e;
  e.name = u16le(utf8);
  e.eof = eof;
  e.last_write = lw;
  return e;
}
inline Entry dir_entry(const std::string &utf8, uint64_t lw = ft_of(1700000000)) {
  Entry e = file_entry(utf8, 4096, lw);
  e.attrs = 0x10;
  return e;
}

// One FILE_BOTH_DIRECTORY_INFO entry, padded to its next offset.
inline std::string entry_bytes(const Entry &e, bool last_zero = false) {
  const size_t len = 94 + e.name.size();
  const size_t padded = (len + 7) & ~(size_t)7;
  const uint32_t next = last_zero ? 0 : e.next >= 0 ? (uint32_t)e.next : (uint32_t)padded;
  std::string s = le32(next) + le32(0);
  s += le64(e.last_write) + le64(e.last_write) + le64(e.last_write) + le64(e.last_write);
  s += le64(e.eof) + le64((e.eof + 4095) & ~4095ull);
  s += le32(e.attrs);
  s += le32(e.name_len >= 0 ? (uint32_t)e.name_len : (uint32_t)e.name.size());
  s += le32(0) + std::string(2, '\0') + std::string(24, '\0');
  s += e.name;
  if (e.next < 0 && !last_zero) s.resize(padded, '\0');
  return s;
}

// Entries one after the other; the last with NextEntryOffset 0 when asked.
inline std::string page_bytes(const std::vector<Entry> &v, bool last_zero = true) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += entry_bytes(v[i], last_zero && i + 1 == v.size());
  return s;
}

// A TRANSACTION or TRANSACTION2 reply (or one frame of a reply in several):
// 10 words, then a pad byte, the parameters, pad to 4 and the data; every
// count, offset and displacement overridable.
struct TransOpt {
  int wc = 10;
  int pcount = -1, poff = -1, dcount = -1, doff = -1;
  int total_p = -1, total_d = -1;
  unsigned pdisp = 0, ddisp = 0;  // where the blocks stand in the totals (a later part)
  size_t cut = 0;                 // >0: the whole reply cut to this many bytes
  uint32_t status = 0;
  unsigned flags2 = 0xC801;
};
inline std::string trans_reply(const Req &q, const std::string &params, const std::string &data,
                               TransOpt o = {}) {
  const size_t bytes_at = 33 + 2 * 10 + 2;  // the real offsets assume 10 words
  std::string bytes(1, '\0');
  const size_t p_at = bytes_at + bytes.size();
  bytes += params;
  while ((bytes_at + bytes.size()) % 4) bytes += '\0';
  const size_t d_at = bytes_at + bytes.size();
  bytes += data;
  std::string w;
  w += le16(o.total_p >= 0 ? (unsigned)o.total_p : (unsigned)params.size());
  w += le16(o.total_d >= 0 ? (unsigned)o.total_d : (unsigned)data.size());
  w += le16(0);
  w += le16(o.pcount >= 0 ? (unsigned)o.pcount : (unsigned)params.size());
  w += le16(o.poff >= 0 ? (unsigned)o.poff : (unsigned)p_at);
  w += le16(o.pdisp);
  w += le16(o.dcount >= 0 ? (unsigned)o.dcount : (unsigned)data.size());
  w += le16(o.doff >= 0 ? (unsigned)o.doff : (unsigned)d_at);
  w += le16(o.ddisp);
  w += le16(0);  // SetupCount, Reserved
  RepOpt ro;
  ro.wc = o.wc;
  ro.flags2 = o.flags2;
  std::string m = reply(q, o.status, w.substr(0, 2 * (size_t)(o.wc < 10 ? o.wc : 10)), bytes, ro);
  if (o.cut && o.cut < m.size()) m.resize(o.cut);
  return m;
}

// ---- TRANSACTION2 requests ---------------------------------------------------
inline unsigned t2_sub(const Req &q) {
  return rd16(q.words(), 28);
}
inline std::string t2_params(const Req &q) {
  const std::string w = q.words();
  const unsigned n = rd16(w, 18), off = rd16(w, 20);
  return off + n <= q.m.size() ? q.m.substr(off, n) : std::string();
}

// FIND_FIRST2 reply parameters (10 bytes) and FIND_NEXT2 ones (8 bytes).
inline std::string ff_params(unsigned sid, unsigned count, bool eos) {
  return le16(sid) + le16(count) + le16(eos ? 1 : 0) + le16(0) + le16(0);
}
inline std::string fn_params(unsigned count, bool eos) {
  return le16(count) + le16(eos ? 1 : 0) + le16(0) + le16(0);
}

// ---- srvsvc ---------------------------------------------------------------------
// Bytes from hex digits; spaces are skipped.
inline std::string hex(const std::string &h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    o += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    i += 2;
  }
  return o;
}

// One share of a NetrShareEnum level-1 answer, and the answer's knobs.
struct Share {
  explicit Share(std::string n) : name(std::move(n)) {}
  std::string name;  // UTF-8
  std::string remark = "read-only share";
  uint32_t name_ref = 0x00020008, remark_ref = 0x0002000C;
  uint32_t type = 0;     // shi1_type: 0 disk tree, 1 printer, 3 IPC; top bits flags
  int64_t actual = -1;   // name ActualCount; -1: units + 1
  std::string raw_name;  // UTF-16LE used instead of name when set
};
struct EnumOpt {
  uint32_t level = 1, sw = 1, buffer_ref = 0x00020004;
  int64_t entries = -1, max_count = -1;
  uint32_t ret = 0;
};

inline std::string ndr_string(const std::string &u16, int64_t actual = -1) {
  const uint32_t units = (uint32_t)(u16.size() / 2) + 1;
  std::string s = le32(units) + le32(0) + le32(actual >= 0 ? (uint32_t)actual : units);
  s += u16 + std::string(2, '\0');
  while (s.size() % 4) s += '\0';
  return s;
}

inline std::string enum_answer(const std::vector<Share> &sh, EnumOpt o = {}) {
  std::string stub = le32(o.level) + le32(o.sw) + le32(0x00020000);
  stub += le32(o.entries >= 0 ? (uint32_t)o.entries : (uint32_t)sh.size());
  stub += le32(o.buffer_ref);
  if (o.buffer_ref) {
    stub += le32(o.max_count >= 0 ? (uint32_t)o.max_count : (uint32_t)sh.size());
    for (const Share &s : sh) stub += le32(s.name_ref) + le32(s.type) + le32(s.remark_ref);
    for (const Share &s : sh) {
      stub += ndr_string(s.raw_name.empty() ? u16le(s.name) : s.raw_name, s.actual);
      stub += ndr_string(u16le(s.remark));
    }
  }
  stub += le32((uint32_t)sh.size()) + le32(0) + le32(o.ret);
  std::string h = hex("05 00 02 03 10 00 00 00");
  const size_t total = 24 + stub.size();
  h += le16((unsigned)total) + le16(0) + le32(2) + le32((uint32_t)stub.size()) + le16(0) +
       std::string(2, '\0');
  return h + stub;
}

inline std::vector<Share> named(std::initializer_list<const char *> names) {
  std::vector<Share> v;
  for (const char *n : names) v.push_back(Share{n});
  return v;
}

// ---- listings made by hand ---------------------------------------------------

// An entry as a search page hands it to the listing's feed.
struct FeedItem {
  std::string name;
  long long size = 0;
  long long mtime = -1;
  int dir = 0;
};

// Feeds the entries into a listing of folder `path` of `share` and puts it in
// place of the session's listing, as a successful search does.
inline void install_listing(const std::string &share, const std::string &path,
                            const std::vector<FeedItem> &items) {
  vhb_listing_draft q{};
  snprintf(q.list.share, sizeof q.list.share, "%s", share.c_str());
  snprintf(q.list.path, sizeof q.list.path, "%s", path.c_str());
  for (const FeedItem &e : items)
    vhb_listing_feed(e.name.c_str(), e.size, e.mtime, e.dir, e.dir ? 0x10u : 0x80u, &q);
  q.list.made = 1;
  vhb_listing_set(&g_s, &q.list);
}

}  // namespace searchtest

#endif
