// qvflash --result: one JSON document per upgrade or verify, for the engine that ran it
// to collect. The file is opened before the first request to a card, so a path that
// cannot be written refuses the command instead of losing what the run did.
#pragma once

#include "device/device_table.h"
#include "package/package_format.h"
#include "platform/os.h"
#include "qvflash_channels.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qvflash {

// What the document says of one channel.
struct ResultChannel {
    DeviceRecord before{};                   // the record as the scan before the run found it
    uint16_t afterMajor = 0, afterMinor = 0; // the firmware it runs after the run
    const PackageRecord* package = nullptr;
    int regionFlag = -1; // the region written; -1 when none
    int attempts = 0;
    std::optional<int> status; // the end code; none when the channel did not run
    std::string text;
    bool staged = false;
    bool powerCycle = false;
    bool changed = false;          // its flash was written or the card restarted
    const char* outcome = nullptr; // verify's verdict instead of a status
};

class RunResult {
public:
    // Records the command and the start. With no path nothing is written.
    RunResult(const std::vector<std::u16string>& args, const Packages& packages);
    ~RunResult();
    RunResult(const RunResult&) = delete;
    RunResult& operator=(const RunResult&) = delete;
    // Creates the file the document is written to, beside `path`, to be renamed over it
    // by Finish; false, with the reason on `err`, when it cannot.
    bool Open(const std::u16string& path, std::ostream& err);
    void Add(const ResultChannel& channel);
    // What the machine needs before the run's work is complete, told at the document's
    // top so an engine need not guess it from the channels: a driver installation that
    // asked for a reboot leaves no channel saying so.
    void SetPending(RunPending pending) { m_pending = pending; }
    // Writes the document with the run's exit status, puts it in the place of the path
    // given to Open, and returns the status to end with: a document that could not be
    // written fails a run that would have passed.
    int Finish(int exitStatus, std::ostream& err);

private:
    const Packages& m_packages;
    std::string m_command;
    std::vector<std::string> m_arguments;
    std::string m_start;
    RunPending m_pending = RunPending::None;
    std::string m_path; // as messages show it
    std::u16string m_target;
    os::HANDLE m_file = os::INVALID_HANDLE_VALUE;
    std::vector<std::string> m_channels; // each channel's object
};

} // namespace qvflash
