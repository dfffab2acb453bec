#include "tools/qvftool/qvftool.h"

#include "package/manifest.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <system_error>

namespace qvftool {

const char USAGE[] =
    "usage: qvftool check FILE...\n"
    "       qvftool info FILE\n"
    "       qvftool build -o OUT --product ID --rev LETTER --variant N --version MAJOR.MINOR\n"
    "                     --region CODE [--section NAME ADDRESS BODYFILE]...\n"
    "       qvftool manifest DIR\n"
    "       qvftool help\n"
    "\n"
    "  check     tells for each package file whether VEVuzudad accepts it and, if not,\n"
    "            which check failed first (sections are numbered from 0)\n"
    "  info      shows a package's header fields and section table\n"
    "  build     writes a package with both checksums computed, its sections in the\n"
    "            order given\n"
    "  manifest  prints the SHA-256 of every package in DIR and of every file of its\n"
    "            driver package (DIR\\Vistrel), one line each: 64 hex digits, two\n"
    "            blanks, the path under DIR with '/' between folders\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal: ID, CODE and both version parts are 16-bit,\n"
    "N is 8-bit, ADDRESS is a 32-bit absolute flash address. LETTER is one printable\n"
    "ASCII character. NAME is 1 to 16 printable ASCII characters; names beginning with\n"
    "\"Upgrade.\" belong to the upgrade region, all others to the factory region.\n"
    "\n"
    "Exit status: 0 success, 1 a package rejected or a file that cannot be read or\n"
    "written, 2 a usage error (an argument that is not valid text among them).\n";

namespace {

// ---- text ----

std::string Format(const char* format, unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string Hex4(uint32_t v) {
    return Format("0x%04llX", v);
}
std::string Hex8(uint32_t v) {
    return Format("0x%08llX", v);
}
std::string Dec(uint64_t v) {
    return Format("%llu", v);
}

bool IsPrintable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// A hardware revision is meant to be a letter; anything else shows as its number.
std::string RevText(uint8_t rev) {
    if (rev > 0x20 && rev <= 0x7E)
        return std::string(1, static_cast<char>(rev));
    return Format("0x%02llX", rev);
}

// A name as stored: up to its first NUL, never past its 16 bytes; odd bytes escaped.
std::string NameText(const SectionEntry& s) {
    std::string text;
    for (size_t i = 0; i < sizeof s.Name && s.Name[i] != 0; ++i) {
        uint8_t c = static_cast<uint8_t>(s.Name[i]);
        if (IsPrintable(c) && c != '\\')
            text += static_cast<char>(c);
        else
            text += Format("\\x%02llX", c);
    }
    return text;
}

std::string Version(const PackageHeader& h) {
    return Dec(h.FirmwareMajor) + "." + Dec(h.FirmwareMinor);
}

} // namespace

namespace {

// ---- reading packages ----

// A package read and verified exactly as the catalogue does; owns its bodies.
class Examined {
public:
    explicit Examined(const std::u16string& path) {
        m_accepted = ReadAndVerifyPackage(path.c_str(), &m_record, &m_failure);
        m_read = m_accepted || m_failure.check == PackageCheck::HeaderChecksum ||
                 m_failure.check == PackageCheck::SectionChecksum ||
                 m_failure.check == PackageCheck::OverlappingSections;
    }
    ~Examined() { FreeBodies(&m_record); }
    Examined(const Examined&) = delete;
    Examined& operator=(const Examined&) = delete;

