// What the signing tests of several folders share: the library's texts for
// a logon that cannot sign, the session report's flags, and a look at the
// frames a tamper_io carried (which requests went out signed).
#ifndef VHB_TEST_SIGNING_H
#define VHB_TEST_SIGNING_H

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vhsmb1c.h"

namespace vhbtest {

constexpr const char *kGuestWhereRequired =
    "SESSION_SETUP: the server made the named logon a guest session, which cannot sign, though "
    "it requires signing";
constexpr const char *kGuestWhereAsked =
    "SESSION_SETUP: the server made the named logon a guest session, which cannot sign, though "
    "the signing setting asks for it";
constexpr const char *kAnonymousCannotSign =
    "signing is required, and an anonymous logon cannot sign";
constexpr const char *kBadSignature = "the reply signature does not verify";

// A boolean of the session report; false when it is missing.
inline bool report_flag(const char *key) {
  rapidjson::Document d;
  d.Parse(vhsmb1c_session_json());
  return !d.HasParseError() && d.IsObject() && d.HasMember(key) && d[key].IsBool() &&
         d[key].GetBool();
}

// Header fields of a bare SMB message as a tamper_io keeps it.
inline unsigned msg_cmd(const std::string &m) {
  return m.size() > 4 ? static_cast<uint8_t>(m[4]) : 0u;
}
inline unsigned msg_flags2(const std::string &m) {
  return m.size() > 11 ? static_cast<uint8_t>(m[10]) | (static_cast<uint8_t>(m[11]) << 8) : 0u;
}
// Whether a request went out signed: SECURITY_SIGNATURE set and a
// signature field that is not all zeros.
inline bool msg_signed(const std::string &m) {
  return (msg_flags2(m) & 0x0004) && m.size() >= 22 && m.substr(14, 8) != std::string(8, '\0');
}

// How many requests of reqs, from index `from` on, went out signed.
inline size_t signed_count(const std::vector<std::string> &reqs, size_t from) {
  size_t k = 0;
  for (size_t i = from; i < reqs.size(); i++) k += msg_signed(reqs[i]) ? 1 : 0;
  return k;
}

}  // namespace vhbtest

#endif
