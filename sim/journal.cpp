#include "journal.h"

#include "text.h"

#include <charconv>
#include <cstdlib>

namespace sim {

void RequestJournal::Restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_file.close();
    m_file.clear();
    const char* path = std::getenv("QVSIM_JOURNAL");
    if (path != nullptr && *path != 0)
        m_file.open(MachinePath(std::string_view(path)),
                    std::ios::out | std::ios::app | std::ios::binary);
}

void RequestJournal::Record(int channel, std::optional<Op> op, std::optional<uint32_t> address,
                            std::optional<uint32_t> length, bool ok) {
    std::string line = "ch=" + std::to_string(channel) + " op=" + (op ? OpName(*op) : "unknown");
    if (address) {
        char hex[9];
        auto end = std::to_chars(hex, hex + sizeof hex, *address, 16).ptr;
        line += " addr=0x" + std::string(hex, end);
    }
    if (length)
        line += " len=" + std::to_string(*length);
    line += ok ? " ok=1" : " ok=0";
    Append(std::move(line));
}

void RequestJournal::Append(std::string line) {
    // One lock for memory and file, and one write per line, so that channels
    // answering at the same time never mix their lines.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.is_open()) {
        m_file << line << '\n';
        m_file.flush();
    }
    if (m_watcher)
        m_watcher(line);
    m_lines.push_back(std::move(line));
}

void RequestJournal::Watch(std::function<void(const std::string&)> watcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watcher = std::move(watcher);
}

std::vector<std::string> RequestJournal::Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void RequestJournal::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

} // namespace sim
