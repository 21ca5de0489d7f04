// Time to the first page and to the whole folder through the folder
// backend: opens a backend table on HOST:PORT with the share's folder, asks
// for pages of PAGE entries until the folder ends, and prints four numbers:
// milliseconds the open took, from its end to the first page, from its end
// to the last page, and the entries listed. Public API only.
//
// Usage: bench_backend_pages HOST PORT USER PASSWORD SHARE FOLDER PAGE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vhffa.h"
#include "vhsmb1c.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s HOST PORT USER PASSWORD SHARE FOLDER PAGE\n", argv[0]);
    return 2;
  }
  const size_t page = strtoul(argv[7], nullptr, 10);
  if (page == 0 || page > 100000) {
    fprintf(stderr, "PAGE must be 1 to 100000\n");
    return 2;
  }
  const std::string cfg = std::string(R"({"HostName":")") + argv[1] + R"(","Port":)" + argv[2] +
                          R"(,"UserName":")" + argv[3] + R"(","Password":")" + argv[4] +
                          R"(","Path":")" + argv[5] + R"("})";
  const auto *t = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend_new());
  if (!t) return 1;
  std::vector<vhffa_item> items(page);
  const auto t0 = clock_type::now();
  if (t->open(t->ctx, cfg.c_str()) != VHFFA_OK) {
    fprintf(stderr, "open: %s\n", vhsmb1c_last_error());
    vhsmb1c_vhffa_backend_free(t);
    return 1;
  }
  const double open_ms = since(t0);
  const auto t1 = clock_type::now();
  double first_ms = -1;
  size_t total = 0;
  std::string cursor;
  for (;;) {
    for (auto &it : items)
      it = vhffa_item{static_cast<unsigned>(sizeof it),
                      0,
                      nullptr,
                      nullptr,
                      0,
                      0,
                      0,
                      0,
                      nullptr,
                      nullptr,
                      nullptr};
    vhffa_page pg{};
    pg.struct_size = sizeof pg;
    pg.cursor = cursor.c_str();
    pg.items = items.data();
    pg.cap = page;
    const int rc = t->list(t->ctx, argv[6], &pg);
    if (rc != VHFFA_OK) {
      fprintf(stderr, "list: %d %s\n", rc, vhsmb1c_last_error());
      vhsmb1c_vhffa_backend_free(t);
      return 1;
    }
    if (first_ms < 0) first_ms = since(t1);
    total += pg.count;
    if (!pg.more || !pg.next_cursor) break;
    cursor = pg.next_cursor;
  }
  const double whole_ms = since(t1);
  vhsmb1c_vhffa_backend_free(t);
  printf("%.3f %.3f %.3f %zu\n", open_ms, first_ms, whole_ms, total);
  return 0;
}
