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
// instead of handing every freed stretch back at once. Blocks of 4 MiB or
// more that new allocates are backed by transparent huge pages where the
// system offers them on request.
// Call once, before threads start; does nothing where the allocator has no
// such settings.
void apply_memory_policy();

// What new does with its own blocks, for a block another allocator took with
// malloc: under apply_memory_policy, the huge-page hint when it is large;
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
