// The emulated card's driver through the seam: the property set's layouts and
// checks, NOR flash, boot, overlapped completion and sharing.
#include "sim_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>

using namespace simtest;

namespace {

// Adds nothing to SimTest but a name for these tests to run under. The usual course is to load a
// description of the channels, open one by its number, send requests through the handle, and
// compare the reply with what the sim functions show of the card behind it.
class SimCard : public SimTest {};

// Checks the value byte by byte at fixed offsets and not through the structure, so a change in the
// structure's layout cannot hide a change in what the driver sends. The buffer starts as 0xCC,
// which makes a byte the driver leaves unwritten fail the comparisons with zero.
TEST_F(SimCard, DeviceInfoCarriesTheDescribedCardAndItsRunningFirmware) {
    Load(
        {Channel(0).Set("BoardIndex", "7").Set("ChannelIndex", "3").Set("DeviceName", "Left Cam")});
    os::HANDLE h = Open(0);
    ASSERT_TRUE(os::IsValidHandle(h));
    uint8_t info[sizeof(QVCAP_DEVICE_INFO)];
    std::memset(info, 0xCC, sizeof info);
    Reply r = Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, info, sizeof info);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 224u);
    // Joins two bytes with the low one first, so 0x67 0x05 would read as 0x0567.
    auto word = [&](size_t at) { return uint16_t(info[at] | info[at + 1] << 8); };
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(2), 0x0101u);
    EXPECT_EQ(info[4], 'B');
    EXPECT_EQ(info[5], 2u);
    uint32_t version;
    // Offset 6 is not a multiple of four, so the word is copied out and not read through a cast
    // pointer.
    std::memcpy(&version, info + 6, 4);
    EXPECT_EQ(version, 0x00010005u); // firmware 1.5: minor first, as one 32-bit word
    EXPECT_EQ(word(10), 567u);
    EXPECT_EQ(word(12), 0x0304u);
    EXPECT_TRUE(std::all_of(info + 14, info + 78, [](uint8_t b) { return b == 0; }));
    // The name field runs from 78 to 221. "Left Cam" takes 8 bytes, so everything from offset 86
    // on, terminator included, has to be zero.
    EXPECT_STREQ(reinterpret_cast<const char*>(info + 78), "Left Cam");
    EXPECT_TRUE(std::all_of(info + 78 + 8, info + 222, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(info[222], 7u);
    EXPECT_EQ(info[223], 3u);
    EXPECT_TRUE(os::CloseHandle(h));
}

TEST_F(SimCard, AGetIntoALargerBufferReturnsTheValueSize) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    std::vector<uint8_t> big(300, 0xEE);
    Reply r = Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, big.data(), 300);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 224u);
    // Offset 224 is the first byte past the value; it keeps its filler if the driver writes the
    // value and no more.
    EXPECT_EQ(big[224], 0xEE);
    os::CloseHandle(h);
}

TEST_F(SimCard, FlashInfoGivesTheFlashBase) {
    // A base other than the default shows that the reply follows the channel's description.
    Load({Channel(0).Set("FlashBase", "0x7000")});
    os::HANDLE h = Open(0);
    QVCAP_FLASH_INFO info;
    std::memset(&info, 0xCC, sizeof info);
    Reply r = Get(h, KSPROPERTY_QVCAP_FLASH_INFO, &info, sizeof info);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 16u);
    EXPECT_EQ(info.FlashBaseAddress, 0x7000u);
    os::CloseHandle(h);
}

TEST_F(SimCard, InstanceIdIsUtf16AndMayFillAll260Bytes) {
    // Six characters of prefix and 124 of filler make 130, which as UTF-16 is 260 bytes: the whole
    // value, with nothing left for a terminator.
    std::string longId = "QVSIM\\" + std::string(124, 'X');
    ASSERT_EQ(longId.size(), 130u);
    Load({Channel(0), Channel(1).Set("InstanceId", longId)});
    for (int ch = 0; ch < 2; ++ch) {
        os::HANDLE h = Open(ch);
        // One unit more than the 260 bytes asked for. The last one keeps its 0xCC filler and so
        // shows a write past the end.
        char16_t id[131];
        std::memset(id, 0xCC, sizeof id);
        Reply r = Get(h, KSPROPERTY_QVCAP_INSTANCE_ID, id, 260);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, 260u);
        std::u16string expected = sim::InstanceId(ch);
        // Compared by length, since the longest id comes back without a terminator and cannot be
        // read as a C string.
        EXPECT_EQ(std::u16string(id, expected.size()), expected);
        if (ch == 0)
            EXPECT_EQ(id[expected.size()], 0); // a short id is terminated and zero-padded
        else
            EXPECT_EQ(id[130], 0xCCCC); // a 130-character id has no room for a terminator
        os::CloseHandle(h);
    }
    // The loop compares the driver with sim::InstanceId; this ties that function to the configured
    // text, so both cannot be wrong in the same way for channel 1.
    EXPECT_EQ(sim::InstanceId(1), std::u16string(longId.begin(), longId.end()));
}

// Every malformed request fails with the error a kernel-streaming driver gives, with
// no bytes, and the journal records it as failed.
struct BadRequest {
    const char* name;
    // Sends one request on a handle the test has just opened. Each row is built to break one rule,
    // so that the error can be traced to it.
    std::function<Reply(os::HANDLE)> send;
    os::DWORD error;
};

