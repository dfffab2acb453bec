// The operating-system seam: every call the program makes into Windows, declared
// once in Win32 shape. The real side forwards to Windows; the host side is a small
// Windows of our own (kernel objects on the standard library, files on POSIX, and
// emulated capture cards behind the device calls). Which side stands behind these
// declarations is chosen at link time; portable code never includes <windows.h>.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using ULONG_PTR = uintptr_t;
using HRESULT = int32_t;
using WCHAR = char16_t;
using HANDLE = void*;
using HMODULE = void*;
using HDEVINFO = void*;
using HWND = struct HWND__*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr DWORD MAX_PATH = 260;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// A handle that is null or INVALID_HANDLE_VALUE is not open.
inline bool IsValidHandle(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// ---- HRESULT ----
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline bool FAILED(HRESULT hr) {
    return hr < 0;
}

// ---- error codes (GetLastError) ----
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_SET_NOT_FOUND = 1170;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020Bu;

// ---- kernel objects, waits, threads ----
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

struct OVERLAPPED {
    ULONG_PTR Internal;     // completion status (an NTSTATUS) once the request is done
    ULONG_PTR InternalHigh; // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
constexpr ULONG_PTR STATUS_PENDING = 0x103;
// Whether the request of `overlapped` has completed. The status is written by the
// I/O system on another thread, so it is read as an atomic.
inline bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(overlapped->Internal))
               .load(std::memory_order_acquire) != STATUS_PENDING;
}

using LPTHREAD_START_ROUTINE = DWORD (*)(void* param);

HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, const WCHAR* name);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void SetLastError(DWORD error);
DWORD GetCurrentProcessId();
// `stackSize` 0 takes the default stack; with STACK_SIZE_PARAM_IS_A_RESERVATION it is
// what the thread reserves (the host gives the thread a stack of that size).
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* param,
                    DWORD creationFlags, DWORD* threadId);
void Sleep(DWORD milliseconds);
HANDLE GetCurrentProcess();
// Ends the process at once: no destructor, no exit handler, no other thread runs on.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// Keeps the system from sleeping while the calling thread holds ES_SYSTEM_REQUIRED with
// ES_CONTINUOUS; ES_CONTINUOUS alone gives it back. Returns the previous state (0 on
// failure).
constexpr DWORD ES_SYSTEM_REQUIRED = 0x00000001;
constexpr DWORD ES_CONTINUOUS = 0x80000000u;
DWORD SetThreadExecutionState(DWORD flags);

// Console control events (Ctrl+C, Ctrl+Break, the console closed) go to the handlers
// newest first; one that returns TRUE has dealt with the event, and when none does the
// process ends.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// The computer's name on the network (its DNS host name); empty when it has none.
std::u16string ComputerName();

// Windows' own text for an error code ("Access is denied."), without the line break it
// ends with; empty when the system has none.
std::u16string SystemErrorText(DWORD error);

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, WCHAR* out,
                        int outLength);

// ---- files, program path, directory search, profile (INI) reading ----
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

// Device interface paths open the emulated or real driver; every other path a file.
HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD shareMode, void* security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped);
BOOL GetFileSizeEx(HANDLE file, int64_t* size);
DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD size);
HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);
DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                               WCHAR* out, DWORD size, const WCHAR* file);

// ---- files an elevated program writes where ordinary users can reach ----
// Why a folder or file was not taken.
enum class PathRefusal : int {
    None = 0,
    Unusable,     // it could not be created or opened (GetLastError says why)
    NotAFolder,   // a file where a folder was meant
    NotAFile,     // a folder or a device where a file was meant
    Link,         // a reparse point (a symbolic link or junction)
    SeveralNames, // a file with more than one name (a hard link)
    Elsewhere,    // it is not in the folder that was opened for it (the folder changed)
    ForeignOwner, // owned by neither the system nor the administrators
    OpenToOthers, // others than the system and the administrators may write it
};
// Creates `folder` (its parent must exist) owned by the administrators with a protected
// DACL: full control for the system and administrators, nothing for anyone else,
// nothing inherited. An existing folder is taken only when the system or the
// administrators own it, it is no reparse point, and no entry of its DACL lets anyone
// but the system, the administrators, TrustedInstaller and the process's own user
// (who runs it as an administrator) write, create, delete or
// change permissions or owner, inherited entries among them (OpenToOthers, with `who`
// saying which right for whom). The host creates it 0755; it takes an existing one
// that root or the process's own user owns, that no group or other may write and that
// is no symbolic link.
PathRefusal CreateProtectedFolder(const WCHAR* folder, std::u16string* who);
// Who but the system, the administrators, TrustedInstaller and the user the process runs
// as may write, create, delete or change permissions or owner in `folder`, as "whom may
// what"; empty when nobody may or it cannot be told. The host names a group or others who may
// write, and an owner that is neither root nor the process's own user.
std::u16string OthersMayWrite(const WCHAR* folder);
// Gives the file or folder `from` the name `to` in the same folder, replacing nothing:
// a link is renamed itself, never followed.
BOOL RenameAside(const WCHAR* from, const WCHAR* to);
// Opens `path` to append, shared for reading only, created when missing, without
// following a link (FILE_FLAG_OPEN_REPARSE_POINT; O_NOFOLLOW on the host). A reparse
// point, a file with several names or one whose final path differs from `path` is
// refused: INVALID_HANDLE_VALUE, with the reason in `refusal`.
HANDLE OpenAppendOnly(const WCHAR* path, PathRefusal* refusal);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written,
               OVERLAPPED* overlapped);
