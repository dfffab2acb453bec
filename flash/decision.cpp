#include "decision.h"

#include "flash_region.h"
#include "flash_verify.h"
#include "package/catalogue.h"
#include "res/resource.h"
#include "status_codes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>

namespace {

// The channel's driver against the driver package beside the program: below 0 when it is
// older, above 0 when it is newer, 0 when they are the same or there is no package.
int CompareDriver(const QVCAP_DEVICE_INFO& info) {
    const CQVSettings& s = theSettings;
    if (s.m_byDriverMajor == 0 && s.m_byDriverMinor == 0 && s.m_wDriverBuild == 0)
        return 0; // no driver package, or one that gave no version
    auto installed = std::make_tuple(info.DriverVersion >> 8, info.DriverVersion & 0xFF,
                                     static_cast<int>(info.DriverBuild));
    auto available =
        std::make_tuple(static_cast<int>(s.m_byDriverMajor), static_cast<int>(s.m_byDriverMinor),
                        static_cast<int>(s.m_wDriverBuild));
    return installed < available ? -1 : available < installed ? 1 : 0;
}

} // namespace

ChannelPlan PlanChannel(int channel, const PlanOptions& options) {
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(channel)];
    const QVCAP_DEVICE_INFO& info = record.Info;
    ChannelPlan p;
    const int driver = CompareDriver(info);
    p.driverOutdated = driver < 0;
    p.driverNewer = driver > 0;
    p.package = theSettings.FindPackage(info.ProductId, info.HardwareVariant, info.HardwareRev);
    if (p.package != nullptr) {
        const PackageHeader& h = p.package->Header;
        p.region = UsesUpgradeRegion(h.RegionCode, record.RegionCode) ? 0 : 1;
        if (p.region == 0)
            p.unconfinedSection =
                UpgradeSectionInFactoryHeader(*p.package, record.FlashInfo.FlashBaseAddress);
        p.safe = p.region == 0 && p.unconfinedSection < 0;
        p.newer = VersionKey(h.FirmwareMajor, h.FirmwareMinor) >
                  VersionKey(info.FirmwareMajor, info.FirmwareMinor);
    }
    if (p.driverOutdated && options.driverFirst) {
        p.action = PlanAction::DriverFirst;
        p.reason = PlanReason::DriverOutdated;
    } else if (p.package == nullptr) {
        p.action = PlanAction::NoPackage;
        p.reason = PlanReason::NoPackage;
    } else if (!p.newer && !options.force) {
        p.action = PlanAction::Nothing;
        p.reason = PlanReason::UpToDate;
    } else {
        p.action = PlanAction::Program;
        p.reason = p.newer ? PlanReason::Newer : PlanReason::Forced;
    }
    // A forced run writes whatever is there. Otherwise a newer package already in a
    // region is not written again: the upgrade region is read first, since the card
    // boots it first and a staged copy there changes which region the rule picks. A
    // channel whose driver comes first is still read, so that it can be told staged.
    const bool held = p.action == PlanAction::Program || p.action == PlanAction::DriverFirst;
    if (!options.stagedTest || options.force || p.package == nullptr || !p.newer || !held)
        return p;
    if (p.package->Header.RegionCode == 1) // always the factory region's
        p.stagedRegion = RegionHolding(channel, *p.package, {VERIFY_FACTORY_REGION});
    else if (p.region == VERIFY_UPGRADE_REGION)
        p.stagedRegion = RegionHolding(channel, *p.package, {VERIFY_UPGRADE_REGION});
    else
        p.stagedRegion =
            RegionHolding(channel, *p.package, {VERIFY_UPGRADE_REGION, VERIFY_FACTORY_REGION});
    if (p.stagedRegion >= 0 && p.action == PlanAction::Program) {
        p.action = PlanAction::Staged;
        p.reason = p.stagedRegion == 0 ? PlanReason::StagedUpgrade : PlanReason::StagedFactory;
    }
    return p;
}

