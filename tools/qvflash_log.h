// qvflash's run log: one UTF-8 line per channel at the end of each phase of a run.
#pragma once

#include "device/device_table.h"
#include "package/package_format.h"
#include "qvflash_args.h"

#include <fstream>
#include <iosfwd>
#include <string>

namespace qvflash {

class RunLog {
public:
    // Opens the log for appending; false when it cannot be written.
    bool Open(const std::u16string& path);
    const std::string& Path() const { return m_path; }
    // A line that cannot be written is reported once and the run goes on.
    void Write(const std::string& line, std::ostream& err);

private:
    std::ofstream m_file;
    std::string m_path;
    bool m_reported = false;
};

// The log named by --log, else qvflash.log in the common application data folder under
// the program's name, else beside the program. False, with the reason on `err`, when
// none can be written.
bool OpenLog(const Options& options, RunLog* log, std::ostream& err);

// The time now, UTC, as the log and the result write it.
std::string Now();

// What a log line tells of one channel in one phase.
struct LogEntry {
    const char* phase;
    size_t channel;
    const DeviceRecord* before; // the record as the scan left it, before the run
    const PackageRecord* package;
    std::string file;    // the package's file name
    int regionFlag = -1; // the region written; -1 when none
    int attempts = 0;
    double seconds = 0;
    int status = 0;
};
std::string LogLine(const LogEntry& entry);

} // namespace qvflash
