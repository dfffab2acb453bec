/*
 * Finds or makes the place for the run log, builds its key=value lines and appends them. OpenLog
 * decides the path, either the one from --log or qvflash.log in the folder that ProgramDataFolder
 * returns, and hands it to RunLog::Open. LogLine only builds a string; RunLog::Write adds the
 * newline and sends it to the file, so a phase's lines can be collected first and written
 * together. Refusals come back as os::PathRefusal and Why puts them into words.
 */
#include "qvflash_log.h"

#include "flash/status_codes.h"
#include "platform/text.h"
#include "qvflash_text.h"
#include "texts/strings.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <system_error>

namespace qvflash {

// m_file starts out invalid, so a log that was never opened, or whose opening failed, has nothing
// to close.
RunLog::~RunLog() {
    if (os::IsValidHandle(m_file))
        os::CloseHandle(m_file);
}

bool RunLog::Open(const std::u16string& path, os::PathRefusal* refusal) {
    m_file = os::OpenAppendOnly(path.c_str(), refusal);
    // Kept in the escaped form, since messages print it as it stands. It is set even when the file
    // could not be opened.
    m_path = Printable(U8(path));
    return os::IsValidHandle(m_file);
}

void RunLog::Write(const std::string& line, std::ostream& err) {
    Write(std::vector<std::string>{line}, err);
}

void RunLog::Write(const std::vector<std::string>& lines, std::ostream& err) {
    std::string text;
    for (const std::string& line : lines)
        text += line + '\n';
    // An empty vector leaves no text, so a phase with no channel to tell of costs no request.
    if (text.empty())
        return;
    os::DWORD written = 0;
    // A write that took only part of the text counts as failed too; the rest is not tried again.
    bool ok = os::WriteFile(m_file, text.data(), static_cast<os::DWORD>(text.size()), &written,
                            nullptr) &&
              written == text.size();
    // m_reported is not set back, so a disk that stays full gives one message, while later lines
    // are still tried.
    if (!ok && !m_reported) {
        err << "qvflash: cannot write the log " << m_path << "; the run goes on\n";
        m_reported = true;
    }
}

namespace {

// Why a folder or file for the log was refused, in the words of the message; `who` says
// which right whom for a folder open to others.
std::string Why(os::PathRefusal refusal, const std::u16string& who = {}) {
    switch (refusal) {
    case os::PathRefusal::NotAFolder:
        return "it is not a folder";
    case os::PathRefusal::NotAFile:
        return "it is not a file";
    case os::PathRefusal::Link:
        return "it is a link (a reparse point), which is not followed";
    case os::PathRefusal::SeveralNames:
        return "it has more than one name (a hard link)";
    case os::PathRefusal::Elsewhere:
        return "it is not in the folder that was checked: the folder changed meanwhile";
    case os::PathRefusal::ForeignOwner:
        return "it is owned by neither the system nor the administrators";
    case os::PathRefusal::OpenToOthers:
        return "others than the administrators may write it" +
               (who.empty() ? std::string() : ": " + Printable(U8(who)));
    default: {
        // The refusal alone does not tell the cause here, so it comes from the thread's last
        // error, which a further system call may replace. Without a text for it the sentence
        // simply ends.
        std::string text = U8(os::SystemErrorText(os::GetLastError()));
        return "it cannot be created or opened" + (text.empty() ? "" : ": " + text);
    }
    }
}

} // namespace

std::u16string ProgramDataFolder(std::string* aside, std::string* why, std::ostream& err) {
    std::u16string common = os::CommonAppDataFolder();
    // Both texts for `why` are worded to follow the caller's "cannot write the log in ".
    if (common.empty()) {
        *why = "the common application data folder: there is none";
        return {};
    }
    std::u16string folder = common + u"\\VEVuzudad";
    std::u16string who;
    os::PathRefusal refusal = os::CreateProtectedFolder(folder.c_str(), &who);
    // These four mean that something unsuitable stands at the name, which renaming can cure.
    // Another refusal goes straight to the check below.
    if (refusal == os::PathRefusal::Link || refusal == os::PathRefusal::NotAFolder ||
        refusal == os::PathRefusal::ForeignOwner || refusal == os::PathRefusal::OpenToOthers) {
        // Whoever made something there first would keep every later run out: it is put
        // aside under a name of its own, said, and a folder of ours made in its place.
        std::string stamp = Now();
        // A Windows file name cannot hold a colon: the time part 10:20:30Z becomes 102030Z.
        stamp.erase(
            std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ':'; }),
            stamp.end());
        std::u16string renamed = folder + u".refused-" + text::FromUtf8(stamp);
        // Worded before the rename, because `who` and `refusal` are used again for the second
        // attempt, and both the message and the log line need the first reason.
        std::string reason = Why(refusal, who);
        if (os::RenameAside(folder.c_str(), renamed.c_str())) {
            err << "qvflash: the log folder " << Printable(U8(folder)) << " was refused (" << reason
                << ") and renamed to " << Printable(U8(renamed)) << "; a new one is made\n";
            *aside = Now() + " folder=" + Json(U8(folder)) + " renamed=" + Json(U8(renamed)) +
                     " reason=" + Json(reason);
            // A new refusal must not be blamed on the account found at the first attempt.
            who.clear();
            refusal = os::CreateProtectedFolder(folder.c_str(), &who);
        }
    }
    // Holds the first refusal when the rename failed, otherwise that of the second attempt, which
    // is not followed by a third.
    if (refusal != os::PathRefusal::None) {
        *why = Printable(U8(folder)) + ": " + Why(refusal, who);
        return {};
    }
    return folder;
}

bool OpenLog(const Options& options, RunLog* log, std::ostream& err) {
    os::PathRefusal refusal = os::PathRefusal::None;
    // A file named by --log stands alone: the default folder is neither made nor checked, and a
    // failure does not fall back to it.
    if (options.log) {
        if (log->Open(*options.log, &refusal))
            return true;
        err << "qvflash: cannot write the log " << Printable(U8(*options.log)) << ": "
            << Why(refusal) << " (--log); nothing was done\n";
        return false;
    }
    std::string aside, why; // the log's first line when a folder was put aside
    std::u16string folder = ProgramDataFolder(&aside, &why, err);
    if (folder.empty()) {
        err << "qvflash: cannot write the log in " << why
            << "; nothing was done (give --log FILE for a log elsewhere)\n";
        return false;
    }
    std::u16string path = folder + u"\\qvflash.log";
    if (log->Open(path, &refusal)) {
        // The folder was renamed before there was a log to tell it in, so its line has waited
        // until now.
        if (!aside.empty())
            log->Write(aside, err);
        return true;
    }
    err << "qvflash: cannot write the log " << Printable(U8(path)) << ": " << Why(refusal)
        << "; nothing was done (give --log FILE for a log elsewhere)\n";
    return false;
}

std::string Now() {
    std::time_t t = std::time(nullptr);
    char buffer[32] = "";
    // If the time cannot be converted, the buffer stays empty and so does the returned string.
    if (const std::tm* utc = std::gmtime(&t))
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", utc);
    return buffer;
}

std::string LogLine(const LogEntry& e) {
    // `before` must point to a record, while `package` may be null: the line then says
    // package=none and version=--.
    const DeviceRecord& r = *e.before;
    const QVCAP_DEVICE_INFO& info = r.Info;
    char seconds[32];
    // Two decimals are enough here: 12.3456 is written as 12.35.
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
           " text=" + Json(U8(texts::LoadResString(StatusTextId(e.status))));
}

} // namespace qvflash
