/*
 * A root-enumerated device's state in a Wine prefix, as the test setupapi.dll and
 * qvcards-setup keep it. Windows records a disable in the registry, in all hardware
 * profiles (ConfigFlags of the device's key) or in the current one (CSConfigFlags of
 * its key under the profile), and starts at boot only devices that neither disables.
 * Wine's device host honours neither flag: it runs a root device whose Service names
 * its driver. So a device is stopped by moving its Service aside (to DisabledService)
 * and asking the driver's service to enumerate again, and started by moving it back.
 * C, for the library; C++ includes it too.
 */
#ifndef QV_DEVICE_STATE_H
#define QV_DEVICE_STATE_H

#include <windows.h>

#include <regstr.h>
#include <setupapi.h>
#include <winsvc.h>

#include <wchar.h>

#define QV_REENUMERATE_ROOT_DEVICES 128 /* Wine's private control of a driver service */
/* regstr.h's names, wide whatever the build's character set */
#define QV_ENUM_KEY L"System\\CurrentControlSet\\Enum"
/* The one hardware profile, which Windows also reaches as "Current": Wine cannot
 * create keys below that name. */
#define QV_PROFILE_KEY L"System\\CurrentControlSet\\Hardware Profiles\\0001\\"
#define QV_CONFIG_FLAGS L"ConfigFlags"
#define QV_CS_CONFIG_FLAGS L"CSConfigFlags"
#define QV_START_TIMEOUT_MS 10000

/* The device's key, or its key in the current hardware profile, and a subkey. */
static inline LONG QvOpenDeviceKey(const WCHAR* instanceId, BOOL profile, const WCHAR* sub,
                                   REGSAM access, HKEY* key) {
    WCHAR path[512];
    swprintf(path, 512, L"%ls%ls\\%ls%ls", profile ? QV_PROFILE_KEY : L"", QV_ENUM_KEY, instanceId,
             sub);
    if (profile && (access & KEY_WRITE))
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, access, NULL, key, NULL);
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, key);
}

static inline DWORD QvReadDword(HKEY key, const WCHAR* name) {
    DWORD value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, NULL, NULL, (BYTE*)&value, &size) != ERROR_SUCCESS)
        return 0;
    return value;
}

/* The device's driver parameter `name` (Started, OpenHandles: the driver publishes them). */
static inline DWORD QvDeviceParameter(const WCHAR* instanceId, const WCHAR* name) {
    HKEY key;
    DWORD value = 0;
    if (QvOpenDeviceKey(instanceId, FALSE, L"\\Device Parameters", KEY_READ, &key) ==
        ERROR_SUCCESS) {
        value = QvReadDword(key, name);
        RegCloseKey(key);
    }
    return value;
}

static inline void QvSetDeviceParameter(const WCHAR* instanceId, const WCHAR* name, DWORD value) {
    HKEY key;
    if (QvOpenDeviceKey(instanceId, FALSE, L"\\Device Parameters", KEY_WRITE, &key) ==
        ERROR_SUCCESS) {
        RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
        RegCloseKey(key);
    }
}

/* The disable flag of one scope (DICS_FLAG_GLOBAL or DICS_FLAG_CONFIGSPECIFIC). */
static inline BOOL QvDisabledIn(const WCHAR* instanceId, DWORD scope) {
    HKEY key;
    DWORD flags = 0;
    BOOL profile = scope == DICS_FLAG_CONFIGSPECIFIC;
    if (QvOpenDeviceKey(instanceId, profile, L"", KEY_READ, &key) == ERROR_SUCCESS) {
        flags = QvReadDword(key, profile ? QV_CS_CONFIG_FLAGS : QV_CONFIG_FLAGS);
        RegCloseKey(key);
    }
    return (flags & (profile ? CSCONFIGFLAG_DISABLED : CONFIGFLAG_DISABLED)) != 0;
}

/* Whether the next start leaves the device stopped. */
static inline BOOL QvDisabled(const WCHAR* instanceId) {
    return QvDisabledIn(instanceId, DICS_FLAG_GLOBAL) ||
           QvDisabledIn(instanceId, DICS_FLAG_CONFIGSPECIFIC);
}