// Builds the request for reading or writing flash: the property header with the given flags,
// followed by the flash address.
KSPROPERTY_QVCAP_FLASH_S FlashRequest(uint32_t flags, uint32_t address) {
    return {Property(KSPROPERTY_QVCAP_FLASH_DATA, flags), address};
}

const BadRequest kBadRequests[] = {
    {"another property set",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET);
         // One flipped bit in the last byte of the GUID is enough to make it another set, so a
         // comparison of only its first fields would let this through.
         p.Set.Data4[7] ^= 1;
         uint8_t v[224];
         return Call(h, &p, sizeof p, v, sizeof v);
     },
     os::ERROR_SET_NOT_FOUND},
    {"set support of another set",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(0, KSPROPERTY_TYPE_SETSUPPORT);
         p.Set = KSCATEGORY_VIDEO;
         return Call(h, &p, sizeof p, nullptr, 0);
     },
     os::ERROR_SET_NOT_FOUND},
    {"unknown property id",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(8, KSPROPERTY_TYPE_GET);
         uint8_t v[16];
         return Call(h, &p, sizeof p, v, sizeof v);
     },
     os::ERROR_NOT_FOUND},
    {"SET of a GET-only property",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_SET);
         uint8_t v[224] = {};
         return Call(h, &p, sizeof p, v, sizeof v);
     },
     os::ERROR_NOT_FOUND},
    {"two flags at once",
     [](os::HANDLE h) {
         // Either flag alone is a well-formed request type. Together they are refused as a bad
         // parameter, unlike the SET above, which is well formed but not supported and gives
         // ERROR_NOT_FOUND.
         KSPROPERTY p =
             Property(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
         uint8_t v[224];
         return Call(h, &p, sizeof p, v, sizeof v);
     },
     os::ERROR_INVALID_PARAMETER},
    {"request shorter than KSPROPERTY",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET);
         uint8_t v[224];
         // KSPROPERTY is 24 bytes, so this length cuts off the last byte of its flags.
         return Call(h, &p, 23, v, sizeof v);
     },
     os::ERROR_INVALID_PARAMETER},
    {"flash request without its address",
     [](os::HANDLE h) {
         KSPROPERTY_QVCAP_FLASH_S p = FlashRequest(KSPROPERTY_TYPE_GET, kBase);
         uint8_t v[16];
         // 24 bytes hold a complete KSPROPERTY but not the address after it, so the general length
         // check passes and the one for flash requests has to refuse it.
         return Call(h, &p, 24, v, sizeof v);
     },
     os::ERROR_INVALID_PARAMETER},
    {"device info into 223 bytes",
     [](os::HANDLE h) {
         // One byte short of the 224 the value needs. The driver has to refuse and not return a
         // truncated value.
         uint8_t v[223];
         return Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, v, sizeof v);
     },
     os::ERROR_INSUFFICIENT_BUFFER},
    {"instance id into 259 bytes",
     [](os::HANDLE h) {
         uint8_t v[259];
         return Get(h, KSPROPERTY_QVCAP_INSTANCE_ID, v, sizeof v);
     },
     os::ERROR_INSUFFICIENT_BUFFER},
    {"flash info into 15 bytes",
     [](os::HANDLE h) {
         uint8_t v[15];
         return Get(h, KSPROPERTY_QVCAP_FLASH_INFO, v, sizeof v);
     },
     os::ERROR_INSUFFICIENT_BUFFER},
    {"flash info without a buffer",
     [](os::HANDLE h) { return Get(h, KSPROPERTY_QVCAP_FLASH_INFO, nullptr, 0); },
     os::ERROR_INSUFFICIENT_BUFFER},
    {"reload with 9", [](os::HANDLE h) { return Reload(h, 9); }, os::ERROR_INVALID_PARAMETER},
    {"reload value of 8 bytes",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(KSPROPERTY_QVCAP_RELOAD, KSPROPERTY_TYPE_SET);
         // The first word is the accepted reload value, which leaves the length of 8 bytes as the
         // reason for refusal.
         uint32_t v[2] = {QVCAP_RELOAD_VALUE, 0};
         return Call(h, &p, sizeof p, v, sizeof v);
     },
     os::ERROR_INVALID_PARAMETER},
    {"erase range of 4 bytes",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
         // Room for the start of the range but not its length. A short range is reported as an
         // insufficient buffer, while a complete range with bad numbers is an invalid parameter.
         uint32_t v = kBase;
         return Call(h, &p, sizeof p, &v, sizeof v);
     },
     os::ERROR_INSUFFICIENT_BUFFER},
    {"erase of nothing", [](os::HANDLE h) { return Erase(h, kBase, 0); },
     os::ERROR_INVALID_PARAMETER},
    {"erase of more than 64 KiB", [](os::HANDLE h) { return Erase(h, kBase, 65537); },
     os::ERROR_INVALID_PARAMETER},
    {"erase below the flash", [](os::HANDLE h) { return Erase(h, kBase - 1, 2); },
     os::ERROR_INVALID_PARAMETER},
    {"erase past the flash's end",
     [](os::HANDLE h) { return Erase(h, kBase + kSize - 4096, 4097); },
     os::ERROR_INVALID_PARAMETER},
    {"read of nothing",
     [](os::HANDLE h) {
         std::vector<uint8_t> out;
         return Read(h, kBase, 0, &out);
     },
     os::ERROR_INVALID_PARAMETER},
    {"read of more than 64 KiB",
     [](os::HANDLE h) {
         std::vector<uint8_t> out;
         // 65536 bytes is the largest transfer the card takes, as the tests below use it; this is
         // one more.
         return Read(h, kBase, 65537, &out);
     },
     os::ERROR_INVALID_PARAMETER},
    {"read below the flash",
     [](os::HANDLE h) {
         std::vector<uint8_t> out;
         // Ends exactly where the flash begins, so no byte of the range is inside it.
         return Read(h, kBase - 157, 157, &out);
     },
     os::ERROR_INVALID_PARAMETER},
    {"read across the flash's end",
     [](os::HANDLE h) {
         std::vector<uint8_t> out;
         // The start is valid but only 100 of the 157 bytes exist, so checking the start address
         // alone would not be enough.
         return Read(h, kBase + kSize - 100, 157, &out);
     },
     os::ERROR_INVALID_PARAMETER},
    {"read at the top of the address space",
     [](os::HANDLE h) {
         std::vector<uint8_t> out;
         // In 32 bits 0xFFFFFFF0 + 157 wraps round to 0x8D. A check that compares such a sum with
         // the end of the flash would take the range for a low one, so the bounds have to hold
         // without overflow.
         return Read(h, 0xFFFFFFF0u, 157, &out);
     },
     os::ERROR_INVALID_PARAMETER},
    {"write past the flash's end", [](os::HANDLE h) { return Write(h, kBase + kSize, {0}); },
     os::ERROR_INVALID_PARAMETER},
    {"another I/O control code",
     [](os::HANDLE h) {
         KSPROPERTY p = Property(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET);
         uint8_t v[224];
         // Starts at 99 so that the zero the test expects has to be written by the call itself.
         os::DWORD bytes = 99;
         os::OVERLAPPED ov{};
         Reply r;
         // Goes straight to DeviceIoControl because Call takes no control code. The last error is
         // read right after it, before another call can replace it.
         r.ok = os::DeviceIoControl(h, 0x002F0007u, &p, sizeof p, v, sizeof v, &bytes, &ov) != 0;
         r.error = os::GetLastError();
         r.bytes = bytes;
         return r;
     },
     1 /* ERROR_INVALID_FUNCTION */},
};