// Creates a new file for writing in the folder of `target`, under a name of its own
// (`target` with ".PID-N.tmp" added), to take `target`'s place once written: shared with
// none, never through a link (CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT; O_CREAT,
// O_EXCL and O_NOFOLLOW on the host), and kept only when its handle shows a regular
// file with one name. INVALID_HANDLE_VALUE, with the reason in `refusal`, otherwise.
HANDLE CreateFileBeside(const WCHAR* target, PathRefusal* refusal);
// Gives `file`, from CreateFileBeside, the name `target`, replacing whatever has that
// name: a link there is itself replaced, never written through, and a file of several
// names keeps its other names and content. Through the handle on Windows.
BOOL RenameOpenFile(HANDLE file, const WCHAR* target);
// Removes the file of `file`, from CreateFileBeside, that will not take its place.
BOOL DeleteOpenFile(HANDLE file);

// The machine's folder for application data shared by all users (ProgramData on
// Windows; on the host the folder named by QV_PROGRAMDATA). Empty when there is none.
std::u16string CommonAppDataFolder();
// Whether the standard input is an interactive console rather than a pipe or a file.
bool StdInputIsInteractive();

// The program's command-line arguments, the program's own name first, as UTF-16
// (Windows splits its command line; the host converts its UTF-8 arguments).
std::vector<std::u16string> CommandLineArguments();

// ---- kernel-streaming I/O ----
constexpr DWORD IOCTL_KS_PROPERTY = 0x002F0003u;

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inLength, void* out,
                     DWORD outLength, DWORD* bytesReturned, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
// Asks the driver to cancel the request of `overlapped` on `device` (every request of
// the handle when null); a cancelled request completes with ERROR_OPERATION_ABORTED.
// FALSE with ERROR_NOT_FOUND when no such request is outstanding.
BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped);

// ---- SetupAPI ----
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD SPINT_ACTIVE = 0x1;
constexpr DWORD SPINT_DEFAULT = 0x2;
constexpr DWORD SPINT_REMOVED = 0x4;
constexpr UINT DIF_PROPERTYCHANGE = 0x12;
constexpr DWORD DICS_ENABLE = 1;
constexpr DWORD DICS_DISABLE = 2;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 2;
constexpr DWORD DIOD_INHERIT_CLASSDRVS = 2;
constexpr DWORD DI_NEEDRESTART = 0x80;
constexpr DWORD DI_NEEDREBOOT = 0x100;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    UINT InstallFunction;
};
struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
};
struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    void* InstallMsgHandler;
    void* InstallMsgHandlerContext;
    void* FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
};

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                              DWORD flags);
HDEVINFO SetupDiGetClassDevsExW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                                DWORD flags, HDEVINFO existing, const WCHAR* machine,
                                void* reserved);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* data);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* device);
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                    const GUID* aliasGuid, SP_DEVICE_INTERFACE_DATA* alias);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, const WCHAR* instanceId, HWND parent, DWORD flags,
                            SP_DEVINFO_DATA* device);
BOOL SetupDiSetSelectedDevice(HDEVINFO set, SP_DEVINFO_DATA* device);
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size);
BOOL SetupDiCallClassInstaller(UINT installFunction, HDEVINFO set, SP_DEVINFO_DATA* device);
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                    SP_DEVINSTALL_PARAMS_W* params);

// ---- security and shutdown (a device-side call: the simulated platform journals
// the power-off instead of powering anything off) ----
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
constexpr UINT EWX_FORCE = 0x4;
constexpr UINT EWX_POWEROFF = 0x8;

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL LookupPrivilegeValueW(const WCHAR* system, const WCHAR* name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD length,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);
BOOL ExitWindowsEx(UINT flags, DWORD reason);
// Whether the token holds its administrator rights (TokenElevation): the simulated
// platform's token is elevated unless its machine says otherwise.
constexpr int TokenElevation = 20;
struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};
BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length,
                         DWORD* returnLength);

// ---- libraries and driver installation (a device-side call: the simulated platform
// installs into its emulated cards) ----
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
constexpr DWORD DIIRFLAG_FORCE_INF = 0x00000002;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
using FARPROC = void (*)();
// DiInstallDriverW of newdev.dll.
using PFN_DiInstallDriverW = BOOL (*)(HWND parent, const WCHAR* infPath, DWORD flags,
                                      BOOL* needReboot);

HMODULE LoadLibraryExW(const WCHAR* name, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// Where a program's later library loads may look: the seam's kernel side, so that
// every program sets it, the ones that reach no device as well.
BOOL SetDefaultDllDirectories(DWORD directoryFlags);

// ---- hashing (BCrypt's primitives; the host side stands on the system's nettle) ----
using NTSTATUS = LONG;
using UCHAR = uint8_t;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;
// Every negative status is a failure.
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
inline constexpr WCHAR BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
constexpr ULONG SHA256_DIGEST_BYTES = 32;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const WCHAR* algorithmId,
                                     const WCHAR* implementation, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
// The hash object's memory is the system's (a null object of length 0).
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* object,
                          ULONG objectLength, UCHAR* secret, ULONG secretLength, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const UCHAR* input, ULONG inputLength,
                        ULONG flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputLength, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);

namespace detail {
// Building blocks that the device side uses to pass on what is not a device:
// opening a path on disk, and closing a kernel object (event, thread, file).
HANDLE CreateDiskFile(const WCHAR* path, DWORD access, DWORD shareMode, DWORD creationDisposition,
                      DWORD flagsAndAttributes);
BOOL CloseKernelHandle(HANDLE handle);
} // namespace detail

} // namespace os
