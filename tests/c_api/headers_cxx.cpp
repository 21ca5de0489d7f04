// The four public headers compiled as C++20 with the project's warnings, and
// the layout of the host records: field order and sizes are shared with host
// binaries built elsewhere, so a reordered or retyped field must break here.
#include "vhffa.h"
#include "vhrch.h"
#include "velkanor-io.h"
#include "vhsmb1c.h"

#include <cstddef>
#include <type_traits>

namespace {

template <typename T>
constexpr bool plain = std::is_standard_layout_v<T> &&std::is_trivial_v<T>;

static_assert(plain<velkanor_io> && plain<vhrch_handler> && plain<vhffa_item> &&
              plain<vhffa_page> && plain<vhffa_backend>);

constexpr std::size_t P = sizeof(void *);

// velkanor_io: ctx, http_get, http_post, free_buf, all pointer-sized.
static_assert(offsetof(velkanor_io, ctx) == 0 && offsetof(velkanor_io, http_get) == P &&
              offsetof(velkanor_io, http_post) == 2 * P &&
              offsetof(velkanor_io, free_buf) == 3 * P && sizeof(velkanor_io) == 4 * P);

// vhrch_handler: runtime_type, caps, then the four operations.
static_assert(offsetof(vhrch_handler, runtime_type) == 0 && offsetof(vhrch_handler, caps) == P &&
              offsetof(vhrch_handler, validate) == 2 * P &&
              offsetof(vhrch_handler, list) == 3 * P &&
              offsetof(vhrch_handler, stream_url) == 4 * P &&
              offsetof(vhrch_handler, download) == 5 * P && sizeof(vhrch_handler) == 6 * P);

// vhffa_backend: 72 bytes with 8-byte pointers.
static_assert(offsetof(vhffa_backend, struct_size) == 0 && offsetof(vhffa_backend, id) == P &&
              offsetof(vhffa_backend, capabilities) == 2 * P &&
              offsetof(vhffa_backend, ctx) == 3 * P && offsetof(vhffa_backend, open) == 4 * P &&
              offsetof(vhffa_backend, list) == 5 * P && offsetof(vhffa_backend, stat) == 6 * P &&
              offsetof(vhffa_backend, locator) == 7 * P &&
              offsetof(vhffa_backend, close) == 8 * P && sizeof(vhffa_backend) == 9 * P);
static_assert(P != 8 || sizeof(vhffa_backend) == 72);

// vhffa_item: two unsigned ints, two texts, two ints, two 64-bit numbers, three texts.
static_assert(offsetof(vhffa_item, fields) == 4 && offsetof(vhffa_item, name) == 8 &&
              offsetof(vhffa_item, path) == 8 + P && offsetof(vhffa_item, is_folder) == 8 + 2 * P &&
              offsetof(vhffa_item, year) == 12 + 2 * P && sizeof(vhffa_item::size) == 8 &&
              offsetof(vhffa_item, mtime_ms) == offsetof(vhffa_item, size) + 8 &&
              offsetof(vhffa_item, title) == offsetof(vhffa_item, mtime_ms) + 8 &&
              offsetof(vhffa_item, backend_id) == offsetof(vhffa_item, title) + P &&
              offsetof(vhffa_item, locator) == offsetof(vhffa_item, backend_id) + P);

// vhffa_page: struct_size, cursor, items, cap, count, more, next_cursor, cancel.
static_assert(offsetof(vhffa_page, cursor) == P && offsetof(vhffa_page, items) == 2 * P &&
              offsetof(vhffa_page, cap) == 3 * P && offsetof(vhffa_page, count) == 4 * P &&
              offsetof(vhffa_page, more) == 5 * P && offsetof(vhffa_page, next_cursor) == 6 * P &&
              offsetof(vhffa_page, cancel) == 7 * P && sizeof(vhffa_page) == 8 * P);

// The backend hands out size_t counts and a read-only, volatile cancel flag.
static_assert(std::is_same_v<decltype(vhffa_page::cap), std::size_t> &&
              std::is_same_v<decltype(vhffa_page::cancel), const volatile int *>);

}  // namespace
