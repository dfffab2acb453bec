/*
 * Compares the files of a packages folder with the digests a manifest lists, and writes the
 * checked driver files out again from memory. Manifest::Read loads the list and Pinned looks a
 * path up in it. MatchesDriverPackage compares in both directions, files against entries and
 * entries against files, and keeps the bytes in a PinnedDriverPackage. DriverCopy::Write takes
 * those bytes and not the files on disk, so it has to run after the comparison.
 */
#include "qvflash_manifest.h"

#include "package/catalogue.h"
#include "platform/text.h"
#include "qvflash_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>

namespace qvflash {
namespace {

// A manifest is a line per file: far below this, whatever the folder holds.
constexpr std::streamsize kMaxManifestBytes = 4 << 20;

} // namespace

std::string Shown(const std::u16string& path) {
    ManifestEntry e{};
    e.path = path;
    std::string line = ManifestLine(e);
    // Cuts the path out of a whole line, so that messages spell it just as a manifest does. With a
    // 32-byte digest, 64 hex digits and two characters come first and one character ends the line:
    // the path starts at 66 and is 67 shorter than the line.
    return Printable(line.substr(2 * e.digest.size() + 2, line.size() - 2 * e.digest.size() - 3));
}

bool Manifest::Read(const std::u16string& file, std::ostream& err) {
    m_name = Printable(U8(file));
    std::ifstream in(FsPath(file), std::ios::binary);
    std::string text;
    if (in) {
        // One byte more than the limit is asked for: a file of exactly 4194304 bytes passes, and a
        // longer one shows itself without being read to its end.
        text.resize(static_cast<size_t>(kMaxManifestBytes) + 1);
        in.read(text.data(), kMaxManifestBytes + 1);
        text.resize(static_cast<size_t>(in.gcount()));
    }
    // A file shorter than the request sets both the fail and the end-of-file state, which is the
    // usual case. Only a failure without end of file, such as a file that did not open, is an
    // error.
    if (!in && !in.eof()) {
        err << "qvflash: --manifest: cannot read " << m_name << '\n';
        return false;
    }
    if (text.size() > static_cast<size_t>(kMaxManifestBytes)) {
        err << "qvflash: --manifest: " << m_name << " is too large to be a manifest\n";
        return false;
    }
    ManifestError error;
    if (!ParseManifest(text, &m_entries, &error)) {
        err << "qvflash: --manifest: " << m_name << " line " << error.line << ": " << error.reason
            << '\n';
        return false;
    }
    return true;
}

const Sha256Digest* Manifest::Pinned(const std::u16string& path) const {
    std::u16string folded = Folded(path);
    // The first matching entry wins. The pointer returned leads into m_entries, so it holds only
    // while the entries stay unchanged.
    for (const ManifestEntry& e : m_entries)
        if (Folded(e.path) == folded)
            return &e.digest;
    return nullptr;
}

bool IsPackagePath(const std::u16string& path) {
    return path.find(u'\\') == std::u16string::npos && IsPackageFileName(path);
}

bool MatchesDriverPackage(const std::u16string& folder, const Manifest& manifest, std::ostream& err,
                          PinnedDriverPackage* pinned) {
    std::vector<ManifestEntry> found;
    std::vector<ManifestProblem> problems;
    *pinned = {};
    if (!CollectDriverPackage(folder, &found, &problems, &pinned->bytes)) {
        for (const ManifestProblem& p : problems)
            err << "qvflash: --manifest: " << Shown(p.path) << ": " << p.what << '\n';
        return false;
    }
    // A difference does not end the loops, so one run names them all.
    bool matches = true;
    std::set<std::u16string> seen;
    for (const ManifestEntry& e : found) {
        // DriverCopy::Write takes paths[i] and bytes[i] as a pair, so the path is added for each
        // file found, before it is known whether it matches.
        pinned->paths.push_back(e.path);
        seen.insert(Folded(e.path));
        const Sha256Digest* listed = manifest.Pinned(e.path);
        if (listed == nullptr) {
            err << "qvflash: --manifest: " << Shown(e.path) << " is not listed in "
                << manifest.Name() << '\n';
            matches = false;
        } else if (*listed != e.digest) {
            err << "qvflash: --manifest: " << Shown(e.path) << " differs from " << manifest.Name()
                << " (SHA-256 " << DigestHex(e.digest) << ", listed " << DigestHex(*listed)
                << ")\n";
            matches = false;
        }
    }
    // The other direction: entries without a file. Packages are passed over, since `seen` holds
    // only the driver package's files.
    for (const ManifestEntry& e : manifest.Entries())
        if (!IsPackagePath(e.path) && seen.count(Folded(e.path)) == 0) {
            err << "qvflash: --manifest: " << Shown(e.path) << " is listed in " << manifest.Name()
                << " but missing\n";
            matches = false;
        }
    return matches;
}

DriverCopy::~DriverCopy() {
    // Empty unless Write made the folder, so nothing is removed for a copy that was never begun.
    if (m_folder.empty())
        return;
    // With an error_code the removal reports failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(FsPath(m_folder), ec);
}

bool DriverCopy::Write(const PinnedDriverPackage& pinned, const std::u16string& parent,
                       std::ostream& err) {
    // A name of this process's own in a folder only administrators may write: one left
    // there by an earlier run that ended before it could remove it goes first.
    const std::u16string folder =
        parent + u"\\driver-" + text::FromUtf8(std::to_string(os::GetCurrentProcessId()));
    std::error_code ec;
    std::filesystem::remove_all(FsPath(folder), ec);
    std::u16string who;
    bool ok = os::CreateProtectedFolder(folder.c_str(), &who) == os::PathRefusal::None;
    std::u16string failed = folder;
    // Set as soon as the folder exists, so that a copy failing halfway is removed as well.
    if (ok)
        m_folder = folder;
    for (size_t i = 0; ok && i < pinned.paths.size(); ++i) {
        // The search for folders starts behind the copy's own one: Vistrel\QVVistrel.inf has a
        // single cut and needs only Vistrel made.
        const std::u16string path = folder + u"\\" + pinned.paths[i];
        // Its folders, made as the copy's own folder was.
        for (size_t cut = path.find(u'\\', folder.size() + 1); ok && cut != std::u16string::npos;
             cut = path.find(u'\\', cut + 1))
            ok = os::CreateProtectedFolder(path.substr(0, cut).c_str(), &who) ==
                 os::PathRefusal::None;
        os::PathRefusal refusal = os::PathRefusal::None;
        os::HANDLE file =
            ok ? os::CreateFileBeside(path.c_str(), &refusal) : os::INVALID_HANDLE_VALUE;
        ok = os::IsValidHandle(file);
        const std::vector<uint8_t>& bytes = pinned.bytes[i];
        // An empty file skips the loop. Requests are capped at 1 GiB to fit a DWORD, so 2.5 GiB
        // takes at least three. A write of zero bytes counts as failed, or the loop would not end.
        for (size_t at = 0; ok && at < bytes.size();) {
            os::DWORD written = 0;
            ok =
                os::WriteFile(file, bytes.data() + at,
                              static_cast<os::DWORD>(std::min<size_t>(bytes.size() - at, 1u << 30)),
                              &written, nullptr) != 0 &&
                written != 0;
            at += written;
        }
        if (ok)
            ok = os::RenameOpenFile(file, path.c_str()) != 0;
        else if (os::IsValidHandle(file))
            os::DeleteOpenFile(file);
        // Renaming and deleting both work on the open handle, so closing comes last.
        if (os::IsValidHandle(file))
            os::CloseHandle(file);
        if (!ok)
            failed = path;
    }
    if (!ok)
        err << "qvflash: cannot copy the driver package to " << Printable(U8(failed)) << ": "
            << Printable(U8(os::SystemErrorText(os::GetLastError()))) << "; nothing was done\n";
    return ok;
}

} // namespace qvflash
