// The simulated machine's process token and power-off request.
#include "platform.h"
#include "sim.h"

#include "platform/os.h"
#include "platform/text.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Where a call can be held on its way, as a test needs it to stay in the middle.
struct Gate {
    // While set, threads that reach the gate block in Pass.
    bool held = false;
    // Threads now inside Pass. A test can poll it to learn that a call has arrived at the gate.
    int waiting = 0;
};

// State shared by the simulated system calls and the test controls below, all of it guarded by
// mutex. Both gates use the one condition variable.
struct Machine {
    std::mutex mutex;
    std::condition_variable released;
    sim::MachineSettings settings;
    int powerOffRequests = 0;
    int loadedLibraries = 0;
    Gate installs, enables;
};
Machine& TheMachine() {
    static Machine m;
    return m;
}
// Returns a copy, so callers work on one consistent set of settings without holding the lock. It
// takes the mutex itself and must not be called by a thread that already holds it.
sim::MachineSettings Settings() {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    return TheMachine().settings;
}

// Blocks the calling thread while the gate is held and goes straight through when it is open. The
// pointer to member picks the gate, so installs and enables share this code.
void Pass(Gate Machine::*gate) {
    Machine& m = TheMachine();
    std::unique_lock<std::mutex> lock(m.mutex);
    ++(m.*gate).waiting;
    // The wait gives up the mutex while it sleeps, which lets Hold and Waiting in. The condition
    // is checked again after each wake, because opening the other gate wakes this thread too.
    m.released.wait(lock, [&] { return !(m.*gate).held; });
    --(m.*gate).waiting;
}

void Hold(Gate Machine::*gate, bool hold) {
    Machine& m = TheMachine();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        (m.*gate).held = hold;
    }
    // All waiters are woken, since a single wake could go to a thread at the other gate and leave
    // the right one asleep.
    m.released.notify_all();
}

int Waiting(Gate Machine::*gate) {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    return (TheMachine().*gate).waiting;
}

// The one library of the simulated system directory.
char g_newdev;

// "date,a.b.c.d": the version follows the last comma. Pieces that are missing read as 0.
void ParseDriverVer(std::u16string text, uint32_t numbers[4]) {
    size_t comma = text.find_last_of(u',');
    if (comma != std::u16string::npos)
        text.erase(0, comma + 1);
    int count = 0;
    uint32_t value = 0;
    bool digits = false;
    // The loop runs one step past the last character, so the end of the text closes the last piece
    // just as a dot does. Only pieces that are found get stored, so the caller has to pass an
    // array of zeros.
    for (size_t i = 0; i <= text.size() && count < 4; ++i) {
        if (i == text.size() || text[i] == u'.') {
            if (digits)
                numbers[count++] = value;
            value = 0;
            digits = false;
        } else if (text[i] >= u'0' && text[i] <= u'9') {
            value = value * 10 + static_cast<uint32_t>(text[i] - u'0');
            digits = true;
        }
    }
}

os::BOOL SimDiInstallDriverW(os::HWND parent, const os::WCHAR* infPath, os::DWORD flags,
                             os::BOOL* needReboot) {
    // An installer that shows its wizard takes as long as its user does.
    Pass(&Machine::installs);
    // Read after the gate, so an outcome that a test sets while the install is held still decides
    // how it ends.
    sim::MachineSettings settings = Settings();
    std::string inf = infPath != nullptr ? text::ToUtf8(infPath) : std::string();
    os::WCHAR value[256] = {};
    // An INF counts as readable only when it yields a DriverVer that is not empty. A null path
    // never gets as far as the lookup.
    bool readable =
        infPath != nullptr &&
        os::GetPrivateProfileStringW(u"Version", u"DriverVer", u"", value, 256, infPath) > 0;
    bool ok = readable && settings.driverInstall != sim::DriverInstall::Fails;
    bool reboot = ok && settings.driverInstall == sim::DriverInstall::NeedsReboot;
    // Room for "0x", the 16 hex digits of a 64-bit handle and the terminator.
    char owner[2 + 16 + 1];
    std::snprintf(owner, sizeof owner, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(parent)));
    // Written before the outcome is acted on, so refused installs appear in the journal as well.
    sim::Platform::Instance().TheJournal().Append(
        "op=installdriver inf=" + inf + " parent=" + owner + " flags=" + std::to_string(flags) +
        (ok ? " ok=1" : " ok=0") + (reboot ? " reboot=1" : " reboot=0"));
    if (!ok) {
        // An INF without a usable version reports file not found; a readable one is refused only
        // by the Fails setting, which reports access denied.
        os::SetLastError(readable ? os::ERROR_ACCESS_DENIED : os::ERROR_FILE_NOT_FOUND);
        return os::FALSE;
    }
    if (needReboot != nullptr)
        *needReboot = reboot ? os::TRUE : os::FALSE;
    // When a reboot is needed the call succeeds but the cards are not given the new driver.
    if (!reboot) {
        uint32_t v[4] = {};
        ParseDriverVer(value, v);
        // Cards() hands back a copy of the list, so the platform's lock is not held while the
        // cards are updated. The third part of the version, v[2], is not passed on.
        for (auto& card : sim::Platform::Instance().Cards())
            card->InstallDriver(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
                                static_cast<uint16_t>(v[3]));
    }
    return os::TRUE;
}

