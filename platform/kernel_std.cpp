// Kernel objects of the host side, built on the C++ standard library: events,
// threads, waits and the last-error value, behind the Win32-shaped seam.
#include "host_objects.h"
#include "os.h"
#include "text.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace os {
namespace host {
namespace {

// Keeps events and threads as shared objects in one mutex-guarded table, keyed by the number that
// serves as their HANDLE. Creating registers an object, waiting and signalling look it up and hold
// their own reference, and closing removes the entry, so an object in use outlives its handle. A
// thread is waited for through an event that it sets when its routine returns. Test hooks sit in
// front of these calls: counters that make them fail, watchers that see waits and sleeps, and a
// scale for sleeps. Console handlers, library search flags and text conversion stand apart from
// the table.
struct EventObject : KernelObject {
    explicit EventObject(bool manual, bool initial)
        : KernelObject(ObjectKind::Event), manualReset(manual), signalled(initial) {}
    std::mutex mutex;
    std::condition_variable cv;
    const bool manualReset;
    bool signalled;

    // Wakes every waiter for both kinds of event. With auto-reset, the first to regain the mutex
    // clears the flag, and the others find it false and go on waiting.
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
        }
        cv.notify_all();
    }
    // The predicate guards against spurious wake-ups and also lets a wait succeed at once when the
    // event was set beforehand.
    DWORD Wait(DWORD ms) {
        std::unique_lock<std::mutex> lock(mutex);
        auto ready = [this] { return signalled; };
        if (ms == INFINITE)
            cv.wait(lock, ready);
        else if (ms == 0 ? !signalled : !cv.wait_for(lock, std::chrono::milliseconds(ms), ready))
            return WAIT_TIMEOUT; // a zero timeout only tests, as on Windows
        // Consumed under the same lock that saw it set, so one Set releases at most one waiter of
        // an auto-reset event.
        if (!manualReset)
            signalled = false;
        return WAIT_OBJECT_0;
    }
};

// The event is manual-reset and starts unset, so once the thread has ended, all waits on it
// succeed, however many there are and however late they come.
struct ThreadObject : KernelObject {
    ThreadObject() : KernelObject(ObjectKind::Thread), done(true, false) {}
    EventObject done;
};

// Handle values are multiples of 4 so that the low two bits stay free for tags,
// as on Windows; lookups ignore them.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x100;
    // Open handles per kind, changed only together with `objects` under the mutex.
    // ObjectKind::Count serves as the array's size, so a new kind must go before it.
    std::array<size_t, static_cast<size_t>(ObjectKind::Count)> counts{};
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable; // outlives detached threads at exit
    return *table;
}

std::atomic<int> g_failEvents{0};
std::atomic<int> g_failThreads{0};
std::atomic<int> g_failWaits{0};
std::atomic<double> g_sleepScale{1.0};
std::atomic<DWORD> g_executionState{0};
// Guards both watchers, and is held while one runs. A watcher must therefore not call Sleep,
// WaitForSingleObject or the functions that set watchers, which take the same mutex.
std::mutex g_watchMutex;
std::function<void(DWORD)> g_sleepWatcher;
std::function<void(HANDLE, DWORD)> g_waitWatcher;
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Counts one creation against `failures`; true when this one is to fail.
bool TakeFailure(std::atomic<int>& failures) {
    int pending = failures.load();
    // A failed exchange reloads `pending`, so threads racing here never take the same failure
    // twice. After FailWaits(2) the calls see 2, 1 and 0: two fail, and the third goes through
    // with the counter left at 0.
    while (pending > 0 && !failures.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
}

// Clears the two tag bits: 0x104 and 0x107 both give the key 0x104.
uintptr_t Key(HANDLE h) {
    return reinterpret_cast<uintptr_t>(h) & ~uintptr_t{3};
}

} // namespace

