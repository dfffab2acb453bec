// Discovery over emulated cards: which filters are opened, what each is asked and in
// which order, which header copy decides the region code, and what stays open.
#include "device/device_table.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "support/sim_cards.h"

#include <gtest/gtest.h>

#include <cstring>

using qvtest::Card;
using qvtest::HeaderBytes;
using qvtest::PackageFor;

namespace {

// The space after the channel keeps "ch=1" from also matching the lines of "ch=10". The lines stay
// in the journal's order, which the tests compare.
std::vector<std::string> Lines(const std::vector<std::string>& all, const std::string& channel) {
    std::vector<std::string> out;
    for (const std::string& l : all)
        if (l.rfind(channel + " ", 0) == 0)
            out.push_back(l);
    return out;
}

class DeviceTable : public ::testing::Test {
protected:
    void TearDown() override {
        theDevices.Empty();
        sim::Reset();
    }
    // Called after scans that succeed and after scans that fail: neither may leave a device
    // handle, an information set or an event behind.
    void ExpectNothingOpen() {
        EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
        EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
        EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), 0u);
    }
    qvtest::TempDir dir;
    // A made-up value, so that the tests can recognise it when the table gives it back.
    os::HWND window = reinterpret_cast<os::HWND>(uintptr_t{0x1234});
};

} // namespace

// The number after ch= in the journal is the card's place in the list, so 1 is the audio filter, 4
// the webcam and 5 the long path.
TEST_F(DeviceTable, OnlyVideoCaptureFiltersOfTheFamilyAreProbedInOrder) {
    Card plain;
    Card audio;
    audio.extra = {"VideoAlias=0"};
    Card removed;
    removed.extra = {"VideoAlias=removed"};
    Card noflags;
    noflags.extra = {"VideoAlias=noflags"};
    Card webcam;
    webcam.extra = {"OtherMaker=1"};
    Card longPath;
    longPath.extra = {"DevicePath=\\\\?\\qvcap#" + std::string(260, 'x')};
    Card upgraded;
    upgraded.channel = 6;
    // Paths of 259, 260 and 261 characters all fit the walk's detail buffer; only the
    // first fits the record with its terminator.
    std::vector<Card> cards = {plain, audio, removed, noflags, webcam, longPath, upgraded};
    for (size_t length : {259, 260, 261}) {
        Card c;
        c.channel = static_cast<uint8_t>(cards.size());
        // The prefix has 10 characters and the closing # is one more, so length - 11 letters fill
        // the rest: 248 of them for a path of 259.
        c.extra = {"DevicePath=\\\\?\\qvcap#" + std::string(length - 11, 'p') + "#"};
        cards.push_back(c);
    }
    ASSERT_TRUE(qvtest::LoadCards(dir, cards));
    ASSERT_EQ(sim::DevicePath(7).size(), 259u);
    ASSERT_EQ(sim::DevicePath(9).size(), 261u);
    // Channel 6 runs the image of its upgrade region.
    sim::PokeFlash(6, upgraded.flashBase + 4096, HeaderBytes(PackageFor(upgraded, 2, 1, 3)));
    // Until it is rebooted the card goes on reporting its old version. The header just written
    // says 2.1, and the probe takes its region code only if the running version agrees.
    sim::Reboot(6);
    // From here on the journal shows what Scan itself sends, not what the preparation caused.
    sim::ClearJournal();

    EXPECT_TRUE(theDevices.Scan(window));
    EXPECT_EQ(theDevices.m_hWndParent, window);
    ASSERT_EQ(theDevices.m_Devices.size(), 3u);
    EXPECT_EQ(std::u16string(theDevices.m_Devices[0].DevicePath), sim::DevicePath(0));
    EXPECT_EQ(std::u16string(theDevices.m_Devices[1].DevicePath), sim::DevicePath(6));
    EXPECT_EQ(std::u16string(theDevices.m_Devices[2].DevicePath), sim::DevicePath(7));

    // The upgrade region of card 0 is blank, so the probe goes on from 0x101000 to the factory
    // copy at 0x100000. That makes seven lines, against six for card 6, whose first copy already
    // decides.
    auto journal = sim::Journal();
    EXPECT_EQ(Lines(journal, "ch=0"),
              (std::vector<std::string>{"ch=0 op=open ok=1", "ch=0 op=setsupport ok=1",
                                        "ch=0 op=info ok=1", "ch=0 op=flashinfo ok=1",
                                        "ch=0 op=instanceid ok=1",
                                        "ch=0 op=read addr=0x101000 len=157 ok=1",
                                        "ch=0 op=read addr=0x100000 len=157 ok=1"}));
    // These cards are dropped before they are opened, so not even an open may appear. The webcam
    // differs: it is opened, and let go when it refuses the first request.
    for (const char* never : {"ch=1", "ch=2", "ch=3", "ch=5", "ch=8", "ch=9"})
        EXPECT_TRUE(Lines(journal, never).empty()) << never << " was sent a request";
    EXPECT_EQ(Lines(journal, "ch=4"),
              (std::vector<std::string>{"ch=4 op=open ok=1", "ch=4 op=setsupport ok=0"}));
    auto six = Lines(journal, "ch=6");
    ASSERT_EQ(six.size(), 6u) << "the factory copy is not read";
    EXPECT_EQ(six.back(), "ch=6 op=read addr=0x101000 len=157 ok=1");
    EXPECT_EQ(theDevices.m_Devices[1].RegionCode, 3);
    EXPECT_EQ(theDevices.m_Devices[1].Info.FirmwareMajor, 2);
    ExpectNothingOpen();
}

