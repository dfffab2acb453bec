// The device-facing calls on Windows itself: the driver's filters and SetupAPI.
#include "win32_types.h"

#include <setupapi.h>

// The functions below hand these os structures to Windows as the system's own types, so both
// definitions must agree in size and field positions; otherwise Windows would read or write the
// wrong bytes.
QV_SAME_LAYOUT(GUID, GUID);
QV_SAME_LAYOUT(SP_DEVICE_INTERFACE_DATA, SP_DEVICE_INTERFACE_DATA);
QV_SAME_OFFSET(SP_DEVICE_INTERFACE_DATA, SP_DEVICE_INTERFACE_DATA, Flags);
QV_SAME_LAYOUT(SP_DEVINFO_DATA, SP_DEVINFO_DATA);
QV_SAME_OFFSET(SP_DEVINFO_DATA, SP_DEVINFO_DATA, DevInst);
// The path runs on past the declared end of DevicePath, in a larger buffer from the caller. cbSize
// still holds the fixed structure's size, 8 in a 64-bit build, not the buffer's.
QV_SAME_LAYOUT(SP_DEVICE_INTERFACE_DETAIL_DATA_W, SP_DEVICE_INTERFACE_DETAIL_DATA_W);
QV_SAME_OFFSET(SP_DEVICE_INTERFACE_DETAIL_DATA_W, SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
QV_SAME_LAYOUT(SP_CLASSINSTALL_HEADER, SP_CLASSINSTALL_HEADER);
QV_SAME_LAYOUT(SP_PROPCHANGE_PARAMS, SP_PROPCHANGE_PARAMS);
QV_SAME_OFFSET(SP_PROPCHANGE_PARAMS, SP_PROPCHANGE_PARAMS, HwProfile);
// setupapi.h packs its structures to one byte in 32-bit builds but not in 64-bit ones, so padding
// and these offsets depend on the target.
QV_SAME_LAYOUT(SP_DEVINSTALL_PARAMS_W, SP_DEVINSTALL_PARAMS_W);
QV_SAME_OFFSET(SP_DEVINSTALL_PARAMS_W, SP_DEVINSTALL_PARAMS_W, Flags);
QV_SAME_OFFSET(SP_DEVINSTALL_PARAMS_W, SP_DEVINSTALL_PARAMS_W, DriverPath);

namespace os {

using win32::As;
using win32::W;

namespace {
// Only the pointer type changes; a null GUID stays null.
const ::GUID* G(const GUID* g) {
    return reinterpret_cast<const ::GUID*>(g);
}
::HWND H(HWND w) {
    return reinterpret_cast<::HWND>(w);
}
} // namespace

// The leading :: reaches the system function; without it the name would find this wrapper again
// and recurse. Failure comes back as INVALID_HANDLE_VALUE, not null.
HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD shareMode, void* security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    return ::CreateFileW(W(path), access, shareMode, static_cast<SECURITY_ATTRIBUTES*>(security),
                         creationDisposition, flagsAndAttributes, templateFile);
}
BOOL CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

// For an overlapped request, FALSE with ERROR_IO_PENDING means that it is still running; the
// buffers and the OVERLAPPED must stay in place until it completes.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inLength, void* out,
                     DWORD outLength, DWORD* bytesReturned, OVERLAPPED* overlapped) {
    // The count is written straight into the caller's variable, so both DWORD types must be 32
    // bits wide.
    return ::DeviceIoControl(device, code, in, inLength, out, outLength,
                             reinterpret_cast<::DWORD*>(bytesReturned),
                             As<::OVERLAPPED>(overlapped));
}
// With `wait` false, a request still running gives FALSE and ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    return ::GetOverlappedResult(device, As<::OVERLAPPED>(overlapped),
                                 reinterpret_cast<::DWORD*>(transferred), wait);
}

// Only asks for cancellation: the request may still complete normally, so its memory stays in use
// until GetOverlappedResult reports the end. A null `overlapped` covers all of this process's
// requests on the handle.
BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped) {
    return ::CancelIoEx(device, As<::OVERLAPPED>(overlapped));
}

// Failure is INVALID_HANDLE_VALUE here too; a valid set is released with
// SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                              DWORD flags) {
    return ::SetupDiGetClassDevsW(G(classGuid), W(enumerator), H(parent), flags);
}
// When `existing` is given, the devices found are added to it and the same handle is returned, so
// it is destroyed once.
HDEVINFO SetupDiGetClassDevsExW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                                DWORD flags, HDEVINFO existing, const WCHAR* machine,
                                void* reserved) {
    return ::SetupDiGetClassDevsExW(G(classGuid), W(enumerator), H(parent), flags, existing,
                                    W(machine), reserved);
}
// Callers count memberIndex up from 0 until FALSE with ERROR_NO_MORE_ITEMS, with data->cbSize set
// beforehand.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* data) {
    return ::SetupDiEnumDeviceInterfaces(set, As<::SP_DEVINFO_DATA>(device), G(interfaceGuid),
                                         memberIndex, As<::SP_DEVICE_INTERFACE_DATA>(data));
}
// Usually called twice: a null `detail` of size 0 fails with ERROR_INSUFFICIENT_BUFFER but fills
// requiredSize for the allocation.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* device) {
    return ::SetupDiGetDeviceInterfaceDetailW(
        set, As<::SP_DEVICE_INTERFACE_DATA>(data), As<::SP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail),
        detailSize, reinterpret_cast<::DWORD*>(requiredSize), As<::SP_DEVINFO_DATA>(device));
}
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                    const GUID* aliasGuid, SP_DEVICE_INTERFACE_DATA* alias) {
    return ::SetupDiGetDeviceInterfaceAlias(set, As<::SP_DEVICE_INTERFACE_DATA>(data), G(aliasGuid),
                                            As<::SP_DEVICE_INTERFACE_DATA>(alias));
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return ::SetupDiDestroyDeviceInfoList(set);
}
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, const WCHAR* instanceId, HWND parent, DWORD flags,
                            SP_DEVINFO_DATA* device) {
    return ::SetupDiOpenDeviceInfoW(set, W(instanceId), H(parent), flags,
                                    As<::SP_DEVINFO_DATA>(device));
}
BOOL SetupDiSetSelectedDevice(HDEVINFO set, SP_DEVINFO_DATA* device) {
    return ::SetupDiSetSelectedDevice(set, As<::SP_DEVINFO_DATA>(device));
}
// `params` points at the header that begins a larger structure such as SP_PROPCHANGE_PARAMS;
// `size` counts that whole structure, while the header's cbSize counts the header alone.
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size) {
    return ::SetupDiSetClassInstallParamsW(set, As<::SP_DEVINFO_DATA>(device),
                                           As<::SP_CLASSINSTALL_HEADER>(params), size);
}
// Acts on the parameters stored in the set, so SetupDiSetClassInstallParamsW has to come first.
BOOL SetupDiCallClassInstaller(UINT installFunction, HDEVINFO set, SP_DEVINFO_DATA* device) {
    return ::SetupDiCallClassInstaller(installFunction, set, As<::SP_DEVINFO_DATA>(device));
}
// params->cbSize must be set on entry. After a property change, Flags can tell whether a restart
// is needed.
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                    SP_DEVINSTALL_PARAMS_W* params) {
    return ::SetupDiGetDeviceInstallParamsW(set, As<::SP_DEVINFO_DATA>(device),
                                            As<::SP_DEVINSTALL_PARAMS_W>(params));
}

} // namespace os
