/*
 * Collects what a run did and writes it as one JSON document at the end. Open creates a file
 * beside the target, Add turns each channel into a JSON object held in memory, and Finish joins
 * the objects and renames the file over the target. A valid m_file is the switch for it all:
 * without a successful Open, Add does nothing and Finish only passes the exit status through.
 * Finish leaves the handle invalid, so the destructor deletes the file only when Finish was not
 * reached.
 */
#include "qvflash_result.h"

#include "platform/os.h"
#include "qvflash.h"
#include "qvflash_log.h"
#include "qvflash_text.h"

#include <ostream>
#include <system_error>

namespace qvflash {

// The first argument is taken as the command, and an empty list gives an empty one. `packages` is
// kept by reference and read by Add, so it must outlive this object.
RunResult::RunResult(const std::vector<std::u16string>& args, const Packages& packages)
    : m_packages(packages), m_command(args.empty() ? std::string() : U8(args[0])), m_start(Now()) {
    for (size_t i = 1; i < args.size(); ++i)
        m_arguments.push_back(U8(args[i]));
}

RunResult::~RunResult() {
    // A document never finished does not stay behind as a stray temporary file.
    if (os::IsValidHandle(m_file)) {
        // Deleting needs the handle, so it comes before the close.
        os::DeleteOpenFile(m_file);
        os::CloseHandle(m_file);
    }
}

bool RunResult::Open(const std::u16string& path, std::ostream& err) {
    std::filesystem::path file = FsPath(path);
    std::error_code ec;
    const std::string shown = Printable(U8(path));
    // A bare file name has no parent path and skips this check.
    if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path(), ec)) {
        err << "qvflash: --result: the folder of " << shown << " does not exist\n";
        return false;
    }
    // Said now rather than when the run has ended: a folder is never replaced.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(file, ec))) {
        err << "qvflash: --result: " << shown << " is a folder\n";
        return false;
    }
    // The document is written to a new file of its own beside the target and then
    // renamed over it, so a link or a second name planted at the target is replaced,
    // never written through.
    os::PathRefusal refusal = os::PathRefusal::None;
    m_file = os::CreateFileBeside(path.c_str(), &refusal);
    if (!os::IsValidHandle(m_file)) {
        err << "qvflash: --result: cannot write " << shown << '\n';
        return false;
    }
    m_target = path;
    m_path = shown;
    return true;
}

void RunResult::Add(const ResultChannel& c) {
    if (!os::IsValidHandle(m_file))
        return;
    const QVCAP_DEVICE_INFO& info = c.before.Info;
    std::string o = "{\"name\": " + Json(Name(c.before)) + ", \"key\": " + Json(Key(info)) +
                    ", \"instanceId\": " + Json(InstanceId(c.before)) +
                    ", \"product\": " + Json(Hex(info.ProductId, 4)) +
                    ", \"before\": " + Json(Version(info.FirmwareMajor, info.FirmwareMinor)) +
                    ", \"after\": " + Json(Version(c.afterMajor, c.afterMinor)) + ", \"package\": ";
    if (c.package) {
        // A package without a known digest gets null, so a reader can tell that from a digest.
        std::string sha = m_packages.DigestOf(c.package);
        o += "{\"file\": " + Json(m_packages.FileOf(c.package)) + ", \"version\": " +
             Json(Version(c.package->Header.FirmwareMajor, c.package->Header.FirmwareMinor)) +
             ", \"sha256\": " + (sha.empty() ? "null" : Json(sha)) + "}";
    } else {
        o += "null";
    }
    o += ", \"region\": " +
         (c.regionFlag < 0 ? std::string("null") : Json(RegionName(c.regionFlag)));
    o += ", \"attempts\": " + std::to_string(c.attempts);
    // `outcome` takes the place of `status` and `text`, which are left out even when filled in.
    // Without it, a null status marks a channel that did not run.
    if (c.outcome)
        o += ", \"outcome\": " + Json(c.outcome);
    else
        o += ", \"status\": " + (c.status ? std::to_string(*c.status) : std::string("null")) +
             ", \"text\": " + Json(c.text);
    o += std::string(", \"staged\": ") + (c.staged ? "true" : "false") +
         ", \"powerCycle\": " + (c.powerCycle ? "true" : "false") +
         ", \"changed\": " + (c.changed ? "true" : "false") + "}";
    // Kept as finished text, so nothing of `c` is needed once Add returns.
    m_channels.push_back(o);
}

int RunResult::Finish(int exitStatus, std::ostream& err) {
    if (!os::IsValidHandle(m_file))
        return exitStatus;
    std::string arguments;
    for (const std::string& a : m_arguments)
        arguments += (arguments.empty() ? "" : ", ") + Json(a);
    std::string document = "{\"tool\": \"qvflash\", \"version\": " + Json(QVFLASH_VERSION) +
                           ", \"host\": " + Json(U8(os::ComputerName())) +
                           ", \"command\": " + Json(m_command) + ", \"arguments\": [" + arguments +
                           "], \"start\": " + Json(m_start) + ", \"end\": " + Json(Now()) +
                           ", \"exitStatus\": " + std::to_string(exitStatus) + ", \"pending\": " +
                           (m_pending == RunPending::Reboot       ? "\"reboot\""
                            : m_pending == RunPending::PowerCycle ? "\"powerCycle\""
                                                                  : "null") +
                           ", \"channels\": [";
    // The comma goes before each object but the first, so a run without channels still gives a
    // valid empty array.
    for (size_t i = 0; i < m_channels.size(); ++i)
        document += (i == 0 ? "\n  " : ",\n  ") + m_channels[i];
    document += "\n]}\n";
    os::DWORD written = 0;
    // The order of the conditions matters: the rename comes only after a complete write, so a
    // failed or short one leaves whatever stood at the target as it was.
    bool ok = os::WriteFile(m_file, document.data(), static_cast<os::DWORD>(document.size()),
                            &written, nullptr) &&
              written == document.size() && os::RenameOpenFile(m_file, m_target.c_str());
    if (!ok)
        os::DeleteOpenFile(m_file);
    os::CloseHandle(m_file);
    // Tells the destructor, and any later Add or Finish, that there is no file left to handle.
    m_file = os::INVALID_HANDLE_VALUE;
    if (!ok) {
        err << "qvflash: --result: cannot write " << m_path << '\n';
        // Only a run that would have passed changes its status; one that failed keeps its own,
        // which says more.
        return exitStatus == EXIT_OK ? EXIT_FAILED : exitStatus;
    }
    return exitStatus;
}

} // namespace qvflash
