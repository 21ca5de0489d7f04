// A scripted READ_ANDX server for the window of reads: it reads every
// request of a window before it answers them (in order, reversed or
// shuffled), counts how many reads were waiting for an answer at once,
// records each read's offset (OffsetHigh included) and count and the bytes
// it handed out, and answers with the faults a case names: short replies,
// replies without data, END_OF_FILE and error statuses, a bad signature or
// data byte, a MID no request has, a duplicate, a close after k replies, a
// pause before every reply or a long one before one of them.
// TREE_CONNECT, NT_CREATE and every other command get a plain success.
#ifndef VHB_WINDOW_SERVER_H
#define VHB_WINDOW_SERVER_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vhb_sess/file_test_util.h"

namespace wintest {

using namespace filetest;
using vhbtest::PeerConn;

constexpr unsigned kTid = 9, kFid = 0x4321;
// Bounds of the server's waits. The first window is answered once it holds
// first_batch reads; later ones once kQuietMs pass without a request, or,
// when full, after kMoreMs, long enough for a request beyond the window to
// show (it is then counted). These waits decide when the server answers,
// never what a test expects.
constexpr int kIdleMs = 30000, kFrameMs = 5000, kQuietMs = 100, kMoreMs = 50;

// Byte `off` of the served file: every offset its own mix, so a shifted,
// repeated or skipped byte shows.
inline uint8_t content(uint64_t off) {
  uint64_t x = (off + 0x632BE59BD9B4E019ull) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return (uint8_t)x;
}
inline std::string content_bytes(uint64_t off, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)content(off + i);
  return s;
}

inline const std::string &mac_key() {
  static const std::string k("\x3c\x11\x5a\x0e\x77\xd2\x19\x8b\x42\xa0\x6f\x05\xe8\x31\xc4\x9d",
                             16);
  return k;
}

enum class order { kInOrder, kReverse, kShuffled };

enum class fault {
  kShort,      // arg bytes of data
  kNoData,     // success with DataLength 0
  kEof,        // END_OF_FILE
  kStatus,     // the error status arg
  kTooMuch,    // one byte more than asked
  kBadMid,     // the reply carries MID arg (and is signed as it goes)
  kBadSig,     // a signature byte changed after signing
  kBadData,    // a data byte changed after signing
  kDuplicate,  // the reply sent twice
  kLate,       // the reply sent after a pause of arg ms
};

// A fault for the first read that starts at base + at.
struct act {
  uint64_t at;
  fault f;
  uint32_t arg = 0;
};

struct server_opts {
  uint64_t base = 0;  // where the acts count from
  order ord = order::kInOrder;
  unsigned seed = 1;       // of the shuffle
  bool sign = false;       // verify requests with sequence 2 + 2i, sign replies with 2i + 3
  size_t window = 1;       // the depth the client is expected to keep (how long to gather)
  size_t first_batch = 0;  // reads the first window must hold before any is answered
  std::vector<act> acts;
  int close_after = -1;             // replies sent before the connection is closed (-1: never)
  unsigned cap = 0;                 // no reply carries more than cap bytes (0: no limit)
  uint64_t file_size = UINT64_MAX;  // reads at or past it: END_OF_FILE
  uint64_t create_size = 0;         // the EndOfFile NT_CREATE reports
  int pace_ms = 0;                  // pause before each reply of a read
};

struct read_seen {
  size_t arrival;  // among all requests of the connection
  unsigned mid;
  uint64_t off;  // OffsetHigh and Offset
  uint32_t high;
  unsigned max_count, min_count;
  size_t waiting;  // reads unanswered when it arrived, itself included
};

class WindowServer {
 public:
  explicit WindowServer(server_opts o) : o_(std::move(o)) {}

