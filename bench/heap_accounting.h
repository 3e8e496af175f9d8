#pragma once

#include <cstddef>

// The benchmark program replaces operator new and delete to account for the heap.

// Allocations made so far.
std::size_t allocation_count();
// Bytes allocated and not yet freed.
std::size_t heap_live_bytes();
// The most bytes live at once since the last reset.
std::size_t heap_peak_bytes();
void reset_heap_peak();

// Lock waits (pthread_mutex_lock) and file writes (write, writev) that threads made while they
// watched themselves, counted since the program started.
void watch_this_thread(bool watching);
std::size_t watched_lock_count();
std::size_t watched_write_count();
// Allocations made by threads while they watched themselves.
std::size_t watched_allocation_count();
