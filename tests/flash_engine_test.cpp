// The flash engine over an emulated card: the requests of a run in order, the
// image it leaves, the progress it reports, and every way an attempt fails.
#include "device/device_table.h"
#include "flash/flash_engine.h"
#include "flash/flash_region.h"
#include "flash/status_codes.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "support/failing_new.h"
#include "support/sim_cards.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>

using qvtest::Card;
using qvtest::PackageFor;

namespace {

constexpr uint32_t kBase = 0x100000;

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}
std::string Req(const char* op, uint32_t addr, uint32_t len) {
    return std::string("ch=0 op=") + op + " addr=" + Hex(addr) + " len=" + std::to_string(len) +
           " ok=1";
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

class FlashEngine : public ::testing::Test {
protected:
    void TearDown() override {
        sim::WatchJournal({});
        samples.clear();
        FreeBodies(&package);
        theDevices.Empty();
        sim::Reset();
    }
    // Loads one card, scans it and reads `contents` as the catalogue would.
    void Prepare(const PackageContents& contents, std::vector<std::string> extra = {}) {
        card.flashBase = kBase;
        card.extra = std::move(extra);
        ASSERT_TRUE(qvtest::LoadCards(dir, {card}));
        ASSERT_TRUE(theDevices.Scan(nullptr));
        qvtest::WriteFile(dir / "p.qvf", BuildPackage(contents));
        ASSERT_TRUE(ReadPackage(qvtest::ProgramPath(dir / "p.qvf").c_str(), &package));
        ASSERT_TRUE(VerifyChecksums(package));
        sim::ClearJournal();
        // The status code and percent as each request reaches the card.
        sim::WatchJournal([this](const std::string& line) {
            if (line.find(" op=open") == std::string::npos)
                samples.push_back(std::to_string(status.load()) + " " +
                                  std::to_string(percent.load()));
        });
    }
    int Program(int regionFlag) {
        return ProgramFlash(0, package, FlashProgress{status, percent, attempt}, regionFlag);
    }
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const std::string& l : sim::Journal())
            if (l.find(" op=open") == std::string::npos)
                out.push_back(l);
        return out;
    }
    int Count(const std::string& line) {
        auto j = sim::Journal();
        return static_cast<int>(std::count(j.begin(), j.end(), line));
    }
    void ExpectFlashHolds(uint32_t address, const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(sim::PeekFlash(0, address, static_cast<uint32_t>(bytes.size())), bytes)
            << "at " << Hex(address);
    }

    qvtest::TempDir dir;
    Card card;
    PackageRecord package{};
    std::atomic<int32_t> status{0}, percent{0}, attempt{0};
    std::vector<std::string> samples;
};

std::string Sample(int status, uint64_t done, uint64_t total) {
    return std::to_string(status) + " " + std::to_string(done * 100 / total);
}

// An upgrade-region package: a section of two chunks, a CLR section, an empty
// section, and a factory section that the upgrade region passes over.
PackageContents MixedPackage(const Card& card, const std::vector<uint8_t>& main,
                             const std::vector<uint8_t>& clr) {
    return PackageFor(card, 1, 6, 2,
                      {{"Upgrade.Main", 0x110000, main},
                       {"Upgrade.CLR", 0x130000, clr},
                       {"Upgrade.Empty", 0x140000, {}},
                       {"Factory.Boot", 0x150000, Pattern(100, 3)}});
}

class FlashEngineRun : public FlashEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(FlashEngineRun, ASuccessfulAttemptInOrderLeavesThePackageInFlash) {
    const bool pending = GetParam();
    const auto main = Pattern(70000, 1);
    const auto clr = Pattern(5000, 9);
    const PackageContents contents = MixedPackage(card, main, clr);
    // Pending: every request of the run, reads too, completes on the driver thread.
    Prepare(contents,
            pending ? std::vector<std::string>{"Pending=all"} : std::vector<std::string>{});
    sim::PokeFlash(0, 0x130000, Pattern(5000, 77)); // a CLR range holding old data
    const uint32_t hs = HeaderSizeFor(4), header = kBase + 4096;

