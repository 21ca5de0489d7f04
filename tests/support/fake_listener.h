// The library's own TCP listener serving the loaded fake tree, run on a
// thread of the test over a loopback port, and a bare NBSS client for
// byte-level conversations with it. Every wait is bounded; the listener is
// stopped through its flag and joined by its destructor.
#ifndef VHB_TEST_FAKE_LISTENER_H
#define VHB_TEST_FAKE_LISTENER_H

#include <signal.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vhbtest {

struct FakeListenerOptions {
  bool ipv6 = false;  // ::1 instead of 127.0.0.1
  int max_conns = 16;
  int idle_ms = 60000;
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

 private:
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
  void close();

 private:
  bool read_exact(uint8_t *p, size_t n, long long deadline_ms);
  int fd_ = -1;
};

}  // namespace vhbtest

#endif
