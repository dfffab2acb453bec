// Folders and files that an elevated program writes where ordinary users can reach, on
// Windows itself: a protected DACL for what it creates, and handles that tell what an
// existing name really is before anything is written through them.
#include "win32_types.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace os {
namespace {

// Closes a handle however a check ends.
struct Owned {
    ::HANDLE h;
    ~Owned() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

// The path without Windows' "\\?\" prefix, "\\?\UNC\" standing for "\\".
std::wstring WithoutPrefix(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

std::wstring FullPath(const wchar_t* path) {
    ::DWORD n = ::GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0)
        return {};
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(path, n, full.data(), nullptr);
    full.resize(n);
    return WithoutPrefix(full);
}

std::wstring FinalPath(::HANDLE h) {
    ::DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
        return {};
    std::wstring final(n, L'\0');
    n = ::GetFinalPathNameByHandleW(h, final.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    final.resize(n);
    return WithoutPrefix(final);
}

} // namespace

namespace {

// The rights by which someone could put, remove or replace what the folder holds, or
// change who may: each named as the refusal names it.
struct Right {
    ::ACCESS_MASK mask;
    const char16_t* words;
};
constexpr Right kWriteRights[] = {
    {GENERIC_ALL, u"do anything"},
    {GENERIC_WRITE, u"write"},
    {FILE_ADD_FILE, u"create files"},
    {FILE_ADD_SUBDIRECTORY, u"create folders"},
    {FILE_DELETE_CHILD, u"delete what it holds"},
    {DELETE, u"delete it"},
    {WRITE_DAC, u"change its permissions"},
    {WRITE_OWNER, u"take its ownership"},
    {FILE_WRITE_EA, u"write its extended attributes"},
    {FILE_WRITE_ATTRIBUTES, u"change its attributes"},
};

// NT SERVICE\TrustedInstaller, which owns and writes Windows' own folders.
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Whether `sid` is the user this process runs as: the administrator who runs it.
bool IsOwnUser(PSID sid) {
    ::HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    ::DWORD size = 0;
    bool own = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
               ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
    ::CloseHandle(token);
    return own;
}

bool MayWrite(PSID sid) {
    if (IsOwnUser(sid) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        // Stands for whoever creates a file inside: only administrators do here.
        ::IsWellKnownSid(sid, WinCreatorOwnerSid))
        return true;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return false;
    bool trusted = std::wstring(text) == kTrustedInstaller;
    ::LocalFree(text);
    return trusted;
}

// The account's name ("BUILTIN\Users"), else its SID as text.
std::u16string AccountName(PSID sid) {
    wchar_t name[256], domain[256];
    ::DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    std::wstring text;
    if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        text = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    } else {
        wchar_t* sidText = nullptr;
        if (::ConvertSidToStringSidW(sid, &sidText)) {
            text = sidText;
            ::LocalFree(sidText);
        }
    }
    return std::u16string(text.begin(), text.end());
}

// The first entry of `dacl` by which someone but the system, the administrators and
// TrustedInstaller may write: "whom may what, what", or empty when there is none.
std::u16string OpenTo(const ::ACL* dacl) {
    if (dacl == nullptr)
        return u"everyone may do anything (the folder has no access list)";
    for (::DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(const_cast<::ACL*>(dacl), i, &entry))
            return u"its access list cannot be read";
        auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue; // a denial grants nothing
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &allowed->SidStart;
        if (MayWrite(sid))
            continue;
        std::u16string rights;
        for (const Right& right : kWriteRights)
            if ((allowed->Mask & right.mask) != 0)
                rights += (rights.empty() ? u"" : u", ") + std::u16string(right.words);
        if (!rights.empty())
            return AccountName(sid) + u" may " + rights +
                   ((header->AceFlags & INHERIT_ONLY_ACE) ? u" (in what it will hold)" : u"");
    }
    return {};
}

} // namespace