TEST_F(SimCard, MalformedRequestsFailWithTheDriversError) {
    Load({Channel(0)});
    for (const BadRequest& row : kBadRequests) {
        SCOPED_TRACE(row.name);
        os::HANDLE h = Open(0);
        ASSERT_TRUE(os::IsValidHandle(h));
        // Cleared after the open, so that the single entry expected below belongs to the row's
        // request.
        sim::ClearJournal();
        Reply r = row.send(h);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.pended);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.bytes, 0u);
        auto journal = sim::Journal();
        ASSERT_EQ(journal.size(), 1u);
        // The journal has to hold refused requests too, not just those that were carried out.
        EXPECT_TRUE(journal[0].ends_with(" ok=0")) << journal[0];
        os::CloseHandle(h);
    }
    // The flash is as it was: nothing malformed reached it.
    std::vector<uint8_t> flash = sim::PeekFlash(0, kBase, kSize);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

// The channel still opens; it is each request that fails. A program therefore has to ask for set
// support to tell such a filter from its own card.
TEST_F(SimCard, AFilterOfAnotherMakerKnowsNoneOfTheSet) {
    Load({Channel(0).Set("OtherMaker", "1")});
    os::HANDLE h = Open(0);
    ASSERT_TRUE(os::IsValidHandle(h));
    Reply r = SetSupport(h);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, os::ERROR_SET_NOT_FOUND);
    uint8_t info[224];
    EXPECT_EQ(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, info, sizeof info).error,
              os::ERROR_SET_NOT_FOUND);
    os::CloseHandle(h);
}

TEST_F(SimCard, SetSupportSucceedsWithNoBytes) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    // A set support query carries no output buffer, so success with zero bytes is the whole
    // answer.
    Reply r = SetSupport(h);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
    os::CloseHandle(h);
}

TEST_F(SimCard, WritesOnlyClearBitsAndReadsReturnWhatIsStored) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    ASSERT_TRUE(Write(h, kBase + 10, {0xF0, 0x0F, 0xAA}).ok);
    // The card stores the AND of old and new: F0 & 3C = 30, 0F & FF = 0F, AA & 55 = 00. The reply
    // still counts all 3 bytes sent, whether or not they could be stored as given.
    Reply w = Write(h, kBase + 10, {0x3C, 0xFF, 0x55});
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.bytes, 3u);
    std::vector<uint8_t> out;
    // Reads one byte more on either side; both have to be 0xFF still, which shows that the write
    // stayed within its range.
    Reply r = Read(h, kBase + 9, 5, &out);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0x30, 0x0F, 0x00, 0xFF}));
    EXPECT_EQ(sim::PeekFlash(0, kBase + 9, 5), out);
    os::CloseHandle(h);
}

