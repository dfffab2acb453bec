/*
 * Translates between Win32 errors and NTSTATUS values and records the outcome of a request in the
 * caller's OVERLAPPED. MarkPending sets the fields up, a completion stores the byte count and then
 * the status, and the event is signalled last. ReadStatus pairs with those status stores, so a
 * poller should read the status first and the byte count after it.
 */
#include "status.h"

#include <atomic>

namespace sim {
namespace {

// Rows are searched in both directions and the first match wins, so an error or status listed
// twice would not survive a round trip.
struct StatusPair {
    DWORD error;
    ULONG_PTR status;
};
// The statuses a kernel-streaming driver completes property requests with.
constexpr StatusPair kStatuses[] = {
    {os::ERROR_SUCCESS, 0x00000000},
    {os::ERROR_MORE_DATA, 0x80000005},           // STATUS_BUFFER_OVERFLOW
    {os::ERROR_GEN_FAILURE, 0xC0000001},         // STATUS_UNSUCCESSFUL
    {os::ERROR_INVALID_HANDLE, 0xC0000008},      // STATUS_INVALID_HANDLE
    {os::ERROR_INVALID_PARAMETER, 0xC000000D},   // STATUS_INVALID_PARAMETER
    {ERROR_INVALID_FUNCTION, 0xC0000010},        // STATUS_INVALID_DEVICE_REQUEST
    {os::ERROR_INSUFFICIENT_BUFFER, 0xC0000023}, // STATUS_BUFFER_TOO_SMALL
    {os::ERROR_DEVICE_NOT_CONNECTED, 0xC000009D},
    {os::ERROR_NOT_SUPPORTED, 0xC00000BB},
    {ERROR_OPERATION_ABORTED, 0xC0000120}, // STATUS_CANCELLED
    {os::ERROR_IO_DEVICE, 0xC0000185},     // STATUS_IO_DEVICE_ERROR
    {os::ERROR_NOT_FOUND, 0xC0000225},     // STATUS_NOT_FOUND
    {os::ERROR_SET_NOT_FOUND, 0xC0000230}, // STATUS_PROPSET_NOT_FOUND
};

} // namespace

ULONG_PTR StatusFromError(DWORD error) {
    for (const StatusPair& p : kStatuses)
        if (p.error == error)
            return p.status;
    // An error without a row shares the status of ERROR_GEN_FAILURE and loses its identity:
    // ERROR_INVALID_FLAGS becomes 0xC0000001, which ErrorFromStatus turns into ERROR_GEN_FAILURE.
    return 0xC0000001;
}

DWORD ErrorFromStatus(ULONG_PTR status) {
    for (const StatusPair& p : kStatuses)
        if (p.status == status)
            return p.error;
    // STATUS_PENDING has no row and would also end up here, so callers must rule out a pending
    // request first.
    return os::ERROR_GEN_FAILURE;
}

// The fields are written and read through atomic_ref: a caller may poll them with
// GetOverlappedResult while the driver's thread completes the request.
void CompleteOverlapped(os::OVERLAPPED* overlapped, const Outcome& outcome, bool signal) {
    CompletePending(overlapped, outcome, signal ? overlapped->hEvent : nullptr);
}

void CompletePending(os::OVERLAPPED* overlapped, const Outcome& outcome, os::HANDLE event) {
    std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh)
        .store(outcome.bytes, std::memory_order_relaxed);
    // The release store comes after the byte count, so a thread that sees the final status through
    // ReadStatus also sees the count. In the other order it could read the 0 left by MarkPending.
    std::atomic_ref<ULONG_PTR>(overlapped->Internal)
        .store(StatusFromError(outcome.error), std::memory_order_release);
    if (event != nullptr)
        os::SetEvent(UntaggedEvent(event));
}

// Must run before another thread can complete the request, or it would overwrite the finished
// status with pending.
void MarkPending(os::OVERLAPPED* overlapped) {
    std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).store(0, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped->Internal)
        .store(os::STATUS_PENDING, std::memory_order_release);
}

ULONG_PTR ReadStatus(const os::OVERLAPPED* overlapped) {
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(overlapped->Internal))
        .load(std::memory_order_acquire);
}

ULONG_PTR ReadBytes(const os::OVERLAPPED* overlapped) {
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(overlapped->InternalHigh))
        .load(std::memory_order_relaxed);
}

// Clears only the lowest bit: 0x1A5 becomes 0x1A4, and an untagged handle is unchanged.
os::HANDLE UntaggedEvent(os::HANDLE event) {
    return reinterpret_cast<os::HANDLE>(reinterpret_cast<uintptr_t>(event) & ~uintptr_t{1});
}

} // namespace sim
