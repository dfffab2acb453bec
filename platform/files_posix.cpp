// Files of the host side: the program path, directory search, file reading and
// profile (INI) reading on POSIX, with Windows paths whose backslashes stand for '/'.
#include "host_objects.h"
#include "os.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace os {
namespace host {
namespace {

// Who holds which file open, with what access and sharing, so that an open that the
// holders' sharing does not allow fails as on Windows.
struct FileOpen {
    DWORD access;
    DWORD share;
};
std::mutex g_openMutex;
std::map<std::pair<dev_t, ino_t>, std::map<uint64_t, FileOpen>> g_openFiles;
uint64_t g_nextOpen = 1;

bool ShareAllows(DWORD share, DWORD access) {
    return (!(access & GENERIC_READ) || (share & FILE_SHARE_READ)) &&
           (!(access & GENERIC_WRITE) || (share & FILE_SHARE_WRITE));
}

std::mutex g_closeWatchMutex;
std::function<void(const std::string&)> g_closeWatcher;

struct FileObject : KernelObject {
    FileObject(int f, std::pair<dev_t, ino_t> k, uint64_t o, std::string p)
        : KernelObject(ObjectKind::File), fd(f), key(k), open(o), path(std::move(p)) {}
    ~FileObject() override {
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(g_openMutex);
            auto it = g_openFiles.find(key);
            if (it != g_openFiles.end() && it->second.erase(open) && it->second.empty())
                g_openFiles.erase(it);
        }
        std::function<void(const std::string&)> watcher;
        {
            std::lock_guard<std::mutex> lock(g_closeWatchMutex);
            watcher = g_closeWatcher;
        }
        if (watcher)
            watcher(path);
    }
    const int fd;
    const std::pair<dev_t, ino_t> key;
    const uint64_t open;
    std::string path; // the name it was opened by, or was last renamed to
};

struct FindObject : KernelObject {
    FindObject() : KernelObject(ObjectKind::Find) {}
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

std::mutex g_moduleMutex;
std::u16string g_modulePath;

DWORD ErrnoToError(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

char16_t FoldCase(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c;
}

// Win32 wildcard match of one name: '*' any run, '?' one character, case-insensitive.
bool WildcardMatch(const char16_t* pattern, const char16_t* name) {
    if (*pattern == 0)
        return *name == 0;
    if (*pattern == u'*')
        return WildcardMatch(pattern + 1, name) || (*name != 0 && WildcardMatch(pattern, name + 1));
    if (*name == 0)
        return false;
    if (*pattern != u'?' && FoldCase(*pattern) != FoldCase(*name))
        return false;
    return WildcardMatch(pattern + 1, name + 1);
}

// ---- 8.3 short names ----
// NTFS gives every long name that is not a valid 8.3 name a short name as well, and the
// directory search matches its pattern against both: "*.qvf" also finds "fw.qvf1"
// (FW~1.QVF). The names are made as Windows makes them, except that a folder's names
// are numbered in the search's order rather than in the order they were created, and
// the checksum that replaces the tail after four clashes is our own.

// Characters that a short name may hold as they are.
bool ShortNameChar(char16_t c) {
    return c > 0x20 && c < 0x7F &&
           std::u16string_view(u"\"*+,./:;<=>?[\\]|").find(c) == std::u16string_view::npos;
}

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c;
}

// Whether the name is a valid 8.3 name as it stands (its case aside): such a name
// gets no short name.
bool IsShortName(std::u16string_view name) {
    size_t dot = name.find(u'.');
    std::u16string_view base = name.substr(0, dot);
    std::u16string_view ext =
        dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 ||
        (dot != std::u16string_view::npos && ext.empty()))
        return false;
    return std::all_of(base.begin(), base.end(), ShortNameChar) &&
           std::all_of(ext.begin(), ext.end(), ShortNameChar);
}

// One part of a short name from a part of the long one: blanks and periods go, the
// characters FAT forbids become '_', anything beyond ASCII goes, and letters are
// upper case.
std::u16string ShortPart(std::u16string_view part, size_t most) {
    std::u16string out;
    for (char16_t c : part) {
        if (out.size() == most)
            break;
        if (ShortNameChar(c))
            out += Upper(c);
        else if (std::u16string_view(u"+,;=[]:").find(c) != std::u16string_view::npos)
            out += u'_';
    }
    return out;
}

// The short name of `name` that clashes with none of `taken` (upper case), or empty
// when the name needs none.
std::u16string MakeShortName(std::u16string_view name, const std::vector<std::u16string>& taken) {
    if (name == u"." || name == u".." || IsShortName(name))
        return {};
    std::u16string_view rest = name.substr(std::min(name.find_first_not_of(u'.'), name.size()));
    size_t dot = rest.find_last_of(u'.');
    std::u16string base = ShortPart(rest.substr(0, dot), 8);
    std::u16string ext =
        dot == std::u16string_view::npos ? std::u16string() : ShortPart(rest.substr(dot + 1), 3);
    uint16_t checksum = 0;
    for (char16_t c : name)
        checksum = static_cast<uint16_t>(checksum * 31 + c);
    // ~1 to ~4 behind six characters, then two characters, four hex digits and ~1;
    // a folder holds far fewer clashing names than the digits can number.
    for (uint32_t n = 1; n <= 4 + 0xFFFF; ++n) {
        std::u16string stem = base.substr(0, n <= 4 ? 6 : 2);
        if (n > 4) {
            static const char16_t kHex[] = u"0123456789ABCDEF";
            uint16_t value = static_cast<uint16_t>(checksum + n - 5);
            for (int shift = 12; shift >= 0; shift -= 4)
                stem += kHex[(value >> shift) & 0xF];
        }
        std::u16string candidate =
            stem + (n <= 4 ? u"~" + std::u16string(1, static_cast<char16_t>(u'0' + n)) : u"~1") +
            (ext.empty() ? u"" : u"." + ext);
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
            return candidate;
    }
    return {};
}

std::u16string Trim(const std::u16string& s) {
    size_t b = s.find_first_not_of(u" \t\r");
    if (b == std::u16string::npos)
        return {};
    size_t e = s.find_last_not_of(u" \t\r");
    return s.substr(b, e - b + 1);
}

bool EqualNoCase(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return i == a.size() && b[i] == 0;
}

// A profile file may be UTF-16LE with a byte-order mark, else 8-bit text.
std::u16string ReadProfileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return text;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    return text::FromUtf8(bytes);
}

