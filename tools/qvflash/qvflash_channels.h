// The channels qvflash works on and the packages it works from: the catalogue with the
// file of each record, and the choice of channels by name.
#pragma once

#include "device/device_table.h"
#include "flash/decision.h"
#include "flash/upgrade_run.h"
#include "qvflash_args.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace qvflash {

// The most channels the program lists and runs.
constexpr size_t kMaxChannels = MAX_CHANNELS;

// The *.qvf files of a folder in the order of the platform's directory search, the order
// the catalogue reads them in.
std::vector<std::u16string> PackageFiles(const std::u16string& folder);

// The catalogue, loaded from a folder, with the file each record came from: the
// catalogue names each file it reads with its verdict, and appends the files it accepts
// in that order, so the n-th accepted file is the n-th record's. Each file is read once.
// Emptied when it goes.
class Packages {
public:
    Packages() = default;
    ~Packages();
    Packages(const Packages&) = delete;
    Packages& operator=(const Packages&) = delete;

    // Names each file it skips on `err` with the check that failed.
    void Load(const std::u16string& folder, std::ostream& err);
    // The file name of a catalogue record.
    std::string FileOf(const PackageRecord* record) const;
    // Its path in the packages folder; empty for a record of no file.
    std::u16string PathOf(const PackageRecord* record) const;

private:
    std::u16string FileName(const PackageRecord* record) const;

    std::u16string m_folder;
    std::vector<std::u16string> m_files;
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
