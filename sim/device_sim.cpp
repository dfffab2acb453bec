// The seam's device calls over the simulated platform: opening a channel's filter,
// its property requests, and their overlapped completion. Paths that are not device
// paths pass through to the disk, and handles that are not ours to the kernel side.
#include "platform.h"
#include "status.h"

#include "platform/os.h"

#include <string_view>

namespace os {

using sim::Outcome;
using sim::Platform;

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD shareMode, void*,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    // Device interface paths begin "\\?\"; anything else is a file, and opening a
    // file must not load (or stop on) the card description.
    std::shared_ptr<sim::Card> card;
    Platform& platform = Platform::Instance();
    if (path != nullptr && std::u16string_view(path).starts_with(u"\\\\?\\")) {
        platform.EnsureLoaded();
        card = platform.FindByPath(path);
    }
    if (!card)
        return detail::CreateDiskFile(path, access, shareMode, creationDisposition,
                                      flagsAndAttributes);
    if (creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER); // a device can only be opened, never created
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    HANDLE handle = platform.OpenDevice(card, access, shareMode,
                                        (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, &error);
    SetLastError(error);
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE handle) {
    Platform& platform = Platform::Instance();
    if (platform.CloseDevice(handle))
        return TRUE;
    if (platform.IsSet(handle)) {
        SetLastError(ERROR_INVALID_HANDLE); // sets go back through SetupDiDestroyDeviceInfoList
        return FALSE;
    }
    return detail::CloseKernelHandle(handle);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inLength, void* out,
                     DWORD outLength, DWORD* bytesReturned, OVERLAPPED* overlapped) {
    uint64_t key = 0;
    std::shared_ptr<sim::Card> card = Platform::Instance().DeviceOf(device, &key);
    if (!card) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped != nullptr)
        sim::MarkPending(overlapped);
    Outcome outcome;
    if (card->Submit(key, code, in, inLength, out, outLength, overlapped, &outcome) ==
        sim::Card::Answer::Pending) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // Done at once. As Windows does: a success or a warning completes the OVERLAPPED
    // and signals its event; an error only leaves its status.
    bool completed = outcome.error == ERROR_SUCCESS || outcome.error == ERROR_MORE_DATA;
    if (!completed)
        outcome.bytes = 0;
    if (overlapped != nullptr) {
        sim::CompleteOverlapped(overlapped, outcome, completed);
        if (completed && overlapped->hEvent == nullptr)
            card->SignalHandle(key);
    }
    if (bytesReturned != nullptr)
        *bytesReturned = outcome.bytes;
    if (outcome.error == ERROR_SUCCESS)
        return TRUE;
    SetLastError(outcome.error);
    return FALSE;
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = sim::ReadStatus(overlapped);
    if (status == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (overlapped->hEvent != nullptr) {
            if (WaitForSingleObject(sim::UntaggedEvent(overlapped->hEvent), INFINITE) !=
                WAIT_OBJECT_0)
                return FALSE;
        } else {
            // Without an event Windows waits on the file itself, which only the
            // completion of a request sent without an event signals.
            uint64_t key = 0;
            std::shared_ptr<sim::Card> card = Platform::Instance().DeviceOf(device, &key);
            if (!card) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            card->WaitForHandleSignal(key);
        }
        status = sim::ReadStatus(overlapped);
    }
    if (transferred != nullptr)
        *transferred = static_cast<DWORD>(sim::ReadBytes(overlapped));
    // Any success status counts, STATUS_PENDING among them: woken by another request,
    // Windows reports one still under way as done.
    if (status < 0x80000000u)
        return TRUE;
    SetLastError(sim::ErrorFromStatus(status));
    return FALSE;
}

BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped) {
    uint64_t key = 0;
    std::shared_ptr<sim::Card> card = Platform::Instance().DeviceOf(device, &key);
    if (!card) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!card->CancelRequests(key, overlapped)) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

} // namespace os
