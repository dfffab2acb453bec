#include "reload.h"

#include "device/device_table.h"
#include "status_codes.h"

using namespace os;

namespace {

// Destroys a device information set on every path out of ChangeDeviceState.
struct DeviceInfoSet {
    HDEVINFO set;
    ~DeviceInfoSet() {
        if (IsValidHandle(set))
            SetupDiDestroyDeviceInfoList(set);
    }
};

} // namespace

int ChangeDeviceState(int channel, int enable, int* restartNeeded) {
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(channel)];
    DeviceInfoSet devices{SetupDiGetClassDevsExW(nullptr, nullptr, theDevices.m_hWndParent,
                                                 DIGCF_ALLCLASSES, nullptr, nullptr, nullptr)};
    if (!IsValidHandle(devices.set))
        return 0;

    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiOpenDeviceInfoW(devices.set, record.InstanceId, nullptr, DIOD_INHERIT_CLASSDRVS,
                                &device) ||
        !SetupDiSetSelectedDevice(devices.set, &device))
        return 0;

    SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = enable ? DICS_ENABLE : DICS_DISABLE;
    params.Scope = DICS_FLAG_CONFIGSPECIFIC;
    params.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsW(devices.set, &device, &params.ClassInstallHeader,
                                       sizeof params) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devices.set, &device))
        return 0;

    SP_DEVINSTALL_PARAMS_W install{};
    install.cbSize = sizeof install;
    if (SetupDiGetDeviceInstallParamsW(devices.set, &device, &install) &&
        (install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)))
        *restartNeeded = 1;
    return 1;
}

int ReloadFirmware(int channel, std::atomic<int32_t>& status, std::atomic<int32_t>* restarting) {
    auto set = [&status](int32_t code) { status.store(code, std::memory_order_relaxed); };
    // Whatever way the restart ends, the flag goes down with it.
    struct Restart {
        std::atomic<int32_t>* flag;
        explicit Restart(std::atomic<int32_t>* f) : flag(f) {
            if (flag)
                flag->store(1);
        }
        ~Restart() {
            if (flag)
                flag->store(0);
        }
    };
    DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(channel)];

    set(STATUS_DISABLING);
    {
        CKsQVCAPFilter filter;
        filter.m_hFilter = OpenChannel(record.DevicePath);
        if (!filter.IsOpen()) {
            set(STATUS_ENABLE_ERROR);
            return 0;
        }
        if (FAILED(filter.RequestReload())) {
            set(STATUS_RELOAD_ERROR);
            return 0;
        }
    } // no handle to the channel stays open during the restart

    {
        Restart restart(restarting);
        int restartNeeded = 0;
        if (!ChangeDeviceState(channel, 0, &restartNeeded) || restartNeeded) {
            // A disable that could not stop the device is still made at the next start;
            // only this enable takes it back. When it fails, the power cycle would leave
            // the device disabled: that is the enabling error.
            int ignored = 0;
            set(ChangeDeviceState(channel, 1, &ignored) ? STATUS_DISABLE_ERROR
                                                        : STATUS_ENABLE_ERROR);
            return 0;
        }
        Sleep(DEVICE_RESTART_PAUSE_MS);

        set(STATUS_ENABLING);
        restartNeeded = 0;
        if (!ChangeDeviceState(channel, 1, &restartNeeded) || restartNeeded) {
            set(STATUS_ENABLE_ERROR);
            return 0;
        }
    }

    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(record.DevicePath);
    if (!filter.IsOpen() || FAILED(filter.GetDeviceInfo(&record.Info)) ||
        FAILED(filter.GetFlashInfo(&record.FlashInfo)) ||
        FAILED(filter.GetInstanceId(record.InstanceId))) {
        set(STATUS_ENABLE_ERROR);
        return 0;
    }
    set(STATUS_SUCCESS);
    return 1;
}
