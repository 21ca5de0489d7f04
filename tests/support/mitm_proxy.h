// A loopback man-in-the-middle between the library and a real server: it
// relays TCP connections from its own 127.0.0.1 port to the server's, keeps
// every SMB message of both directions, and does one hostile thing to the
// server's stream when armed: sends one reply changed (cut short or
// rewritten, by a function of the reply as it came), closes the connection after a given number of
// the server's bytes, drips one reply a byte at a time, puts slow keep-alives before it, or cuts
// the first connection after a given number of whole replies (a closed or reset connection, the
// next ones relayed unharmed, as a server that restarts or a network that drops). One
// background thread serves one connection at a time; every wait is bounded and the destructor stops
// and joins it.
#ifndef VHB_TEST_MITM_PROXY_H
#define VHB_TEST_MITM_PROXY_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vhbtest {

struct mitm_fault {
  enum Kind {
    kNone,        // relay unchanged
    kEdit,        // the reply goes out as edit(the reply), in an NBSS frame of its size
    kCloseAt,     // the first `close_at` bytes of the reply's frame go out, then the close
    kDrip,        // the reply goes out one byte every `pause_ms`
    kKeepalives,  // `keepalives` keep-alives `pause_ms` apart go out before the reply
    kCut,         // the first connection ends once `cut_after` replies went out whole
  };
  Kind kind = kNone;
  // The reply it is done to: the first session message from the server
  // (keep-alives aside) for which pick(message) holds, once per arm().
  std::function<bool(const std::string &msg)> pick;
  std::function<std::string(const std::string &msg)> edit;
  size_t close_at = 0;
  int pause_ms = 0;
  int keepalives = 0;
  // kDrip: bytes dripped before the rest goes out at once, so a client
  // that keeps waiting still ends.
  size_t drip_max = 64;
  // kCut: the server's session messages (keep-alives aside) let through
  // before the cut, pick unused; 0 cuts before the first. Requests the
  // client sends after them are not passed on. `reset`: the client's socket
  // is reset (SO_LINGER 0) instead of closed.
  int cut_after = 0;
  bool reset = false;
};

// NBSS framing of a bare SMB message.
std::string nbss_frame(const std::string &msg);

class mitm_proxy {
 public:
  explicit mitm_proxy(int upstream_port);
  ~mitm_proxy();
  mitm_proxy(const mitm_proxy &) = delete;
  mitm_proxy &operator=(const mitm_proxy &) = delete;

  bool listening() const { return port_ > 0; }
  const std::string &why_not() const { return why_; }
  int port() const { return port_; }

  // Sets what the next connections get and forgets the frames kept so far.
  // Call it while no client is connected.
  void arm(const mitm_fault &f);
  // The bare messages the server sent (keep-alives left out) and the client
  // sent since arm(), in order, as they came from their sender.
  std::vector<std::string> replies() const;
  std::vector<std::string> requests() const;
  // Whether the armed fault was carried out (its reply was picked, the
  // connection was cut).
  bool applied() const { return applied_.load(); }
  // Whether an edit that was carried out left its reply as it was (the live
  // reply it picked already held what the edit writes).
  bool edit_was_noop() const { return noop_.load(); }
  // Connections served since arm().
  int connections() const { return conns_.load(); }
  // Waits (bounded) until no connection is being served.
  bool wait_idle(int max_ms = 5000) const;

 private:
  void run();
  void serve(int client);

  int lfd_ = -1;
  int port_ = 0;
  int upstream_ = 0;
  std::string why_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> applied_{false};
  std::atomic<bool> noop_{false};
  std::atomic<int> conns_{0};
  mutable std::mutex mu_;
  mitm_fault fault_;
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
  std::thread th_;
};

}  // namespace vhbtest

#endif
