/* The program computes in the default rounding mode: nothing to save. */
#define SET_RESTORE_ROUND_53BIT(mode)
#define SET_RESTORE_ROUND(mode)