    EXPECT_EQ(Program(0), 1);
    EXPECT_EQ(status, STATUS_VERIFIED);
    // The CLR section counts in the total but is never verified.
    EXPECT_EQ(percent, static_cast<int32_t>((hs + 70000) * 100 / (hs + 75000)));
    EXPECT_EQ(attempt, 0);
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{Req("erase", header, hs), Req("erase", 0x110000, 65536),
                                        Req("erase", 0x120000, 4464), Req("erase", 0x130000, 5000),
                                        Req("read", 0x130000, 5000), Req("write", 0x110000, 65536),
                                        Req("write", 0x120000, 4464), Req("write", header, hs),
                                        Req("read", header, hs), Req("read", 0x110000, 65536),
                                        Req("read", 0x120000, 4464)}));
    // Erasing ends at 100 with the blank check; writing starts again from 0.
    const uint64_t t = hs + 75000;
    EXPECT_EQ(samples, (std::vector<std::string>{
                           Sample(3, 0, t), Sample(3, hs, t), Sample(3, hs + 65536, t),
                           Sample(3, hs + 70000, t), Sample(3, t, t), Sample(5, 0, t),
                           Sample(5, 65536, t), Sample(5, 70000, t), Sample(7, hs + 70000, t),
                           Sample(7, hs, t), Sample(7, hs + 65536, t)}));
    ExpectFlashHolds(header, qvtest::HeaderBytes(contents));
    ExpectFlashHolds(0x110000, main);
    ExpectFlashHolds(0x130000, std::vector<uint8_t>(5000, 0xFF));
    ExpectFlashHolds(0x150000, std::vector<uint8_t>(100, 0xFF));
    ExpectFlashHolds(kBase, std::vector<uint8_t>(157, 0xFF));
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), 0u);
}

INSTANTIATE_TEST_SUITE_P(CompletedAtOnceOrPending, FlashEngineRun, ::testing::Bool());

TEST_F(FlashEngine, TheFactoryRegionPassesOverUpgradeSectionsAndKeepsItsClrSections) {
    const auto boot = Pattern(3000, 5);
    const PackageContents contents = PackageFor(card, 1, 6, 1,
                                                {{"Upgrade.CLR", 0x130000, Pattern(10, 1)},
                                                 {"Factory.Boot", 0x150000, boot},
                                                 {"Factory.CLR.X", 0x160000, Pattern(4096, 2)}});
    Prepare(contents);
    const uint32_t hs = HeaderSizeFor(3);
    EXPECT_EQ(Program(1), 1);
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{Req("erase", kBase, hs), Req("erase", 0x150000, 3000),
                                        Req("erase", 0x160000, 4096), Req("read", 0x160000, 4096),
                                        Req("write", 0x150000, 3000), Req("write", kBase, hs),
                                        Req("read", kBase, hs), Req("read", 0x150000, 3000)}));
    ExpectFlashHolds(kBase, qvtest::HeaderBytes(contents));
    ExpectFlashHolds(0x150000, boot);
}

TEST_F(FlashEngine, ARegionWithoutSectionsWritesTheHeaderOnly) {
    Prepare(PackageFor(card, 1, 6, 2, {{"Factory.Boot", 0x150000, Pattern(100, 1)}}));
    const uint32_t hs = HeaderSizeFor(1), header = kBase + 4096;
    EXPECT_EQ(Program(0), 1);
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{Req("erase", header, hs), Req("write", header, hs),
                                        Req("read", header, hs)}));
    // Each phase ends at 100; the write phase starts from 0.
    EXPECT_EQ(samples, (std::vector<std::string>{"3 0", "5 0", "7 100"}));
    EXPECT_EQ(status, STATUS_VERIFIED);
    EXPECT_EQ(percent, 100);
}

