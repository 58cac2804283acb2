/* Names are given on the command line instead. */
#define libm_alias_double(from, to)
