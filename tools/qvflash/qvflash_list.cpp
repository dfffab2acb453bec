/*
 * Reports on the selected channels, either with a row or JSON object for each or with a single
 * verdict line. Both reports plan all the channels in one call, with the test for staged packages
 * on, then walk the plans beside the selection: plans[i] belongs to selected[i], which is itself
 * an index into theDevices. List returns success whatever it finds, while Check turns its findings
 * into the exit status.
 */
#include "qvflash_list.h"

#include "qvflash.h"
#include "qvflash_channels.h"
#include "qvflash_text.h"
#include "texts/strings.h"

#include <algorithm>
#include <ostream>

namespace qvflash {
namespace {

// The plans of the channels with their flash read back for staged packages, every
// channel at once.
std::vector<ChannelPlan> PlanStaged(const std::vector<size_t>& selected) {
    PlanOptions read;
    read.stagedTest = true;
    return PlanChannels(std::vector<int>(selected.begin(), selected.end()), read);
}

} // namespace

int List(const Options& options, const std::vector<size_t>& selected, std::ostream& out) {
    std::vector<std::vector<std::string>> rows = {{"Device Name", "Driver", "H/W Rev",
                                                   "F/W Installed", "F/W Available", "Region",
                                                   "Staged", "Firmware Status"}};
    if (options.json)
        out << "{\"channels\": [";
    bool first = true;
    const std::vector<ChannelPlan> plans = PlanStaged(selected);
    for (size_t i = 0; i < selected.size(); ++i) {
        const size_t k = selected[i];
        const DeviceRecord& r = theDevices.m_Devices[k];
        const QVCAP_DEVICE_INFO& info = r.Info;
        const ChannelPlan& d = plans[i];
        // A negative stagedRegion means that no staged copy was found.
        bool staged = d.stagedRegion >= 0;
        std::string available =
            d.package ? Version(d.package->Header.FirmwareMajor, d.package->Header.FirmwareMinor)
                      : "--";
        DecisionWords words = DecisionTextIds(d);
        std::string decision =
            U8(texts::LoadResString(words.text) + texts::LoadResString(words.suffix));
        std::string installed = Version(info.FirmwareMajor, info.FirmwareMinor);
        // Table rows are held until the end because the column widths depend on all of them; JSON
        // objects go out as they are made.
        if (!options.json) {
            rows.push_back({Name(r), Driver(info), Rev(info), installed, available,
                            std::to_string(r.RegionCode), staged ? "yes" : "no", decision});
            continue;
        }
        // JSON takes the raw name, revision and instance id and leaves the quoting to Json. The
        // int casts make a byte-sized field print as a number, not a character. Without a package,
        // available is null and both upgradeRequired and safeReinstall are false; staged is
        // reported independently of them.
        out << (first ? "\n  " : ",\n  ") << "{\"name\": " << Json(RawName(r))
            << ", \"key\": " << Json(Key(info)) << ", \"board\": " << int{info.BoardIndex}
            << ", \"channel\": " << int{info.ChannelIndex} << ", \"driver\": " << Json(Driver(info))
            << ", \"hardwareRev\": " << Json(RawRev(info))
            << ", \"product\": " << Json(Hex(info.ProductId, 4))
            << ", \"variant\": " << int{info.HardwareVariant}
            << ", \"instanceId\": " << Json(RawInstanceId(r))
            << ", \"installed\": " << Json(installed)
            << ", \"available\": " << (d.package ? Json(available) : "null")
            << ", \"region\": " << r.RegionCode
            << ", \"upgradeRequired\": " << (d.package && d.newer ? "true" : "false")
            << ", \"staged\": " << (staged ? "true" : "false")
            << ", \"safeReinstall\": " << (d.package && d.safe ? "true" : "false")
            << ", \"decision\": " << Json(decision) << "}";
        first = false;
    }
    if (options.json) {
        out << "\n]}\n";
        return EXIT_OK;
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the column's width plus two: in a Region column 6 wide, "1" is followed by 7
            // spaces. The last column gets no padding.
            if (c + 1 < row.size())
                line.append(width[c] - row[c].size() + 2, ' ');
        }
        out << line << '\n';
    }
    return EXIT_OK;
}

namespace {

std::string Names(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

} // namespace

// One line, the verdict first: what a detection rule logs.
int Check(const std::vector<size_t>& selected, const std::vector<std::string>& missing,
          std::ostream& out) {
    std::vector<std::string> behind, staged;
    const std::vector<ChannelPlan> plans = PlanStaged(selected);
    for (size_t i = 0; i < selected.size(); ++i) {
        const DeviceRecord& r = theDevices.m_Devices[selected[i]];
        // The driver comes first even for firmware already staged: a power cycle alone
        // would not bring the channel up to date.
        switch (plans[i].action) {
        case PlanAction::Staged:
            staged.push_back(Name(r));
            break;
        case PlanAction::DriverFirst:
        case PlanAction::Program:
            behind.push_back(Name(r));
            break;
        // A channel without a package gives no reason to act, so it passes and is included in the
        // "up to date" count.
        case PlanAction::NoPackage:
        case PlanAction::Nothing:
            break;
        }
    }
    // The worst finding decides: with one channel staged and another to be programmed, only the
    // second is named and the status is 1. A missing channel weighs as much as an outdated one.
    if (!behind.empty() || !missing.empty()) {
        out << "upgrade required:";
        if (!behind.empty())
            out << " " << Names(behind);
        // With no channel behind, the line reads "upgrade required: missing: ..."; otherwise "; "
        // sets the two lists apart.
        if (!missing.empty())
            out << (behind.empty() ? " " : "; ") << "missing: " << Names(missing);
        out << '\n';
        return EXIT_FAILED;
    }
    if (!staged.empty()) {
        out << "staged, power cycle pending: " << Names(staged) << '\n';
        return EXIT_RESTART;
    }
    // Zero is possible here: --expect-channels 0 on a machine without channels gets past the
    // earlier refusals, prints "up to date: 0 channels" and succeeds.
    out << "up to date: " << selected.size() << (selected.size() == 1 ? " channel" : " channels")
        << '\n';
    return EXIT_OK;
}

} // namespace qvflash