TEST_F(SimCard, EraseWidensToWholeSectors) {
    Load({Channel(0)});
    // Zeroes sectors 0 to 3 so that an erase shows as 0xFF. Sector 4 is left blank to compare
    // with.
    ASSERT_TRUE(sim::PokeFlash(0, kBase, std::vector<uint8_t>(4 * 4096, 0x00)));
    os::HANDLE h = Open(0);
    // One byte in sector 1, and a range from the end of sector 2 into sector 3.
    EXPECT_TRUE(Erase(h, kBase + 4096 + 100, 1).ok);
    // Starts at offset 12287, the last byte of sector 2, and ends at 12288, the first of sector 3.
    // Both sectors have to go although one byte of each was named.
    EXPECT_TRUE(Erase(h, kBase + 3 * 4096 - 1, 2).ok);
    os::CloseHandle(h);
    std::vector<uint8_t> flash = sim::PeekFlash(0, kBase, 5 * 4096);
    // Copies sector n out of the peeked bytes, which have to reach to the end of the highest
    // sector asked for: five sectors for n = 4.
    auto sector = [&](int n) {
        return std::vector<uint8_t>(flash.begin() + n * 4096, flash.begin() + (n + 1) * 4096);
    };
    EXPECT_EQ(sector(0), std::vector<uint8_t>(4096, 0x00));
    EXPECT_EQ(sector(1), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(sector(2), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(sector(3), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(sector(4), std::vector<uint8_t>(4096, 0xFF)); // never written: still erased
    // After the erase a write lands as given.
    h = Open(0);
    EXPECT_TRUE(Write(h, kBase + 4096, {0x12, 0x34}).ok);
    os::CloseHandle(h);
    EXPECT_EQ(sim::PeekFlash(0, kBase + 4096, 2), (std::vector<uint8_t>{0x12, 0x34}));
}

TEST_F(SimCard, TheLastSectorCanBeErasedAndWritten) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    // The last byte of the flash is a valid address, the counterpart to the refused requests one
    // byte further on. Writing zero first means that the 0xFF read back comes from the erase.
    EXPECT_TRUE(Write(h, kBase + kSize - 1, {0x00}).ok);
    EXPECT_TRUE(Erase(h, kBase + kSize - 1, 1).ok);
    std::vector<uint8_t> out;
    EXPECT_TRUE(Read(h, kBase + kSize - 1, 1, &out).ok);
    EXPECT_EQ(out[0], 0xFF);
    os::CloseHandle(h);
}

// Which firmware the card runs after a boot, by what its two header copies hold.
struct BootCase {
    const char* name;
    // Both functions edit a copy of the same valid header before it goes into flash. The upgrade
    // copy is the one tried first.
    std::function<void(std::vector<uint8_t>&)> upgrade; // null: the region stays erased
    std::function<void(std::vector<uint8_t>&)> factory;
    // Configured means that neither copy was accepted and the card runs the version from its
    // description.
    sim::BootSource source;
    uint16_t major, minor;
};

// Leaves a valid copy as it is. This differs from a null function, which leaves no copy in flash
// at all.
void Keep(std::vector<uint8_t>&) {}
// Stores the low byte first, as the header does: 0x0102 at offset 12 becomes 02 01.
void SetU16(std::vector<uint8_t>& h, size_t at, uint16_t v) {
    h[at] = uint8_t(v);
    h[at + 1] = uint8_t(v >> 8);
}
// Corrects the header checksum after a change: the byte sum of offsets 8 up to the
// header size the copy states, so that only the rule a row breaks can refuse it.
void Resum(std::vector<uint8_t>& h) {
    // The stated size can be larger than the copy, so the smaller of the two keeps the loop inside
    // the vector. A row that changes the size has to do so before calling this.
    size_t end = std::min<size_t>(h.size(), h[10] | h[11] << 8);
    uint32_t sum = 0;
    for (size_t i = 8; i < end; ++i)
        sum += h[i];
    // The sum goes into offsets 4 to 7, in front of the summed range, so storing it does not
    // change what it was computed from.
    std::memcpy(&h[4], &sum, 4);
}
// A factory copy of another version, so that a fall-back shows.
void Factory19(std::vector<uint8_t>& h) {
    // Gives version 1.9, with the major number at offset 18 and the minor at 16. The unchanged
    // header is 2.0 and the configured firmware 1.5, so the version alone tells which of the three
    // is running.
    SetU16(h, 18, 1);
    SetU16(h, 16, 9);
    Resum(h);
}

const BootCase kBootCases[] = {
    {"valid upgrade copy", Keep, nullptr, sim::BootSource::Upgrade, 2, 0},
    {"upgrade copy preferred over a valid factory copy", Keep, Factory19, sim::BootSource::Upgrade,
     2, 0},
    {"another revision is still this card's",
     [](std::vector<uint8_t>& h) {
         // The letter at offset 14 is not compared with the card's, so this copy still boots,
         // unlike one with another number at offset 15.
         h[14] = 'Z';
         Resum(h);
     },
     nullptr, sim::BootSource::Upgrade, 2, 0},
    {"bad magic", [](std::vector<uint8_t>& h) { h[0] = 'X'; }, Factory19, sim::BootSource::Factory,
     1, 9},
    {"wrong checksum", [](std::vector<uint8_t>& h) { h[20] ^= 1; }, Factory19,
     sim::BootSource::Factory, 1, 9},
    {"another product",
     [](std::vector<uint8_t>& h) {
         SetU16(h, 12, 0x0102);
         Resum(h);
     },
     Factory19, sim::BootSource::Factory, 1, 9},
    {"another variant",
     [](std::vector<uint8_t>& h) {
         // Offset 15 has to match the card, whose device information gives 2. The checksum is made
         // good again so that this byte alone decides.
         h[15] = 3;
         Resum(h);
     },
     Factory19, sim::BootSource::Factory, 1, 9},
    {"header size not matching the section count",
     [](std::vector<uint8_t>& h) {
         // 157 bytes is the size of a header without sections, since each section adds 28. The
         // count in the copy is left unchanged and so contradicts it.
         SetU16(h, 10, 157);
         Resum(h);
     },
     Factory19, sim::BootSource::Factory, 1, 9},
    {"more than 16 sections",
     [](std::vector<uint8_t>& h) {
         // With 17 sections the header is 157 + 476 = 633 bytes. Length, stated size and count all
         // agree, which leaves the limit of 16 as the only rule broken. The resize comes first so
         // that the copy really has the bytes it claims.
         h.resize(157 + 28 * 17);
         h[156] = 17;
         SetU16(h, 10, 157 + 28 * 17);
         Resum(h);
     },
     Factory19, sim::BootSource::Factory, 1, 9},
    {"factory copy checked like the upgrade copy", nullptr,
     [](std::vector<uint8_t>& h) {
         // With no upgrade copy and the factory copy refused, nothing in flash can run and the
         // configured 1.5 is left.
         h[15] = 9;
         Resum(h);
     },
     sim::BootSource::Configured, 1, 5},
    {"blank flash runs the configured firmware", nullptr, nullptr, sim::BootSource::Configured, 1,
     5},
    {"only a factory copy", nullptr, Factory19, sim::BootSource::Factory, 1, 9},
};

TEST_F(SimCard, BootRunsTheFirstValidHeaderCopy) {
    for (const BootCase& row : kBootCases) {
        SCOPED_TRACE(row.name);
        Load({Channel(0)});
        // Made anew for each row and copied before each edit, so that no change leaks into the
        // other region or the next row.
        std::vector<uint8_t> header = Header({});
        if (row.upgrade) {
            std::vector<uint8_t> copy = header;
            row.upgrade(copy);
            ASSERT_TRUE(sim::PokeFlash(0, kUpgrade, copy));
        }
        if (row.factory) {
            std::vector<uint8_t> copy = header;
            row.factory(copy);
            ASSERT_TRUE(sim::PokeFlash(0, kBase, copy));
        }
        // Load has already booted the card from a blank flash. The headers placed since then take
        // effect only at the next boot.
        ASSERT_TRUE(sim::Reboot(0));
        auto state = sim::Inspect(0);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->bootSource, row.source);
        EXPECT_EQ(state->firmwareMajor, row.major);
        EXPECT_EQ(state->firmwareMinor, row.minor);
        // The device information reports the same version.
        os::HANDLE h = Open(0);
        QVCAP_DEVICE_INFO info{};
        ASSERT_TRUE(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok);
        EXPECT_EQ(info.FirmwareMajor, row.major);
        EXPECT_EQ(info.FirmwareMinor, row.minor);
        os::CloseHandle(h);
        // The image file has to go as well, or the next row's Load would boot from the headers
        // this row left in it.
        sim::Reset();
        std::filesystem::remove(dir / "flash0.bin");
    }
}

TEST_F(SimCard, AProgrammedAndReloadedChannelRunsItsNewFirmware) {
    Load({Channel(0)});
    std::vector<uint8_t> header = Header({.major = 3, .minor = 1, .sections = 4});
    os::HANDLE h = Open(0);
    // The erase comes before the write because programming can only clear bits; over old contents
    // the header would come out damaged.
    ASSERT_TRUE(Erase(h, kUpgrade, static_cast<uint32_t>(header.size())).ok);
    ASSERT_TRUE(Write(h, kUpgrade, header).ok);
    QVCAP_DEVICE_INFO info{};
    ASSERT_TRUE(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok);
    EXPECT_EQ(info.FirmwareMajor, 1u); // still the firmware it booted with
    // Reload makes the card boot again and pick the new upgrade copy. The handle opened before it
    // stays valid, as the next request on it shows.
    Reply r = Reload(h);
    EXPECT_TRUE(r.ok);
    ASSERT_TRUE(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok);
    EXPECT_EQ(info.FirmwareMajor, 3u);
    EXPECT_EQ(info.FirmwareMinor, 1u);
    os::CloseHandle(h);
}

TEST_F(SimCard, TheCardBootsFromItsImageWhenLoaded) {
    // An image of the whole flash, blank apart from a header at offset 0. It has to be on disk
    // before Load, since the card reads it then. With the upgrade region blank, the factory copy
    // is the one that runs.
    std::vector<uint8_t> image(kSize, 0xFF);
    std::vector<uint8_t> header = Header({.major = 4, .minor = 2});
    std::copy(header.begin(), header.end(), image.begin()); // the factory copy
    qvtest::WriteFile(dir / "flash0.bin", image);
    Load({Channel(0)});
    auto state = sim::Inspect(0);
    EXPECT_EQ(state->bootSource, sim::BootSource::Factory);
    EXPECT_EQ(state->firmwareMajor, 4u);
    EXPECT_EQ(state->firmwareMinor, 2u);
}

TEST_F(SimCard, ASecondOpenOfAnOpenChannelIsASharingViolation) {
    Load({Channel(0), Channel(1)});
    // Taken as a starting point because the count covers the device handles of all channels.
    size_t before = sim::OpenDeviceHandles();
    os::HANDLE first = Open(0);
    ASSERT_TRUE(os::IsValidHandle(first));
    EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), os::ERROR_SHARING_VIOLATION);
    // 2 is FILE_SHARE_WRITE. What the second open is willing to share does not help, since both
    // opens have to allow each other.
    EXPECT_EQ(Open(0, os::FILE_SHARE_READ | 2),
              os::INVALID_HANDLE_VALUE); // the first shares nothing
    os::HANDLE other = Open(1);
    EXPECT_TRUE(os::IsValidHandle(other)); // another channel is another device
    EXPECT_EQ(sim::OpenDeviceHandles(), before + 2);
    os::CloseHandle(first);
    // Closing the first handle frees the channel at once.
    os::HANDLE again = Open(0);
    EXPECT_TRUE(os::IsValidHandle(again));
    os::CloseHandle(again);
    os::CloseHandle(other);
    EXPECT_EQ(sim::Inspect(0)->openHandles, 0u);
}