TEST_F(DeviceTable, TheRecordHoldsWhatTheDriverDelivered) {
    Card c;
    c.product = 0xBEEF;
    c.rev = 'C';
    c.variant = 7;
    c.firmware = "1.5";
    c.board = 3;
    c.channel = 2;
    c.name = "Quad HD 3";
    std::string longId(130, 'I');
    // In UTF-16 the 130 characters take 260 bytes.
    c.extra = {"InstanceId=" + longId};
    ASSERT_TRUE(qvtest::LoadCards(dir, {c}));
    ASSERT_TRUE(theDevices.Scan(window));
    const DeviceRecord& r = theDevices.m_Devices[0];
    EXPECT_EQ(r.Info.ProductId, 0xBEEF);
    EXPECT_EQ(r.Info.HardwareRev, 'C');
    EXPECT_EQ(r.Info.HardwareVariant, 7);
    uint32_t word;
    // Offset 6 is not a multiple of four, so the word is copied out and not read through a
    // pointer. On a little-endian machine the minor version 5 is its low half and the major
    // version 1 its high half.
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(&r.Info) + 6, 4);
    EXPECT_EQ(word, 0x00010005u) << "version 1.5 as one word";
    EXPECT_EQ(r.Info.DriverVersion, 0x0205);
    EXPECT_EQ(r.Info.DriverBuild, 1234);
    EXPECT_STREQ(r.Info.DeviceName, "Quad HD 3");
    EXPECT_EQ(r.Info.BoardIndex, 3);
    EXPECT_EQ(r.Info.ChannelIndex, 2);
    EXPECT_EQ(r.FlashInfo.FlashBaseAddress, c.flashBase);
    // 260 bytes of id without a terminator still read as a text of 130 characters.
    EXPECT_EQ(std::u16string(r.InstanceId), std::u16string(longId.begin(), longId.end()));
    // Both header regions of this card are blank, so no copy supplies a region code and it stays
    // 0.
    EXPECT_EQ(r.RegionCode, 0);
}

struct CopyCase {
    const char* what;
    // The header copies placed at the upgrade and factory header addresses (empty:
    // the region stays blank).
    std::function<std::vector<uint8_t>(const Card&)> upgrade, factory;
    uint16_t region; // expected RegionCode
    bool factoryRead;
};

// Deriving from DeviceTable brings its TearDown along, so the global table and the simulated cards
// are reset between the cases.
class ProbeCopies : public DeviceTable, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ProbeCopies, DecideTheRegionCode) {
    const CopyCase& c = GetParam();
    Card card; // runs 1.5 unless a valid header says otherwise
    ASSERT_TRUE(qvtest::LoadCards(dir, {card}));
    // A null function gives an empty vector, and the region is then not written at all. There is
    // no reboot afterwards, so the card still runs 1.5 whatever version the copies claim.
    std::vector<uint8_t> up = c.upgrade ? c.upgrade(card) : std::vector<uint8_t>{};
    std::vector<uint8_t> fac = c.factory ? c.factory(card) : std::vector<uint8_t>{};
    if (!up.empty())
        sim::PokeFlash(0, card.flashBase + 4096, up);
    if (!fac.empty())
        sim::PokeFlash(0, card.flashBase, fac);
    sim::ClearJournal();
    ASSERT_TRUE(theDevices.Scan(window));
    EXPECT_EQ(theDevices.m_Devices[0].RegionCode, c.region) << c.what;
    bool factoryRead = false;
    // The exact line is looked for, so a read of the factory address with another length or a
    // failed one would not count.
    for (const std::string& l : sim::Journal())
        factoryRead |= l == "ch=0 op=read addr=0x100000 len=157 ok=1";
    EXPECT_EQ(factoryRead, c.factoryRead) << c.what;
}

