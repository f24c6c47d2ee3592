/*
 * Small helpers shared by the bus libraries: byte order, array size,
 * attributes, a build-time check and a one-allocation calloc for a record
 * plus its strings. It includes the system headers programs written for
 * the router's own come to rely on.
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 */
#ifndef LIBUBOX_UTILS_H
#define LIBUBOX_UTILS_H

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <byteswap.h>
#include <endian.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#ifndef __packed
#define __packed __attribute__((packed))
#endif
#ifndef __hidden
#define __hidden __attribute__((visibility("hidden")))
#endif
/* Functions run before main() starts and after it returns. */
#ifndef __constructor
#define __constructor __attribute__((constructor))
#endif
#ifndef __destructor
#define __destructor __attribute__((destructor))
#endif

/* A statement that stops the build when the constant condition holds. */
#define BUILD_BUG_ON(cond) ((void)sizeof(char[1 - 2 * !!(cond)]))

/*
 * `fallthrough;` ends a switch case that goes on into the next one on
 * purpose. A macro, so C++'s `[[fallthrough]];` cannot follow this header.
 */
#ifndef fallthrough
#if defined(__has_attribute)
#if __has_attribute(__fallthrough__)
#define fallthrough __attribute__((__fallthrough__))
#endif
#endif
#endif
#ifndef fallthrough
#define fallthrough \
  do {              \
  } while (0)
#endif

/* Wire data is big-endian; these convert between it and the host order. */
#if __BYTE_ORDER == __LITTLE_ENDIAN
#define cpu_to_be64(x) __builtin_bswap64((uint64_t)(x))
#define cpu_to_be32(x) __builtin_bswap32((uint32_t)(x))
#define cpu_to_be16(x) __builtin_bswap16((uint16_t)(x))
#define cpu_to_le64(x) ((uint64_t)(x))
#define cpu_to_le32(x) ((uint32_t)(x))
#define cpu_to_le16(x) ((uint16_t)(x))
#else
#define cpu_to_be64(x) ((uint64_t)(x))
#define cpu_to_be32(x) ((uint32_t)(x))
#define cpu_to_be16(x) ((uint16_t)(x))
#define cpu_to_le64(x) __builtin_bswap64((uint64_t)(x))
#define cpu_to_le32(x) __builtin_bswap32((uint32_t)(x))
#define cpu_to_le16(x) __builtin_bswap16((uint16_t)(x))
#endif
#define be64_to_cpu(x) cpu_to_be64(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be16_to_cpu(x) cpu_to_be16(x)
#define le64_to_cpu(x) cpu_to_le64(x)
#define le32_to_cpu(x) cpu_to_le32(x)
#define le16_to_cpu(x) cpu_to_le16(x)

/* The same for constant expressions (case labels, static initialisers): the
 * compiler's byte swaps fold when their argument is constant. */
#define const_cpu_to_be64(x) cpu_to_be64(x)
#define const_cpu_to_be32(x) cpu_to_be32(x)
#define const_cpu_to_be16(x) cpu_to_be16(x)
#define const_cpu_to_le64(x) cpu_to_le64(x)
#define const_cpu_to_le32(x) cpu_to_le32(x)
#define const_cpu_to_le16(x) cpu_to_le16(x)
#define const_be64_to_cpu(x) be64_to_cpu(x)
#define const_be32_to_cpu(x) be32_to_cpu(x)
#define const_be16_to_cpu(x) be16_to_cpu(x)
#define const_le64_to_cpu(x) le64_to_cpu(x)
#define const_le32_to_cpu(x) le32_to_cpu(x)
#define const_le16_to_cpu(x) le16_to_cpu(x)

/*
 * calloc_a(len, &ptr1, len1, &ptr2, len2, ...): one zeroed allocation holding
 * a record of `len` bytes followed by extra areas (each aligned for any
 * type); each `ptrN` is set to its area. Free the result with free().
 */
void *__calloc_a(size_t len, ...);
#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, NULL)

#endif
