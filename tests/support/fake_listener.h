// The library's own TCP listener serving the loaded fake tree, run on a
// thread of the test over a loopback port, and a bare NBSS client for
// byte-level conversations with it. Every wait is bounded; the listener is
// stopped through its flag and joined by its destructor. A holdable
// listener can be stopped at the start of a round while the test lines up
// what that round finds.
#ifndef VHB_TEST_FAKE_LISTENER_H
#define VHB_TEST_FAKE_LISTENER_H

#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vhbtest {

// Byte `off` of the fake's synthetic content of the node with id `id`.
inline uint8_t fake_synthetic_byte(uint64_t id, uint64_t off) {
  return static_cast<uint8_t>(7 * off + off / 256 + 31 * id);
}

struct FakeListenerOptions {
  bool ipv6 = false;  // ::1 instead of 127.0.0.1
  int max_conns = 16;
  int idle_ms = 60000;
  // Either of these runs the internal entry point with its options instead
  // of the exported call: the logon bound (0: the default), and hold().
  int logon_ms = 0;
  bool holdable = false;
};

// vhsmb1c_fake_serve on its own thread. The tree must be loaded first and
// stay loaded until the listener stops.
class FakeListener {
 public:
  explicit FakeListener(FakeListenerOptions o = {});
  ~FakeListener();
  FakeListener(const FakeListener &) = delete;
  FakeListener &operator=(const FakeListener &) = delete;

  bool listening() const { return port_ > 0; }
  const std::string &why_not() const { return why_; }
  int port() const { return port_; }
  // Sets the stop flag and waits for the loop: its result (once stopped,
  // the same result again).
  int stop();
  // A holdable listener: stops the loop at the start of its next round
  // (true once it is there, within 5 s), and lets it go on. stop()
  // releases it too.
  bool hold();
  void release();

 private:
  static void on_round(void *self);
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  int lfd_ = -1;
  int port_ = 0;
  std::string why_;
  volatile sig_atomic_t stop_ = 0;
  int rc_ = -100;
  bool joined_ = false;
  std::thread th_;
};

using wire = std::vector<uint8_t>;

// One client connection to a loopback port.
class NbssClient {
 public:
  NbssClient(int port, bool ipv6 = false);
  ~NbssClient();
  NbssClient(const NbssClient &) = delete;
  NbssClient &operator=(const NbssClient &) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes as they are / one session message around msg.
  bool send_raw(const wire &bytes);
  bool send_msg(const wire &msg);
  // Reads one whole NBSS frame within max_ms: its type and body. False when
  // none comes (closed, reset or out of time).
  bool read_frame(unsigned *type, wire *body, int max_ms = 5000);
  // Sends msg as a session message and returns the body of the session
  // message that answers it; empty when none comes.
  wire exchange(const wire &msg, int max_ms = 5000);
  // True when the server closes the connection within max_ms without
  // sending anything first.
  bool closed_within(int max_ms = 5000);
  // Waits up to max_ms for the next frame: 1 when one came (read into
  // type and body), 0 when nothing came, -1 when the server closed or reset
  // the connection.
  int next_frame(unsigned *type, wire *body, int max_ms);
  // True once the server's side has acknowledged every byte sent (and the
  // end of sending, after shutdown_send), within max_ms: what was sent
  // waits in the server's socket.
  bool delivered(int max_ms = 5000);
  // Ends the sending side; replies can still be read.
  bool shutdown_send();
  void close();

 private:
  bool read_exact(uint8_t *p, size_t n, long long deadline_ms);
  int fd_ = -1;
};

}  // namespace vhbtest

#endif