    bool read() const { return m_read; }
    bool accepted() const { return m_accepted; }
    const PackageFailure& failure() const { return m_failure; }
    const PackageRecord& record() const { return m_record; }

private:
    PackageRecord m_record{};
    PackageFailure m_failure;
    bool m_read = false;
    bool m_accepted = false;
};

std::string VerdictLine(const std::u16string& file, const Examined& e) {
    std::string line = text::ToUtf8(file);
    if (!e.accepted())
        return line.append(": rejected (").append(PackageFailureText(e.failure())).append(")");
    const PackageHeader& h = e.record().Header;
    line.append(": accepted product=").append(Hex4(h.ProductId));
    line.append(" rev=").append(RevText(h.HardwareRev));
    line.append(" variant=").append(Dec(h.HardwareVariant));
    line.append(" version=").append(Version(h));
    line.append(" region=").append(Dec(h.RegionCode));
    line.append(" sections=").append(Dec(h.SectionCount));
    return line;
}

int Usage(std::ostream& err, const std::string& message) {
    err << "qvftool: " << message << "\nTry 'qvftool help'.\n";
    return EXIT_USAGE;
}

int Check(const std::vector<std::u16string>& files, std::ostream& out, std::ostream& err) {
    if (files.empty())
        return Usage(err, "check: no package file given");
    int status = EXIT_OK;
    for (const std::u16string& file : files) {
        Examined e(file);
        out << VerdictLine(file, e) << '\n';
        if (!e.accepted())
            status = EXIT_FAILED;
    }
    return status;
}

std::string Pad(std::string s, size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

int Info(const std::vector<std::u16string>& files, std::ostream& out, std::ostream& err) {
    if (files.size() != 1)
        return Usage(err, "info: give exactly one package file");
    Examined e(files[0]);
    if (!e.read()) {
        out << VerdictLine(files[0], e) << '\n';
        return EXIT_FAILED;
    }
    // The fields are shown even when a checksum fails: that is when they are needed.
    const PackageRecord& r = e.record();
    const PackageHeader& h = r.Header;
    uint32_t headerSum = ByteSum(r.HeaderBytes() + 8, h.HeaderSize - 8u);
    std::string verdict =
        e.accepted() ? "accepted" : "rejected (" + PackageFailureText(e.failure()) + ")";
    out << "file:             " << text::ToUtf8(files[0]) << '\n'
        << "verdict:          " << verdict << '\n'
        << "magic:            QVFH\n"
        << "header checksum:  " << Hex8(h.HeaderChecksum)
        << (headerSum == h.HeaderChecksum ? std::string()
                                          : " (bytes sum to " + Hex8(headerSum) + ")")
        << '\n'
        << "region code:      " << Dec(h.RegionCode) << (h.RegionCode == 1 ? " (factory)" : "")
        << '\n'
        << "header size:      " << Dec(h.HeaderSize) << '\n'
        << "product id:       " << Hex4(h.ProductId) << '\n'
        << "hardware rev:     " << RevText(h.HardwareRev) << '\n'
        << "hardware variant: " << Dec(h.HardwareVariant) << '\n'
        << "firmware version: " << Version(h) << '\n'
        << "sections:         " << Dec(h.SectionCount) << '\n';
    if (h.SectionCount > 0)
        out << "  #  name              address     size        checksum    region   CLR\n";
    for (uint32_t i = 0; i < h.SectionCount; ++i) {
        const SectionEntry& s = r.Sections[i];
        uint32_t sum = ByteSum(r.Bodies[i], s.Size);
        out << Pad("  " + Dec(i), 5) << Pad(NameText(s), 18) << Pad(Hex8(s.FlashAddress), 12)
            << Pad(Dec(s.Size), 12) << Pad(Hex8(s.Checksum), 12)
            << Pad(IsUpgradeSection(s) ? "upgrade" : "factory", 9)
            << (IsClrSection(s) ? "yes" : "no")
            << (sum == s.Checksum ? std::string() : "  (body sums to " + Hex8(sum) + ")") << '\n';
    }
    return e.accepted() ? EXIT_OK : EXIT_FAILED;
}

// ---- building packages ----

// Decimal or 0x hexadecimal, nothing else around it; false when malformed or above `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    size_t i = 0;
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == text.size())
        return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (v > (max - digit) / base) // v * base + digit would exceed max
            return false;
        v = v * base + digit;
    }
    *value = v;
    return true;
}

// A command-line failure: the message and the exit status it earns.
struct Failure {
    std::string message;
    int status = EXIT_USAGE;
};

struct BuildRequest {
    std::u16string output;
    PackageContents contents;
    std::vector<std::u16string> bodyFiles; // one per section
};

class BuildParser {
public:
    explicit BuildParser(const std::vector<std::u16string>& args) : m_args(args) {}

