// The host side's kernel object table: what stands behind a HANDLE when the program
// runs on the simulated platform. Tests use the counts to prove that nothing leaks.
#pragma once

#include "os.h"

#include <functional>
#include <memory>
#include <string>

namespace os::host {

enum class ObjectKind { Event, Thread, File, Find, Count };

struct KernelObject {
    explicit KernelObject(ObjectKind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const ObjectKind kind;
};

HANDLE RegisterObject(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupObject(HANDLE handle);

// Open objects of one kind, across all threads.
size_t OpenObjectCount(ObjectKind kind);

// Makes the next `count` CreateEventW calls fail, as when the system is out of resources.
void FailEventCreations(int count);
// Makes the next `count` CreateThread calls fail.
void FailThreadCreations(int count);

// Makes the next `count` waits (WaitForSingleObject) fail, as a wait on a handle that
// is no longer valid does.
void FailWaits(int count);

// Calls `watcher` with every pause asked of Sleep, on the sleeping thread, before the
// pause (empty: none).
void WatchSleeps(std::function<void(DWORD milliseconds)> watcher);

// Calls `watcher` with the handle and timeout of every WaitForSingleObject, on the
// waiting thread, before the wait (empty: none).
void WatchWaits(std::function<void(HANDLE handle, DWORD milliseconds)> watcher);

// Calls `watcher` with the host path of every file the program closes (its last handle
// closed), after the close, on the closing thread (empty: none). A test changes the
// file there, between the program's reads, at a point it can name.
void WatchFileCloses(std::function<void(const std::string& path)> watcher);

// The state last given to SetThreadExecutionState (0 before the first call).
DWORD ExecutionState();

// Scales every Sleep: 0 makes the program's fixed pauses instant in tests, 1 (the
// start value) keeps them real.
void SetSleepScale(double scale);

// Delivers a console control event to the handlers as Windows does, on the calling
// thread: TRUE when one dealt with it, FALSE when the process would end.
BOOL RaiseConsoleControl(DWORD ctrlType);

// The flags of the last SetDefaultDllDirectories since the last call (0: none),
// forgotten afterwards.
DWORD TakeDefaultDllDirectories();

// The program's own path as GetModuleFileNameW reports it (a Windows-style path whose
// backslashes stand for the host's slashes); empty restores the real executable's path.
void SetModulePath(const std::u16string& path);

// Path conversions between the Windows-style paths the program uses and host paths.
std::string ToHostPath(const WCHAR* path);
std::u16string FromHostPath(const std::string& path);

} // namespace os::host
