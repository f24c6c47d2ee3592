// One zeroed allocation for a record and its variable-size parts.
extern "C" {
#include <libubox/utils.h>
}

#include <stdarg.h>
#include <stdlib.h>

namespace {

// Strictest alignment of the standard types, so a part may hold any of them.
constexpr size_t align = alignof(max_align_t);

size_t round_up(size_t len) { return (len + align - 1) & ~(align - 1); }

}  // namespace

// The arguments after len are pairs of void ** and size_t, ended by a null pointer. Freeing the
// returned block frees the parts too.
extern "C" void *__calloc_a(size_t len, ...) {
  va_list ap;
  size_t total = round_up(len);

  va_start(ap, len);
  while (va_arg(ap, void **)) {
    size_t part = va_arg(ap, size_t);
    total += round_up(part);
  }
  va_end(ap);

  char *block = static_cast<char *>(calloc(1, total));
  if (!block) return nullptr;

  char *next = block + round_up(len);
  va_start(ap, len);
  void **slot;
  while ((slot = va_arg(ap, void **))) {
    size_t part = va_arg(ap, size_t);
    *slot = next;
    next += round_up(part);
  }
  va_end(ap);
  return block;
}