    bool Parse(BuildRequest* request, Failure* failure) {
        bool seen[6] = {};
        static const char* const kRequired[6] = {
            "-o OUT",      "--product ID",          "--rev LETTER",
            "--variant N", "--version MAJOR.MINOR", "--region CODE"};
        PackageContents& contents = request->contents;
        while (m_next < m_args.size()) {
            std::string option = text::ToUtf8(m_args[m_next++]);
            int slot = option == "-o" || option == "--output" ? 0
                       : option == "--product"                ? 1
                       : option == "--rev"                    ? 2
                       : option == "--variant"                ? 3
                       : option == "--version"                ? 4
                       : option == "--region"                 ? 5
                                                              : -1;
            if (option == "--section") {
                if (!Section(request, failure))
                    return false;
                continue;
            }
            if (slot < 0)
                return Fail(failure, "build: unknown option '" + option + "'");
            if (seen[slot])
                return Fail(failure, "build: " + option + " given twice");
            seen[slot] = true;
            std::string value;
            if (!Value(option, &value, failure))
                return false;
            uint64_t n = 0;
            switch (slot) {
            case 0:
                request->output = m_args[m_next - 1];
                if (request->output.empty())
                    return Fail(failure, "build: " + option + " needs a file name");
                break;
            case 1:
                if (!Number(option, value, 0xFFFF, &n, failure))
                    return false;
                contents.productId = static_cast<uint16_t>(n);
                break;
            case 2:
                if (value.size() != 1 || !IsPrintable(static_cast<uint8_t>(value[0])) ||
                    value[0] == ' ')
                    return Fail(failure, "build: --rev '" + value +
                                             "' is not one printable ASCII character");
                contents.hardwareRev = static_cast<uint8_t>(value[0]);
                break;
            case 3:
                if (!Number(option, value, 0xFF, &n, failure))
                    return false;
                contents.hardwareVariant = static_cast<uint8_t>(n);
                break;
            case 4:
                if (!VersionValue(value, &contents, failure))
                    return false;
                break;
            case 5:
                if (!Number(option, value, 0xFFFF, &n, failure))
                    return false;
                contents.regionCode = static_cast<uint16_t>(n);
                break;
            }
        }
        for (int slot = 0; slot < 6; ++slot)
            if (!seen[slot])
                return Fail(failure, std::string("build: missing ") + kRequired[slot]);
        return true;
    }

private:
    static bool Fail(Failure* failure, const std::string& message) {
        *failure = {message, EXIT_USAGE};
        return false;
    }

    bool Value(const std::string& option, std::string* value, Failure* failure) {
        if (m_next >= m_args.size())
            return Fail(failure, "build: " + option + " needs a value");
        *value = text::ToUtf8(m_args[m_next++]);
        return true;
    }

    static bool Number(const std::string& option, const std::string& value, uint64_t max,
                       uint64_t* n, Failure* failure) {
        if (ParseNumber(value, max, n))
            return true;
        return Fail(failure, "build: " + option + " '" + value + "' is not a number from 0 to " +
                                 Format("0x%llX", max));
    }

    static bool VersionValue(const std::string& value, PackageContents* contents,
                             Failure* failure) {
        size_t dot = value.find('.');
        uint64_t major = 0, minor = 0;
        if (dot == std::string::npos || !ParseNumber(value.substr(0, dot), 0xFFFF, &major) ||
            !ParseNumber(value.substr(dot + 1), 0xFFFF, &minor))
            return Fail(failure, "build: --version '" + value +
                                     "' is not MAJOR.MINOR with both parts from 0 to 0xFFFF");
        contents->firmwareMajor = static_cast<uint16_t>(major);
        contents->firmwareMinor = static_cast<uint16_t>(minor);
        return true;
    }