  // The conversation of a vhbtest::Converse step: until the client closes,
  // the peer stops, or the server closes the connection itself.
  void serve(PeerConn &c) {
    std::vector<std::pair<Req, size_t>> batch;  // reads of the window, their arrival
    for (;;) {
      std::string m;
      if (batch.empty()) {
        if (!c.read_frame(&m, kIdleMs)) return;
      } else {
        if (!c.readable(wait_for_more(batch.size()))) {
          if (!answer(c, batch)) return;
          first_done_ = true;
          batch.clear();
          continue;
        }
        if (!c.read_frame(&m, kFrameMs)) return;
      }
      const Req q{m};
      std::lock_guard<std::mutex> g(mu_);
      const size_t arrival = n_requests_++;
      if (o_.sign && q.sig() != ref_sig(mac_key(), seq_of(arrival), q.m))
        errors_.push_back("request " + std::to_string(arrival) + " is not signed with sequence " +
                          std::to_string(seq_of(arrival)));
      if (q.cmd() != VHB_CMD_READ_ANDX) {
        if (!send(c, finish(other_reply(q), arrival))) return;
        continue;
      }
      const std::string w = q.words();
      if (q.wc() != 12) {
        errors_.push_back("READ_ANDX with " + std::to_string(q.wc()) + " words");
        continue;
      }
      if (rd16(w, 4) != kFid || q.tid() != kTid) errors_.push_back("READ of another file or tree");
      for (const auto &b : batch)
        if (b.first.mid() == q.mid())
          errors_.push_back("two reads in flight with MID " + std::to_string(q.mid()));
      read_seen r{};
      r.arrival = arrival;
      r.mid = q.mid();
      r.high = rd32(w, 20);
      r.off = rd32(w, 6) | ((uint64_t)r.high << 32);
      r.max_count = rd16(w, 10);
      r.min_count = rd16(w, 12);
      r.waiting = batch.size() + 1;
      max_waiting_ = std::max(max_waiting_, r.waiting);
      reads_.push_back(r);
      batch.push_back({q, arrival});
    }
  }

