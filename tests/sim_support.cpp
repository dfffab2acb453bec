/*
 * Builds the text that describes simulated cards and makes the device calls that the tests drive
 * them with. A Channel is an ordered list of keys, which Description turns into one section per
 * channel, ready to be loaded. The property helpers fill in a request and hand it to Call, which
 * waits for completion and returns the outcome as a Reply, so callers need not care whether the
 * request was pended. Listing devices and switching them on or off go through the SetupDi
 * functions instead. A description has to be loaded before a channel can be opened or found.
 */
#include "sim_support.h"

#include "package/package_writer.h"
#include "support/package_fixtures.h"

#include <cstring>

namespace simtest {

// Four channels make a board: number 6 gets board 1, channel 2. The order of the keys matters,
// because it fixes the line numbers that tests expect in error messages.
Channel::Channel(int number) {
    m_keys = {
        {"ProductId", "0x0101"},
        {"HardwareRev", "B"},
        {"HardwareVariant", "2"},
        {"DriverVersion", "3.4.567"},
        {"BoardIndex", std::to_string(number / 4)},
        {"ChannelIndex", std::to_string(number % 4)},
        {"DeviceName", "Capture " + std::to_string(number)},
        {"FlashBase", "0x100000"},
        {"FlashSize", "0x40000"},
        {"FlashImage", "flash" + std::to_string(number) + ".bin"},
        {"Firmware", "1.5"},
    };
}

Channel& Channel::Set(const std::string& key, const std::string& value) {
    for (auto& kv : m_keys)
        if (kv.first == key) {
            // Replacing the value in place keeps the key's line; only a new key goes to the end.
            // Keys are compared exactly, letter case included.
            kv.second = value;
            return *this;
        }
    m_keys.emplace_back(key, value);
    return *this;
}

Channel& Channel::Drop(const std::string& key) {
    // Dropping a key that is not there changes nothing.
    std::erase_if(m_keys, [&](const auto& kv) { return kv.first == key; });
    return *this;
}

// The section number is the channel's place in the list, not the number it was constructed with:
// Channel(5) put first becomes [Channel0] but keeps flash5.bin as its image.
std::string Channel::Text(int number) const {
    std::string text = "[Channel" + std::to_string(number) + "]\n";
    for (const auto& [key, value] : m_keys)
        text += key + "=" + value + "\n";
    return text;
}

std::string Description(const std::vector<Channel>& channels) {
    std::string text;
    for (size_t i = 0; i < channels.size(); ++i)
        text += channels[i].Text(static_cast<int>(i));
    return text;
}

Reply Call(os::HANDLE h, const void* request, os::DWORD requestLength, void* value,
           os::DWORD valueLength) {
    Reply reply;
    os::HANDLE event = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    // Setting the lowest bit of the event handle is the Windows way to keep a completion from
    // being queued to a completion port. The system ignores that bit when it uses the handle, so
    // the device side has to cope with it as well, and closing the tagged value closes the event.
    os::HANDLE tagged = reinterpret_cast<os::HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    os::OVERLAPPED ov{};
    ov.hEvent = tagged;
    os::DWORD bytes = 0;
    if (os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, const_cast<void*>(request), requestLength,
                            value, valueLength, &bytes, &ov)) {
        reply.ok = true;
        reply.bytes = bytes;
    } else if (os::GetLastError() == os::ERROR_IO_PENDING) {
        reply.pended = true;
        // There is no time limit, so a request that never completes blocks the test here.
        EXPECT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
        reply.ok = os::GetOverlappedResult(h, &ov, &reply.bytes, os::FALSE) != 0;
        // The last error is read only after a failure, since a success may leave an old value in
        // it.
        reply.error = reply.ok ? 0 : os::GetLastError();
    } else {
        reply.error = os::GetLastError();
        // The byte count is kept on failure too, for tests that look at it.
        reply.bytes = bytes;
    }
    os::CloseHandle(tagged);
    return reply;
}

KSPROPERTY Property(uint32_t id, uint32_t flags) {
    return KSPROPERTY{KSPROPSETID_QVCAP, id, flags};
}

Reply SetSupport(os::HANDLE h) {
    // Asks whether the driver knows the property set as a whole, so there is no value buffer and
    // the id is 0.
    KSPROPERTY p = Property(0, KSPROPERTY_TYPE_SETSUPPORT);
    return Call(h, &p, sizeof p, nullptr, 0);
}

Reply Get(os::HANDLE h, uint32_t id, void* value, os::DWORD length) {
    KSPROPERTY p = Property(id, KSPROPERTY_TYPE_GET);
    return Call(h, &p, sizeof p, value, length);
}

Reply Read(os::HANDLE h, uint32_t address, uint32_t length, std::vector<uint8_t>* out) {
    KSPROPERTY_QVCAP_FLASH_S p{Property(KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET), address};
    // The filler makes bytes that the driver did not write stand out from erased flash or zeros.
    out->assign(length, 0xA5);
    return Call(h, &p, sizeof p, out->data(), length);
}

