// The scripted loopback peer and its two helpers. All sockets are
// non-blocking and every wait is a poll of at most 20 ms that also checks
// the stop flag, so the destructor always joins promptly.
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace vhbtest {

namespace {

// Longest single poll. A wait of 50 ms runs as about 20, 20 and 10 ms, with the stop flag looked
// at before each.
constexpr int kSliceMs = 20;
constexpr int kSendBoundMs = 20000;  // a 4 MiB reply to a slow reader

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Opens the listener for all the helpers here. The address is zeroed and its port left at 0, so
// the kernel picks a free one. On failure *port is left alone and *why says which call failed.
int listen_on(bool ipv6, int rcvbuf, int backlog, int *port, std::string *why) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The size has to be set before listen for the accepted connections to inherit it.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage ss{};
  socklen_t sl;
  if (ipv6) {
    // Keeps the socket to IPv6 alone, so it takes no IPv4 traffic on the same port number.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    sl = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sl = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || listen(fd, backlog) != 0) {
    *why = std::string(ipv6 ? "cannot listen on ::1: " : "cannot listen on 127.0.0.1: ") +
           strerror(errno);
    // The error text is built before this close, which may itself change errno.
    close(fd);
    return -1;
  }
  sl = sizeof ss;
  // Reads back the port that the kernel chose at bind.
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
  *port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

}  // namespace

int listen_loopback(bool ipv6, int backlog, int *port, std::string *why) {
  return listen_on(ipv6, 0, backlog, port, why);
}

PeerStep Accept(int max_ms) {
  return {PeerStep::kAccept, 0, {}, max_ms};
}
PeerStep Expect(size_t n, int max_ms) {
  return {PeerStep::kExpect, n, {}, max_ms};
}
PeerStep Send(std::string bytes) {
  return {PeerStep::kSend, 0, std::move(bytes), 0};
}
PeerStep Sleep(int ms) {
  return {PeerStep::kSleep, 0, {}, ms};
}
PeerStep CloseNow() {
  return {PeerStep::kClose, 0, {}, 0};
}
PeerStep ResetNow() {
  return {PeerStep::kReset, 0, {}, 0};
}
PeerStep Hold() {
  return {PeerStep::kHold, 0, {}, 0};
}
PeerStep ReadUntilClose(int max_ms) {
  return {PeerStep::kReadUntilClose, 0, {}, max_ms};
}
PeerStep Respond(PeerResponder fn, int max_ms) {
  return {PeerStep::kRespond, 0, {}, max_ms, std::move(fn)};
}
PeerStep RespondRaw(PeerResponder fn, int max_ms) {
  return {PeerStep::kRespond, 0, {}, max_ms, std::move(fn), true};
}
PeerStep Converse(PeerConversation fn) {
  // Built in two stages because converse comes after respond and raw in PeerStep, which keep their
  // defaults here.
  PeerStep st{PeerStep::kConverse, 0, {}, 0};
  st.converse = std::move(fn);
  return st;
}

LoopbackPeer::LoopbackPeer(std::vector<PeerStep> script, PeerOptions opt)
    : script_(std::move(script)) {
  lfd_ = listen_on(opt.ipv6, opt.rcvbuf, 16, &port_, &why_);
  if (lfd_ < 0) {
    port_ = 0;
    // No thread will run, so done_ is set here to let wait_done return at once; listening() and
    // why_not() tell the failure.
    done_ = true;
    return;
  }
  // Started last, when the socket is already listening. A client may therefore connect as soon as
  // the constructor returns, even before the script reaches its Accept step; the kernel queues it.
  th_ = std::thread([this] { run(); });
}

// The order matters: the flag ends the waits, the join ends the use of the descriptors, and only
// then are they closed. Slots holding -1 were closed by the script.
LoopbackPeer::~LoopbackPeer() {
  stop_ = true;
  if (th_.joinable()) th_.join();
  for (int fd : fds_)
    if (fd >= 0) close(fd);
  if (lfd_ >= 0) close(lfd_);
}

void LoopbackPeer::fail(const std::string &what) {
  std::lock_guard<std::mutex> g(mu_);
  errors_.push_back(what);
}

// True also when the script stopped at a failed step, so a test has to look at errors() as well.
bool LoopbackPeer::wait_done(int max_ms) {
  long long end = now_ms() + max_ms;
  while (!done_.load()) {
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Returns a copy made under the lock, since the script thread may be appending to the same string.
// An index with no connection yet gives an empty string.
std::string LoopbackPeer::received(size_t conn) const {
  std::lock_guard<std::mutex> g(mu_);
  return conn < recv_.size() ? recv_[conn] : std::string();
}

bool LoopbackPeer::saw_close(size_t conn) const {
  std::lock_guard<std::mutex> g(mu_);
  return conn < closed_.size() && closed_[conn];
}

std::vector<std::string> LoopbackPeer::errors() const {
  std::lock_guard<std::mutex> g(mu_);
  return errors_;
}

// Runs the steps in order against one current connection, held in cur, idx and have. A new Accept
// replaces it, and the earlier one stays open until the destructor. The first failed step ends the
// script, but the thread then keeps taking connections until the stop. Results shared with the
// test thread are written under mu_ or are atomic.
void LoopbackPeer::run() {
  int cur = -1;    // current connection's fd
  size_t idx = 0;  // its index in fds_/recv_
  bool have = false;
  char buf[65536];

  auto wait_for = [&](int fd, short ev, long long end) -> int {
    // 1 ready, 0 deadline passed, -1 stopping or error.
    for (;;) {
      if (stopping()) return -1;
      long long left = end - now_ms();
      // A bound of 0 returns here without polling, even if data is already waiting.
      if (left <= 0) return 0;
      pollfd p{fd, ev, 0};
      int r = poll(&p, 1, left < kSliceMs ? (int)left : kSliceMs);
      if (r > 0) return 1;
      if (r < 0 && errno != EINTR) return -1;
    }
  };
  auto accept_one = [&](long long end) -> bool {
    for (;;) {
      int w = wait_for(lfd_, POLLIN, end);
      if (w <= 0) return false;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // The pending connection may be gone by now; go back to waiting, still under the same
      // deadline.
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      // The three vectors grow together under one lock, so one index finds a connection's
      // descriptor, bytes and close flag.
      fds_.push_back(fd);
      recv_.emplace_back();
      closed_.push_back(false);
      accepted_++;
      cur = fd;
      idx = fds_.size() - 1;
      have = true;
      return true;
    }
  };

  // Reads exactly n bytes (recorded), each wait bounded by end.
  auto read_n = [&](size_t n, long long end, std::string *out) -> bool {
    size_t got = 0;
    while (got < n) {
      int w = wait_for(cur, POLLIN, end);
      if (w <= 0) return false;
      // Never asks for more than is still owed, so bytes of a following frame stay in the socket
      // for the next read. For 70000 bytes the first request is 65536, and if that is filled the
      // next is 4464.
      size_t want = n - got < sizeof buf ? n - got : sizeof buf;
      ssize_t k = recv(cur, buf, want, 0);
      if (k > 0) {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded as it arrives, so received() also shows the part of a frame that was cut short.
        recv_[idx].append(buf, (size_t)k);
        out->append(buf, (size_t)k);
        got += (size_t)k;
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        return false;
      }
    }
    return true;
  };
  auto send_all = [&](const std::string &bytes) -> bool {
    long long end = now_ms() + kSendBoundMs;
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // could end the whole test process.
      ssize_t k = send(cur, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (k > 0) {
        off += (size_t)k;
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (wait_for(cur, POLLOUT, end) <= 0) return false;
        continue;
      }
      return false;
    }
    return true;
  };

  // One whole NBSS frame, its bare message in *msg.
  auto read_frame = [&](long long end, std::string *msg, std::string *why) -> bool {
    std::string h;
    if (!read_n(4, end, &h)) {
      *why = "no NBSS header";
      return false;
    }
    // The casts to uint8_t keep bytes from 0x80 up from turning negative where char is signed. A
    // header of 00 01 00 02 gives 65538. The type byte in h[0] is not looked at.
    size_t len = ((size_t)(uint8_t)h[1] << 16) | ((size_t)(uint8_t)h[2] << 8) | (uint8_t)h[3];
    if (!read_n(len, end, msg)) {
      *why = "NBSS frame of " + std::to_string(len) + " bytes did not arrive";
      return false;
    }
    return true;
  };
  auto send_frame = [&](const std::string &reply) -> bool {
    // The first byte stays 0 as the frame type, and the other three take the length, high byte
    // first.
    std::string frame(4, '\0');
    frame[1] = (char)(uint8_t)(reply.size() >> 16);
    frame[2] = (char)(uint8_t)(reply.size() >> 8);
    frame[3] = (char)(uint8_t)reply.size();
    return send_all(frame + reply);
  };
  auto close_cur = [&]() {
    std::lock_guard<std::mutex> g(mu_);
    if (cur >= 0) close(cur);
    // The slot is kept and marked -1 instead of erased: later connections keep their index, the
    // recorded bytes stay readable, and the destructor does not close the number again. idx must
    // name a real connection, so callers check have first.
    fds_[idx] = -1;
    have = false;
    cur = -1;
  };

  bool ok = true;
  for (const PeerStep &st : script_) {
    if (!ok || stopping()) break;
    // Accept and Sleep are the two steps that can run with no connection. After a CloseNow or
    // ResetNow the others need a new Accept.
    if (st.kind != PeerStep::kAccept && st.kind != PeerStep::kSleep && !have) {
      fail("script step without a connection");
      ok = false;
      break;
    }
    switch (st.kind) {
      case PeerStep::kAccept:
        if (!accept_one(now_ms() + st.ms)) {
          fail("no connection within " + std::to_string(st.ms) + " ms");
          ok = false;
        }
        break;
      case PeerStep::kExpect: {
        long long end = now_ms() + st.ms;
        // Reads in place instead of through read_n because the error message needs the count that
        // did arrive.
        size_t got = 0;
        while (got < st.n) {
          int w = wait_for(cur, POLLIN, end);
          if (w <= 0) break;
          size_t want = st.n - got < sizeof buf ? st.n - got : sizeof buf;
          ssize_t k = recv(cur, buf, want, 0);
          if (k > 0) {
            std::lock_guard<std::mutex> g(mu_);
            recv_[idx].append(buf, (size_t)k);
            got += (size_t)k;
          } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
          }
        }
        if (got < st.n) {
          fail("expected " + std::to_string(st.n) + " bytes, got " + std::to_string(got));
          ok = false;
        }
        break;
      }
      case PeerStep::kSend: {
        long long end = now_ms() + kSendBoundMs;
        size_t off = 0;
        while (off < st.bytes.size()) {
          ssize_t k = send(cur, st.bytes.data() + off, st.bytes.size() - off, MSG_NOSIGNAL);
          if (k > 0) {
            off += (size_t)k;
            continue;
          }
          if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (wait_for(cur, POLLOUT, end) <= 0) break;
            continue;
          }
          break;
        }
        // Each way out of the loop, whether timeout, stop or socket error, is judged here by how
        // much was sent.
        if (off < st.bytes.size()) {
          fail("sent only " + std::to_string(off) + " of " + std::to_string(st.bytes.size()));
          ok = false;
        }
        break;
      }
      case PeerStep::kSleep: {
        long long end = now_ms() + st.ms;
        // Sleeps in short naps so that a stop cuts a long pause short.
        while (!stopping() && now_ms() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        break;
      }
      case PeerStep::kClose:
        close_cur();
        break;
      case PeerStep::kReset: {
        // A zero linger time makes the close send a reset.
        const linger l{1, 0};
        setsockopt(cur, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close_cur();
        break;
      }
      case PeerStep::kRespond: {
        std::string msg, why;
        if (!read_frame(now_ms() + st.ms, &msg, &why)) {
          // The time bound is added only when no header came; the other message already names the
          // frame length.
          fail(why == "no NBSS header" ? why + " within " + std::to_string(st.ms) + " ms" : why);
          ok = false;
          break;
        }
        std::string reply = st.respond ? st.respond(msg) : std::string();
        // With no answer the connection stays open and the script goes on to its next step.
        if (reply.empty()) break;
        if (st.raw) {
          if (!send_all(reply)) {
            fail("could not send " + std::to_string(reply.size()) + " answer bytes");
            ok = false;
          }
          break;
        }
        if (!send_frame(reply)) {
          fail("could not send a " + std::to_string(reply.size()) + "-byte reply");
          ok = false;
        }
        break;
      }
      case PeerStep::kConverse: {
        // The functions refer to locals of run by reference, so conn is usable only while converse
        // is running and must not be kept.
        PeerConn conn;
        conn.read_ = [&](std::string *msg, int max_ms) {
          // The reason for a failed read is dropped: inside a conversation it records no error,
          // and fn decides from the false result what to do.
          std::string why;
          msg->clear();
          return have && read_frame(now_ms() + max_ms, msg, &why);
        };
        conn.readable_ = [&](int max_ms) {
          return have && wait_for(cur, POLLIN, now_ms() + max_ms) == 1;
        };
        conn.send_ = [&](const std::string &m) { return have && send_frame(m); };
        conn.close_ = [&]() {
          // A second close does nothing, and a conversation that closed leaves have false for the
          // steps after it.
          if (have) close_cur();
        };
        if (st.converse) st.converse(conn);
        break;
      }
      case PeerStep::kHold:
        while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        break;
      case PeerStep::kReadUntilClose: {
        long long end = now_ms() + st.ms;
        bool closed = false;
        for (;;) {
          int w = wait_for(cur, POLLIN, end);
          if (w <= 0) break;
          ssize_t k = recv(cur, buf, sizeof buf, 0);
          if (k > 0) {
            std::lock_guard<std::mutex> g(mu_);
            recv_[idx].append(buf, (size_t)k);
          } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
            // A reset by the client gets here too, as a recv error, and counts as a close.
            closed = true;
            break;
          }
        }
        if (closed) {
          std::lock_guard<std::mutex> g(mu_);
          closed_[idx] = true;
        } else if (!stopping()) {
          // Reached when the time ran out; a wait ended by the peer's own stop is not held against
          // the client.
          fail("the client did not close within " + std::to_string(st.ms) + " ms");
          ok = false;
        }
        break;
      }
    }
  }
  // Set after the last error is recorded, so a test that waits for it and then reads errors() sees
  // them all. A script with a Hold step gets here only once the peer is being stopped, so
  // wait_done runs out of time on it.
  done_ = true;
  // After the script: count (and hold, unanswered) any further connection.
  while (!stopping()) {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, kSliceMs) <= 0) continue;
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    // Registered like a scripted connection, so an unexpected reconnect shows in accepted() and
    // the destructor closes it.
    fds_.push_back(fd);
    recv_.emplace_back();
    closed_.push_back(false);
    accepted_++;
  }
}

