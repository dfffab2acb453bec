#include "qvflash_manifest.h"

#include "package/manifest.h"
#include "qvflash_text.h"

#include <fstream>
#include <iterator>
#include <map>
#include <ostream>

namespace qvflash {
namespace {

// A manifest is a line per file: far below this, whatever the folder holds.
constexpr std::streamsize kMaxManifestBytes = 4 << 20;

// The path as a manifest line writes it: escaped, '/' between folders.
std::string Shown(const std::u16string& path) {
    ManifestEntry e{};
    e.path = path;
    std::string line = ManifestLine(e);
    return line.substr(2 * e.digest.size() + 2, line.size() - 2 * e.digest.size() - 3);
}

} // namespace

bool MatchesManifest(const std::u16string& folder, const std::u16string& manifest,
                     std::ostream& err) {
    const std::string name = Printable(U8(manifest));
    std::ifstream in(FsPath(manifest), std::ios::binary);
    std::string text;
    if (in) {
        text.resize(static_cast<size_t>(kMaxManifestBytes) + 1);
        in.read(text.data(), kMaxManifestBytes + 1);
        text.resize(static_cast<size_t>(in.gcount()));
    }
    if (!in && !in.eof()) {
        err << "qvflash: --manifest: cannot read " << name << '\n';
        return false;
    }
    if (text.size() > static_cast<size_t>(kMaxManifestBytes)) {
        err << "qvflash: --manifest: " << name << " is too large to be a manifest\n";
        return false;
    }
    std::vector<ManifestEntry> listed;
    ManifestError error;
    if (!ParseManifest(text, &listed, &error)) {
        err << "qvflash: --manifest: " << name << " line " << error.line << ": " << error.reason
            << '\n';
        return false;
    }
    std::vector<ManifestEntry> found;
    std::vector<ManifestProblem> problems;
    if (!CollectManifest(folder, &found, &problems)) {
        for (const ManifestProblem& p : problems)
            err << "qvflash: --manifest: " << Shown(p.path) << ": " << p.what << '\n';
        return false;
    }
    std::map<std::u16string, const ManifestEntry*> pinned;
    for (const ManifestEntry& e : listed)
        pinned.emplace(Folded(e.path), &e);
    bool matches = true;
    for (const ManifestEntry& e : found) {
        auto it = pinned.find(Folded(e.path));
        if (it == pinned.end()) {
            err << "qvflash: --manifest: " << Shown(e.path) << " is not listed in " << name << '\n';
            matches = false;
            continue;
        }
        if (it->second->digest != e.digest) {
            err << "qvflash: --manifest: " << Shown(e.path) << " differs from " << name
                << " (SHA-256 " << DigestHex(e.digest) << ", listed "
                << DigestHex(it->second->digest) << ")\n";
            matches = false;
        }
        pinned.erase(it);
    }
    for (const ManifestEntry& e : listed)
        if (pinned.count(Folded(e.path)) != 0) {
            err << "qvflash: --manifest: " << Shown(e.path) << " is listed in " << name
                << " but missing\n";
            matches = false;
        }
    return matches;
}

} // namespace qvflash