Reply Write(os::HANDLE h, uint32_t address, const std::vector<uint8_t>& data) {
    KSPROPERTY_QVCAP_FLASH_S p{Property(KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_SET), address};
    // Call takes a pointer it may write through, so the caller's constant data is copied first.
    std::vector<uint8_t> copy = data;
    return Call(h, &p, sizeof p, copy.data(), static_cast<os::DWORD>(copy.size()));
}

Reply Erase(os::HANDLE h, uint32_t address, uint32_t length) {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    QVCAP_ERASE_RANGE range{address, length};
    return Call(h, &p, sizeof p, &range, sizeof range);
}

Reply Reload(os::HANDLE h, uint32_t value) {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_RELOAD, KSPROPERTY_TYPE_SET);
    return Call(h, &p, sizeof p, &value, sizeof value);
}

os::HANDLE Open(int channel, os::DWORD shareMode) {
    std::u16string path = sim::DevicePath(channel);
    // Opened as overlapped, because Call depends on requests being able to pend. A failed open is
    // returned as it is, for the caller to check.
    return os::CreateFileW(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, shareMode, nullptr,
                           os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL | os::FILE_FLAG_OVERLAPPED,
                           nullptr);
}

std::vector<std::u16string> WalkPaths() {
    std::vector<std::u16string> paths;
    os::HDEVINFO set = os::SetupDiGetClassDevsW(&KSCATEGORY_CAPTURE, nullptr, nullptr,
                                                os::DIGCF_DEVICEINTERFACE | os::DIGCF_PRESENT);
    EXPECT_TRUE(os::IsValidHandle(set));
    for (os::DWORD i = 0;; ++i) {
        os::SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        // The index grows until the enumeration fails, which normally means that there are no more
        // interfaces.
        if (!os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, i, &data))
            break;
        alignas(8) uint8_t buffer[528];
        auto* detail = reinterpret_cast<os::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        // This is the size of the fixed structure, not of the buffer; the buffer's size is passed
        // separately, and the path fills the space after the fixed part.
        detail->cbSize = sizeof(os::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        os::SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!os::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, nullptr,
                                                  &device))
            continue;
        os::SP_DEVICE_INTERFACE_DATA alias{};
        alias.cbSize = sizeof alias;
        // A path counts only if the same device also has a video interface that is registered and
        // not removed. Others are skipped and the walk goes on.
        if (!os::SetupDiGetDeviceInterfaceAlias(set, &data, &KSCATEGORY_VIDEO, &alias) ||
            alias.Flags == 0 || (alias.Flags & os::SPINT_REMOVED))
            continue;
        paths.emplace_back(detail->DevicePath);
    }
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
    return paths;
}

Change ChangeState(const std::u16string& instanceId, bool enable) {
    Change change;
    // The set is opened for all classes without asking for present devices only, and the wanted
    // device is then added to it by its instance id.
    os::HDEVINFO set = os::SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, os::DIGCF_ALLCLASSES,
                                                  nullptr, nullptr, nullptr);
    if (!os::IsValidHandle(set)) {
        change.error = os::GetLastError();
        return change;
    }
    os::SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    os::SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = os::DIF_PROPERTYCHANGE;
    params.StateChange = enable ? os::DICS_ENABLE : os::DICS_DISABLE;
    params.Scope = os::DICS_FLAG_CONFIGSPECIFIC;
    // Each step needs the one before it, and the chain stops at the first failure, so the last
    // error read below belongs to the step that failed. It must be read before the set is
    // destroyed.
    change.ok = os::SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr,
                                           os::DIOD_INHERIT_CLASSDRVS, &device) &&
                os::SetupDiSetSelectedDevice(set, &device) &&
                os::SetupDiSetClassInstallParamsW(set, &device, &params.ClassInstallHeader,
                                                  sizeof params) &&
                os::SetupDiCallClassInstaller(os::DIF_PROPERTYCHANGE, set, &device);
    if (!change.ok) {
        change.error = os::GetLastError();
    } else {
        os::SP_DEVINSTALL_PARAMS_W install{};
        install.cbSize = sizeof install;
        // Success can still mean that the change waits for a restart, and only the install flags
        // tell. If they cannot be read, needsReboot keeps its initial value.
        if (os::SetupDiGetDeviceInstallParamsW(set, &device, &install))
            change.needsReboot = (install.Flags & (os::DI_NEEDREBOOT | os::DI_NEEDRESTART)) != 0;
    }
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
    return change;
}

std::vector<uint8_t> Header(const HeaderFields& fields) {
    PackageContents p;
    p.productId = fields.productId;
    p.hardwareRev = fields.hardwareRev;
    p.hardwareVariant = fields.hardwareVariant;
    p.firmwareMajor = fields.major;
    p.firmwareMinor = fields.minor;
    p.regionCode = fields.regionCode;
    // Each section gets its own name but the same address and three bytes of data. With sections
    // at 2 the names are Upgrade.S0 and Upgrade.S1.
    for (int i = 0; i < fields.sections; ++i)
        p.sections.push_back({"Upgrade.S" + std::to_string(i), kBase + 0x10000, {1, 2, 3}});
    return qvtest::HeaderBytes(p);
}

} // namespace simtest
