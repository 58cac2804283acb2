/* What the C library's sources of exp, log, pow, sin and cos take from its
   private headers, for a build outside it. Forced into every file. */
#ifndef RVLT_MATH_PRIVATE_H
#define RVLT_MATH_PRIVATE_H
#include <errno.h>
#include <math.h>
#include <stdint.h>
#define attribute_hidden
#define __set_errno(value) (errno = (value))
#define __glibc_unlikely(cond) __builtin_expect((cond), 0)
#define __glibc_likely(cond) __builtin_expect((cond), 1)
#ifndef __always_inline
#define __always_inline __inline __attribute__((__always_inline__))
#endif
#ifndef SECTION
#define SECTION
#endif
#endif