  std::vector<read_seen> reads() {
    std::lock_guard<std::mutex> g(mu_);
    return reads_;
  }
  // Data handed out, as [off, end) ranges in the order sent.
  std::vector<std::pair<uint64_t, uint64_t>> delivered() {
    std::lock_guard<std::mutex> g(mu_);
    return delivered_;
  }
  size_t max_waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return max_waiting_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }
  // Whether the last reply sent carried data.
  bool last_had_data() {
    std::lock_guard<std::mutex> g(mu_);
    return last_had_data_;
  }
  size_t requests() {
    std::lock_guard<std::mutex> g(mu_);
    return n_requests_;
  }
  void set_file_size(uint64_t n) {
    std::lock_guard<std::mutex> g(mu_);
    o_.file_size = n;
  }
  void set_acts(std::vector<act> acts) {
    std::lock_guard<std::mutex> g(mu_);
    o_.acts = std::move(acts);
    used_.clear();
  }
  void close_after(int replies_from_now) {
    std::lock_guard<std::mutex> g(mu_);
    o_.close_after = (int)sent_ + replies_from_now;
  }

 private:
  int wait_for_more(size_t have) const {
    if (!first_done_ && have < o_.first_batch) return kFrameMs;
    return have < o_.window ? kQuietMs : kMoreMs;
  }

  static uint32_t seq_of(size_t arrival) { return 2 + 2 * (uint32_t)arrival; }

  std::string other_reply(const Req &q) {
    switch (q.cmd()) {
      case VHB_CMD_TREE_CONNECT_ANDX:
        return tree_ok(q, kTid);
      case VHB_CMD_NT_CREATE_ANDX: {
        CreateOpt co;
        co.fid = kFid;
        co.eof = o_.create_size;
        return create_ok(q, co);
      }
      default:
        return reply(q, 0, "", "");
    }
  }

  std::string finish(std::string msg, size_t arrival) {
    return o_.sign ? ref_signed(mac_key(), seq_of(arrival) + 1, msg) : msg;
  }

  bool send(PeerConn &c, const std::string &msg) {
    if (o_.close_after >= 0 && sent_ >= (size_t)o_.close_after) {
      c.close();
      return false;
    }
    if (!c.send_frame(msg)) {
      errors_.push_back("a reply could not be sent");
      return false;
    }
    sent_++;
    return true;
  }

  // Answers the window's reads in the order of the case; false when the
  // conversation ends.
  bool answer(PeerConn &c, const std::vector<std::pair<Req, size_t>> &batch) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<size_t> idx(batch.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
    if (o_.ord == order::kReverse) std::reverse(idx.begin(), idx.end());
    if (o_.ord == order::kShuffled) std::shuffle(idx.begin(), idx.end(), rng_);
    for (size_t i : idx) {
      const Req &q = batch[i].first;
      const size_t arrival = batch[i].second;
      const uint64_t off = rd32(q.words(), 6) | ((uint64_t)rd32(q.words(), 20) << 32);
      const unsigned asked = rd16(q.words(), 10);
      const act *a = take_act(off);
      std::string data;
      bool has_data = false;
      std::string msg;
      if (!a && off >= o_.file_size) {
        msg = err_reply(q, VHB_ST_END_OF_FILE);
      } else if (a && a->f == fault::kEof) {
        msg = err_reply(q, VHB_ST_END_OF_FILE);
      } else if (a && a->f == fault::kStatus) {
        msg = err_reply(q, a->arg);
      } else {
        uint64_t n = asked;
        if (o_.cap && n > o_.cap) n = o_.cap;
        if (a && a->f == fault::kShort) n = a->arg;
        if (a && a->f == fault::kNoData) n = 0;
        if (a && a->f == fault::kTooMuch) n = (uint64_t)asked + 1;
        if (off >= o_.file_size)
          n = 0;
        else if (n > o_.file_size - off)
          n = o_.file_size - off;
        data = content_bytes(off, (size_t)n);
        has_data = n > 0;
        msg = read_ok(q, data);
      }
      if (a && a->f == fault::kBadMid) msg.replace(30, 2, le16(a->arg));
      msg = finish(msg, arrival);
      if (a && a->f == fault::kBadSig) msg[14] ^= 0x40;
      if (a && a->f == fault::kBadData && has_data) msg[msg.size() - 1] ^= 0x01;
      const int pause = o_.pace_ms + (a && a->f == fault::kLate ? (int)a->arg : 0);
      if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      if (!send(c, msg)) return false;
      if (has_data) delivered_.push_back({off, off + data.size()});
      last_had_data_ = has_data;
      if (a && a->f == fault::kDuplicate) {
        if (!send(c, msg)) return false;
        if (has_data) delivered_.push_back({off, off + data.size()});
      }
    }
    return true;
  }

  const act *take_act(uint64_t off) {
    used_.resize(o_.acts.size(), false);
    for (size_t i = 0; i < o_.acts.size(); i++) {
      if (!used_[i] && o_.base + o_.acts[i].at == off) {
        used_[i] = true;
        return &o_.acts[i];
      }
    }
    return nullptr;
  }

  server_opts o_;
  std::mutex mu_;
  std::mt19937 rng_{o_.seed};
  std::vector<bool> used_;
  std::vector<read_seen> reads_;
  std::vector<std::pair<uint64_t, uint64_t>> delivered_;
  std::vector<std::string> errors_;
  size_t n_requests_ = 0, sent_ = 0, max_waiting_ = 0;
  bool last_had_data_ = false;
  bool first_done_ = false;
};

// What a request or reply on a connection the server closed fails with.
inline const std::set<std::string> &lost_texts() {
  static const std::set<std::string> t = {"the server closed the connection", "write failed",
                                          "read failed"};
  return t;
}

// [base, base + n) covered by the ranges, none of which overlaps another:
// an empty text, or what is wrong.
inline std::string covers_once(std::vector<std::pair<uint64_t, uint64_t>> r, uint64_t base,
                               uint64_t n) {
  std::sort(r.begin(), r.end());
  uint64_t at = base;
  uint64_t prev_end = 0;
  for (const auto &x : r) {
    if (x.first < prev_end) return "bytes at " + std::to_string(x.first) + " handed out twice";
    prev_end = x.second;
    if (x.first > at && at < base + n) return "bytes at " + std::to_string(at) + " never asked";
    if (x.second > at) at = x.second;
  }
  if (at < base + n) return "bytes from " + std::to_string(at) + " never asked";
  return "";
}

}  // namespace wintest

#endif
