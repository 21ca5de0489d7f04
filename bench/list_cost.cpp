// Listing cost of the content handler: lists folders of 5000 and 50000
// generated entries through the handler's list operation over the in-process
// fake server and prints the times, next to the time of the bare listing
// (connect and vhsmb1c_list) that the handler's own work comes on top of.
// The handler's part should grow about tenfold, not a hundredfold.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vhsmb1c.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

bool load(int n) {
  const std::string tree = R"({"shares":[{"name":"Bench","root":[{"name":"many","generate":)" +
                           std::to_string(n) + R"(,"prefix":"entry-"}]}]})";
  return vhsmb1c_use_fake(tree.c_str()) == 0;
}

struct figures {
  double handler_ms = 0, listing_ms = 0;
  size_t reply_bytes = 0;
};

bool measure(int n, figures *f) {
  if (!load(n)) {
    fprintf(stderr, "fake tree of %d entries refused: %s\n", n, vhsmb1c_last_error());
    return false;
  }
  auto t0 = clock_type::now();
  if (vhsmb1c_connect("fake", 0, "", "", "") != 0 || vhsmb1c_list("Bench", "many") != n) {
    fprintf(stderr, "bare listing of %d entries failed: %s\n", n, vhsmb1c_last_error());
    return false;
  }
  f->listing_ms = since(t0);
  vhsmb1c_disconnect();

  static std::vector<char> out(256u << 20);
  t0 = clock_type::now();
  const int rc = vhrch_get()->list(nullptr, R"({"HostName":"fake"})", "Bench/many", out.data(),
                                   static_cast<int>(out.size()));
  f->handler_ms = since(t0);
  if (rc != 0) {
    fprintf(stderr, "handler listing of %d entries failed: %d %.200s\n", n, rc, out.data());
    return false;
  }
  f->reply_bytes = std::string(out.data()).size();
  return true;
}

}  // namespace

int main() {
  const int sizes[] = {5000, 50000};
  figures f[2];
  for (int i = 0; i < 2; i++)
    if (!measure(sizes[i], &f[i])) return 1;
  printf("%8s %14s %14s %14s %12s\n", "entries", "handler ms", "listing ms", "handler-only",
         "reply bytes");
  for (int i = 0; i < 2; i++)
    printf("%8d %14.1f %14.1f %14.1f %12zu\n", sizes[i], f[i].handler_ms, f[i].listing_ms,
           f[i].handler_ms - f[i].listing_ms, f[i].reply_bytes);
  printf("ratio 50000/5000: handler %.1f, handler-only %.1f\n", f[1].handler_ms / f[0].handler_ms,
         (f[1].handler_ms - f[1].listing_ms) / (f[0].handler_ms - f[0].listing_ms));
  vhsmb1c_use_sockets();
  return 0;
}
