// The channels qvflash works on and the packages it works from: the catalogue with the
// file of each record, and the choice of channels by name.
#pragma once

#include "device/device_table.h"
#include "flash/decision.h"
#include "flash/upgrade_run.h"
#include "qvflash_args.h"
#include "qvflash_manifest.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace qvflash {

// The most channels the program lists and runs.
constexpr size_t kMaxChannels = MAX_CHANNELS;

// The *.qvf files of a folder in the order of the platform's directory search, the order
// the catalogue reads them in.
std::vector<std::u16string> PackageFiles(const std::u16string& folder);

// The catalogue, loaded from a folder, with the file each record came from and the
// SHA-256 of the bytes it was parsed from. Each package file is opened once and read
// once into memory; those bytes are hashed (when a manifest pins them or a result
// document names them), checked against the manifest when there is one, and given to
// the catalogue, so what is programmed is what was checked. Emptied when it goes.
class Packages {
public:
    Packages() = default;
    ~Packages();
    Packages(const Packages&) = delete;
    Packages& operator=(const Packages&) = delete;

    // Names each file it skips on `err` with the check that failed. With a manifest only
    // the packages it lists are read: a package file it does not list is refused unread,
    // one whose bytes differ from its digest or cannot be read is refused, and so is a
    // listed package that is missing; false then, with each named on `err`. Without a
    // manifest the bytes are hashed only when `digests` asks for them.
    bool Load(const std::u16string& folder, const Manifest* manifest, bool digests,
              std::ostream& err);
    // The file name of a catalogue record.
    std::string FileOf(const PackageRecord* record) const;
    // The SHA-256 (hex) of the bytes a record was parsed from; empty for a record of no file,
    // or when the bytes were not hashed.
    std::string DigestOf(const PackageRecord* record) const;

private:
    // The index of the record's file, or past the end.
    size_t IndexOf(const PackageRecord* record) const;

    std::vector<std::u16string> m_files;
    std::vector<std::string> m_digests;
};

// Empties the device table however the command ends.
struct DeviceTable {
    DeviceTable() = default;
    ~DeviceTable();
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;
    // The channels the program lists: the table's first 64.
    size_t Listed() const;
};

// The listed channels that `names` name (a key such as 01-0, or an instance id, in any
// case), in table order; all of them without names. A name that matches no channel, or
// more than one, goes into `unmatched` with the reason.
std::vector<size_t> SelectChannels(const std::vector<std::u16string>* names,
                                   std::vector<std::string>* unmatched);

} // namespace qvflash