namespace {
std::vector<uint8_t> Header(const Card& card, uint16_t major, uint16_t minor, uint16_t region) {
    return HeaderBytes(PackageFor(card, major, minor, region));
}
// One byte is replaced after the header has been built, and no checksum is renewed. Accepted
// copies made this way therefore also show that the probe does not verify the checksum.
std::vector<uint8_t> Modified(std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}
} // namespace

// An upgrade copy must agree in magic, header size, product, variant and both version numbers;
// revision and checksum do not matter. If it is turned down, the factory copy is read and needs
// only the running version. The region codes of the two copies differ wherever both are given, so
// the result tells which one was used. The size 158 fits no section count, since each entry adds
// 28 to 157.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeCopies,
    ::testing::Values(CopyCase{"upgrade copy describes the running image",
                               [](const Card& c) { return Header(c, 1, 5, 4); }, nullptr, 4, false},
                      CopyCase{"upgrade copy differs only in revision",
                               [](const Card& c) { return Modified(Header(c, 1, 5, 4), 14, 'Z'); },
                               nullptr, 4, false},
                      CopyCase{"upgrade copy with a wrong checksum is still accepted",
                               [](const Card& c) { return Modified(Header(c, 1, 5, 4), 4, 0); },
                               nullptr, 4, false},
                      CopyCase{"upgrade copy of another version",
                               [](const Card& c) { return Header(c, 1, 6, 4); },
                               [](const Card& c) { return Header(c, 1, 5, 1); }, 1, true},
                      CopyCase{"upgrade copy of another major version only",
                               [](const Card& c) { return Header(c, 2, 5, 4); },
                               [](const Card& c) { return Header(c, 1, 5, 1); }, 1, true},
                      CopyCase{"upgrade copy of another product",
                               [](const Card& c) { return Modified(Header(c, 1, 5, 4), 12, 0x55); },
                               [](const Card& c) { return Header(c, 1, 5, 1); }, 1, true},
                      CopyCase{"upgrade copy of another variant",
                               [](const Card& c) { return Modified(Header(c, 1, 5, 4), 15, 9); },
                               [](const Card& c) { return Header(c, 1, 5, 1); }, 1, true},
                      CopyCase{"upgrade copy with a bad header size",
                               [](const Card& c) { return Modified(Header(c, 1, 5, 4), 10, 158); },
                               [](const Card& c) { return Header(c, 1, 5, 6); }, 6, true},
                      CopyCase{"upgrade copy with a bad magic",
                               [](const Card& c) { return Modified(Header(c, 1, 5, 4), 0, 'X'); },
                               [](const Card& c) { return Header(c, 1, 5, 6); }, 6, true},
                      CopyCase{"blank upgrade region, factory copy of the running version", nullptr,
                               [](const Card& c) { return Header(c, 1, 5, 7); }, 7, true},
                      CopyCase{"blank upgrade region, factory copy of another version", nullptr,
                               [](const Card& c) { return Header(c, 1, 4, 7); }, 0, true},
                      CopyCase{"factory copy judged by its version only", nullptr,
                               [](const Card& c) {
                                   // Any of these changes except the second product byte has its
                                   // like among the upgrade cases, where it gets the copy refused.
                                   // Here the untouched version 1.5 is enough for region 8 to be
                                   // taken.
                                   auto b = Header(c, 1, 5, 8);
                                   b[0] = 'X';   // magic
                                   b[12] = 0x77; // product, both bytes
                                   b[13] = 0x66;
                                   b[15] = 0x55; // variant
                                   b[10] = 1;    // header size
                                   return b;
                               },
                               8, true},
                      CopyCase{"both regions blank", nullptr, nullptr, 0, true}));

