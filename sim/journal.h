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
    // One journal line as it was recorded, in 16 bytes: a channel's request is written
    // out as text only when someone reads it, since a run answers hundreds of requests
    // a second and the journal keeps every one.
    struct Entry {
        enum Flags : uint8_t { Ok = 1, HasAddress = 2, HasLength = 4, Machine = 8 };
        int32_t channel;
        uint32_t address; // for a line of the machine's own: its index in m_machineLines
        uint32_t length;
        uint8_t op; // kOpCount: none of the known kinds
        uint8_t flags;
    };
    static_assert(sizeof(Entry) == 16);
    std::string Text(const Entry& entry) const;
    // Writes the line to the file and shows it to the watcher, when there are any.
    void Publish(const std::string& line);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_machineLines;
    std::ofstream m_file;
    std::function<void(const std::string&)> m_watcher;
};

} // namespace sim
