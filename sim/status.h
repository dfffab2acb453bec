// How a request's outcome reaches the caller: the NTSTATUS a completed request leaves
// in its OVERLAPPED, the Win32 error GetLastError reports for it, and the few Win32
// values the seam does not declare because the program never looks at them.
#pragma once

#include "platform/os.h"

namespace sim {

using os::DWORD;
using os::ERROR_OPERATION_ABORTED;
using os::FILE_SHARE_WRITE;
using os::ULONG_PTR;

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NO_DEVICE_SELECTED = 0xE0000211u;
constexpr DWORD ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215u;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000216u;
constexpr DWORD DIOD_CANCEL_REMOVE = 4;

// The outcome of one request, as the driver decides it.
struct Outcome {
    DWORD error = os::ERROR_SUCCESS; // ERROR_MORE_DATA is a warning: the bytes still count
    DWORD bytes = 0;
};

ULONG_PTR StatusFromError(DWORD error);
DWORD ErrorFromStatus(ULONG_PTR status);

// The I/O manager's part: a request that completes writes its status and byte count
// into the caller's OVERLAPPED and then signals the caller's event. The event handle
// may carry the caller's tag in its low bit. Nothing touches the OVERLAPPED after the
// event is signalled: the caller may free it at once.
// A request that fails at once leaves its status but signals nothing: `signal` false.
void CompleteOverlapped(os::OVERLAPPED* overlapped, const Outcome& outcome, bool signal = true);
// A pending request's completion: its event is the one the request was sent with (the
// caller may have changed the OVERLAPPED's field since), signalled when not null.
void CompletePending(os::OVERLAPPED* overlapped, const Outcome& outcome, os::HANDLE event);
void MarkPending(os::OVERLAPPED* overlapped);
ULONG_PTR ReadStatus(const os::OVERLAPPED* overlapped);
ULONG_PTR ReadBytes(const os::OVERLAPPED* overlapped);
os::HANDLE UntaggedEvent(os::HANDLE event);

} // namespace sim