    bool Section(BuildRequest* request, Failure* failure) {
        if (m_next + 3 > m_args.size())
            return Fail(failure, "build: --section needs NAME ADDRESS BODYFILE");
        std::string name = text::ToUtf8(m_args[m_next]);
        std::string address = text::ToUtf8(m_args[m_next + 1]);
        const std::u16string& body = m_args[m_next + 2];
        m_next += 3;
        if (request->contents.sections.size() == MAX_SECTIONS)
            return Fail(failure, "build: more than 16 sections");
        if (name.empty())
            return Fail(failure, "build: a section name is empty");
        if (name.size() > sizeof(SectionEntry::Name))
            return Fail(failure, "build: section name '" + name + "' is longer than 16 bytes");
        for (char c : name)
            if (!IsPrintable(static_cast<uint8_t>(c)))
                return Fail(failure, "build: section name '" + name + "' is not printable ASCII");
        uint64_t n = 0;
        if (!ParseNumber(address, 0xFFFFFFFF, &n))
            return Fail(failure, "build: section " + name + ": address '" + address +
                                     "' is not a number from 0 to 0xFFFFFFFF");
        if (body.empty())
            return Fail(failure, "build: section " + name + ": no body file given");
        PackageSection section;
        section.name = name;
        section.flashAddress = static_cast<uint32_t>(n);
        request->contents.sections.push_back(std::move(section));
        request->bodyFiles.push_back(body);
        return true;
    }

