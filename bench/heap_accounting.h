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
