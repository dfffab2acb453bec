// Kernel objects on Windows itself.
#include "win32_types.h"

#include <atomic>

// Forwards each kernel call to the Windows function of the same name, converting types where the
// two sides differ. Callbacks need more than a cast: thread routines and console handlers have
// signatures of their own, so a trampoline of Windows' type receives the call and passes it on.
// The thread trampoline gets its target in a heap record, the console one from g_ctrlHandler.
QV_SAME_LAYOUT(OVERLAPPED, OVERLAPPED);
QV_SAME_OFFSET(OVERLAPPED, OVERLAPPED, Internal);
QV_SAME_OFFSET(OVERLAPPED, OVERLAPPED, InternalHigh);
QV_SAME_OFFSET(OVERLAPPED, OVERLAPPED, hEvent);
// The casts between wchar_t and char16_t text below rely on both having units of one size.
static_assert(sizeof(os::WCHAR) == sizeof(wchar_t));

namespace os {

HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, const WCHAR* name) {
    // The leading :: matters in all these forwards: without it the name would find the os function
    // itself and recurse.
    return ::CreateEventW(static_cast<SECURITY_ATTRIBUTES*>(security), manualReset, initialState,
                          win32::W(name));
}
BOOL SetEvent(HANDLE event) {
    return ::SetEvent(event);
}
DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
    return ::WaitForSingleObject(handle, ms);
}
DWORD GetLastError() {
    return ::GetLastError();
}
void SetLastError(DWORD error) {
    ::SetLastError(error);
}
DWORD GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

namespace {
struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    void* param;
};
::DWORD WINAPI Trampoline(void* p) {
    // Copied and freed before the routine runs, so the record is not lost if the routine ends the
    // thread without returning.
    ThreadStart s = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    return s.start(s.param);
}
} // namespace

HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* param,
                    DWORD flags, DWORD* threadId) {
    // The seam's start routine returns the seam's 32-bit DWORD, not Windows'
    // unsigned long, so a small trampoline carries it.
    auto* s = new ThreadStart{start, param};
    HANDLE h = ::CreateThread(static_cast<SECURITY_ATTRIBUTES*>(security), stackSize, Trampoline, s,
                              flags, reinterpret_cast<::DWORD*>(threadId));
    // Without a thread the trampoline never runs, so the record is freed here. After a success it
    // belongs to the new thread and must not be touched.
    if (h == nullptr)
        delete s;
    return h;
}
void Sleep(DWORD ms) {
    ::Sleep(ms);
}
HANDLE GetCurrentProcess() {
    return ::GetCurrentProcess();
}
BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    return ::TerminateProcess(process, exitCode);
}

DWORD SetThreadExecutionState(DWORD flags) {
    return ::SetThreadExecutionState(flags);
}

std::u16string ComputerName() {
    wchar_t name[256];
    ::DWORD size = 256;
    // `size` goes in as the buffer's capacity and comes back as the length without the terminator:
    // 256 becomes 6 for "HOST-1".
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return std::u16string(reinterpret_cast<const char16_t*>(name), size);
}

std::u16string SystemErrorText(DWORD error) {
    // With ALLOCATE_BUFFER, Windows stores the address of its own buffer here, which LocalFree
    // must release. On failure it stays null and the result is empty. IGNORE_INSERTS keeps
    // placeholders such as %1 as text, since no arguments are passed.
    wchar_t* text = nullptr;
    ::DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string result(reinterpret_cast<const char16_t*>(text), text != nullptr ? length : 0);
    ::LocalFree(text);
    while (!result.empty() &&
           (result.back() == u'\n' || result.back() == u'\r' || result.back() == u' '))
        result.pop_back();
    return result;
}

namespace {
// Windows calls a handler of its own type; the seam's is carried by one trampoline.
std::atomic<PHANDLER_ROUTINE> g_ctrlHandler{nullptr};
::BOOL WINAPI CtrlTrampoline(::DWORD type) {
    // Loaded once, so the test and the call use the same pointer even if the handler is removed in
    // between.
    PHANDLER_ROUTINE handler = g_ctrlHandler.load();
    return handler != nullptr ? handler(type) : FALSE;
}
} // namespace

// One seam handler at a time: the console program has one.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (add) {
        // Set before the trampoline is registered, so an event arriving at once already finds its
        // handler.
        g_ctrlHandler = handler;
        return ::SetConsoleCtrlHandler(CtrlTrampoline, TRUE);
    }
    PHANDLER_ROUTINE expected = handler;
    // Only the handler now installed can be removed; any other leaves everything as it was.
    if (!g_ctrlHandler.compare_exchange_strong(expected, nullptr)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ::SetConsoleCtrlHandler(CtrlTrampoline, FALSE);
}

BOOL SetDefaultDllDirectories(DWORD directoryFlags) {
    return ::SetDefaultDllDirectories(directoryFlags);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, WCHAR* out,
                        int outLength) {
    return ::MultiByteToWideChar(codePage, flags, text, length, win32::W(out), outLength);
}

namespace detail {
BOOL CloseKernelHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}
} // namespace detail

} // namespace os