TEST_F(SimCard, DeviceHandlesStayClearOfKernelHandlesAndIgnoreTagBits) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    auto value = reinterpret_cast<uintptr_t>(h);
    // A lower bound of 2^40 keeps these values far above those of real kernel handles, so a call
    // can tell from the number which kind it was given.
    EXPECT_GE(value, uintptr_t{1} << 40);
    // Windows ignores the two low bits of a handle and leaves them to programs as tags. They have
    // to be zero here, and a handle with both set has to reach the same device.
    EXPECT_EQ(value % 4, 0u);
    os::HANDLE tagged = reinterpret_cast<os::HANDLE>(value | 3);
    EXPECT_TRUE(SetSupport(tagged).ok);
    EXPECT_TRUE(os::CloseHandle(h));
    EXPECT_FALSE(os::CloseHandle(h)); // closed once only
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
    // A closed handle must not reach the card again, even though the channel itself is still
    // loaded.
    Reply stale = SetSupport(h);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.error, os::ERROR_INVALID_HANDLE);
}

TEST_F(SimCard, ASynchronousCompletionFillsTheOverlappedAndSignalsTheEvent) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    os::HANDLE event = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
    os::OVERLAPPED ov{};
    // On Windows the low bit of hEvent keeps the completion from being queued to a completion
    // port. The event is still the one without the bit, and it has to be signalled.
    ov.hEvent = reinterpret_cast<os::HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_INFO, KSPROPERTY_TYPE_GET);
    QVCAP_FLASH_INFO info;
    os::DWORD bytes = 0;
    EXPECT_TRUE(os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &p, sizeof p, &info, sizeof info,
                                    &bytes, &ov));
    EXPECT_EQ(bytes, 16u);
    // Internal holds the final status, zero for success, and InternalHigh the byte count. Both
    // have to be filled even though the call finished at once, because callers may read the result
    // from here.
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 16u);
    // A timeout of zero means the event has to be signalled already when the call returns. It is
    // an auto-reset event, so this wait also uses up the signal; the result below is fetched
    // without waiting.
    EXPECT_EQ(os::WaitForSingleObject(event, 0), os::WAIT_OBJECT_0);
    os::DWORD transferred = 0;
    EXPECT_TRUE(os::GetOverlappedResult(h, &ov, &transferred, os::FALSE));
    EXPECT_EQ(transferred, 16u);
    os::CloseHandle(event);
    os::CloseHandle(h);
}