namespace {

// The channels of a staged test, taken in turn by the threads that read them.
struct PlanWork {
    const std::vector<int>& channels;
    PlanOptions options;
    std::vector<ChannelPlan> plans;
    std::atomic<size_t> next{0};  // the next channel to take
    std::atomic<size_t> ended{0}; // plans made
};

os::DWORD PlanReader(void* param) {
    PlanWork& work = *static_cast<PlanWork*>(param);
    for (size_t i; (i = work.next.fetch_add(1)) < work.plans.size(); ++work.ended)
        work.plans[i] = PlanChannel(work.channels[i], work.options);
    return 0;
}

} // namespace

os::HANDLE StartChannelThread(os::LPTHREAD_START_ROUTINE task, void* param) {
    constexpr size_t kStack = 256 * 1024;
    return os::CreateThread(nullptr, kStack, task, param, os::STACK_SIZE_PARAM_IS_A_RESERVATION,
                            nullptr);
}

std::vector<ChannelPlan> PlanChannels(const std::vector<int>& channels,
                                      const PlanOptions& options) {
    PlanWork work{channels, options, std::vector<ChannelPlan>(channels.size())};
    const size_t count = channels.size();
    if (!options.stagedTest) {
        for (size_t i = 0; i < count; ++i)
            work.plans[i] = PlanChannel(channels[i], options);
        return work.plans;
    }
    std::vector<os::HANDLE> readers;
    auto add = [&](size_t n) {
        for (; n > 0 && readers.size() < count; --n)
            if (os::HANDLE thread = StartChannelThread(PlanReader, &work))
                readers.push_back(thread);
    };
    // Asked once: the count is read from the system's files each time.
    static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    add(processors);
    // Looked at once a millisecond, not at every plan: the readers never wake this thread.
    constexpr os::DWORD kWaitingMs = 1;
    for (size_t seen = 0; !readers.empty() && work.next.load() < count;) {
        // The first reader ends only once every channel has been taken.
        os::WaitForSingleObject(readers.front(), kWaitingMs);
        const size_t ended = work.ended.load();
        if (ended == seen)
            add(count - std::min(work.next.load(), count));
        seen = ended;
    }
    if (readers.empty())
        PlanReader(&work); // without a thread of its own, on this one
    for (os::HANDLE thread : readers) {
        os::WaitForSingleObject(thread, os::INFINITE);
        os::CloseHandle(thread);
    }
    return work.plans;
}

int UnprogrammedStatus(const ChannelPlan& plan) {
    switch (plan.action) {
    case PlanAction::NoPackage:
        return STATUS_NO_PACKAGE;
    case PlanAction::Staged:
        return STATUS_VERIFIED;
    case PlanAction::Program:
        return STATUS_ERASE_ERROR;
    case PlanAction::Nothing:
    case PlanAction::DriverFirst:
        break;
    }
    return STATUS_UP_TO_DATE;
}

DecisionWords DecisionTextIds(const ChannelPlan& p) {
    if (p.driverOutdated)
        return {IDS_DRIVER_UPGRADE_REQUIRED, 0};
    if (p.package == nullptr)
        return {IDS_NO_PACKAGE, 0};
    return {p.newer ? unsigned{IDS_UPGRADE_REQUIRED} : unsigned{IDS_UP_TO_DATE},
            p.safe ? unsigned{IDS_SAFE_REINSTALL} : 0u};
}

std::u16string ChannelName(const QVCAP_DEVICE_INFO& info) {
    const char* name = info.DeviceName;
    int length = static_cast<int>(strnlen(name, sizeof info.DeviceName));
    if (length == 0)
        return {};
    os::WCHAR wide[sizeof info.DeviceName];
    int converted = os::MultiByteToWideChar(os::CP_THREAD_ACP, 0, name, length, wide,
                                            static_cast<int>(sizeof info.DeviceName));
    return std::u16string(wide, static_cast<size_t>(std::max(converted, 0)));
}

std::u16string ChannelLabel(const QVCAP_DEVICE_INFO& info) {
    char key[16];
    std::snprintf(key, sizeof key, "%02d-%d ", int{info.BoardIndex}, int{info.ChannelIndex});
    return std::u16string(key, key + std::strlen(key)) + ChannelName(info);
}
