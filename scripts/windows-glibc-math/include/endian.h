/* x86-64 keeps doubles little-endian. */
#ifndef RVLT_SHIM_ENDIAN_H
#define RVLT_SHIM_ENDIAN_H
#define LITTLE_ENDI 1
#define HIGH_HALF 1
#define LOW_HALF 0
#endif
