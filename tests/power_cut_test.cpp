// Power cuts at every request of a whole run over one channel, in both flash regions:
// after the cut the card boots what its flash holds, a scan shows what it runs, and a
// second run always ends verified.
#include "device/device_table.h"
#include "flash/upgrade_thread.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "sim_support.h"
#include "support/sim_cards.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <optional>
#include <set>

using qvtest::Card;
using qvtest::PackageFor;

namespace {

constexpr uint32_t kBase = 0x100000;
constexpr uint32_t kUpgradeHeader = kBase + 4096;

std::vector<uint8_t> Body(size_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 8));
    return b;
}

// One region's sweep: what the flash holds before the run, and the package.
struct Scenario {
    const char* name;
    std::vector<PackageContents> before; // images already in flash, header and bodies
    PackageContents package;
    bool factoryKept; // the run never touches the factory region
};

Card TheCard() {
    Card c;
    c.flashSize = 0x40000;
    return c;
}

std::vector<Scenario> Scenarios() {
    Card c = TheCard();
    PackageContents factory =
        PackageFor(c, 1, 4, 1, {{"Factory.Main", kBase + 0x10000, Body(5000, 1)}});
    PackageContents upgrade =
        PackageFor(c, 1, 5, 2, {{"Upgrade.Main", kBase + 0x20000, Body(6000, 2)}});
    return {
        // A safe re-install: the package's region code is the running image's.
        {"upgrade region",
         {factory, upgrade},
         PackageFor(c, 1, 6, 2, {{"Upgrade.Main", kBase + 0x20000, Body(70000, 3)}}),
         true},
        {"factory region",
         {factory},
         PackageFor(c, 1, 6, 1, {{"Factory.Main", kBase + 0x10000, Body(70000, 4)}}),
         false},
    };
}

uint32_t HeaderAddress(const PackageContents& p) {
    return p.regionCode == 1 ? kBase : kUpgradeHeader;
}

class PowerCut : public qvtest::ProgramOverCardsTest {
protected:
    // Fresh flash holding `s.before`, the package in the catalogue, a scan.
    void Prepare(const Scenario& s) {
        TearDown();
        dir.emplace();
        ASSERT_TRUE(qvtest::LoadCards(*dir, {TheCard()}));
        for (const PackageContents& p : s.before) {
            ASSERT_TRUE(sim::PokeFlash(0, HeaderAddress(p), qvtest::HeaderBytes(p)));
            for (const PackageSection& section : p.sections)
                ASSERT_TRUE(sim::PokeFlash(0, section.flashAddress, section.body));
        }
        ASSERT_TRUE(sim::Reboot(0));
        std::filesystem::create_directory(*dir / "program");
        qvtest::WriteFile(*dir / "program" / "p.qvf", BuildPackage(s.package));
        os::host::SetModulePath(qvtest::ProgramPath(*dir / "program" / "VEVuzudad.exe"));
        theSettings.LoadPackages();
        ASSERT_EQ(theSettings.m_vecPackages.size(), 1u);
        ASSERT_TRUE(theDevices.Scan(nullptr));
    }
    static int32_t Run() {
        CUpgradeThread w;
        w.m_nChannel = 0;
        w.m_bForce = 1; // the cut may leave the new version running already
        w.RunUpgrade();
        return w.m_nStatus.load();
    }
    static uint64_t Requests() {
        auto counts = sim::Inspect(0)->requests;
        return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    }
    // The image whose header stands at `address`, among `images`, or null when the
    // bytes there are no image's header (torn, erased, or never written).
    static const PackageContents* HeaderAt(uint32_t address,
                                           const std::vector<const PackageContents*>& images) {
        for (const PackageContents* p : images) {
            std::vector<uint8_t> h = qvtest::HeaderBytes(*p);
            if (HeaderAddress(*p) == address &&
                sim::PeekFlash(0, address, static_cast<uint32_t>(h.size())) == h)
                return p;
        }
        return nullptr;
    }
    // Whether the flash holds the bodies of the package's sections in the region of
    // the flag (any region when -1).
    static bool BodiesInFlash(const PackageContents& p, int regionFlag = -1) {
        for (const PackageSection& s : p.sections)
            if ((regionFlag < 0 || (s.name.starts_with("Upgrade.") == (regionFlag == 0))) &&
                sim::PeekFlash(0, s.flashAddress, static_cast<uint32_t>(s.body.size())) != s.body)
                return false;
        return true;
    }
    std::optional<qvtest::TempDir> dir;
};

} // namespace

