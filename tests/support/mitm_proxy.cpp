// The man-in-the-middle of mitm_proxy.h. Both sockets of a connection are
// non-blocking and polled together in slices of at most 20 ms that also
// check the stop flag; what goes to the client waits in a queue of pieces,
// each with the time before which it may not leave, which is how a drip and
// the keep-alives are spaced without blocking the other direction.
#include "support/mitm_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>

namespace vhbtest {

namespace {

constexpr int kSliceMs = 20;
constexpr int kConnectMs = 3000;
// No connection of a test session lasts this long; one that does is ended.
constexpr long long kConnectionMaxMs = 120000;
// One type byte, then the message length in three bytes, high byte first.
constexpr size_t kNbssHdr = 4;

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns a connected, still non-blocking socket that the caller must close, or -1.
int connect_upstream(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) return fd;
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t el = sizeof err;
  // errno is tested first because poll may overwrite it. A ready socket only means that the
  // connect has finished; SO_ERROR tells whether it succeeded.
  if (errno != EINPROGRESS || poll(&p, 1, kConnectMs) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the next whole NBSS frame (header included) off the front of buf.
bool take_frame(std::string *buf, std::string *frame) {
  if (buf->size() < kNbssHdr) return false;
  // Each char goes through uint8_t so that a byte of 0x80 or more is not sign-extended. Header 00
  // 00 01 02 gives 258, so the frame takes 262 bytes.
  const size_t len = (static_cast<size_t>(static_cast<uint8_t>((*buf)[1])) << 16) |
                     (static_cast<size_t>(static_cast<uint8_t>((*buf)[2])) << 8) |
                     static_cast<uint8_t>((*buf)[3]);
  // The size check above keeps this subtraction from wrapping. On false buf is untouched, so a
  // partial frame waits for more bytes.
  if (buf->size() - kNbssHdr < len) return false;
  frame->assign(*buf, 0, kNbssHdr + len);
  buf->erase(0, kNbssHdr + len);
  return true;
}

// Pieces waiting to go to the client, each not before its time.
struct piece {
  std::string bytes;
  // On the now_ms() clock; 0 means as soon as it reaches the front.
  long long not_before;
};

}  // namespace

std::string nbss_frame(const std::string &msg) {
  std::string f(kNbssHdr, '\0');
  // Only the low 24 bits of the size are kept, so msg must be shorter than 16 MiB. A message of
  // 70000 bytes (0x011170) gets 01 11 70; f[0] stays 0, the type of a session message.
  f[1] = static_cast<char>(static_cast<uint8_t>(msg.size() >> 16));
  f[2] = static_cast<char>(static_cast<uint8_t>(msg.size() >> 8));
  f[3] = static_cast<char>(static_cast<uint8_t>(msg.size()));
  return f + msg;
}

mitm_proxy::mitm_proxy(int upstream_port) : upstream_(upstream_port) {
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd_ < 0) {
    why_ = std::string("socket: ") + strerror(errno);
    return;
  }
  int one = 1;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into a.
  sockaddr_in a = loopback(0);
  socklen_t al = sizeof a;
  if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 8) != 0 ||
      getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
    why_ = std::string("cannot listen on 127.0.0.1: ") + strerror(errno);
    close(lfd_);
    lfd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses lfd_. After a failure above there is no thread and port_ stays
  // 0.
  th_ = std::thread([this] { run(); });
}

mitm_proxy::~mitm_proxy() {
  stop_ = true;
  // The join comes before the close because the thread polls and accepts on lfd_.
  if (th_.joinable()) th_.join();
  if (lfd_ >= 0) close(lfd_);
}

void mitm_proxy::arm(const mitm_fault &f) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = f;
  replies_.clear();
  requests_.clear();
  applied_ = false;
  noop_ = false;
  conns_ = 0;
}

std::vector<std::string> mitm_proxy::replies() const {
  std::lock_guard<std::mutex> g(mu_);
  return replies_;
}

std::vector<std::string> mitm_proxy::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

bool mitm_proxy::wait_idle(int max_ms) const {
  const long long end = now_ms() + max_ms;
  while (busy_.load()) {
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void mitm_proxy::run() {
  while (!stop_.load()) {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, kSliceMs) <= 0) continue;
    const int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    busy_ = true;
    conns_++;
    serve(fd);
    close(fd);
    busy_ = false;
  }
}