TEST_F(SimCard, PendingEraseAndWriteCompleteThroughTheEvent) {
    Load({Channel(0).Set("Pending", "1")});
    ASSERT_TRUE(sim::PokeFlash(0, kBase, std::vector<uint8_t>(8192, 0x00)));
    os::HANDLE h = Open(0);
    Reply erase = Erase(h, kBase + 4096, 10);
    EXPECT_TRUE(erase.pended);
    EXPECT_TRUE(erase.ok);
    // The 8 bytes are the size of the range sent, two 32-bit numbers, not the amount erased, which
    // is a whole sector.
    EXPECT_EQ(erase.bytes, 8u);
    EXPECT_EQ(sim::PeekFlash(0, kBase + 4096, 4096), std::vector<uint8_t>(4096, 0xFF));

    // The largest write accepted. Multiplying by 7 runs through all 256 byte values before
    // repeating, so a shifted or missing byte shows in the comparison.
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // This region has not been written yet, so the data is stored unchanged and can be compared
    // directly.
    Reply write = Write(h, kBase + 0x10000, data);
    EXPECT_TRUE(write.pended);
    EXPECT_TRUE(write.ok);
    EXPECT_EQ(write.bytes, 65536u);
    EXPECT_EQ(sim::PeekFlash(0, kBase + 0x10000, 65536), data);

    // Reads and the other requests complete at once even on a pending card.
    std::vector<uint8_t> out;
    // Checks that a read is answered in the call although the card is set to leave erases and
    // writes pending.
    Reply read = Read(h, kBase + 0x10000, 16, &out);
    EXPECT_FALSE(read.pended);
    EXPECT_TRUE(read.ok);
    os::CloseHandle(h);
}

