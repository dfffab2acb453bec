// The journal of every request the simulated platform answers: kept in memory for
// tests, and appended to the file named by QVSIM_JOURNAL so that a run can be
// checked from outside the process.
#pragma once

#include "sim.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class RequestJournal {
public:
    // Starts a fresh journal: the memory is cleared and QVSIM_JOURNAL is looked up
    // again, so each load can name its own file.
    void Restart();

    // One line: ch=N op=NAME [addr=0x...] [len=N] ok=1|0. `op` empty means a request
    // that is none of the known kinds ("op=unknown").
    void Record(int channel, std::optional<Op> op, std::optional<uint32_t> address,
                std::optional<uint32_t> length, bool ok);

    // A line of the machine's own, not of a channel ("op=poweroff ...").
    void Append(std::string line);

    std::vector<std::string> Lines();
    // Calls `watcher` with each line as it is recorded (empty: none).
    void Watch(std::function<void(const std::string&)> watcher);
    void Clear();

private:
    // One journal line as it was recorded: a channel's request is written out as text
    // only when someone reads it, since a run answers hundreds of requests a second.
    struct Entry {
        int channel = 0;
        std::optional<Op> op;
        std::optional<uint32_t> address;
        std::optional<uint32_t> length;
        bool ok = false;
        std::string line; // a line of the machine's own; empty for a channel's request
    };
    static std::string Text(const Entry& entry);
    // Writes the line to the file and shows it to the watcher, when there are any.
    void Publish(const std::string& line);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::ofstream m_file;
    std::function<void(const std::string&)> m_watcher;
};

} // namespace sim