TEST_F(PowerCut, EveryRequestOfARunSurvivesACut) {
    int cutPoints = 0;
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        Prepare(s);
        if (HasFatalFailure())
            return;
        uint64_t before = Requests();
        ASSERT_EQ(Run(), STATUS_VERIFIED);
        uint64_t total = Requests() - before;
        ASSERT_GT(total, 8u);

        std::vector<const PackageContents*> images;
        for (const PackageContents& p : s.before)
            images.push_back(&p);
        images.push_back(&s.package);

        for (uint64_t cut = 0; cut < total; ++cut) {
            SCOPED_TRACE("cut at request " + std::to_string(cut));
            Prepare(s);
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(sim::PowerCut(0, cut));
            EXPECT_NE(Run(), STATUS_VERIFIED);
            ASSERT_FALSE(sim::Inspect(0)->present);
            ASSERT_TRUE(sim::PowerOn(0));
            ++cutPoints;

            // The card boots the first whole header, upgrade region first; a header
            // is whole only as one of the images' own, and its bodies are all there.
            const PackageContents* upgrade = HeaderAt(kUpgradeHeader, images);
            const PackageContents* factory = HeaderAt(kBase, images);
            const PackageContents* booted = upgrade ? upgrade : factory;
            sim::ChannelState state = *sim::Inspect(0);
            EXPECT_TRUE(state.present);
            if (s.factoryKept) {
                EXPECT_EQ(factory, images[0]);
            }
            if (booted) {
                EXPECT_EQ(state.bootSource,
                          upgrade ? sim::BootSource::Upgrade : sim::BootSource::Factory);
                EXPECT_EQ(state.firmwareMajor, booted->firmwareMajor);
                EXPECT_EQ(state.firmwareMinor, booted->firmwareMinor);
                EXPECT_TRUE(BodiesInFlash(*booted));
            } else {
                EXPECT_EQ(state.bootSource, sim::BootSource::Configured);
            }

            // What the user sees: one record, with the version the card runs and the
            // region code of the image it came from.
            ASSERT_TRUE(theDevices.Scan(nullptr));
            ASSERT_EQ(theDevices.m_Devices.size(), 1u);
            const DeviceRecord& r = theDevices.m_Devices[0];
            EXPECT_EQ(r.Info.FirmwareMajor, state.firmwareMajor);
            EXPECT_EQ(r.Info.FirmwareMinor, state.firmwareMinor);
            EXPECT_EQ(r.RegionCode, booted ? booted->regionCode : 0);

            // The second run takes the region the scan's record chooses: a cut that
            // left no upgrade header sends it to the factory region.
            int regionFlag = UsesUpgradeRegion(s.package.regionCode, r.RegionCode) ? 0 : 1;
            ASSERT_EQ(Run(), STATUS_VERIFIED);
            std::vector<uint8_t> header = qvtest::HeaderBytes(s.package);
            EXPECT_EQ(sim::PeekFlash(0, regionFlag == 0 ? kUpgradeHeader : kBase,
                                     static_cast<uint32_t>(header.size())),
                      header);
            EXPECT_TRUE(BodiesInFlash(s.package, regionFlag));
            ASSERT_TRUE(sim::Reboot(0));
            EXPECT_EQ(sim::Inspect(0)->firmwareMajor, 1u);
            EXPECT_EQ(sim::Inspect(0)->firmwareMinor, 6u);
            EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
        }
    }
    RecordProperty("cut_points", cutPoints);
    std::printf("power cuts tried: %d\n", cutPoints);
}

TEST_F(PowerCut, HandlesFromBeforeTheCutStayDeadAfterPowerOn) {
    Prepare(Scenarios()[0]);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(sim::PowerOn(0)); // no cut yet
    os::HANDLE before = simtest::Open(0);
    ASSERT_TRUE(os::IsValidHandle(before));
    ASSERT_TRUE(sim::PowerCut(0, 0));
    std::vector<uint8_t> out;
    EXPECT_EQ(simtest::Read(before, kBase, 16, &out).error, os::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(sim::Inspect(0)->present);
    EXPECT_FALSE(theDevices.Scan(nullptr));
    ASSERT_TRUE(sim::PowerOn(0));
    EXPECT_EQ(simtest::Read(before, kBase, 16, &out).error, os::ERROR_DEVICE_NOT_CONNECTED);
    // The dead handle holds no share of the filter: the scan opens it exclusively.
    ASSERT_TRUE(theDevices.Scan(nullptr));
    EXPECT_TRUE(os::CloseHandle(before));
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
}

TEST_F(PowerCut, ACutEraseOrWriteStopsPartWay) {
    // Three sectors of data, erased; or three sectors erased, written. The cut leaves
    // a prefix done and the rest as it was, at a point the card's seed chooses.
    constexpr uint32_t kAt = kBase + 0x10000, kLength = 3 * 4096;
    std::vector<uint8_t> data = Body(kLength, 9), blank(kLength, 0xFF);
    struct Case {
        const char* name;
        bool erase;
    };
    for (Case c : {Case{"erase", true}, Case{"write", false}}) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>& before = c.erase ? data : blank;
        const std::vector<uint8_t>& after = c.erase ? blank : data;
        std::set<size_t> stops;
        for (int seed = 1; seed <= 4; ++seed) {
            Card card = TheCard();
            card.extra = {"Seed=" + std::to_string(seed)};
            TearDown();
            dir.emplace();
            ASSERT_TRUE(qvtest::LoadCards(*dir, {card}));
            ASSERT_TRUE(sim::PokeFlash(0, kAt, before));
            os::HANDLE h = simtest::Open(0);
            ASSERT_TRUE(sim::PowerCut(0, 0));
            simtest::Reply reply =
                c.erase ? simtest::Erase(h, kAt, kLength) : simtest::Write(h, kAt, data);
            EXPECT_FALSE(reply.ok);
            os::CloseHandle(h);
            ASSERT_TRUE(sim::PowerOn(0));
            std::vector<uint8_t> now = sim::PeekFlash(0, kAt, kLength);
            size_t stop = 0;
            while (stop < kLength && now[stop] == after[stop])
                ++stop;
            EXPECT_TRUE(std::equal(now.begin() + stop, now.end(), before.begin() + stop));
            EXPECT_LT(stop, kLength);
            stops.insert(stop);
        }
        EXPECT_GT(stops.size(), 1u);       // the seed moves the point
        EXPECT_GT(*stops.rbegin(), 4096u); // a whole sector done and more, for some seed
    }
}
