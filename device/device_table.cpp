/*
 * Builds the table of capture channels that the rest of the program addresses by position. A scan
 * clears the table, walks the present capture interfaces and hands each usable device path to the
 * probe, which opens the channel, queries its driver and reads a flash header. A record is
 * appended only after every required request has succeeded, so a failing channel is skipped and
 * the later ones move up one position.
 */
#include "device_table.h"

#include "package/package_format.h"

#include <cstring>
#include <string>

using namespace os;

CQVDevice theDevices;

namespace {

// Four bytes of cbSize leave 524 for the path: 262 UTF-16 units, terminator included. A longer
// path fails the detail call and its interface is skipped.
constexpr DWORD kDetailBufferSize = 528;

} // namespace

// The version must match too, so a copy written but not yet running, say 1.5 while the channel
// reports 1.4, is refused.
bool AcceptUpgradeCopy(const PackageHeader& h, const QVCAP_DEVICE_INFO& info) {
    return std::memcmp(h.Magic, PACKAGE_MAGIC, sizeof h.Magic) == 0 &&
           h.ProductId == info.ProductId && h.HardwareVariant == info.HardwareVariant &&
           h.HeaderSize == HeaderSizeFor(h.SectionCount) && h.FirmwareMinor == info.FirmwareMinor &&
           h.FirmwareMajor == info.FirmwareMajor;
}

CQVDevice::~CQVDevice() = default;

bool CQVDevice::Scan(HWND parent) {
    Empty();
    EnumerateFilters(KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO);
    m_hWndParent = parent;
    return !m_Devices.empty();
}

// E_FAIL means the device set could not be obtained; S_OK may still leave the table empty.
HRESULT CQVDevice::EnumerateFilters(const GUID& capture, const GUID& video) {
    HDEVINFO set =
        SetupDiGetClassDevsW(&capture, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (!IsValidHandle(set))
        return E_FAIL;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &capture, index, &iface))
            break;

        alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) uint8_t buffer[kDetailBufferSize] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        // SetupAPI expects the size of the fixed structure here, not of the whole buffer, and
        // fails the call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA devinfo{};
        devinfo.cbSize = sizeof devinfo;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, kDetailBufferSize, nullptr,
                                              &devinfo))
            continue;

        SP_DEVICE_INTERFACE_DATA alias{};
        alias.cbSize = sizeof alias;
        if (!SetupDiGetDeviceInterfaceAlias(set, &iface, &video, &alias) || alias.Flags == 0 ||
            (alias.Flags & SPINT_REMOVED))
            continue;

        Probe(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return S_OK;
}

void CQVDevice::Probe(const WCHAR* devicePath) {
    // A path that does not fit the record could never be opened again by it.
    size_t pathLength = std::char_traits<char16_t>::length(devicePath);
    if (pathLength >= MAX_PATH)
        return;

    // Its destructor closes the handle on each early return below.
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(devicePath);
    if (!filter.IsOpen() || FAILED(filter.QuerySetSupport()))
        return;

    DeviceRecord record{};
    if (FAILED(filter.GetDeviceInfo(&record.Info)) ||
        FAILED(filter.GetFlashInfo(&record.FlashInfo)) ||
        FAILED(filter.GetInstanceId(record.InstanceId)))
        return;

    // The driver may return fewer bytes than asked; a cleared buffer keeps stale
    // bytes of an earlier read out of the comparison.
    PackageHeader header{};
    const uint32_t base = record.FlashInfo.FlashBaseAddress;
    if (FAILED(filter.ReadFlash(base + QVCAP_UPGRADE_HEADER_OFFSET, &header, sizeof header)))
        return;
    if (AcceptUpgradeCopy(header, record.Info)) {
        record.RegionCode = header.RegionCode;
    } else {
        header = PackageHeader{};
        if (FAILED(filter.ReadFlash(base, &header, sizeof header)))
            return;
        // The copy at the flash base is judged by version alone. A mismatch still lists the
        // channel, with region code 0, whereas a failed read drops it.
        bool sameVersion = header.FirmwareMinor == record.Info.FirmwareMinor &&
                           header.FirmwareMajor == record.Info.FirmwareMajor;
        record.RegionCode = sameVersion ? header.RegionCode : 0;
    }
    // The length is at most MAX_PATH - 1 here, so the extra unit for the terminator still fits.
    std::char_traits<char16_t>::copy(record.DevicePath, devicePath, pathLength + 1);
    m_Devices.push_back(record);
    filter.Close();
}
