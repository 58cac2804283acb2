/* Passes x through unchanged: SSE2 double arithmetic carries no excess precision to drop. */
#define math_narrow_eval(x) (x)