TEST_F(FlashEngine, AHeaderThatReadsBackWrongIsAWriteError) {
    // Every read flips a bit: the header read-back never matches.
    Prepare(PackageFor(card, 1, 6, 2, {{"Upgrade.Main", 0x110000, Pattern(1000, 1)}}),
            {"Faults=read:flip@*"});
    EXPECT_EQ(Program(0), 0);
    EXPECT_EQ(status, STATUS_WRITE_ERROR);
    EXPECT_EQ(attempt, 2);
    EXPECT_EQ(Count(Req("erase", kBase + 4096, HeaderSizeFor(1))), 3);
}

TEST_F(FlashEngine, AFailedFirstAttemptIsFollowedByASecondOnTheSameHandle) {
    Prepare(PackageFor(card, 1, 6, 2, {{"Upgrade.Main", 0x110000, Pattern(1000, 1)}}),
            {"Faults=erase:fail@1"});
    EXPECT_EQ(Program(0), 1);
    EXPECT_EQ(status, STATUS_VERIFIED);
    EXPECT_EQ(attempt, 1);
    EXPECT_EQ(Count("ch=0 op=open ok=1"), 1);
}

struct FailureCase {
    const char* what;
    std::string faults;
    int status;
    int percent; // where the last attempt left it
};

class FlashEngineFailures : public FlashEngine,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FlashEngineFailures, ThreeFailedAttemptsKeepTheLastCode) {
    const FailureCase& c = GetParam();
    // One plain section and one CLR section. The scan made reads 1 and 2; then each
    // attempt reads the blank check, the header read-back and the section verify,
    // as far as it gets. The percents are of 213 header bytes, 1000 and 100.
    Prepare(PackageFor(card, 1, 6, 2,
                       {{"Upgrade.Main", 0x110000, Pattern(1000, 1)},
                        {"Upgrade.CLR", 0x130000, Pattern(100, 2)}}),
            {"Faults=" + c.faults});
    sim::PokeFlash(0, 0x130000, Pattern(100, 5));
    EXPECT_EQ(Program(0), 0) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(percent, c.percent) << c.what;
    EXPECT_EQ(attempt, 2) << c.what;
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashEngineFailures,
    ::testing::Values(
        FailureCase{"erase fails", "erase:fail@*", STATUS_ERASE_ERROR, 0},
        FailureCase{"erase stores nothing: the CLR range is not blank", "erase:lie@*",
                    STATUS_ERASE_ERROR, 100},
        FailureCase{"blank check read fails", "read:fail@3,read:fail@4,read:fail@5",
                    STATUS_ERASE_ERROR, 100},
        FailureCase{"blank check read is short", "read:short@3,read:short@4,read:short@5",
                    STATUS_ERASE_ERROR, 100},
        FailureCase{"write fails", "write:fail@*", STATUS_WRITE_ERROR, 0},
        FailureCase{"write stores nothing", "write:lie@*", STATUS_WRITE_ERROR, 92},
        FailureCase{"header write fails", "write:fail@2,write:fail@4,write:fail@6",
                    STATUS_WRITE_ERROR, 76},
        FailureCase{"header read-back fails", "read:fail@4,read:fail@6,read:fail@8",
                    STATUS_WRITE_ERROR, 92},
        FailureCase{"section verify fails", "read:fail@5,read:fail@8,read:fail@11",
                    STATUS_VERIFY_ERROR, 16},
        FailureCase{"section verify is short", "read:short@5,read:short@8,read:short@11",
                    STATUS_VERIFY_ERROR, 16},
        FailureCase{"section verify differs", "read:flip@5,read:flip@8,read:flip@11",
                    STATUS_VERIFY_ERROR, 16},
        // The first attempt ends at the write, the next two at the erase.
        FailureCase{"the channel vanishes", "write:vanish@1", STATUS_ERASE_ERROR, 0}));

