// The program's allocations, made to fail on demand: this test executable replaces the
// global operator new and delete, so a test can run the program's code into an
// allocation that finds no memory, and count what is still allocated afterwards.
#pragma once

#include <cstddef>

namespace qvtest {

// The next `count` allocations of a size that `which` accepts fail, on any thread: a
// throwing new throws std::bad_alloc, a nothrow new returns null.
void FailAllocations(bool (*which)(size_t size), int count);
// How many of the failures asked for have not happened yet.
int FailuresToCome();
// Blocks allocated through operator new and not yet freed.
long LiveAllocations();

} // namespace qvtest