    const std::vector<std::u16string>& m_args;
    size_t m_next = 0;
};

// A path for the standard library; false if the text cannot stand for one.
bool ToPath(const std::u16string& text, std::filesystem::path* path) {
    try {
        *path = std::filesystem::path(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadBody(const std::u16string& file, std::vector<uint8_t>* body, Failure* failure) {
    std::string shown = text::ToUtf8(file);
    std::filesystem::path path;
    std::error_code ec;
    if (!ToPath(file, &path) || !std::filesystem::is_regular_file(path, ec)) {
        *failure = {"build: cannot read body file '" + shown + "'", EXIT_FAILED};
        return false;
    }
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        *failure = {"build: cannot read body file '" + shown + "'", EXIT_FAILED};
        return false;
    }
    if (size > UINT32_MAX) {
        *failure = {"build: body file '" + shown + "' is larger than a section can be (4 GiB - 1)",
                    EXIT_FAILED};
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    try {
        body->assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        *failure = {"build: body file '" + shown + "' (" + Dec(size) +
                        " bytes) does not fit in memory",
                    EXIT_FAILED};
        return false;
    }
    if (!in ||
        !in.read(reinterpret_cast<char*>(body->data()), static_cast<std::streamsize>(size)) ||
        in.peek() != std::char_traits<char>::eof()) {
        *failure = {"build: cannot read body file '" + shown + "'", EXIT_FAILED};
        return false;
    }
    return true;
}

// The header and table, then each body as it is: the package is never assembled in
// memory a second time.
bool WriteOutput(const std::u16string& file, const std::vector<uint8_t>& header,
                 const std::vector<PackageSection>& sections, Failure* failure) {
    *failure = {"build: cannot write '" + text::ToUtf8(file) + "'", EXIT_FAILED};
    std::filesystem::path path;
    if (!ToPath(file, &path))
        return false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(header.size()));
    for (const PackageSection& s : sections)
        out.write(reinterpret_cast<const char*>(s.body.data()),
                  static_cast<std::streamsize>(s.body.size()));
    out.close();
    if (!out) {
        std::filesystem::remove(path, ec); // never leave half a package behind
        return false;
    }
    return true;
}

// A package whose sections of one region overlap would be refused by the program.
bool CheckOverlaps(const std::vector<uint8_t>& header, const PackageContents& contents,
                   Failure* failure) {
    PackageRecord record{};
    std::memcpy(&record, header.data(), header.size());
    PackageFailure overlap;
    if (CheckSectionRanges(record, &overlap))
        return true;
    *failure = {"build: sections " + Dec(overlap.section) + " (" +
                    contents.sections[overlap.section].name + ") and " + Dec(overlap.other) + " (" +
                    contents.sections[overlap.other].name + ") of one region overlap in the flash",
                EXIT_USAGE};
    return false;
}

int Build(const std::vector<std::u16string>& args, std::ostream& out, std::ostream& err) {
    BuildRequest request;
    Failure failure;
    if (!BuildParser(args).Parse(&request, &failure))
        return Usage(err, failure.message);
    bool ok = true;
    for (size_t i = 0; ok && i < request.bodyFiles.size(); ++i)
        ok = ReadBody(request.bodyFiles[i], &request.contents.sections[i].body, &failure);
    std::vector<uint8_t> header;
    size_t total = 0;
    if (ok) {
        header = BuildPackageHeader(request.contents);
        if (header.empty()) // everything BuildPackageHeader refuses was refused above
            failure = {"build: the package cannot be encoded", EXIT_FAILED};
        ok = !header.empty() && CheckOverlaps(header, request.contents, &failure);
        total = header.size();
        for (const PackageSection& s : request.contents.sections)
            total += s.body.size();
    }
    ok = ok && WriteOutput(request.output, header, request.contents.sections, &failure);
    if (!ok) {
        err << "qvftool: " << failure.message << '\n';
        return failure.status;
    }
    size_t count = request.contents.sections.size();
    out << text::ToUtf8(request.output) << ": written (" << total << " bytes, " << count
        << (count == 1 ? " section)\n" : " sections)\n");
    return EXIT_OK;
}

// ---- manifest ----

int Manifest(const std::vector<std::u16string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1)
        return Usage(err, "manifest: give exactly one folder");
    std::u16string folder = args[0];
    while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/'))
        folder.pop_back();
    std::filesystem::path path;
    std::error_code ec;
    if (!ToPath(folder, &path) || !std::filesystem::is_directory(path, ec))
        return Usage(err, "manifest: " + text::ToUtf8(folder) + " is not a folder");

    std::vector<ManifestEntry> entries;
    std::vector<ManifestProblem> problems;
    CollectManifest(folder, &entries, &problems);
    size_t packages = 0;
    for (const ManifestEntry& e : entries) {
        if (e.path.find(u'\\') != std::u16string::npos)
            continue; // a file of the driver package
        ++packages;
        Examined examined(folder + u"\\" + e.path);
        if (!examined.accepted())
            problems.push_back(
                {e.path, "rejected (" + PackageFailureText(examined.failure()) + ")"});
    }
    for (const ManifestProblem& p : problems)
        err << "qvftool: manifest: "
            << (p.path.empty() ? text::ToUtf8(folder) : text::ToUtf8(p.path)) << ": " << p.what
            << '\n';
    if (packages == 0)
        err << "qvftool: manifest: " << text::ToUtf8(folder) << " holds no package file (*.qvf)\n";
    if (!problems.empty() || packages == 0)
        return EXIT_FAILED; // a manifest lists a folder whole, or not at all
    for (const ManifestEntry& e : entries)
        out << ManifestLine(e);
    return EXIT_OK;
}

} // namespace

int Run(const std::vector<std::u16string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << USAGE;
        return EXIT_USAGE;
    }
    // No argument is guessed at: one that is not text cannot name the file meant.
    for (size_t i = 0; i < args.size(); ++i)
        if (size_t at = text::FirstLoneSurrogate(args[i]); at != std::u16string::npos)
            return Usage(err, "argument " + Dec(i + 1) +
                                  " is not valid text: a lone UTF-16 surrogate at character " +
                                  Dec(at + 1));
    std::string command = text::ToUtf8(args[0]);
    std::vector<std::u16string> rest(args.begin() + 1, args.end());
    if (command == "check")
        return Check(rest, out, err);
    if (command == "info")
        return Info(rest, out, err);
    if (command == "build")
        return Build(rest, out, err);
    if (command == "manifest")
        return Manifest(rest, out, err);
    if (command == "help" || command == "--help" || command == "-h") {
        out << USAGE;
        return EXIT_OK;
    }
    return Usage(err, "unknown command '" + command + "'");
}

int Main(const std::vector<std::u16string>& commandLine, std::ostream& out, std::ostream& err) {
    // Before anything else: whatever library is loaded later comes from the system
    // folder, never from the folder of the program or of the packages.
    os::SetDefaultDllDirectories(os::LOAD_LIBRARY_SEARCH_SYSTEM32);
    std::vector<std::u16string> args(commandLine.begin() + (commandLine.empty() ? 0 : 1),
                                     commandLine.end());
    int status = Run(args, out, err);
    out.flush();
    return status;
}

} // namespace qvftool
