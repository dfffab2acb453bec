#include "qvflash_result.h"

#include "package/sha256.h"
#include "platform/os.h"
#include "qvflash.h"
#include "qvflash_log.h"
#include "qvflash_text.h"

#include <ostream>
#include <system_error>

namespace qvflash {

RunResult::RunResult(const std::vector<std::u16string>& args, const Packages& packages)
    : m_packages(packages), m_command(args.empty() ? std::string() : U8(args[0])), m_start(Now()) {
    for (size_t i = 1; i < args.size(); ++i)
        m_arguments.push_back(U8(args[i]));
}

bool RunResult::Open(const std::u16string& path, std::ostream& err) {
    std::filesystem::path file = FsPath(path);
    std::error_code ec;
    if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path(), ec)) {
        err << "qvflash: --result: the folder of " << U8(path) << " does not exist\n";
        return false;
    }
    m_file.open(file, std::ios::binary | std::ios::trunc);
    if (!m_file.is_open()) {
        err << "qvflash: --result: cannot write " << U8(path) << '\n';
        return false;
    }
    m_path = U8(path);
    return true;
}

std::string RunResult::Sha256Of(const PackageRecord* package) {
    std::string file = m_packages.FileOf(package);
    auto known = m_digests.find(file);
    if (known != m_digests.end())
        return known->second;
    Sha256Digest digest{};
    std::u16string path = m_packages.PathOf(package);
    std::string hex = !path.empty() && Sha256OfFile(path.c_str(), &digest) ? DigestHex(digest) : "";
    m_digests.emplace(file, hex);
    return hex;
}

void RunResult::Add(const ResultChannel& c) {
    if (!m_file.is_open())
        return;
    const QVCAP_DEVICE_INFO& info = c.before.Info;
    std::string o = "{\"name\": " + Json(Name(c.before)) + ", \"key\": " + Json(Key(info)) +
                    ", \"instanceId\": " + Json(InstanceId(c.before)) +
                    ", \"product\": " + Json(Hex(info.ProductId, 4)) +
                    ", \"before\": " + Json(Version(info.FirmwareMajor, info.FirmwareMinor)) +
                    ", \"after\": " + Json(Version(c.afterMajor, c.afterMinor)) + ", \"package\": ";
    if (c.package) {
        std::string sha = Sha256Of(c.package);
        o += "{\"file\": " + Json(m_packages.FileOf(c.package)) + ", \"version\": " +
             Json(Version(c.package->Header.FirmwareMajor, c.package->Header.FirmwareMinor)) +
             ", \"sha256\": " + (sha.empty() ? "null" : Json(sha)) + "}";
    } else {
        o += "null";
    }
    o += ", \"region\": " +
         (c.regionFlag < 0 ? std::string("null") : Json(RegionName(c.regionFlag)));
    o += ", \"attempts\": " + std::to_string(c.attempts);
    if (c.outcome)
        o += ", \"outcome\": " + Json(c.outcome);
    else
        o += ", \"status\": " + (c.status ? std::to_string(*c.status) : std::string("null")) +
             ", \"text\": " + Json(c.text);
    o += std::string(", \"staged\": ") + (c.staged ? "true" : "false") +
         ", \"powerCycle\": " + (c.powerCycle ? "true" : "false") +
         ", \"changed\": " + (c.changed ? "true" : "false") + "}";
    m_channels.push_back(o);
}

int RunResult::Finish(int exitStatus, std::ostream& err) {
    if (!m_file.is_open())
        return exitStatus;
    std::string arguments;
    for (const std::string& a : m_arguments)
        arguments += (arguments.empty() ? "" : ", ") + Json(a);
    m_file << "{\"tool\": \"qvflash\", \"version\": " << Json(QVFLASH_VERSION)
           << ", \"host\": " << Json(U8(os::ComputerName())) << ", \"command\": " << Json(m_command)
           << ", \"arguments\": [" << arguments << "], \"start\": " << Json(m_start)
           << ", \"end\": " << Json(Now()) << ", \"exitStatus\": " << exitStatus
           << ", \"pending\": "
           << (m_pending == RunPending::Reboot       ? "\"reboot\""
               : m_pending == RunPending::PowerCycle ? "\"powerCycle\""
                                                     : "null")
           << ", \"channels\": [";
    for (size_t i = 0; i < m_channels.size(); ++i)
        m_file << (i == 0 ? "\n  " : ",\n  ") << m_channels[i];
    m_file << "\n]}\n";
    m_file.flush();
    if (!m_file) {
        err << "qvflash: --result: cannot write " << m_path << '\n';
        return exitStatus == EXIT_OK ? EXIT_FAILED : exitStatus;
    }
    return exitStatus;
}

} // namespace qvflash
