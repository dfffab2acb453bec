// The program's allocations, made to fail on demand: this test executable replaces the
// global operator new and delete, so a test can run the program's code into an
// allocation that finds no memory, and count what is still allocated afterwards.
#pragma once

#include <cstddef>
#include <functional>

namespace qvtest {

// The next `count` allocations of a size that `which` accepts fail, on any thread: a
// throwing new throws std::bad_alloc, a nothrow new returns null.
void FailAllocations(bool (*which)(size_t size), int count);
// How many of the failures asked for have not happened yet.
int FailuresToCome();
// Blocks allocated through operator new and not yet freed.
long LiveAllocations();
// Runs `action` once, on the allocating thread, just before the next allocation of
// exactly `size` bytes: how a test changes the world between two steps of the program
// that have that allocation between them (the package reader allocates a body after it
// has taken the file's size and before it reads the body). Allocations the action makes
// itself are not watched.
void BeforeAllocating(size_t size, std::function<void()> action);
// Whether that action has yet to run.
bool AllocationWatched();

} // namespace qvtest