// The locally unique id the simulated machine gives the shutdown privilege.
constexpr os::DWORD kShutdownPrivilegeLuid = 19;

} // namespace

namespace sim {

// Replaces the settings as a whole and starts the power-off count again. Held gates and the
// library count stay as they are.
void SetMachine(const MachineSettings& settings) {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    TheMachine().settings = settings;
    TheMachine().powerOffRequests = 0;
}

// Changes this one setting and leaves the rest alone. Loading a description ends with this call,
// so the description's outcome replaces one set earlier.
void SetDriverInstall(DriverInstall outcome) {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    TheMachine().settings.driverInstall = outcome;
}

void HoldDriverInstalls(bool hold) {
    Hold(&Machine::installs, hold);
}
int DriverInstallsWaiting() {
    return Waiting(&Machine::installs);
}

void HoldEnables(bool hold) {
    Hold(&Machine::enables, hold);
}
int EnablesWaiting() {
    return Waiting(&Machine::enables);
}
void PassEnableGate() {
    Pass(&Machine::enables);
}

int PowerOffRequests() {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    return TheMachine().powerOffRequests;
}

int LoadedLibraries() {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    return TheMachine().loadedLibraries;
}

} // namespace sim

namespace os {

BOOL OpenProcessToken(HANDLE, DWORD, HANDLE* token) {
    if (!Settings().tokenOpens) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Any kernel object that CloseHandle takes back stands for the token, so a caller
    // that leaks it shows in the object counts.
    *token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return *token != nullptr ? TRUE : FALSE;
}

BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length,
                         DWORD* returnLength) {
    if (token == nullptr || infoClass != TokenElevation || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The needed size is reported before the length is checked, so a caller whose buffer is too
    // small still learns it.
    if (returnLength)
        *returnLength = sizeof(TOKEN_ELEVATION);
    if (length < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = Settings().elevated ? 1 : 0;
    return TRUE;
}

BOOL LookupPrivilegeValueW(const WCHAR*, const WCHAR* name, LUID* luid) {
    if (name == nullptr || std::u16string_view(name) != u"SeShutdownPrivilege") {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    *luid = LUID{kShutdownPrivilegeLuid, 0};
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES* newState, DWORD, TOKEN_PRIVILEGES*,
                           DWORD*) {
    if (!IsValidHandle(token) || newState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // As Windows does: a privilege the token lacks is no failure of the call, only
    // its last error says so.
    bool asksShutdown = newState->PrivilegeCount == 1 &&
                        newState->Privileges[0].Luid.LowPart == kShutdownPrivilegeLuid &&
                        newState->Privileges[0].Attributes == SE_PRIVILEGE_ENABLED;
    // Success is written out too: the call returns TRUE either way, and an older error left in
    // place would look like a missing privilege.
    SetLastError(asksShutdown && Settings().shutdownPrivilege ? ERROR_SUCCESS
                                                              : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

HMODULE LoadLibraryExW(const WCHAR* name, HANDLE, DWORD flags) {
    // The system directory holds newdev.dll; no other folder is ever searched here, so a
    // load that is not restricted to the system directory finds nothing.
    std::u16string lower(name != nullptr ? name : u"");
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    // The whole name has to match after lowercasing, so a path that ends in newdev.dll is not
    // found either.
    if (lower != u"newdev.dll" || (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    ++TheMachine().loadedLibraries;
    // The address of g_newdev serves as the module handle; GetProcAddress and FreeLibrary
    // recognise the library by comparing with it.
    return &g_newdev;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module != &g_newdev || name == nullptr || std::string_view(name) != "DiInstallDriverW") {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(&SimDiInstallDriverW);
}

// Each successful load needs one call here. With the count at 0 even the right handle is refused,
// so the count never drops below zero.
BOOL FreeLibrary(HMODULE module) {
    std::lock_guard<std::mutex> lock(TheMachine().mutex);
    if (module != &g_newdev || TheMachine().loadedLibraries == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --TheMachine().loadedLibraries;
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    // Settings() locks the same mutex as the block below, so it has to be called before that lock
    // is taken.
    bool accepted = Settings().acceptsPowerOff;
    {
        std::lock_guard<std::mutex> lock(TheMachine().mutex);
        // Refused requests count too. The count rises before the journal line goes out, and the
        // lock is free again by then, so a journal watcher can already read the new number through
        // PowerOffRequests.
        ++TheMachine().powerOffRequests;
    }
    char hex[9];
    auto end = std::to_chars(hex, hex + sizeof hex, flags, 16).ptr;
    sim::Platform::Instance().TheJournal().Append("op=poweroff flags=0x" + std::string(hex, end) +
                                                  " reason=" + std::to_string(reason) +
                                                  (accepted ? " ok=1" : " ok=0"));
    if (!accepted) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

} // namespace os
