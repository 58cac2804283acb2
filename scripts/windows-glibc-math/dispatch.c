/* exp, log, pow, sin and cos for the Windows program: the C library's code
   of Debian, in its two builds, chosen as the C library chooses them (its
   FMA build where the processor and the system allow FMA and AVX2), so
   that the Windows program computes the very bits the Debian program does
   on the same machine. MinGW-w64's own functions differ in the last bit
   now and then, and one such bit in a baseline moves every score after it. */
#include <cpuid.h>

double glibc_exp_sse2(double), glibc_exp_fma(double);
double glibc_log_sse2(double), glibc_log_fma(double);
double glibc_pow_sse2(double, double), glibc_pow_fma(double, double);
double glibc_sin_sse2(double), glibc_sin_fma(double);
double glibc_cos_sse2(double), glibc_cos_fma(double);

static int fma_usable(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const unsigned fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (fma | osxsave | avx)) != (fma | osxsave | avx)) return 0;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return 0; /* the system saves the XMM and YMM state */
  if (__get_cpuid_max(0, 0) < 7) return 0;
  __cpuid_count(7, 0, a, b, c, d);
  return (b >> 5) & 1u; /* AVX2 */
}

static double (*exp_impl)(double) = glibc_exp_sse2;
static double (*log_impl)(double) = glibc_log_sse2;
static double (*pow_impl)(double, double) = glibc_pow_sse2;
static double (*sin_impl)(double) = glibc_sin_sse2;
static double (*cos_impl)(double) = glibc_cos_sse2;

__attribute__((constructor)) static void choose(void) {
  if (!fma_usable()) return;
  exp_impl = glibc_exp_fma;
  log_impl = glibc_log_fma;
  pow_impl = glibc_pow_fma;
  sin_impl = glibc_sin_fma;
  cos_impl = glibc_cos_fma;
}

__declspec(dllexport) double exp(double x) { return exp_impl(x); }
__declspec(dllexport) double log(double x) { return log_impl(x); }
__declspec(dllexport) double pow(double x, double y) { return pow_impl(x, y); }
__declspec(dllexport) double sin(double x) { return sin_impl(x); }
__declspec(dllexport) double cos(double x) { return cos_impl(x); }