// The blank check of the engine and the CLR comparison of the verify: the first byte
// that is not 0xFF, wherever it lies, and none in bytes all erased.
TEST(ErasedBytes, TheFirstByteNotErasedIsFound) {
    struct Case {
        uint32_t length;
        uint32_t odd; // the offset of the one byte that is not 0xFF; UINT32_MAX: none
    };
    for (Case c : {Case{0, UINT32_MAX}, Case{1, UINT32_MAX}, Case{1, 0}, Case{65536, UINT32_MAX},
                   Case{65536, 0}, Case{65536, 1}, Case{65536, 4097}, Case{65536, 65535}}) {
        std::vector<uint8_t> bytes(c.length, 0xFF);
        if (c.odd != UINT32_MAX)
            bytes[c.odd] = 0xFE;
        EXPECT_EQ(FirstUnerased(bytes.data(), c.length), c.odd == UINT32_MAX ? c.length : c.odd)
            << c.length << " bytes, odd at " << c.odd;
    }
    // Bytes equal to each other but not erased are not blank.
    std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(FirstUnerased(zeros.data(), 4096), 0u);
}

// Every comparison of the engine looks at the whole of what it read back, up to its last
// byte: one byte left as it was at the very end of a chunk (or of the header) fails the
// attempt. The erase of that chunk stores nothing, so the byte is what the flash held;
// a write can only clear bits, so elsewhere the package's bytes are what it gets.
struct LastByteCase {
    const char* what;
    bool clr;        // the section is a CLR range (blank-checked) rather than an image
    uint32_t at;     // offset of the odd byte in the section; UINT32_MAX: the header
    const char* lie; // the erase requests that store nothing, one per attempt
    int status;
};

class LastByteOfAChunk : public FlashEngine, public ::testing::WithParamInterface<LastByteCase> {};

