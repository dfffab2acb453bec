/*
 * Keeps journal lines in memory and passes each one on to a file and a watcher as it arrives.
 * Record stores a compact entry and builds its text only if someone is listening; Append stores a
 * finished line and an entry that points to it. Lines later turns the entries back into text in
 * the order they were recorded. One mutex guards all of this, and Text and Publish expect their
 * caller to hold it.
 */
#include "journal.h"

#include "text.h"

#include <charconv>
#include <cstdlib>

namespace sim {

void RequestJournal::Restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_machineLines.clear();
    m_file.close();
    // Closing a stream that has no open file sets its fail bit; this drops that state before the
    // stream is used again.
    m_file.clear();
    const char* path = std::getenv("QVSIM_JOURNAL");
    if (path != nullptr && *path != 0)
        m_file.open(MachinePath(std::string_view(path)),
                    std::ios::out | std::ios::app | std::ios::binary);
}

std::string RequestJournal::Text(const Entry& e) const {
    // The index stays valid because m_entries and m_machineLines are cleared together.
    if (e.flags & Entry::Machine)
        return m_machineLines[e.address];
    std::string line = "ch=" + std::to_string(e.channel) +
                       " op=" + (e.op < kOpCount ? OpName(static_cast<Op>(e.op)) : "unknown");
    if (e.flags & Entry::HasAddress) {
        // A 32-bit value needs at most 8 hex digits, and to_chars adds no terminator.
        char hex[9];
        auto end = std::to_chars(hex, hex + sizeof hex, e.address, 16).ptr;
        line += " addr=0x" + std::string(hex, end);
    }
    if (e.flags & Entry::HasLength)
        line += " len=" + std::to_string(e.length);
    line += (e.flags & Entry::Ok) ? " ok=1" : " ok=0";
    return line;
}

void RequestJournal::Record(int channel, std::optional<Op> op, std::optional<uint32_t> address,
                            std::optional<uint32_t> length, bool ok) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(
        Entry{channel, address.value_or(0), length.value_or(0),
              static_cast<uint8_t>(op ? static_cast<size_t>(*op) : kOpCount),
              static_cast<uint8_t>((ok ? Entry::Ok : 0) | (address ? Entry::HasAddress : 0) |
                                   (length ? Entry::HasLength : 0))});
    if (m_file.is_open() || m_watcher)
        Publish(Text(m_entries.back()));
}

void RequestJournal::Append(std::string line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Publish(line);
    // The entry takes the current size as its index, so it must be made before the line is pushed.
    m_entries.push_back(
        Entry{0, static_cast<uint32_t>(m_machineLines.size()), 0, kOpCount, Entry::Machine});
    m_machineLines.push_back(std::move(line));
}

// The watcher runs with the mutex held, so calling back into the journal from it would deadlock.
void RequestJournal::Publish(const std::string& line) {
    // Under the journal's one lock, one write per line: channels answering at the same
    // time never mix their lines.
    if (m_file.is_open()) {
        m_file << line << '\n';
        m_file.flush();
    }
    if (m_watcher)
        m_watcher(line);
}

void RequestJournal::Watch(std::function<void(const std::string&)> watcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watcher = std::move(watcher);
}

std::vector<std::string> RequestJournal::Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    lines.reserve(m_entries.size());
    for (const Entry& e : m_entries)
        lines.push_back(Text(e));
    return lines;
}

void RequestJournal::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_machineLines.clear();
}

} // namespace sim
