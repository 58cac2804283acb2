// storage/live_store_for_tests.h
//
// A way into the live store that only the tests take: a library that has no
// room left, without filling a disk.
#pragma once

#include <cstdint>

#include "storage/live_store.h"

namespace rvlt::testing {

// Sets SQLite's max_page_count on the store's own connection: a write that
// needs a page beyond it fails as on a full disk. SQLite never sets it below
// the file's current size, so 1 means "no more room than now"; a large value
// lifts the limit.
void limit_live_store_pages(LiveStore& store, std::int64_t max_pages);

}  // namespace rvlt::testing
