#include "qvflash_manifest.h"

#include "package/catalogue.h"
#include "qvflash_text.h"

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
    return Printable(line.substr(2 * e.digest.size() + 2, line.size() - 2 * e.digest.size() - 3));
}

bool Manifest::Read(const std::u16string& file, std::ostream& err) {
    m_name = Printable(U8(file));
    std::ifstream in(FsPath(file), std::ios::binary);
    std::string text;
    if (in) {
        text.resize(static_cast<size_t>(kMaxManifestBytes) + 1);
        in.read(text.data(), kMaxManifestBytes + 1);
        text.resize(static_cast<size_t>(in.gcount()));
    }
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
    for (const ManifestEntry& e : m_entries)
        if (Folded(e.path) == folded)
            return &e.digest;
    return nullptr;
}

bool IsPackagePath(const std::u16string& path) {
    return path.find(u'\\') == std::u16string::npos && IsPackageFileName(path);
}

bool MatchesDriverPackage(const std::u16string& folder, const Manifest& manifest,
                          std::ostream& err) {
    std::vector<ManifestEntry> found;
    std::vector<ManifestProblem> problems;
    if (!CollectDriverPackage(folder, &found, &problems)) {
        for (const ManifestProblem& p : problems)
            err << "qvflash: --manifest: " << Shown(p.path) << ": " << p.what << '\n';
        return false;
    }
    bool matches = true;
    std::set<std::u16string> seen;
    for (const ManifestEntry& e : found) {
        seen.insert(Folded(e.path));
        const Sha256Digest* pinned = manifest.Pinned(e.path);
        if (pinned == nullptr) {
            err << "qvflash: --manifest: " << Shown(e.path) << " is not listed in "
                << manifest.Name() << '\n';
            matches = false;
        } else if (*pinned != e.digest) {
            err << "qvflash: --manifest: " << Shown(e.path) << " differs from " << manifest.Name()
                << " (SHA-256 " << DigestHex(e.digest) << ", listed " << DigestHex(*pinned)
                << ")\n";
            matches = false;
        }
    }
    for (const ManifestEntry& e : manifest.Entries())
        if (!IsPackagePath(e.path) && seen.count(Folded(e.path)) == 0) {
            err << "qvflash: --manifest: " << Shown(e.path) << " is listed in " << manifest.Name()
                << " but missing\n";
            matches = false;
        }
    return matches;
}

} // namespace qvflash