void mitm_proxy::serve(int cli) {
  const int srv = connect_upstream(upstream_);
  if (srv < 0) return;
  int one = 1;
  setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  mitm_fault f;
  {
    std::lock_guard<std::mutex> g(mu_);
    f = fault_;
  }
  std::string from_srv, from_cli, to_srv, frame;
  std::deque<piece> to_cli;
  size_t head_sent = 0;  // bytes of to_cli.front() already sent
  bool closing = false;  // the fault ended the connection: send what is queued, then close
  bool srv_closed = false;
  bool cut = false;  // kCut: this connection is the one cut
  int passed = 0;    // kCut: the server's session messages let through
  char buf[65536];
  const long long give_up = now_ms() + kConnectionMaxMs;

  // Queues bytes of the server's stream for the client.
  auto pass = [&](std::string bytes, long long not_before) {
    if (!closing && !bytes.empty()) to_cli.push_back({std::move(bytes), not_before});
  };
  // One whole frame from the server: kept, then changed or let through.
  auto from_server = [&](const std::string &fr) {
    if (static_cast<uint8_t>(fr[0]) != 0x00) {
      pass(fr, 0);
      return;
    }
    const std::string msg = fr.substr(kNbssHdr);
    {
      std::lock_guard<std::mutex> g(mu_);
      replies_.push_back(msg);
    }
    if (cut) {
      pass(fr, 0);
      if (++passed >= f.cut_after) closing = true;
      return;
    }
    if (f.kind == mitm_fault::kCut) {
      pass(fr, 0);
      return;
    }
    if (f.kind == mitm_fault::kNone || applied_.load() || !f.pick || !f.pick(msg)) {
      pass(fr, 0);
      return;
    }
    applied_ = true;
    const long long t = now_ms();
    switch (f.kind) {
      case mitm_fault::kEdit: {
        const std::string out = f.edit ? f.edit(msg) : msg;
        noop_ = out == msg;
        pass(nbss_frame(out), 0);
        break;
      }
      case mitm_fault::kCloseAt:
        pass(fr.substr(0, f.close_at), 0);
        closing = true;
        break;
      case mitm_fault::kDrip: {
        const size_t n = fr.size() < f.drip_max ? fr.size() : f.drip_max;
        for (size_t i = 0; i < n; i++) pass(fr.substr(i, 1), t + (long long)i * f.pause_ms);
        if (n < fr.size()) pass(fr.substr(n), t + (long long)n * f.pause_ms);
        break;
      }
      case mitm_fault::kKeepalives: {
        const std::string keepalive("\x85\0\0\0", kNbssHdr);
        for (int i = 0; i < f.keepalives; i++) pass(keepalive, t + (long long)i * f.pause_ms);
        pass(fr, t + (long long)f.keepalives * f.pause_ms);
        break;
      }
      case mitm_fault::kNone:
      case mitm_fault::kCut:
        break;
    }
  };

  // The first connection since arm() is the one a kCut cuts.
  if (f.kind == mitm_fault::kCut && !applied_.load()) {
    applied_ = true;
    cut = true;
    closing = f.cut_after <= 0;
  }

  while (!stop_.load() && now_ms() < give_up) {
    const long long t = now_ms();
    const bool head_due = !to_cli.empty() && to_cli.front().not_before <= t;
    if (to_cli.empty() && (closing || srv_closed)) break;
    int wait = kSliceMs;
    if (!to_cli.empty() && !head_due && to_cli.front().not_before - t < wait)
      wait = static_cast<int>(to_cli.front().not_before - t);
    pollfd p[2] = {
        {cli, static_cast<short>(POLLIN | (head_due ? POLLOUT : 0)), 0},
        {srv,
         static_cast<short>((srv_closed || closing ? 0 : POLLIN) | (to_srv.empty() ? 0 : POLLOUT)),
         0}};
    if (poll(p, 2, wait) < 0 && errno != EINTR) break;

    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t k = recv(cli, buf, sizeof buf, 0);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (k > 0) {
        to_srv.append(buf, static_cast<size_t>(k));
        from_cli.append(buf, static_cast<size_t>(k));
        while (take_frame(&from_cli, &frame)) {
          if (static_cast<uint8_t>(frame[0]) != 0x00) continue;
          std::lock_guard<std::mutex> g(mu_);
          requests_.push_back(frame.substr(kNbssHdr));
        }
        // A cut connection passes on nothing more once its replies are out.
        if (cut && closing) to_srv.clear();
      }
    }
    if ((p[0].revents & POLLOUT) && head_due) {
      piece &h = to_cli.front();
      const ssize_t k =
          send(cli, h.bytes.data() + head_sent, h.bytes.size() - head_sent, MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EINTR) break;
      if (k > 0) head_sent += static_cast<size_t>(k);
      if (head_sent == h.bytes.size()) {
        to_cli.pop_front();
        head_sent = 0;
      }
    }
    if (p[1].revents & POLLOUT) {
      const ssize_t k = send(srv, to_srv.data(), to_srv.size(), MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EINTR) break;
      if (k > 0) to_srv.erase(0, static_cast<size_t>(k));
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t k = recv(srv, buf, sizeof buf, 0);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
        srv_closed = true;
      } else if (k > 0) {
        from_srv.append(buf, static_cast<size_t>(k));
        while (!closing && take_frame(&from_srv, &frame)) from_server(frame);
      }
    }
  }
  if (cut && f.reset) {
    const linger l{1, 0};
    setsockopt(cli, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(srv);
}

}  // namespace vhbtest
