#include "qvflash_log.h"

#include "flash/status_codes.h"
#include "qvflash_text.h"
#include "ui/strings.h"

#include <cstdio>
#include <ctime>
#include <ostream>
#include <system_error>

namespace qvflash {

bool RunLog::Open(const std::u16string& path) {
    std::error_code ec;
    std::filesystem::path file = FsPath(path);
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path(), ec);
    m_file.open(file, std::ios::binary | std::ios::app);
    m_path = U8(path);
    return m_file.is_open();
}

void RunLog::Write(const std::string& line, std::ostream& err) {
    m_file << line << '\n';
    m_file.flush();
    if (!m_file && !m_reported) {
        err << "qvflash: cannot write the log " << m_path << "; the run goes on\n";
        m_reported = true;
    }
}

namespace {

// The program's own folder, as the catalogue finds it.
std::u16string ProgramFolder() {
    os::WCHAR module[os::MAX_PATH];
    os::DWORD n = os::GetModuleFileNameW(nullptr, module, os::MAX_PATH);
    if (n == 0 || n >= os::MAX_PATH)
        return {};
    std::u16string path(module, n);
    size_t cut = path.find_last_of(u'\\');
    return path.substr(0, cut == std::u16string::npos ? 0 : cut);
}

} // namespace

bool OpenLog(const Options& options, RunLog* log, std::ostream& err) {
    if (options.log) {
        if (log->Open(*options.log))
            return true;
        err << "qvflash: cannot write the log " << U8(*options.log) << '\n';
        return false;
    }
    std::u16string common = os::CommonAppDataFolder();
    if (!common.empty() && log->Open(common + u"\\VEVuzudad\\qvflash.log"))
        return true;
    std::u16string beside = ProgramFolder() + u"\\qvflash.log";
    if (log->Open(beside))
        return true;
    err << "qvflash: cannot write the log in the common application data folder nor " << U8(beside)
        << '\n';
    return false;
}

std::string Now() {
    std::time_t t = std::time(nullptr);
    char buffer[32] = "";
    if (const std::tm* utc = std::gmtime(&t))
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", utc);
    return buffer;
}

std::string LogLine(const LogEntry& e) {
    const DeviceRecord& r = *e.before;
    const QVCAP_DEVICE_INFO& info = r.Info;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", e.seconds);
    std::string version =
        e.package ? Version(e.package->Header.FirmwareMajor, e.package->Header.FirmwareMinor)
                  : "--";
    return Now() + " phase=" + e.phase + " channel=" + std::to_string(e.channel) +
           " name=" + Json(RawName(r)) + " instance=" + Json(RawInstanceId(r)) +
           " product=" + Hex(info.ProductId, 4) + " rev=" + Rev(info) +
           " variant=" + std::to_string(info.HardwareVariant) +
           " before=" + Version(info.FirmwareMajor, info.FirmwareMinor) +
           " package=" + (e.package ? Json(e.file) : "none") + " version=" + version +
           " region=" + (e.regionFlag < 0 ? "none" : RegionName(e.regionFlag)) +
           " attempts=" + std::to_string(e.attempts) + " seconds=" + seconds +
           " status=" + std::to_string(e.status) +
           " text=" + Json(U8(ui::LoadResString(StatusTextId(e.status))));
}

} // namespace qvflash