TEST_F(DeviceTable, AFailingRequestLeavesTheChannelOutAndClosesIt) {
    // The number behind the @ tells which request of that kind fails. With both regions blank a
    // probe makes two reads, so the list covers the upgrade copy, the factory copy and every other
    // request of the probe.
    const char* faults[] = {"setsupport:fail@1", "info:fail@1", "flashinfo:fail@1",
                            "instanceid:fail@1", "read:fail@1", "read:fail@2",
                            "open:fail@1"};
    for (const char* rule : faults) {
        Card bad;
        bad.extra = {std::string("Faults=") + rule};
        Card good;
        ASSERT_TRUE(qvtest::LoadCards(dir, {bad, good}));
        // The scan still succeeds, because the second card is found. Its path proves that the
        // faulty card, which comes first, is the one left out.
        EXPECT_TRUE(theDevices.Scan(window)) << rule;
        ASSERT_EQ(theDevices.m_Devices.size(), 1u) << rule;
        EXPECT_EQ(std::u16string(theDevices.m_Devices[0].DevicePath), sim::DevicePath(1)) << rule;
        ExpectNothingOpen();
    }
}

TEST_F(DeviceTable, AProbeWhoseWaitFailsEndsItsRequestBeforeGivingUp) {
    Card card;
    card.extra = {"Faults=read:hang@1"};
    ASSERT_TRUE(qvtest::LoadCards(dir, {card}));
    // The read never finishes by itself and the wait for it fails. If the probe simply returned,
    // the pending request would still refer to a buffer and an event that are no longer there.
    os::host::FailWaits(1);
    EXPECT_FALSE(theDevices.Scan(window));
    // Switched off right after the scan, so that the failure does not reach the waits of later
    // tests.
    os::host::FailWaits(0);
    // The hung read was cancelled while the probe still waited for it.
    EXPECT_EQ(sim::Journal().back(), "ch=0 op=read addr=0x101000 len=157 ok=0");
    ExpectNothingOpen();
}

TEST_F(DeviceTable, TheByteCountOfAProbeReadIsNotExamined) {
    // A short read of an upgrade copy without sections still holds every field the
    // probe compares; the bytes never delivered read as zero.
    Card card;
    card.extra = {"Faults=read:short@1"};
    // The fault hits the first read, which is the one of the upgrade copy. Were the byte count
    // checked, the channel would be missing or its region code would not be 9.
    ASSERT_TRUE(qvtest::LoadCards(dir, {card}));
    sim::PokeFlash(0, card.flashBase + 4096, Header(card, 1, 5, 9));
    ASSERT_TRUE(theDevices.Scan(window));
    EXPECT_EQ(theDevices.m_Devices[0].RegionCode, 9);
}

TEST_F(DeviceTable, NoFilterMeansAnEmptyTableAndTheWindowIsKept) {
    ASSERT_TRUE(qvtest::LoadCards(dir, {}));
    // False means that no channel was found. The window is stored all the same, so a caller must
    // not take a kept window for a sign of success.
    EXPECT_FALSE(theDevices.Scan(window));
    EXPECT_TRUE(theDevices.m_Devices.empty());
    EXPECT_EQ(theDevices.m_hWndParent, window);
    ExpectNothingOpen();
}

TEST_F(DeviceTable, SixtyFiveChannelsAndASecondScan) {
    std::vector<Card> cards(65);
    // Every channel gets its own number, so the loop at the end can tell from ChannelIndex that
    // none is missing, doubled or out of place.
    for (size_t i = 0; i < cards.size(); ++i)
        cards[i].channel = static_cast<uint8_t>(i);
    ASSERT_TRUE(qvtest::LoadCards(dir, cards));
    ASSERT_TRUE(theDevices.Scan(window));
    EXPECT_EQ(theDevices.m_Devices.size(), 65u);
    // The table is not emptied by hand in between; a scan that merely appended would leave 130
    // records.
    ASSERT_TRUE(theDevices.Scan(window));
    ASSERT_EQ(theDevices.m_Devices.size(), 65u) << "a second scan starts from an empty table";
    for (size_t i = 0; i < 65; ++i)
        EXPECT_EQ(theDevices.m_Devices[i].Info.ChannelIndex, i);
    ExpectNothingOpen();
}
