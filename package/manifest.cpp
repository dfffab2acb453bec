/*
 * Writes, parses and collects manifest entries. Collecting walks the folder through Search, and
 * Collector hashes each file it meets, appending either an entry or a problem, so one unreadable
 * file doesn't stop the walk. ManifestLine and DecodePath are the two halves of one path encoding
 * and must change together: what one escapes, the other has to accept. ParseManifest gathers its
 * entries in a local list and hands them over only when the whole text has passed.
 */
#include "manifest.h"

#include "catalogue.h"
#include "platform/text.h"

#include <algorithm>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsControl(char16_t c) {
    // These values all lie below 0x80, which is why two hex digits are enough for the \x escape.
    return c < 0x20 || c == 0x7F;
}
bool IsSurrogate(char16_t c) {
    return c >= 0xD800 && c < 0xE000;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `digits` hex digits at `text`, or -1.
long ParseHex(std::string_view text, size_t digits) {
    // Too few characters is an error, so a cut-off escape is refused instead of being read as a
    // shorter number. With two digits, "1F" gives 1 * 16 + 15 = 31.
    if (text.size() < digits)
        return -1;
    long value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int v = HexValue(text[i]);
        if (v < 0)
            return -1;
        value = value * 16 + v;
    }
    return value;
}

// Strict UTF-8: what FromUtf8 decodes must encode back to the same bytes.
bool DecodeUtf8(std::string_view bytes, std::u16string* out) {
    std::u16string decoded = text::FromUtf8(bytes);
    if (text::ToUtf8(decoded) != bytes)
        return false;
    *out += decoded;
    return true;
}

// The path of a line, escapes undone; false with the reason.
bool DecodePath(std::string_view text, std::u16string* path, std::string* reason) {
    size_t run = 0; // start of the raw bytes not yet decoded
    // The loop runs one step past the last character so that the raw bytes after the final escape
    // are decoded too.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\\')
            continue;
        if (!DecodeUtf8(text.substr(run, i - run), path)) {
            *reason = "the path is not UTF-8";
            return false;
        }
        if (i == text.size())
            break;
        // Only what the writer escapes may be escaped, so an escape never makes a separator.
        char kind = i + 1 < text.size() ? text[i + 1] : 0;
        // A backslash at the very end gives kind 0, and any letter but x or u gives no digits
        // either; both leave v at -1 and are refused. So is \x5C, a well-formed escape whose value
        // is no control character.
        size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
        long v = digits ? ParseHex(text.substr(i + 2), digits) : -1;
        auto c = static_cast<char16_t>(v);
        if (v < 0 || (kind == 'x' && !IsControl(c)) || (kind == 'u' && !IsSurrogate(c))) {
            *reason = "bad escape in the path";
            return false;
        }
        *path += c;
        // Leaves i on the escape's last character, and the loop's own step moves past it. For \x07
        // starting at 0, i becomes 3 and the next raw run starts at 4.
        i += 1 + digits;
        run = i + 1;
    }
    std::replace(path->begin(), path->end(), u'/', u'\\');
    // Checked after decoding, on the final characters. Going on while begin equals the size makes
    // an empty path or a trailing separator yield an empty part: "a/" has size 2, its second part
    // begins at 2, and the path is refused.
    for (size_t begin = 0; begin <= path->size();) {
        size_t end = std::min(path->find(u'\\', begin), path->size());
        std::u16string_view part(path->data() + begin, end - begin);
        if (part.empty() || part == u"." || part == u".." || part.find(u':') != part.npos) {
            *reason = "the path does not name a file in the folder";
            return false;
        }
        begin = end + 1;
    }
    return true;
}