// Fills the queue by trial, since how many connections fit with backlog 0 depends on the network
// stack. ok() turns true only when a connect has been seen to hang.
StalledListener::StalledListener() {
  lfd_ = listen_on(false, 0, 0, &port_, &why_);
  if (lfd_ < 0) return;
  // Connect until one connect stays pending: from then on the queue is full
  // and SYNs to this port are dropped.
  constexpr int kMaxFill = 16;
  for (int i = 0; i < kMaxFill; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Stored at once, so the destructor closes the socket whichever way the loop ends.
    fillers_.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    // No event in 200 ms means the connect is still pending and the queue is full. If an event
    // comes, the attempt has ended and the next filler is tried.
    if (poll(&p, 1, 200) == 0) {
      ok_ = true;
      return;
    }
  }
  // Also reached when a filler socket or its connect failed outright; ok_ stays false in each
  // case.
  why_ = "this network stack answers connects beyond a full accept queue";
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) close(fd);
  if (lfd_ >= 0) close(lfd_);
}

// Binds to port 0 to get a free port and never calls listen, so connects to it are refused. port_
// stays 0 if any call fails.
RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sl) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &sl) == 0)
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

// Finds out by really opening a listener on ::1 and closing it again, so a machine without that
// address gives false.
bool have_ipv6_loopback() {
  int port = 0;
  std::string why;
  int fd = listen_on(true, 0, 1, &port, &why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace vhbtest
