// The fake listener's thread and the bare NBSS client. Client sockets are
// non-blocking and every wait is a bounded poll.
#include "support/fake_listener.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/loopback_peer.h"
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/vhb_net.h"
#include "vhsmb1c.h"

namespace vhbtest {

namespace {

// Runs the fake server loop on a background thread and gives tests a raw framed TCP client to talk
// to it. The listener opens its socket first, then starts the loop, which ends when the stop flag
// is set and the thread is joined. A mutex and condition variable let a test park the loop between
// rounds. On the client side, sends and reads retry partial transfers and wait through one poll
// helper against absolute deadlines taken from a single clock.
long long now_ms() {
  using namespace std::chrono;
  // The steady clock keeps deadlines fixed when the system time is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for events on fd until deadline: true when they came.
bool wait_for(int fd, short events, long long deadline_ms) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal resumes with only the time left.
    const long long left = deadline_ms - now_ms();
    if (left < 0) return false;
    pollfd p = {fd, events, 0};
    const int r = poll(&p, 1, (int)left);
    // Errors and hangups also count as events; the caller learns which from its next socket call.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

FakeListener::FakeListener(FakeListenerOptions o) {
  lfd_ = listen_loopback(o.ipv6, 64, &port_, &why_);
  if (lfd_ < 0) {
    // Port 0 is what makes listening() report false.
    port_ = 0;
    return;
  }
  if (!o.logon_ms && !o.holdable) {
    // The options are captured by value because the thread outlives the constructor's parameter.
    th_ =
        std::thread([this, o] { rc_ = vhsmb1c_fake_serve(lfd_, o.max_conns, o.idle_ms, &stop_); });
    return;
  }
  th_ = std::thread([this, o] {
    vhb_serve_opts so{};
    so.logon_ms = o.logon_ms;
    so.each_round = &FakeListener::on_round;
    so.arg = this;
    rc_ = vhb_fake_serve(lfd_, o.max_conns, o.idle_ms, &so, &stop_);
  });
}

void FakeListener::on_round(void *self) {
  auto *l = static_cast<FakeListener *>(self);
  std::unique_lock<std::mutex> g(l->m_);
  if (!l->hold_) return;
  l->held_ = true;
  l->cv_.notify_all();
  // Waiting gives up the mutex, so release() can take it. The 30 s bound lets the loop go on if
  // nobody releases it.
  l->cv_.wait_for(g, std::chrono::seconds(30), [l] { return !l->hold_; });
  l->held_ = false;
}

bool FakeListener::hold() {
  std::unique_lock<std::mutex> g(m_);
  hold_ = true;
  // On a timeout hold_ stays set, so a later round still parks until release() is called.
  return cv_.wait_for(g, std::chrono::seconds(5), [this] { return held_; });
}

void FakeListener::release() {
  std::lock_guard<std::mutex> g(m_);
  hold_ = false;
  cv_.notify_all();
}

int FakeListener::stop() {
  if (!joined_ && th_.joinable()) {
    // Set before the release, so a parked round wakes with the flag already up.
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);  // the loop reads it atomically
    release();
    th_.join();
    joined_ = true;
  }
  // Joining first makes the thread's write to rc_ visible here; if no thread was started, this is
  // the initial -100.
  return rc_;
}

FakeListener::~FakeListener() {
  // The thread uses lfd_ until it is joined, so the descriptor is closed only afterwards.
  stop();
  if (lfd_ >= 0) ::close(lfd_);
}

NbssClient::NbssClient(int port, bool ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage ss{};
  socklen_t sl;
  if (ipv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons((uint16_t)port);
    sl = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons((uint16_t)port);
    sl = sizeof *a;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
    int err = errno;
    if (err == EINPROGRESS && wait_for(fd, POLLOUT, now_ms() + 5000)) {
      socklen_t el = sizeof err;
      // A socket turns writable when connecting fails too; SO_ERROR tells the outcome, 0 meaning
      // connected.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    }
    if (err != 0 && err != EINPROGRESS) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

NbssClient::~NbssClient() {
  close();
}

void NbssClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless and later calls fail at once.
  fd_ = -1;
}

bool NbssClient::send_raw(const wire &bytes) {
  if (fd_ < 0) return false;
  const long long deadline = now_ms() + 10000;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t k = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (k > 0) {
      off += (size_t)k;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}

bool NbssClient::send_msg(const wire &msg) {
  // Type 0, then a big-endian 24-bit length the message must fit: 70000 bytes gives 00 01 11 70.
  wire f = {0, (uint8_t)(msg.size() >> 16), (uint8_t)(msg.size() >> 8), (uint8_t)msg.size()};
  f.insert(f.end(), msg.begin(), msg.end());
  return send_raw(f);
}

bool NbssClient::read_exact(uint8_t *p, size_t n, long long deadline_ms) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd_, p + got, n - got, 0);
    if (k > 0) {
      got += (size_t)k;
      continue;
    }
    if (k == 0) return false;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, deadline_ms)) continue;
    return false;
  }
  return true;
}

bool NbssClient::read_frame(unsigned *type, wire *body, int max_ms) {
  if (fd_ < 0) return false;
  // One deadline covers both header and body.
  const long long deadline = now_ms() + max_ms;
  uint8_t h[4];
  if (!read_exact(h, sizeof h, deadline)) return false;
  const size_t n = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
  body->assign(n, 0);
  if (n && !read_exact(body->data(), n, deadline)) return false;
  *type = h[0];
  return true;
}

wire NbssClient::exchange(const wire &msg, int max_ms) {
  unsigned type = 0;
  wire body;
  // A frame of another type is not skipped: it ends the exchange with an empty result.
  if (!send_msg(msg) || !read_frame(&type, &body, max_ms) || type != 0) return {};
  return body;
}

bool NbssClient::closed_within(int max_ms) {
  if (fd_ < 0) return false;
  if (!wait_for(fd_, POLLIN, now_ms() + max_ms)) return false;
  uint8_t b;
  // If data came instead of a close, one byte of it is consumed here, so the stream no longer
  // starts at a frame header.
  const ssize_t k = recv(fd_, &b, 1, 0);
  return k == 0 || (k < 0 && errno == ECONNRESET);
}

int NbssClient::next_frame(unsigned *type, wire *body, int max_ms) {
  if (fd_ < 0) return -1;
  if (!wait_for(fd_, POLLIN, now_ms() + max_ms)) return 0;
  uint8_t b;
  // Peeking leaves the byte queued, so read_frame still sees the whole header.
  const ssize_t k = recv(fd_, &b, 1, MSG_PEEK);
  if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
  if (k < 0) return 0;
  // Once a frame has begun, read_frame's own default limit applies, so the call can outlast
  // max_ms; a frame cut short gives -1.
  return read_frame(type, body) ? 1 : -1;
}

bool NbssClient::delivered(int max_ms) {
  if (fd_ < 0) return false;
  const long long deadline = now_ms() + max_ms;
  for (;;) {
    int left = 0;
    // Counts bytes not yet acknowledged, and is asked again every millisecond.
    if (ioctl(fd_, SIOCOUTQ, &left) != 0) return false;
    if (left == 0) return true;
    if (now_ms() >= deadline) return false;
    usleep(1000);
  }
}

bool NbssClient::shutdown_send() {
  return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0;
}

}  // namespace vhbtest
