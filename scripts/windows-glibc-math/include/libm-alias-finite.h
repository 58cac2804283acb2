/* Names are given on the command line instead. */
#define libm_alias_finite(from, to)
