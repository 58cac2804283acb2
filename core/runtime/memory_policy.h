// core/runtime/memory_policy.h
//
// How the serving process, and the batch commands, take memory from the
// system.
#pragma once

#include <cstddef>

namespace rvlt {

// Every allocation of 1 MiB or more gets pages of its own from the system and
// gives them back when freed. glibc otherwise raises that bound to the size
// of each large block freed (up to 32 MiB), so the series of one long
// analysis come back as heap memory that the next analysis' differently
// sized blocks only partly reuse: a year of minute data then grows the
// process by hundreds of megabytes per request.
// Smaller blocks come from the heap, which keeps up to 4 MiB free at its top
// instead of handing every freed stretch back at once. The large blocks that
// new (or take_block) allocates are taken in whole transparent huge pages
// where the system offers them on request.
// Call once, before threads start; does nothing where the allocator has no
// such settings.
void apply_memory_policy();

// malloc as new takes its blocks, for a library that allocates with malloc
// and frees with free: under apply_memory_policy a large block in whole huge
// pages, otherwise plain malloc. Null when there is no memory.
void* take_block(std::size_t size);

// The huge-page hint new's large blocks get, for a block another allocator
// took or moved (realloc): under apply_memory_policy, when it is large;
// otherwise nothing.
void advise_large_block(void* block, std::size_t size);

// For a batch that analyses the same sizes again and again (the replays of a
// backtest): blocks of up to 256 MiB come from the heap and freed memory
// stays there for the next replay, instead of new pages from the system,
// each zeroed and faulted in, for every series of every replay. The process
// keeps its peak size until it ends, which a batch command does soon.
// Call once, before threads start.
void apply_batch_memory_policy();

}  // namespace rvlt
