// The device table: one record per channel of every capture card present, rebuilt
// from scratch by each scan. A channel's index is its record's position.
#pragma once

#include "ks_filter.h"
#include "package/package_format.h"

#include <vector>

struct DeviceRecord {
    os::WCHAR DevicePath[os::MAX_PATH];
    // The driver's 260 bytes (130 characters) first; the rest stays zero, so the
    // text is terminated even when the driver's value fills its bytes.
    os::WCHAR InstanceId[QVCAP_INSTANCE_ID_BYTES];
    QVCAP_DEVICE_INFO Info;
    QVCAP_FLASH_INFO FlashInfo;
    // Region code of the flash header copy that describes the running image; 0 when
    // no copy was accepted.
    uint16_t RegionCode;
};

class CQVDevice {
public:
    virtual ~CQVDevice();

    // Rebuilds the table; true when it holds at least one record afterwards.
    bool Scan(os::HWND parent);
    // Walks the capture filters that also have a video alias and probes each.
    os::HRESULT EnumerateFilters(const os::GUID& capture, const os::GUID& video);
    // Opens one filter, asks who it is and appends its record, or leaves the table as
    // it was.
    void Probe(const os::WCHAR* devicePath);
    // Removes all records, keeping the storage.
    void Empty() { m_Devices.clear(); }

    os::HWND m_hWndParent = nullptr;
    std::vector<DeviceRecord> m_Devices;
};

// Whether the upgrade region's header copy describes the image the channel runs: the
// probe's test, which also tells the region a channel runs from.
bool AcceptUpgradeCopy(const PackageHeader& h, const QVCAP_DEVICE_INFO& info);

// The one device table of the program.
extern CQVDevice theDevices;