TEST_F(SimCard, APendingWriteTakesItsBytesWhenItIsSent) {
    Load({Channel(0).Set("Pending", "1")});
    os::HANDLE h = Open(0);
    os::HANDLE event = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
    os::OVERLAPPED ov{};
    ov.hEvent = event;
    KSPROPERTY_QVCAP_FLASH_S p{Property(KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_SET), kBase};
    std::vector<uint8_t> data(4096, 0x5A);
    os::DWORD bytes = 0;
    // FALSE with ERROR_IO_PENDING means the write was accepted and is still under way. From here
    // until it completes, the OVERLAPPED has to stay alive.
    ASSERT_FALSE(os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &p, sizeof p, data.data(), 4096,
                                     &bytes, &ov));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    std::fill(data.begin(), data.end(), 0x00); // the caller's buffer changes at once
    os::DWORD transferred = 0;
    EXPECT_TRUE(os::GetOverlappedResult(h, &ov, &transferred, os::TRUE));
    EXPECT_EQ(transferred, 4096u);
    // Had the card read the caller's buffer only when it carried the write out, zeros would be in
    // flash here.
    EXPECT_EQ(sim::PeekFlash(0, kBase, 4096), std::vector<uint8_t>(4096, 0x5A));
    os::CloseHandle(event);
    os::CloseHandle(h);
}

TEST_F(SimCard, GetOverlappedResultWaitsWithoutAnEvent) {
    Load({Channel(0).Set("Pending", "1")});
    os::HANDLE h = Open(0);
    // hEvent stays null, so the wait below has only the device handle to wait on.
    os::OVERLAPPED ov{};
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    QVCAP_ERASE_RANGE range{kBase, 4096};
    // The byte count pointer may be null because an OVERLAPPED is given; the count comes from
    // GetOverlappedResult.
    ASSERT_FALSE(os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &p, sizeof p, &range, sizeof range,
                                     nullptr, &ov));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    os::DWORD transferred = 0;
    EXPECT_TRUE(os::GetOverlappedResult(h, &ov, &transferred, os::TRUE));
    EXPECT_EQ(transferred, 8u);
    os::CloseHandle(h);
}

// Without an event GetOverlappedResult waits on the handle, which Windows signals
// when a request sent without an event completes and never for one sent with an
// event: it ends when another request completes, and then reports one still under
// way as done.
TEST_F(SimCard, AWaitWithoutAnEventEndsOnlyWhenARequestWithoutOneCompletes) {
    // The first erase hangs: it stays pending until it is cancelled, which leaves the handle's
    // signal as the only thing that can end the wait early.
    Load({Channel(0).Set("Faults", "erase:hang@1")});
    os::HANDLE h = Open(0);
    os::HANDLE event = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
    os::OVERLAPPED hung{};
    hung.hEvent = reinterpret_cast<os::HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    KSPROPERTY erase = Property(KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    QVCAP_ERASE_RANGE range{kBase, 4096};
    ASSERT_FALSE(os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &erase, sizeof erase, &range,
                                     sizeof range, nullptr, &hung));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);

    KSPROPERTY query = Property(0, KSPROPERTY_TYPE_SETSUPPORT);
    // Sends a set support query that completes within the call, which is why its OVERLAPPED can be
    // a local. The argument decides whether the completion signals an event or the handle.
    auto query_with = [&](os::HANDLE withEvent) {
        os::OVERLAPPED ov{};
        ov.hEvent = withEvent;
        return os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &query, sizeof query, nullptr, 0,
                                   nullptr, &ov);
    };
    os::HANDLE other = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
    // Completes with its own event before the wait begins and must leave the handle unsignalled.
    ASSERT_TRUE(query_with(other));
    // The erase was sent with an event. Clearing the field afterwards changes just what
    // GetOverlappedResult looks at, so it waits on the handle.
    hung.hEvent = nullptr;
    // A value no request here returns, so that the zero checked at the end must have been written
    // by the call.
    os::DWORD transferred = 1234;
    // Runs on another thread because it blocks. It refers to hung and transferred by reference, so
    // it has to finish before this test's locals go away.
    auto wait = std::async(std::launch::async, [&] {
        return os::GetOverlappedResult(h, &hung, &transferred, os::TRUE);
    });
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a request sent with an event signalled the handle";
    // This one has no event, so its completion signals the handle and releases the wait, though it
    // has nothing to do with the erase.
    ASSERT_TRUE(query_with(nullptr));
    // A wait for the erase itself would last until it is cancelled.
    bool ended = wait.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the wait did not end at the handle's signal";
    EXPECT_FALSE(os::HasOverlappedIoCompleted(&hung)) << "the erase still hangs";
    // Ends the hanging erase. It also releases the other thread if the handle's signal did not, so
    // that wait.get() below cannot block.
    EXPECT_TRUE(os::CancelIoEx(h, &hung));
    // A wait ended by the handle reports success for an erase that was still pending; one ended by
    // the cancel reports failure. No bytes are counted either way.
    EXPECT_EQ(wait.get(), ended ? os::TRUE : os::FALSE);
    EXPECT_EQ(transferred, 0u);
    EXPECT_TRUE(os::HasOverlappedIoCompleted(&hung));
    os::CloseHandle(other);
    os::CloseHandle(event);
    os::CloseHandle(h);
}

TEST_F(SimCard, AnOverlappedHandleNeedsAnOverlappedRequest) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    KSPROPERTY p = Property(0, KSPROPERTY_TYPE_SETSUPPORT);
    os::DWORD bytes = 0;
    // Open gives an overlapped handle. Without an OVERLAPPED there is nowhere to report a
    // completion, so the request is refused even though this query would finish at once.
    EXPECT_FALSE(
        os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &p, sizeof p, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
    os::CloseHandle(h);
}

