// qvflash's run log: one UTF-8 line per channel at the end of each phase of a run.
#pragma once

#include "device/device_table.h"
#include "package/package_format.h"
#include "qvflash_args.h"

#include "platform/os.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace qvflash {

class RunLog {
public:
    RunLog() = default;
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Opens the log for appending, refusing what os::OpenAppendOnly refuses; false with
    // the reason in `refusal` when it cannot be written.
    bool Open(const std::u16string& path, os::PathRefusal* refusal);
    const std::string& Path() const { return m_path; }
    // A line that cannot be written is reported once and the run goes on.
    void Write(const std::string& line, std::ostream& err);
    // Several lines, as one write: a phase's lines, one per channel, cost one request to
    // the file system rather than one each.
    void Write(const std::vector<std::string>& lines, std::ostream& err);

private:
    os::HANDLE m_file = os::INVALID_HANDLE_VALUE;
    std::string m_path;
    bool m_reported = false;
};

// The log named by --log, else qvflash.log in the common application data folder under
// the program's name, in a folder that only administrators may write. False, with the
// reason on `err`, when it cannot be written or is not what it claims: the command then
// ends before anything reaches a card, since an elevated run must not write where an
// ordinary user points it.
bool OpenLog(const Options& options, RunLog* log, std::ostream& err);

// The program's folder under the common application data folder (the default log's),
// made, or taken when it is the administrators' alone; something else found at its name
// is put aside (said on `err`, and as a log line in `aside`) and the folder made anew.
// Empty, with `why` saying why, when there is none.
std::u16string ProgramDataFolder(std::string* aside, std::string* why, std::ostream& err);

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