HANDLE RegisterObject(std::shared_ptr<KernelObject> object) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Values only grow and are not handed out again after a close, so a stale handle finds nothing
    // instead of a newer object.
    uintptr_t value = t.next;
    t.next += 4;
    ++t.counts[static_cast<size_t>(object->kind)];
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Returns a reference of the caller's own, so the object stays alive even if another thread closes
// the handle meanwhile. Null for an unknown or closed handle.
std::shared_ptr<KernelObject> LookupObject(HANDLE handle) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(Key(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

size_t OpenObjectCount(ObjectKind kind) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.counts[static_cast<size_t>(kind)];
}

void FailEventCreations(int count) {
    g_failEvents.store(count);
}

void FailThreadCreations(int count) {
    g_failThreads.store(count);
}

void FailWaits(int count) {
    g_failWaits.store(count);
}

void WatchSleeps(std::function<void(DWORD)> watcher) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_sleepWatcher = std::move(watcher);
}

void WatchWaits(std::function<void(HANDLE, DWORD)> watcher) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_waitWatcher = std::move(watcher);
}

DWORD ExecutionState() {
    return g_executionState.load();
}

void SetSleepScale(double scale) {
    g_sleepScale.store(scale);
}

} // namespace host

using host::EventObject;
using host::ThreadObject;

