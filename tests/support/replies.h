// Recorded SMB1 replies of real servers, kept in tests/fixtures/replies/ and
// made by scripts/capture-replies.sh. A file is the replies of one CLI run in
// arrival order, each behind its 4-byte NBSS header; the loader hands back the
// bare SMB messages and finds one by command, occurrence and status.
#ifndef VHB_TEST_REPLIES_H
#define VHB_TEST_REPLIES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef VHB_FIXTURE_DIR
#error "VHB_FIXTURE_DIR (the tests/fixtures folder) is set by tests/CMakeLists.txt"
#endif

namespace vhbtest {

// Offsets in an SMB1 message (from 0xFF 'S' 'M' 'B').
constexpr size_t kSmbCommand = 4;
constexpr size_t kSmbStatus = 5;      // 32-bit little-endian NT status
constexpr size_t kSmbFlags = 9;       // 0x80: this is a reply
constexpr size_t kSmbSignature = 14;  // 8 bytes
constexpr size_t kSmbHeaderLen = 32;

inline std::string replies_dir() {
  return std::string(VHB_FIXTURE_DIR) + "/replies";
}

// The SMB messages of tests/fixtures/replies/<name>. Empty when the file is
// missing or empty, or when a frame is not an NBSS session message or runs
// past the end of the file; *why then says which.
inline std::vector<std::string> load_replies(const std::string &name, std::string *why = nullptr) {
  const std::string path = replies_dir() + "/" + name;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (why) *why = "cannot open " + path;
    return {};
  }
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> msgs;
  size_t at = 0;
  while (at < raw.size()) {
    if (raw.size() - at < 4 || static_cast<unsigned char>(raw[at]) != 0x00) {
      if (why) *why = path + ": no NBSS session message at byte " + std::to_string(at);
      return {};
    }
    const size_t n = static_cast<size_t>(static_cast<unsigned char>(raw[at + 1])) << 16 |
                     static_cast<size_t>(static_cast<unsigned char>(raw[at + 2])) << 8 |
                     static_cast<unsigned char>(raw[at + 3]);
    at += 4;
    if (n > raw.size() - at) {
      if (why) *why = path + ": frame of " + std::to_string(n) + " bytes runs past the end";
      return {};
    }
    msgs.push_back(raw.substr(at, n));
    at += n;
  }
  if (msgs.empty() && why) *why = path + " holds no replies";
  return msgs;
}

inline unsigned reply_command(const std::string &m) {
  return m.size() > kSmbCommand ? static_cast<unsigned char>(m[kSmbCommand]) : 0x100u;
}

// The NT status of a reply; 0xFFFFFFFF for a message too short to hold one.
inline uint32_t reply_status(const std::string &m) {
  if (m.size() < kSmbStatus + 4) return 0xFFFFFFFFu;
  uint32_t s = 0;
  for (size_t i = 0; i < 4; ++i)
    s |= static_cast<uint32_t>(static_cast<unsigned char>(m[kSmbStatus + i])) << (8 * i);
  return s;
}

// The nth (from 0) reply with command byte `cmd` and, unless `status` is
// 0xFFFFFFFF, that NT status; nullptr when there are fewer.
inline const std::string *find_reply(const std::vector<std::string> &msgs, unsigned cmd,
                                     int nth = 0, unsigned status = 0xFFFFFFFFu) {
  int seen = 0;
  for (const std::string &m : msgs) {
    if (m.size() < kSmbStatus + 4 || reply_command(m) != cmd) continue;
    if (status != 0xFFFFFFFFu && reply_status(m) != status) continue;
    if (seen++ == nth) return &m;
  }
  return nullptr;
}

}  // namespace vhbtest

#endif
