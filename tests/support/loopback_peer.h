// A scripted TCP peer on a loopback address, for the error paths a real
// server will not produce on demand: split frames, pauses, early closes and
// resets, stalls, or a test's own server loop over the connection. It listens on an
// ephemeral port, runs its script on a background thread (every wait
// bounded) and is stopped and joined by its destructor.
#ifndef VHB_TEST_LOOPBACK_PEER_H
#define VHB_TEST_LOOPBACK_PEER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vhbtest {

// kRespond's answer to one request (the bare message, NBSS header removed):
// the bare reply to send in one NBSS frame, or nothing to send no frame.
using PeerResponder = std::function<std::string(const std::string &request)>;

// The current connection as a Converse step hands it to a test's own server
// loop, on the script's thread. Every call is bounded and fails once the
// peer stops or the connection is closed.
class PeerConn {
 public:
  // Reads one whole NBSS frame (recorded with its header) into *msg, the
  // bare message; false when none arrives within max_ms or the client closed.
  bool read_frame(std::string *msg, int max_ms) { return read_(msg, max_ms); }
  // Whether bytes (or the client's close) wait to be read within max_ms;
  // reads nothing.
  bool readable(int max_ms) { return readable_(max_ms); }
  // Sends msg as one NBSS frame.
  bool send_frame(const std::string &msg) { return send_(msg); }
  // Closes the connection.
  void close() { close_(); }

 private:
  friend class LoopbackPeer;
  std::function<bool(std::string *, int)> read_;
  std::function<bool(int)> readable_;
  std::function<bool(const std::string &)> send_;
  std::function<void()> close_;
};
using PeerConversation = std::function<void(PeerConn &conn)>;

struct PeerStep {
  enum Kind {
    kAccept,
    kExpect,
    kSend,
    kSleep,
    kClose,
    kReset,
    kHold,
    kReadUntilClose,
    kRespond,
    kConverse
  };
  Kind kind;
  size_t n = 0;       // kExpect: bytes to read
  std::string bytes;  // kSend
  int ms = 0;         // kSleep: pause; kAccept/kExpect/kReadUntilClose/kRespond: longest wait
  PeerResponder respond = {};      // kRespond
  bool raw = false;                // kRespond: the answer is sent as it is, framing included
  PeerConversation converse = {};  // kConverse
};

// Script steps. Every wait has a bound; a step that runs out of it records
// an error and ends the script.
PeerStep Accept(int max_ms = 3000);
PeerStep Expect(size_t n, int max_ms = 3000);
PeerStep Send(std::string bytes);
PeerStep Sleep(int ms);
PeerStep CloseNow();
// Close with a reset (RST) instead of an orderly close.
PeerStep ResetNow();
// Keep the connection open without reading or answering until the peer stops.
PeerStep Hold();
// Read (and record) everything until the client closes.
PeerStep ReadUntilClose(int max_ms = 3000);
// Read one whole NBSS frame (recorded with its header), call fn with the
// bare message on the script's thread, and send what it returns as one
// NBSS frame (nothing when it returns an empty string).
PeerStep Respond(PeerResponder fn, int max_ms = 3000);
// The same, but what fn returns goes out exactly as it is: the caller frames
// it (several NBSS frames, a frame cut short, a header alone).
PeerStep RespondRaw(PeerResponder fn, int max_ms = 3000);
// Hand the connection to fn, which serves it as long as it likes (its own
// waits bounded; the peer's stop ends every wait at once).
PeerStep Converse(PeerConversation fn);

struct PeerOptions {
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  int rcvbuf = 0;     // SO_RCVBUF of the listener (inherited by connections)
};

class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::vector<PeerStep> script, PeerOptions opt = {});
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer &) = delete;
  LoopbackPeer &operator=(const LoopbackPeer &) = delete;

  bool listening() const { return port_ > 0; }
  const std::string &why_not() const { return why_; }
  int port() const { return port_; }
  // Connections accepted so far: by the script's Accept steps, and after the
  // script ends (those are held open without an answer).
  int accepted() const { return accepted_.load(); }
  // Waits (bounded) until the script has run to its end or failed.
  bool wait_done(int max_ms = 5000);
  // Bytes the script read on its i-th accepted connection.
  std::string received(size_t conn) const;
  // Whether a ReadUntilClose step saw the client close connection i.
  bool saw_close(size_t conn) const;
  std::vector<std::string> errors() const;

 private:
  void run();
  void fail(const std::string &what);
  bool stopping() const { return stop_.load(); }

  std::vector<PeerStep> script_;
  int lfd_ = -1;
  int port_ = 0;
  std::string why_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int> fds_;  // every accepted connection, closed at the end
  std::vector<std::string> recv_;
  std::vector<bool> closed_;
  std::vector<std::string> errors_;
  std::thread th_;
};

// A loopback listener whose accept queue is full (backlog 0, filled with
// connections that are never accepted), so the next SYN goes unanswered and
// a connect to it never completes.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener &) = delete;
  StalledListener &operator=(const StalledListener &) = delete;
  bool ok() const { return ok_; }
  const std::string &why_not() const { return why_; }
  int port() const { return port_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::string why_;
  std::vector<int> fillers_;
};

// A 127.0.0.1 port on which nothing listens (bound, not listening, for the
// object's lifetime, so no other test can take it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether this machine can listen on ::1.
bool have_ipv6_loopback();

// A non-blocking socket listening on 127.0.0.1 (or ::1) at a free port, put
// into *port; -1 with *why when there is none.
int listen_loopback(bool ipv6, int backlog, int *port, std::string *why);

}  // namespace vhbtest

#endif