static inline BOOL QvRecordDisabled(const WCHAR* instanceId, DWORD scope, BOOL disabled) {
    HKEY key;
    BOOL profile = scope == DICS_FLAG_CONFIGSPECIFIC;
    const WCHAR* name = profile ? QV_CS_CONFIG_FLAGS : QV_CONFIG_FLAGS;
    DWORD flags, bit = profile ? CSCONFIGFLAG_DISABLED : CONFIGFLAG_DISABLED;
    LONG result;
    if (QvOpenDeviceKey(instanceId, profile, L"", KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return FALSE;
    flags = QvReadDword(key, name);
    flags = disabled ? flags | bit : flags & ~bit;
    result = RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&flags, sizeof flags);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

/* Gives the device its driver back, or takes it away, for the next enumeration; the
 * driver's service name in `service`. FALSE when the device was so already. */
static inline BOOL QvSetDriver(const WCHAR* instanceId, BOOL loaded, WCHAR* service, DWORD size) {
    HKEY key;
    DWORD bytes = size * sizeof(WCHAR), type;
    const WCHAR* from = loaded ? L"DisabledService" : L"Service";
    BOOL changed = FALSE;
    service[0] = 0;
    if (QvOpenDeviceKey(instanceId, FALSE, L"", KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return FALSE;
    if (RegQueryValueExW(key, from, NULL, &type, (BYTE*)service, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ && service[0] != 0) {
        RegSetValueExW(key, loaded ? L"Service" : L"DisabledService", 0, REG_SZ,
                       (const BYTE*)service, bytes);
        if (loaded)
            RegDeleteValueW(key, L"DisabledService");
        else
            RegSetValueExW(key, L"Service", 0, REG_SZ, (const BYTE*)L"", sizeof(WCHAR));
        changed = TRUE;
    }
    RegCloseKey(key);
    return changed;
}

/* Whether the device is in the system: running, or with its driver put aside. A
 * device that has left the system keeps its key, as on Windows, without either. */
static inline BOOL QvPresent(const WCHAR* instanceId) {
    HKEY key;
    WCHAR service[256];
    BOOL present = FALSE;
    int i;
    if (QvOpenDeviceKey(instanceId, FALSE, L"", KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    for (i = 0; i < 2 && !present; ++i) {
        DWORD size = sizeof service, type;
        present = RegQueryValueExW(key, i ? L"DisabledService" : L"Service", NULL, &type,
                                   (BYTE*)service, &size) == ERROR_SUCCESS &&
                  type == REG_SZ && service[0] != 0;
    }
    RegCloseKey(key);
    return present;
}

/* Wine's device host enumerates a driver's root devices again on this control of the
 * driver's own service, adding those whose service it is and removing the rest. */
static inline BOOL QvReenumerate(const WCHAR* driver) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager ? OpenServiceW(manager, driver, SERVICE_USER_DEFINED_CONTROL) : NULL;
    SERVICE_STATUS status;
    BOOL ok = service && ControlService(service, QV_REENUMERATE_ROOT_DEVICES, &status);
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return ok;
}

/* The driver marks its device started in its Device Parameters; Windows' installer
 * returns once the device has started or stopped, Wine's re-enumeration may not. */
static inline BOOL QvWaitStarted(const WCHAR* instanceId, DWORD started) {
    DWORD waited;
    for (waited = 0; waited < QV_START_TIMEOUT_MS; waited += 10) {
        if (QvDeviceParameter(instanceId, L"Started") == started)
            return TRUE;
        Sleep(10);
    }
    return FALSE;
}

/* Starts or stops the device now; FALSE when it did not get there. */
static inline BOOL QvRunDevice(const WCHAR* instanceId, BOOL run) {
    WCHAR service[256];
    if (!QvSetDriver(instanceId, run, service, 256))
        return TRUE; /* so already */
    return QvReenumerate(service) && QvWaitStarted(instanceId, run);
}

#endif
