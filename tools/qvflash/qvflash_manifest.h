// qvflash --manifest: the packages folder must hold exactly what a deployment pinned,
// file for file and digest for digest, before anything reaches a card.
#pragma once

#include "package/manifest.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qvflash {

// A manifest file, read once: the digest of each file it lists.
class Manifest {
public:
    // Reads and parses `file`; false, with the reason on `err`, when it cannot be read
    // or is no manifest.
    bool Read(const std::u16string& file, std::ostream& err);
    // The digest listed for `path` (relative to the folder, in any case), or null.
    const Sha256Digest* Pinned(const std::u16string& path) const;
    const std::vector<ManifestEntry>& Entries() const { return m_entries; }
    // The file's name as messages show it.
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    std::vector<ManifestEntry> m_entries;
};

// A path of the folder as a manifest line writes it ('/' between folders), escaped for
// the console.
std::string Shown(const std::u16string& path);

// Whether a listed path names a package: a file at the folder's top whose long name ends
// in ".qvf". Packages::Load checks those as it reads them.
bool IsPackagePath(const std::u16string& path);

// The driver package's files as they were read once and checked: paths relative to the
// packages folder ("Vistrel\\QVVistrel.inf") and their bytes.
struct PinnedDriverPackage {
    std::vector<std::u16string> paths;
    std::vector<std::vector<uint8_t>> bytes;
};

// Whether the driver package (Vistrel\) of `folder` is the one `manifest` lists, file for
// file and digest for digest, and every other listed file but the packages is there.
// Each difference is named on `err`. The bytes checked are kept in `pinned`.
bool MatchesDriverPackage(const std::u16string& folder, const Manifest& manifest, std::ostream& err,
                          PinnedDriverPackage* pinned);

// The pinned driver package written out again, for the device installer to read, into a
// new folder that only administrators may write: what it installs is what was checked,
// whatever happens to the packages folder meanwhile. Removed when it goes.
class DriverCopy {
public:
    DriverCopy() = default;
    ~DriverCopy();
    DriverCopy(const DriverCopy&) = delete;
    DriverCopy& operator=(const DriverCopy&) = delete;

    // Writes `pinned` under a new folder in `parent` (a folder of the administrators');
    // false, with the reason on `err`, when it cannot.
    bool Write(const PinnedDriverPackage& pinned, const std::u16string& parent, std::ostream& err);
    // The folder that holds the copy's Vistrel\, in place of the packages folder.
    const std::u16string& Folder() const { return m_folder; }

private:
    std::u16string m_folder;
};

} // namespace qvflash
