/* Does nothing and does not evaluate x, so an argument's side effects vanish. */
#define math_check_force_underflow(x) ((void) 0)