PathRefusal CreateProtectedFolder(const WCHAR* folder, std::u16string* who) {
    // Owned by the administrators; the system and the administrators in full, nobody else
    // anything (a user who could read the log could hold it open and lock every later run
    // out); nothing inherited from a parent that someone may have opened up.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr))
        return PathRefusal::Unusable;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    BOOL created = ::CreateDirectoryW(win32::W(folder), &sa);
    ::DWORD error = ::GetLastError();
    ::LocalFree(sd);
    if (created)
        return PathRefusal::None;
    if (error != ERROR_ALREADY_EXISTS) {
        ::SetLastError(error);
        return PathRefusal::Unusable;
    }
    // What the name is now, through a handle that does not follow it.
    Owned dir{::CreateFileW(win32::W(folder), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    BY_HANDLE_FILE_INFORMATION info;
    if (dir.h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(dir.h, &info))
        return PathRefusal::Unusable;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PathRefusal::Link;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return PathRefusal::NotAFolder;
    PSID owner = nullptr;
    ::ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    if (::GetSecurityInfo(dir.h, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &held) != ERROR_SUCCESS)
        return PathRefusal::Unusable;
    PathRefusal refusal = PathRefusal::None;
    if (owner == nullptr || !(::IsWellKnownSid(owner, WinLocalSystemSid) ||
                              ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))) {
        refusal = PathRefusal::ForeignOwner;
    } else if (std::u16string open = OpenTo(dacl); !open.empty()) {
        refusal = PathRefusal::OpenToOthers;
        *who = open;
    }
    ::LocalFree(held);
    return refusal;
}

std::u16string OthersMayWrite(const WCHAR* folder) {
    Owned dir{::CreateFileW(win32::W(folder), READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    ::ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    if (dir.h == INVALID_HANDLE_VALUE ||
        ::GetSecurityInfo(dir.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                          nullptr, &held) != ERROR_SUCCESS)
        return {};
    std::u16string open = OpenTo(dacl);
    ::LocalFree(held);
    return open;
}

BOOL RenameAside(const WCHAR* from, const WCHAR* to) {
    // Without MOVEFILE_REPLACE_EXISTING: whatever took the new name meanwhile stays.
    return ::MoveFileExW(win32::W(from), win32::W(to), 0);
}

namespace {

// What names a file or folder however it was reached: its volume and its index there.
struct FileId {
    ::DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId& o) const {
        return volume == o.volume && high == o.high && low == o.low;
    }
};

bool IdOf(::HANDLE h, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info))
        return false;
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// Whether the file open as `file` lies in the folder open as `folder`: its final path's
// folder is opened and compared by ID, so that an 8.3 name, a substituted drive or a
// junction on the way to the folder is the same folder still.
bool InFolder(::HANDLE file, ::HANDLE folder) {
    std::wstring final = FinalPath(file);
    size_t cut = final.find_last_of(L'\\');
    if (cut == std::wstring::npos)
        return false;
    std::wstring parent = final.substr(0, cut);
    if (parent.size() == 2 && parent[1] == L':')
        parent += L'\\';
    Owned opened{::CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    FileId expected, found;
    return IdOf(folder, &expected) && IdOf(opened.h, &found) && expected == found;
}

} // namespace

HANDLE OpenAppendOnly(const WCHAR* path, PathRefusal* refusal) {
    // The folder is judged before anything is created in it, and held without delete
    // sharing while the log is created, so that it cannot be renamed away meanwhile: a
    // refused log leaves nothing behind. The file found created must lie in that very
    // folder (compared by ID: the administrator's path may pass links and 8.3 names).
    std::wstring wanted = FullPath(win32::W(path));
    size_t cut = wanted.find_last_of(L'\\');
    std::wstring folder = cut == std::wstring::npos ? std::wstring() : wanted.substr(0, cut);
    if (folder.size() == 2 && folder[1] == L':')
        folder += L'\\';
    Owned dir{folder.empty() ? INVALID_HANDLE_VALUE
                             : ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (dir.h == INVALID_HANDLE_VALUE) {
        *refusal = PathRefusal::Unusable;
        return INVALID_HANDLE_VALUE;
    }
    ::HANDLE h = ::CreateFileW(
        win32::W(path), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *refusal = PathRefusal::Unusable;
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    *refusal = PathRefusal::None;
    if (!::GetFileInformationByHandle(h, &info))
        *refusal = PathRefusal::Unusable;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        *refusal = PathRefusal::Link;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             ::GetFileType(h) != FILE_TYPE_DISK)
        *refusal = PathRefusal::NotAFile;
    else if (info.nNumberOfLinks > 1)
        *refusal = PathRefusal::SeveralNames;
    else if (!InFolder(h, dir.h))
        *refusal = PathRefusal::Elsewhere;
    if (*refusal != PathRefusal::None) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

HANDLE CreateFileBeside(const WCHAR* target, PathRefusal* refusal) {
    *refusal = PathRefusal::Unusable;
    std::wstring base = win32::W(target);
    ::HANDLE h = INVALID_HANDLE_VALUE;
    // A name someone else has taken, file or link, is passed over for the next one.
    for (int n = 1; h == INVALID_HANDLE_VALUE && n <= 100; ++n) {
        std::wstring path = base + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(n) + L".tmp";
        h = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    *refusal = PathRefusal::None;
    if (!::GetFileInformationByHandle(h, &info))
        *refusal = PathRefusal::Unusable;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        *refusal = PathRefusal::Link;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             ::GetFileType(h) != FILE_TYPE_DISK)
        *refusal = PathRefusal::NotAFile;
    else if (info.nNumberOfLinks != 1)
        *refusal = PathRefusal::SeveralNames;
    if (*refusal != PathRefusal::None) {
        DeleteOpenFile(h);
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL RenameOpenFile(HANDLE file, const WCHAR* target) {
    // The rename names the file by its handle: whatever has taken the temporary name
    // since, it is this file that gets the target's name.
    std::wstring to = FullPath(win32::W(target));
    if (to.empty())
        return FALSE;
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<::DWORD>(to.size() * sizeof(wchar_t));
    to.copy(rename->FileName, to.size());
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                        static_cast<::DWORD>(buffer.size()));
}

BOOL DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written,
               OVERLAPPED* overlapped) {
    return ::WriteFile(file, buffer, length, reinterpret_cast<::DWORD*>(written),
                       win32::As<::OVERLAPPED>(overlapped));
}

} // namespace os