bool SamePath(const std::u16string& a, const std::u16string& b) {
    // Folds only A to Z, so the comparison doesn't depend on a locale; letters outside that range
    // must match exactly.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// Walks the directory search of `pattern`, calling `each` with every entry but "." and "..".
// False when the search failed for another reason than finding nothing (or, when
// `optional`, than finding no folder).
template <typename Each> bool Search(const std::u16string& pattern, bool optional, Each each) {
    os::WIN32_FIND_DATAW found;
    os::HANDLE find = os::FindFirstFileW(pattern.c_str(), &found);
    if (!os::IsValidHandle(find)) {
        // Read straight after the failed search, before another call can replace the error code.
        os::DWORD error = os::GetLastError();
        return error == os::ERROR_FILE_NOT_FOUND || (optional && error == os::ERROR_PATH_NOT_FOUND);
    }
    do {
        std::u16string_view name(found.cFileName);
        if (name != u"." && name != u"..")
            each(found);
    } while (os::FindNextFileW(find, &found));
    os::FindClose(find);
    return true;
}

// Holds the caller's folder by reference and its lists by pointer, so all of them must outlive the
// collector. Without a contents list, files are hashed by path and their bytes are not kept.
class Collector {
public:
    Collector(const std::u16string& folder, std::vector<ManifestEntry>* entries,
              std::vector<ManifestProblem>* problems,
              std::vector<std::vector<uint8_t>>* contents = nullptr)
        : m_folder(folder), m_entries(entries), m_problems(problems), m_contents(contents) {}

    void File(const std::u16string& path) {
        ManifestEntry entry;
        const std::u16string file = m_folder + u"\\" + path;
        bool read = false;
        if (m_contents == nullptr) {
            read = Sha256OfFile(file.c_str(), &entry.digest);
        } else {
            // Read once, and hashed from the bytes that are kept.
            std::vector<uint8_t> bytes;
            PackageFailure failure;
            Sha256 hash;
            read = ReadWholeFile(file, &bytes, &failure);
            hash.Update(bytes.data(), bytes.size());
            read = read && hash.Finish(&entry.digest);
            // The bytes are added only when the entry will be too, which keeps both lists at the
            // same index for the same file.
            if (read)
                m_contents->push_back(std::move(bytes));
        }
        if (read) {
            entry.path = path;
            m_entries->push_back(std::move(entry));
        } else {
            m_problems->push_back({path, "cannot be read"});
        }
    }

    void Packages() {
        bool listed = Search(m_folder + u"\\*.qvf", false, [&](const os::WIN32_FIND_DATAW& found) {
            // A folder may also be named like a package, so the attribute is tested before the
            // name counts.
            if ((found.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                IsPackageFileName(found.cFileName))
                File(found.cFileName);
        });
        if (!listed)
            m_problems->push_back({u"", "cannot be listed"});
    }

    void Folder(const std::u16string& path) {
        // The driver package is optional; a folder inside it was just listed by its parent.
        bool listed =
            Search(m_folder + u"\\" + path + u"\\*", true, [&](const os::WIN32_FIND_DATAW& found) {
                std::u16string child = path + u"\\" + found.cFileName;
                // Tested before the plain folder case, because a link to a folder carries the
                // directory attribute as well and would otherwise be descended into, possibly out
                // of the tree or round in a loop. A link to a file is read as a file.
                if ((found.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    (found.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0)
                    m_problems->push_back({child, "is a link to a folder, which is not followed"});
                else if ((found.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0)
                    Folder(child);
                else
                    File(child);
            });
        if (!listed)
            m_problems->push_back({path, "cannot be listed"});
    }

private:
    const std::u16string& m_folder;
    std::vector<ManifestEntry>* m_entries;
    std::vector<ManifestProblem>* m_problems;
    std::vector<std::vector<uint8_t>>* m_contents;
};

} // namespace

std::string ManifestLine(const ManifestEntry& entry) {
    std::string line = DigestHex(entry.digest) + "  ";
    const std::u16string& path = entry.path;
    // Ordinary characters gather in a run that is encoded in one go when a special character or
    // the end is reached. The path Vistrel\a followed by the character 7 becomes Vistrel/a\x07.
    size_t run = 0; // start of the characters not yet written
    auto flush = [&](size_t end) {
        line += text::ToUtf8(std::u16string_view(path).substr(run, end - run));
    };
    for (size_t i = 0; i < path.size(); ++i) {
        char16_t c = path[i];
        // Both halves stay in the pending run and are encoded together; taken singly, each would
        // be escaped as a lone surrogate.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
            path[i + 1] < 0xE000) {
            ++i; // a surrogate pair is text
            continue;
        }
        if (c == u'\\') {
            flush(i);
            line += '/';
        } else if (IsControl(c)) {
            flush(i);
            line += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        } else if (IsSurrogate(c)) {
            flush(i);
            line += {'\\',         'u', kHex[c >> 12], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                     kHex[c & 0xF]};
        } else {
            // Skips the update of run below, so this character is written by a later flush.
            continue;
        }
        run = i + 1;
    }
    flush(path.size());
    return line + '\n';
}

bool ParseManifest(std::string_view text, std::vector<ManifestEntry>* entries,
                   ManifestError* error) {
    std::vector<ManifestEntry> parsed;
    size_t number = 0;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = std::min(text.find('\n', begin), text.size());
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        ManifestEntry entry;
        std::string reason;
        // The size test comes first: it keeps the substr calls within the line and demands at
        // least one path character after the blanks.
        bool digits = line.size() > 66 && line.substr(64, 2) == "  ";
        for (size_t i = 0; digits && i < entry.digest.size(); ++i) {
            long v = ParseHex(line.substr(2 * i), 2);
            digits = v >= 0;
            entry.digest[i] = static_cast<uint8_t>(v);
        }
        if (!digits)
            reason = "not 64 hex digits, two blanks and a path";
        else if (DecodePath(line.substr(66), &entry.path, &reason) &&
                 std::any_of(parsed.begin(), parsed.end(),
                             [&](const ManifestEntry& e) { return SamePath(e.path, entry.path); }))
            reason = "the path is listed twice";
        if (!reason.empty()) {
            *error = {number, reason};
            return false;
        }
        parsed.push_back(std::move(entry));
    }
    entries->insert(entries->end(), parsed.begin(), parsed.end());
    return true;
}

bool CollectManifest(const std::u16string& folder, std::vector<ManifestEntry>* entries,
                     std::vector<ManifestProblem>* problems) {
    // The list may already hold problems from an earlier call, so success means that none were
    // added, not that it is empty.
    size_t before = problems->size();
    Collector collector(folder, entries, problems);
    collector.Packages();
    collector.Folder(u"Vistrel");
    return problems->size() == before;
}

bool CollectDriverPackage(const std::u16string& folder, std::vector<ManifestEntry>* entries,
                          std::vector<ManifestProblem>* problems,
                          std::vector<std::vector<uint8_t>>* contents) {
    size_t before = problems->size();
    Collector collector(folder, entries, problems, contents);
    // Only the driver folder is walked. If it doesn't exist, nothing is added and the result is
    // still true.
    collector.Folder(u"Vistrel");
    return problems->size() == before;
}