// A group or others who may write what `st` describes: "others may write it (mode
// 0777)"; empty when neither may.
std::u16string WritersByMode(const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text::FromUtf8(std::string((st.st_mode & S_IWOTH) ? "others" : "its group") +
                          " may write it (mode " + mode + ")");
}

} // namespace

std::string ToHostPath(const WCHAR* path) {
    std::string s = text::ToUtf8(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::u16string FromHostPath(const std::string& path) {
    std::u16string s = text::FromUtf8(path);
    std::replace(s.begin(), s.end(), u'/', u'\\');
    return s;
}

void WatchFileCloses(std::function<void(const std::string& path)> watcher) {
    std::lock_guard<std::mutex> lock(g_closeWatchMutex);
    g_closeWatcher = std::move(watcher);
}

void SetModulePath(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    g_modulePath = path;
}

} // namespace host

namespace detail {
HANDLE CreateDiskFile(const WCHAR* path, DWORD access, DWORD shareMode, DWORD creationDisposition,
                      DWORD) {
    const DWORD known = GENERIC_READ | GENERIC_WRITE;
    if ((access & known) == 0 || (access & ~known) != 0 || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_ACCESS_DENIED); // this side only opens existing files
        return INVALID_HANDLE_VALUE;
    }
    int mode = access == GENERIC_READ ? O_RDONLY : access == GENERIC_WRITE ? O_WRONLY : O_RDWR;
    // Not blocking while it opens: a named pipe opened for reading would wait for a
    // writer. Only plain files are opened, as a Windows path names no pipe or device.
    std::string hostPath = host::ToHostPath(path);
    int fd = ::open(hostPath.c_str(), mode | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetLastError(host::ErrnoToError(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED); // as Windows answers for a folder
        return INVALID_HANDLE_VALUE;
    }
    std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    uint64_t open = 0;
    {
        std::lock_guard<std::mutex> lock(host::g_openMutex);
        auto& holders = host::g_openFiles[key];
        for (const auto& [id, other] : holders)
            if (!host::ShareAllows(other.share, access) ||
                !host::ShareAllows(shareMode, other.access)) {
                ::close(fd);
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
        open = host::g_nextOpen++;
        holders.emplace(open, host::FileOpen{access, shareMode});
    }
    return host::RegisterObject(std::make_shared<host::FileObject>(fd, key, open, hostPath));
}
} // namespace detail

PathRefusal CreateProtectedFolder(const WCHAR* folder, std::u16string* who) {
    std::string path = host::ToHostPath(folder);
    // Made with its mode, then judged only through a handle of its own: a name swapped
    // for a link or another folder in between is what the handle shows.
    bool created = ::mkdir(path.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) {
        SetLastError(host::ErrnoToError(errno));
        return PathRefusal::Unusable;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Refused either way; the name's own kind only words the reason.
        struct stat st;
        if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(path.c_str(), &st) == 0)
            return S_ISLNK(st.st_mode) ? PathRefusal::Link : PathRefusal::NotAFolder;
        SetLastError(host::ErrnoToError(errno));
        return PathRefusal::Unusable;
    }
    struct stat st;
    PathRefusal refusal = PathRefusal::None;
    // The mode asked of mkdir loses what the umask takes away; the folder is ours to set,
    // and is judged below whatever came of it.
    if (created)
        ::fchmod(fd, 0755);
    if (::fstat(fd, &st) != 0) {
        SetLastError(host::ErrnoToError(errno));
        refusal = PathRefusal::Unusable;
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        refusal = PathRefusal::ForeignOwner;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = PathRefusal::OpenToOthers;
        *who = host::WritersByMode(st);
    }
    ::close(fd);
    return refusal;
}

std::u16string OthersMayWrite(const WCHAR* folder) {
    struct stat st;
    if (::stat(host::ToHostPath(folder).c_str(), &st) != 0)
        return {};
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return text::FromUtf8("its owner, user " + std::to_string(st.st_uid) + ", may write it");
    return host::WritersByMode(st);
}

BOOL RenameAside(const WCHAR* from, const WCHAR* to) {
    // RENAME_NOREPLACE: whatever took the new name meanwhile stays as it is.
    if (::renameat2(AT_FDCWD, host::ToHostPath(from).c_str(), AT_FDCWD,
                    host::ToHostPath(to).c_str(), RENAME_NOREPLACE) != 0) {
        SetLastError(host::ErrnoToError(errno));
        return FALSE;
    }
    return TRUE;
}

HANDLE OpenAppendOnly(const WCHAR* path, PathRefusal* refusal) {
    std::string asked = host::ToHostPath(path);
    std::error_code ec;
    std::filesystem::path wanted = std::filesystem::absolute(asked, ec).lexically_normal();
    // The folder is judged before anything is created in it, and the file is created
    // through the folder's handle: a refused log leaves nothing behind, and the file is in
    // the folder opened, whatever links the administrator's path went through.
    int dir = ec ? -1 : ::open(wanted.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *refusal = PathRefusal::Unusable;
        SetLastError(ec ? ERROR_PATH_NOT_FOUND : host::ErrnoToError(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Not blocking while it opens: a FIFO would wait for a reader.
    int fd = ::openat(dir, wanted.filename().c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    int error = errno;
    ::close(dir);
    if (fd < 0) {
        *refusal = error == ELOOP ? PathRefusal::Link : PathRefusal::Unusable;
        SetLastError(host::ErrnoToError(error));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    *refusal = PathRefusal::None;
    if (::fstat(fd, &st) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        *refusal = PathRefusal::Unusable;
    else if (!S_ISREG(st.st_mode))
        *refusal = PathRefusal::NotAFile;
    else if (st.st_nlink > 1)
        *refusal = PathRefusal::SeveralNames;
    if (*refusal != PathRefusal::None) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    uint64_t open = 0;
    {
        std::lock_guard<std::mutex> lock(host::g_openMutex);
        open = host::g_nextOpen++;
        host::g_openFiles[key].emplace(open, host::FileOpen{GENERIC_WRITE, FILE_SHARE_READ});
    }
    return host::RegisterObject(std::make_shared<host::FileObject>(fd, key, open, asked));
}

HANDLE CreateFileBeside(const WCHAR* target, PathRefusal* refusal) {
    std::string base = host::ToHostPath(target);
    *refusal = PathRefusal::Unusable;
    int fd = -1;
    std::string path;
    // A name someone else has taken, file or link, is passed over for the next one.
    for (int n = 1; fd < 0 && n <= 100; ++n) {
        path = base + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            SetLastError(host::ErrnoToError(errno));
            return INVALID_HANDLE_VALUE;
        }
    }
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    *refusal = PathRefusal::None;
    if (::fstat(fd, &st) != 0)
        *refusal = PathRefusal::Unusable;
    else if (!S_ISREG(st.st_mode))
        *refusal = PathRefusal::NotAFile;
    else if (st.st_nlink != 1)
        *refusal = PathRefusal::SeveralNames;
    if (*refusal != PathRefusal::None) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    uint64_t open = 0;
    {
        std::lock_guard<std::mutex> lock(host::g_openMutex);
        open = host::g_nextOpen++;
        host::g_openFiles[key].emplace(open, host::FileOpen{GENERIC_WRITE, 0});
    }
    return host::RegisterObject(std::make_shared<host::FileObject>(fd, key, open, path));
}

namespace {

// The file object of `file` when its name still names it (no one has put another file
// in its place), else null with the error set.
host::FileObject* NamedFile(const std::shared_ptr<host::KernelObject>& object) {
    if (!object || object->kind != host::ObjectKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto& file = static_cast<host::FileObject&>(*object);
    struct stat st;
    if (::lstat(file.path.c_str(), &st) != 0 || st.st_dev != file.key.first ||
        st.st_ino != file.key.second) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return &file;
}

} // namespace

BOOL RenameOpenFile(HANDLE file, const WCHAR* target) {
    auto object = host::LookupObject(file);
    host::FileObject* named = NamedFile(object);
    if (named == nullptr)
        return FALSE;
    std::string to = host::ToHostPath(target);
    if (::rename(named->path.c_str(), to.c_str()) != 0) {
        SetLastError(host::ErrnoToError(errno));
        return FALSE;
    }
    named->path = to;
    return TRUE;
}

BOOL DeleteOpenFile(HANDLE file) {
    auto object = host::LookupObject(file);
    host::FileObject* named = NamedFile(object);
    if (named == nullptr)
        return FALSE;
    if (::unlink(named->path.c_str()) != 0) {
        SetLastError(host::ErrnoToError(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written, OVERLAPPED*) {
    auto object = host::LookupObject(file);
    if (!object || object->kind != host::ObjectKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd = static_cast<host::FileObject&>(*object).fd;
    DWORD done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastError(n < 0 ? host::ErrnoToError(errno) : ERROR_GEN_FAILURE);
            if (written)
                *written = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (written)
        *written = done;
    return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* read, OVERLAPPED*) {
    auto object = host::LookupObject(file);
    if (!object || object->kind != host::ObjectKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd = static_cast<host::FileObject&>(*object).fd;
    DWORD done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastError(host::ErrnoToError(errno));
            return FALSE;
        }
        if (n == 0)
            break;
        done += static_cast<DWORD>(n);
    }
    if (read)
        *read = done;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, int64_t* size) {
    auto object = host::LookupObject(file);
    struct stat st;
    if (!object || object->kind != host::ObjectKind::File ||
        ::fstat(static_cast<host::FileObject&>(*object).fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *size = st.st_size;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE, WCHAR* buffer, DWORD size) {
    std::u16string path;
    {
        std::lock_guard<std::mutex> lock(host::g_moduleMutex);
        path = host::g_modulePath;
    }
    if (path.empty()) {
        char exe[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
        path = host::FromHostPath(std::string(exe, static_cast<size_t>(n)));
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As on Windows: a path that does not fit is cut and terminated, and the
    // result is the buffer's size.
    if (path.size() >= size) {
        path.copy(buffer, size - 1);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    std::u16string full(pattern);
    size_t slash = full.find_last_of(u'\\');
    std::u16string dirPart = slash == std::u16string::npos ? std::u16string(u".")
                             : slash == 0                  ? std::u16string(u"\\")
                                                           : full.substr(0, slash);
    std::u16string wildcard = slash == std::u16string::npos ? full : full.substr(slash + 1);
    std::string dir = host::ToHostPath(dirPart.c_str());
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : host::ErrnoToError(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::pair<std::u16string, std::string>>
        names; // as the program and the host see them
    while (dirent* e = ::readdir(d))
        names.emplace_back(text::FromUtf8(e->d_name), e->d_name);
    ::closedir(d);
    // NTFS returns names in collation order; sorting keeps the host side repeatable.
    std::sort(names.begin(), names.end());
    // Every name of the folder takes part in the numbering of short names, matched or not.
    std::vector<std::u16string> taken;
    for (const auto& [name, hostName] : names) {
        if (host::IsShortName(name)) {
            taken.push_back(name);
            std::transform(name.begin(), name.end(), taken.back().begin(), host::Upper);
        }
    }
    auto find = std::make_shared<host::FindObject>();
    for (const auto& [name, hostName] : names) {
        std::u16string shortName = host::MakeShortName(name, taken);
        if (!shortName.empty())
            taken.push_back(shortName);
        if (name.size() >= MAX_PATH ||
            !(host::WildcardMatch(wildcard.c_str(), name.c_str()) ||
              (!shortName.empty() && host::WildcardMatch(wildcard.c_str(), shortName.c_str()))))
            continue;
        WIN32_FIND_DATAW entry{};
        struct stat st;
        std::string entryPath = dir + "/" + hostName;
        if (::stat(entryPath.c_str(), &st) == 0) {
            entry.dwFileAttributes =
                S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            entry.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
            entry.nFileSizeLow = static_cast<DWORD>(st.st_size);
        }
        if (::lstat(entryPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            entry.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT; // what a link is on NTFS
        name.copy(entry.cFileName, name.size());
        shortName.copy(entry.cAlternateFileName, shortName.size());
        find->entries.push_back(entry);
    }
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = find->entries[0];
    find->next = 1;
    return host::RegisterObject(find);
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
    auto object = host::LookupObject(handle);
    if (!object || object->kind != host::ObjectKind::Find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& find = static_cast<host::FindObject&>(*object);
    if (find.next >= find.entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = find.entries[find.next++];
    return TRUE;
}

std::vector<std::u16string> CommandLineArguments() {
    std::vector<std::u16string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(text::FromUtf8(arg));
    return args;
}

std::u16string CommonAppDataFolder() {
    const char* folder = std::getenv("QV_PROGRAMDATA");
    return folder == nullptr ? std::u16string() : host::FromHostPath(folder);
}

bool StdInputIsInteractive() {
    return ::isatty(STDIN_FILENO) != 0;
}

BOOL FindClose(HANDLE find) {
    return detail::CloseKernelHandle(find);
}

// Profile reading as Windows does it for the one form the program uses (a
// section and a key): names compare case-insensitively, the first match wins,
// the value is trimmed and loses one pair of enclosing quotes.
DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                               WCHAR* out, DWORD size, const WCHAR* file) {
    if (out == nullptr || size == 0)
        return 0;
    std::u16string value = defaultValue ? defaultValue : u"";
    bool found = false;
    if (section && key && file) {
        std::u16string text = host::ReadProfileText(host::ToHostPath(file));
        bool inSection = false;
        size_t pos = 0;
        while (!found && pos < text.size()) {
            size_t end = text.find(u'\n', pos);
            if (end == std::u16string::npos)
                end = text.size();
            std::u16string line = host::Trim(text.substr(pos, end - pos));
            pos = end + 1;
            if (line.empty() || line[0] == u';')
                continue;
            if (line[0] == u'[') {
                size_t close = line.find(u']');
                inSection = close != std::u16string::npos &&
                            host::EqualNoCase(host::Trim(line.substr(1, close - 1)), section);
                continue;
            }
            size_t eq = line.find(u'=');
            if (inSection && eq != std::u16string::npos &&
                host::EqualNoCase(host::Trim(line.substr(0, eq)), key)) {
                value = host::Trim(line.substr(eq + 1));
                found = true;
            }
        }
    }
    if (found && value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    size_t n = std::min<size_t>(value.size(), size - 1);
    value.copy(out, n);
    out[n] = 0;
    return static_cast<DWORD>(n);
}

} // namespace os
