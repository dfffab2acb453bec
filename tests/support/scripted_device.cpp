#include "scripted_device.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

namespace scripted {
namespace {

os::HANDLE const kHandle = reinterpret_cast<os::HANDLE>(uintptr_t{0x5CA1AB1E} << 12);
std::deque<Step> g_steps;
std::vector<Call> g_calls;
std::vector<Open> g_opens;
std::vector<std::thread> g_threads;
std::vector<std::string> g_trace;
os::OVERLAPPED* g_last = nullptr;
bool g_cancelLater = false; // the last request's cancel completes on a driver thread

os::HANDLE Untagged(os::HANDLE h) {
    return reinterpret_cast<os::HANDLE>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t{3});
}

// The caller may watch the status from its own thread.
void SetStatus(os::OVERLAPPED* ov, os::ULONG_PTR status) {
    std::atomic_ref<os::ULONG_PTR>(ov->Internal).store(status, std::memory_order_release);
}

void Finish(os::OVERLAPPED* ov, const Step& step) {
    ov->InternalHigh = step.bytes;
    SetStatus(ov, step.completeOk ? 0 : 0xC0000001u); // a generic failure status
    os::SetEvent(Untagged(ov->hEvent));
}

// The event the request was sent with: the caller may change its OVERLAPPED's field
// while the request is outstanding, as Windows allows.
os::HANDLE g_lastEvent = nullptr;

} // namespace

void Script(std::vector<Step> steps) {
    Join();
    g_steps.assign(steps.begin(), steps.end());
    g_calls.clear();
    g_opens.clear();
    g_trace.clear();
    g_last = nullptr;
}
const std::vector<std::string>& Trace() {
    return g_trace;
}
const std::vector<Call>& Calls() {
    return g_calls;
}
const std::vector<Open>& Opens() {
    return g_opens;
}
void Join() {
    for (std::thread& t : g_threads)
        t.join();
    g_threads.clear();
}

} // namespace scripted

namespace os {

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD share, void*, DWORD disposition,
                   DWORD flags, HANDLE) {
    scripted::g_opens.push_back({path, access, share, disposition, flags});
    if (std::u16string(path) == scripted::kDevicePath)
        return scripted::kHandle;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE handle) {
    return handle == scripted::kHandle ? TRUE : detail::CloseKernelHandle(handle);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inLength, void* out,
                     DWORD outLength, DWORD* bytesReturned, OVERLAPPED* ov) {
    if (device != scripted::kHandle || code != IOCTL_KS_PROPERTY || ov == nullptr ||
        scripted::g_steps.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    scripted::Call call;
    call.request.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLength);
    call.valueLength = outLength;
    call.valueNull = out == nullptr;
    if (out)
        call.value.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outLength);
    call.taggedEvent = ov->hEvent;
    scripted::g_calls.push_back(call);
    scripted::g_trace.push_back("ioctl");
    scripted::g_last = ov;
    scripted::g_lastEvent = ov->hEvent;

    scripted::Step step = scripted::g_steps.front();
    scripted::g_steps.pop_front();
    scripted::g_cancelLater = step.outcome == scripted::Outcome::PendUntilCancelLater;
    switch (step.outcome) {
    case scripted::Outcome::Complete:
        *bytesReturned = step.bytes;
        scripted::Finish(ov, step);
        return TRUE;
    case scripted::Outcome::Fail:
        *bytesReturned = step.bytes;
        SetLastError(step.error);
        return FALSE;
    case scripted::Outcome::Pend:
        scripted::Finish(ov, step);
        break;
    case scripted::Outcome::PendLater:
        ov->Internal = STATUS_PENDING;
        scripted::g_threads.emplace_back([ov, step] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            scripted::Finish(ov, step);
        });
        break;
    case scripted::Outcome::PendUntilCancel:
    case scripted::Outcome::PendUntilCancelLater:
        ov->Internal = STATUS_PENDING;
        break;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CancelIoEx(HANDLE device, OVERLAPPED* ov) {
    bool ours = device == scripted::kHandle && ov != nullptr && ov == scripted::g_last;
    scripted::g_trace.push_back(ours ? "cancel" : "cancel other");
    if (!ours || ov->Internal != STATUS_PENDING) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    auto cancelled = [ov, event = scripted::g_lastEvent] {
        ov->InternalHigh = 0;
        scripted::SetStatus(ov, 0xC0000120u); // STATUS_CANCELLED
        SetEvent(scripted::Untagged(event));
    };
    if (!scripted::g_cancelLater) {
        cancelled();
        return TRUE;
    }
    scripted::g_threads.emplace_back([cancelled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Told before the completion, which the caller may be watching for.
        scripted::g_trace.push_back("cancelled");
        cancelled();
    });
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE, OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
    scripted::g_trace.push_back(std::string("result wait=") + (wait ? "1" : "0") +
                                (ov->Internal == STATUS_PENDING ? " pending" : ""));
    if (ov->Internal == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal != 0) {
        SetLastError(ov->Internal == 0xC0000120u ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

} // namespace os