TEST_P(LastByteOfAChunk, FailsTheAttempt) {
    const LastByteCase& c = GetParam();
    // For the header case a body whose byte sum reaches the header's very last byte.
    const auto body =
        c.at == UINT32_MAX ? std::vector<uint8_t>(2 * 65536, 0xFF) : Pattern(2 * 65536, 1);
    const PackageContents contents =
        PackageFor(card, 1, 6, 2, {{c.clr ? "Upgrade.CLR" : "Upgrade.Main", 0x110000, body}});
    Prepare(contents, {std::string("Faults=") + c.lie});
    const uint32_t header = kBase + 4096;
    if (c.at == UINT32_MAX) {
        std::vector<uint8_t> bytes = qvtest::HeaderBytes(contents);
        ASSERT_NE(bytes.back(), 0);
        bytes.back() = 0;
        sim::PokeFlash(0, header, bytes);
    } else {
        // What the flash held before: blank (CLR) or the image itself, but one byte.
        std::vector<uint8_t> old = c.clr ? std::vector<uint8_t>(body.size(), 0xFF) : body;
        ASSERT_NE(old[c.at], 0);
        old[c.at] = c.clr ? 0x7F : 0;
        sim::PokeFlash(0, 0x110000, old);
    }
    EXPECT_EQ(Program(0), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(attempt, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Comparisons, LastByteOfAChunk,
    ::testing::Values(
        // Erases: the header area, then the section's two chunks; three per attempt.
        LastByteCase{"blank check, end of the first chunk", true, 65535,
                     "erase:lie@2,erase:lie@5,erase:lie@8", STATUS_ERASE_ERROR},
        LastByteCase{"blank check, end of the CLR range", true, 2 * 65536 - 1,
                     "erase:lie@3,erase:lie@6,erase:lie@9", STATUS_ERASE_ERROR},
        LastByteCase{"verify, end of the first chunk", false, 65535,
                     "erase:lie@2,erase:lie@5,erase:lie@8", STATUS_VERIFY_ERROR},
        LastByteCase{"verify, end of the section", false, 2 * 65536 - 1,
                     "erase:lie@3,erase:lie@6,erase:lie@9", STATUS_VERIFY_ERROR},
        LastByteCase{"header read-back, its last byte", false, UINT32_MAX,
                     "erase:lie@1,erase:lie@4,erase:lie@7", STATUS_WRITE_ERROR}),
    [](const auto& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name;
    });

// Whatever the fields held before (here an earlier run's success), a channel that does
// not open ends as an erase error of its first attempt.
TEST_F(FlashEngine, AChannelThatCannotBeOpenedIsAnEraseErrorOfItsFirstAttempt) {
    Prepare(PackageFor(card, 1, 6, 2, {{"Upgrade.Main", 0x110000, Pattern(10, 1)}}),
            {"Faults=open:fail@2"});
    status = STATUS_SUCCESS;
    percent = 55;
    attempt = 1;
    EXPECT_EQ(Program(0), 0);
    EXPECT_EQ(status, STATUS_ERASE_ERROR);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(attempt, 0);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(FlashEngine, WithAClrSectionTheWritePhaseEndsBelowOneHundred) {
    // The header read-back (read 4, 6, 8: after the scan's two reads and each
    // attempt's blank check) fails, so the percent stays where the write phase left it.
    Prepare(PackageFor(card, 1, 6, 2,
                       {{"Upgrade.Main", 0x110000, Pattern(70000, 1)},
                        {"Upgrade.CLR", 0x130000, Pattern(5000, 2)}}),
            {"Faults=read:fail@4,read:fail@6,read:fail@8"});
    const uint64_t hs = HeaderSizeFor(2), total = hs + 70000 + 5000;
    EXPECT_EQ(Program(0), 0);
    EXPECT_EQ(status, STATUS_WRITE_ERROR);
    EXPECT_EQ(percent, static_cast<int32_t>((hs + 70000) * 100 / total));
    EXPECT_LT(percent, 100);
}

TEST_F(FlashEngine, ASectionOutsideTheFlashIsARefusedRequest) {
    Prepare(PackageFor(card, 1, 6, 2, {{"Upgrade.Far", 0x400000, Pattern(10, 1)}}));
    EXPECT_EQ(Program(0), 0);
    EXPECT_EQ(status, STATUS_ERASE_ERROR);
    EXPECT_EQ(Count("ch=0 op=erase addr=0x400000 len=10 ok=0"), 3);
}

TEST_F(FlashEngine, NothingPastTheAddressSpaceWrapsToTheStartOfTheFlash) {
    struct WrapCase {
        const char* what;
        uint32_t sectionAddress;
        uint32_t flashBase; // as the driver reports it
        int regionFlag;
        std::vector<std::string> requests;
    };
    const uint32_t hs = HeaderSizeFor(1);
    const WrapCase cases[] = {
        {"a section", 0xFFFFF000u, kBase, 0,
         std::vector<std::string>(3, Req("erase", kBase + 4096, hs))},
        {"the upgrade header at 4 GiB", 0x1000, 0xFFFFF000u, 0, {}},
        {"the factory header across 4 GiB", 0x1000, 0xFFFFFFA0u, 1, {}},
    };
    for (const WrapCase& c : cases) {
        Prepare(PackageFor(card, 1, 6, 2,
                           {{c.regionFlag == 0 ? "Upgrade.Wrap" : "Factory.Wrap", c.sectionAddress,
                             Pattern(0x2000, 1)}}));
        theDevices.m_Devices[0].FlashInfo.FlashBaseAddress = c.flashBase;
        EXPECT_EQ(Program(c.regionFlag), 0) << c.what;
        EXPECT_EQ(status, STATUS_ERASE_ERROR) << c.what;
        EXPECT_EQ(Requests(), c.requests) << c.what;
        TearDown();
    }
}

TEST_F(FlashEngine, BuffersWithoutMemoryEndTheRunAsAnEraseErrorWithoutRequests) {
    Prepare(PackageFor(card, 1, 6, 2, {{"Upgrade.Main", 0x110000, Pattern(1000, 1)}}));
    status = 0;
    percent = 55;
    attempt = 1;
    qvtest::FailAllocations([](size_t n) { return n >= QVCAP_MAX_FLASH_CHUNK; }, 1);
    EXPECT_EQ(Program(0), 0);
    EXPECT_EQ(qvtest::FailuresToCome(), 0);
    EXPECT_EQ(status, STATUS_ERASE_ERROR);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(attempt, 0);
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
}

} // namespace