TEST_F(SimCard, ASynchronousHandleCompletesEveryRequestInTheCall) {
    Load({Channel(0).Set("Pending", "1")});
    std::u16string path = sim::DevicePath(0);
    // Opened directly, without FILE_FLAG_OVERLAPPED. On such a handle the call waits for the card
    // itself, even with Pending set.
    os::HANDLE h = os::CreateFileW(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                   os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(os::IsValidHandle(h));
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    QVCAP_ERASE_RANGE range{kBase, 4096};
    os::DWORD bytes = 0;
    // Clears one byte first, so that finding 0xFF straight after the call proves that the erase
    // was finished when it returned.
    ASSERT_TRUE(sim::PokeFlash(0, kBase, {0}));
    EXPECT_TRUE(os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &p, sizeof p, &range, sizeof range,
                                    &bytes, nullptr));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(sim::PeekFlash(0, kBase, 1), std::vector<uint8_t>{0xFF});
    os::CloseHandle(h);
}

TEST_F(SimCard, TimingChangesNothingButTheDuration) {
    // Timing and Pending together delay the erase and the write, yet each must still be complete
    // before the next request, or the read would not return 1, 2, 3.
    Load({Channel(0).Set("Timing", "1").Set("Pending", "1")});
    os::HANDLE h = Open(0);
    EXPECT_TRUE(Erase(h, kBase, 4096).ok);
    EXPECT_TRUE(Write(h, kBase, {1, 2, 3}).ok);
    std::vector<uint8_t> out;
    EXPECT_TRUE(Read(h, kBase, 3, &out).ok);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    os::CloseHandle(h);
}

// What the timing model charges, request by request, whether the request completes at
// once (a read) or on the card's driver thread (an erase, a write).
TEST_F(SimCard, ChargedTimeIsTheTimingModelsForEveryRequestAnswered) {
    // The second read on either channel fails by the injected fault. Channel 1 gets the same
    // requests but no timing model, for comparison.
    Load({Channel(0).Set("Timing", "1").Set("Pending", "1").Set("Faults", "read:fail@2"),
          Channel(1).Set("Pending", "1").Set("Faults", "read:fail@2")});
    for (int ch = 0; ch < 2; ++ch) {
        os::HANDLE h = Open(ch);
        std::vector<uint8_t> out;
        EXPECT_TRUE(Erase(h, kBase + 1, 1).ok);                       // one whole 4 KiB sector
        EXPECT_TRUE(Write(h, kBase, std::vector<uint8_t>(65536)).ok); // 64 KiB programmed
        EXPECT_TRUE(Read(h, kBase, 65536, &out).ok);                  // 64 KiB read
        EXPECT_FALSE(Read(h, kBase, 65536, &out).ok);                 // failed: nothing
        EXPECT_FALSE(Read(h, kBase - 1, 4, &out).ok);                 // refused: nothing
        os::CloseHandle(h);
    }
    // 4096 / (400 KiB/s) + 65536 / (1.5 MiB/s) + 65536 / (50 MiB/s), each in whole
    // microseconds: 10000 + 41666 + 1250.
    EXPECT_NEAR(sim::ChargedSeconds(0), 0.052916, 1e-9);
    EXPECT_EQ(sim::ChargedSeconds(1), 0.0); // no timing model
    EXPECT_EQ(sim::ChargedSeconds(2), 0.0); // no such channel
}

// A request too short for the host to sleep is answered at once, but the card's clock
// holds the ones after it: a run of short requests still takes the chip's time, all but
// the last one's. Only a lower bound is checked, which no slow machine can miss.
TEST_F(SimCard, ShortRequestsStillTakeTheChipsTime) {
    Load({Channel(0).Set("Timing", "1")});
    os::HANDLE h = Open(0);
    std::vector<uint8_t> out;
    constexpr int kReads = 40;
    // A steady clock, since a change of the system time during the run would spoil the comparison.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i)
        ASSERT_TRUE(Read(h, kBase, 4096, &out).ok); // 78 us each at 50 MiB/s
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    os::CloseHandle(h);
    const double charged = sim::ChargedSeconds(0);
    // 4096 bytes at 50 MiB/s take 78.125 us, cut to 78, so 40 reads are charged 3120 us.
    EXPECT_NEAR(charged, kReads * 78e-6, 1e-9);
    // The last read may return before its 78 us have passed, since no request follows to be held
    // back. The 100 us allowed cover that, so the run has to take at least 3020 us.
    EXPECT_GE(elapsed, charged - 100e-6);
}

TEST_F(SimCard, RequestsAreCountedPerKind) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    std::vector<uint8_t> out;
    SetSupport(h);
    Read(h, kBase, 4, &out);
    Read(h, kBase, 4, &out);
    // Starts one byte below the flash. Counting happens whatever the outcome, so the total for
    // reads is 3.
    Read(h, kBase - 1, 4, &out); // refused, but it reached the card
    os::CloseHandle(h);
    auto state = sim::Inspect(0);
    // Opening the channel is counted as a kind of its own, next to the requests sent through the
    // handle.
    EXPECT_EQ(state->requests[size_t(sim::Op::Open)], 1u);
    EXPECT_EQ(state->requests[size_t(sim::Op::SetSupport)], 1u);
    EXPECT_EQ(state->requests[size_t(sim::Op::Read)], 3u);
    EXPECT_EQ(state->requests[size_t(sim::Op::Write)], 0u);
    // A channel that was not loaded gives an empty result and not a state with zero counts.
    EXPECT_FALSE(sim::Inspect(1));
}

} // namespace
