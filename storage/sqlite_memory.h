// storage/sqlite_memory.h
//
// SQLite takes its memory with malloc, not new. Storing or reading a long
// history's result text passes the whole text through one block of its size
// (the record SQLite assembles, the column it hands back), and touching that
// block page by page for the first time costs more than the copy into it.
#pragma once

namespace rvlt {

// Under the memory policy, SQLite takes its large blocks as new takes its
// own, in whole huge pages. Call after apply_memory_policy and before SQLite is
// first used; does nothing where the C library cannot tell a block's size.
void apply_sqlite_memory_policy();

}  // namespace rvlt