// Security and name are ignored: two calls with the same name give two separate events.
HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, const WCHAR*) {
    if (host::TakeFailure(host::g_failEvents)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return host::RegisterObject(std::make_shared<EventObject>(manualReset != 0, initialState != 0));
}

BOOL SetEvent(HANDLE event) {
    auto object = host::LookupObject(event);
    // The kind must be checked first, because the static_cast below checks nothing.
    if (!object || object->kind != host::ObjectKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    static_cast<EventObject&>(*object).Set();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    {
        // The watcher comes before the failure test and the lookup, so it also sees waits that are
        // about to fail.
        std::lock_guard<std::mutex> lock(host::g_watchMutex);
        if (host::g_waitWatcher)
            host::g_waitWatcher(handle, milliseconds);
    }
    if (host::TakeFailure(host::g_failWaits)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto object = host::LookupObject(handle);
    if (object && object->kind == host::ObjectKind::Event)
        return static_cast<EventObject&>(*object).Wait(milliseconds);
    if (object && object->kind == host::ObjectKind::Thread)
        return static_cast<ThreadObject&>(*object).done.Wait(milliseconds);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

namespace detail {
BOOL CloseKernelHandle(HANDLE handle) {
    host::HandleTable& t = host::Table();
    std::shared_ptr<host::KernelObject> object;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(host::Key(handle));
        if (it != t.objects.end()) {
            // Moved out before the erase, which would otherwise drop the reference while the kind
            // is still needed for the count. The count falls here, at the close, even if a waiter
            // or a running thread still holds the object.
            object = std::move(it->second);
            t.objects.erase(it);
            --t.counts[static_cast<size_t>(object->kind)];
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE; // the object dies with its last reference, outside the lock
}
} // namespace detail

DWORD GetLastError() {
    return host::t_lastError;
}
void SetLastError(DWORD error) {
    host::t_lastError = error;
}
DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

// Security and creation flags are ignored, so the thread starts at once and may even have finished
// before its handle is registered. That is harmless to waiters, as `done` stays set.
HANDLE CreateThread(void*, size_t stackSize, LPTHREAD_START_ROUTINE start, void* param, DWORD,
                    DWORD* threadId) {
    if (host::TakeFailure(host::g_failThreads)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    struct Start {
        // The thread's own reference: it can still set `done` after the caller has closed the
        // handle.
        std::shared_ptr<ThreadObject> object;
        LPTHREAD_START_ROUTINE start;
        void* param;
    };
    auto object = std::make_shared<ThreadObject>();
    auto* go = new Start{object, start, param};
    // The stack asked for, as Windows reserves it; glibc keeps a few recent stacks for
    // reuse, so many small ones are also cheap to make again.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing ever joins the thread, so it must be detached for its resources to be released when
    // it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Raised to the system's minimum, below which pthread refuses the size. Were the minimum
    // 16384, a request for 4096 would give 16384. Zero keeps the default stack.
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    pthread_t thread;
    int error = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            // Takes over the record and frees it when the thread function returns, after `done`
            // has been set through it.
            std::unique_ptr<Start> go(static_cast<Start*>(p));
            go->start(go->param);
            go->object->done.Set();
            return nullptr;
        },
        go);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // No thread started, so the record still belongs to this function.
        delete go;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId)
        *threadId = 0;
    return host::RegisterObject(object);
}

void Sleep(DWORD milliseconds) {
    {
        std::lock_guard<std::mutex> lock(host::g_watchMutex);
        if (host::g_sleepWatcher)
            host::g_sleepWatcher(milliseconds);
    }
    // The watcher above was given the unscaled time. At scale 0.5 a request for 250 pauses 125
    // milliseconds, at scale 0 not at all.
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(milliseconds * host::g_sleepScale.load()));
}

HANDLE GetCurrentProcess() {
    return INVALID_HANDLE_VALUE; // Windows' pseudo handle of the own process
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::_Exit(static_cast<int>(exitCode));
}

// One value for the whole process, whichever thread sets it; the exchange returns the previous one
// in the same atomic step.
DWORD SetThreadExecutionState(DWORD flags) {
    return host::g_executionState.exchange(flags);
}

std::u16string ComputerName() {
    // The array starts zeroed and gethostname is given one byte less, so a name cut short still
    // ends in a null.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return text::FromUtf8(name);
}

std::u16string SystemErrorText(DWORD error) {
    // The texts the simulated platform's errors have on Windows.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return u"The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
        return u"Access is denied.";
    case ERROR_MOD_NOT_FOUND:
        return u"The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND:
        return u"The specified procedure could not be found.";
    case ERROR_CANCELLED:
        return u"The operation was canceled by the user.";
    default:
        return {};
    }
}

namespace {
std::atomic<DWORD> g_dllDirectories{0};
std::mutex g_ctrlMutex;
std::vector<PHANDLER_ROUTINE> g_ctrlHandlers;
} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    std::lock_guard<std::mutex> lock(g_ctrlMutex);
    if (add) {
        g_ctrlHandlers.push_back(handler);
        return TRUE;
    }
    // Searched from the back, so of a handler added twice the newest entry goes.
    for (auto it = g_ctrlHandlers.rbegin(); it != g_ctrlHandlers.rend(); ++it)
        if (*it == handler) {
            // A reverse iterator's base lies one element past it, hence the step on first. For [A,
            // B, A] and A, `it` is at index 2, next(it) at 1, and its base at 2 again, leaving [A,
            // B].
            g_ctrlHandlers.erase(std::next(it).base());
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL host::RaiseConsoleControl(DWORD ctrlType) {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        // The handlers run on a copy with the mutex released, so one may add or remove handlers
        // itself; such a change counts from the next event.
        std::lock_guard<std::mutex> lock(g_ctrlMutex);
        handlers = g_ctrlHandlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(ctrlType))
            return TRUE;
    return FALSE;
}

DWORD host::TakeDefaultDllDirectories() {
    return g_dllDirectories.exchange(0);
}

// The host loads no library by name; the flags are kept for the tests, and checked as
// Windows checks them.
BOOL SetDefaultDllDirectories(DWORD directoryFlags) {
    const DWORD known = 0x00000200 | 0x00000400 | LOAD_LIBRARY_SEARCH_SYSTEM32 | 0x00001000;
    // One unknown bit refuses the whole value: 0x801 leaves 1 after the mask, so nothing is stored
    // and the earlier flags remain.
    if (directoryFlags == 0 || (directoryFlags & ~known) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_dllDirectories = directoryFlags;
    return TRUE;
}

// The host's ANSI code page is Windows-1252 restricted to its Latin-1 part; the
// few printable characters of 0x80..0x9F are mapped as Windows maps them.
int MultiByteToWideChar(UINT, DWORD, const char* text, int length, WCHAR* out, int outLength) {
    static const char16_t kCp1252High[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    if (text == nullptr || outLength < 0 || (outLength > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means null-terminated text, and the terminator is converted and counted
    // too: "abc" gives 4.
    size_t n = length < 0 ? std::char_traits<char>::length(text) + 1 : static_cast<size_t>(length);
    std::u16string converted;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Each byte becomes exactly one unit. 0x80 takes entry 0, 0x20AC; 0x41 and 0xE9 keep their
        // values.
        converted += (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
    }
    // A zero output length asks only for the size needed. With a real buffer that is too small,
    // nothing is written.
    if (outLength == 0)
        return static_cast<int>(converted.size());
    if (converted.size() > static_cast<size_t>(outLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    converted.copy(out, converted.size());
    return static_cast<int>(converted.size());
}

} // namespace os
