/*
 * A test-only setupapi.dll for programs run over the emulated cards in Wine. Every
 * export but four is forwarded to Wine's own library (copied beside the program as
 * setupapi_wine.dll); these fill what Wine 8.0 lacks, behaving as Windows does where
 * the program relies on it:
 *  - SetupDiGetDeviceInterfaceAlias: the same device's interface of the other class,
 *    found by its path, with the flags Wine reports for it;
 *  - SetupDiSetClassInstallParamsW / SetupDiCallClassInstaller(DIF_PROPERTYCHANGE):
 *    the change is recorded for the next start in the scope asked for (all hardware
 *    profiles or the current one); disabling then takes the device's driver away and
 *    asks Wine's device host to enumerate again, so the driver is removed; enabling
 *    brings it back and waits until the device has started, as the device installer
 *    does on Windows. A device that someone holds open, in any process, is not
 *    stopped: the disable waits for the next start and asks for a reboot, as on
 *    Windows, and only an enable takes it back. qvcards-setup's reboot step makes
 *    what waits for the next start happen.
 * A channel's "disable" and "enable" fault rules (in its Device Parameters) make the
 * change fail, or wait for the next start asking for a reboot ("lie") or a restart
 * ("restart"). With QVCARDS_UNELEVATED set in its environment the program is refused
 * every property change with ERROR_ACCESS_DENIED, as Windows refuses a program that
 * does not run as an administrator.
 */
/* This library defines what setupapi.h declares as imported. */
#define _SETUPAPI_
#include "device_state.h"

#include <cfgmgr32.h>

#define RULE_DISABLE 9
#define RULE_ENABLE 10
#define KIND_FAIL 0
#define KIND_LIE 3
#define KIND_RESTART 4
#define ALIAS_REMOVED 2  /* the driver's VideoAlias parameter */
#define REPLUG_SAME_ID 1 /* the driver's Replug mark after a reload */
#define REPLUG_NEW_ID 2

typedef BOOL(WINAPI* DETAIL_FN)(HDEVINFO, SP_DEVICE_INTERFACE_DATA*,
                                SP_DEVICE_INTERFACE_DETAIL_DATA_W*, DWORD, DWORD*,
                                SP_DEVINFO_DATA*);
typedef BOOL(WINAPI* INSTANCE_ID_FN)(HDEVINFO, SP_DEVINFO_DATA*, WCHAR*, DWORD, DWORD*);
typedef BOOL(WINAPI* SET_CLASS_PARAMS_FN)(HDEVINFO, SP_DEVINFO_DATA*, SP_CLASSINSTALL_HEADER*,
                                          DWORD);
typedef BOOL(WINAPI* CALL_INSTALLER_FN)(DI_FUNCTION, HDEVINFO, SP_DEVINFO_DATA*);
typedef BOOL(WINAPI* INSTALL_PARAMS_FN)(HDEVINFO, SP_DEVINFO_DATA*, SP_DEVINSTALL_PARAMS_W*);

static HMODULE Wine(void) {
    static HMODULE module;
    if (module == NULL)
        module = LoadLibraryW(L"setupapi_wine.dll");
    return module;
}
#define WINE_FN(type, name) ((type)(void*)GetProcAddress(Wine(), name))

/* ---- the interface alias ---- */

typedef HDEVINFO(WINAPI* CLASS_DEVS_FN)(const GUID*, const WCHAR*, HWND, DWORD);
typedef BOOL(WINAPI* ENUM_IFACES_FN)(HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD,
                                     SP_DEVICE_INTERFACE_DATA*);
typedef BOOL(WINAPI* DESTROY_FN)(HDEVINFO);

/* The sets that hold the aliases handed out, destroyed with the caller's set, which
 * the alias data refers to on Windows. */
typedef struct {
    HDEVINFO owner;
    HDEVINFO aliases;
    GUID aliasClass;
} ALIAS_SET;
static ALIAS_SET AliasSets[16];
static CRITICAL_SECTION Lock;
static INIT_ONCE LockOnce = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK InitLock(INIT_ONCE* once, void* param, void** context) {
    (void)once;
    (void)param;
    (void)context;
    InitializeCriticalSection(&Lock);
    return TRUE;
}
static void Enter(void) {
    InitOnceExecuteOnce(&LockOnce, InitLock, NULL, NULL);
    EnterCriticalSection(&Lock);
}

/* The interface's path, and its device when `device` is not null. */
static BOOL Path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface, WCHAR* path, DWORD size,
                 SP_DEVINFO_DATA* device) {
    BYTE buffer[sizeof(DWORD) + 2048 * sizeof(WCHAR)];
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_W*)buffer;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!WINE_FN(DETAIL_FN, "SetupDiGetDeviceInterfaceDetailW")(set, iface, detail, sizeof buffer,
                                                                NULL, device))
        return FALSE;
    lstrcpynW(path, detail->DevicePath, size);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                                           const GUID* aliasClass,
                                           SP_DEVICE_INTERFACE_DATA* alias) {
    WCHAR path[2048], want[2048], guid[40], *brace, *end, instanceId[MAX_DEVICE_ID_LEN];
    SP_DEVICE_INTERFACE_DATA data;
    SP_DEVINFO_DATA device;
    HDEVINFO aliases;
    DWORD i;
    int slot;
    if (iface == NULL || alias == NULL || aliasClass == NULL || alias->cbSize != sizeof *alias) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Path(set, iface, want, 2048, NULL))
        return FALSE;
    /* An interface path is the device's id, the class in braces, then any reference
     * string: the alias differs only in the class. */
    brace = wcsrchr(want, L'{');
    end = brace ? wcschr(brace, L'}') : NULL;
    if (end == NULL || end - brace != 37) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    swprintf(guid, 40, L"{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", aliasClass->Data1,
             aliasClass->Data2, aliasClass->Data3, aliasClass->Data4[0], aliasClass->Data4[1],
             aliasClass->Data4[2], aliasClass->Data4[3], aliasClass->Data4[4], aliasClass->Data4[5],
             aliasClass->Data4[6], aliasClass->Data4[7]);
    memcpy(brace, guid, 38 * sizeof(WCHAR));

    /* One set of the alias class per caller's set, made at its first alias. */
    Enter();
    for (slot = 0; slot < 16 && AliasSets[slot].owner != set; ++slot)
        ;
    if (slot == 16) {
        for (slot = 0; slot < 16 && AliasSets[slot].owner != NULL; ++slot)
            ;
        if (slot < 16) {
            AliasSets[slot].aliases = WINE_FN(CLASS_DEVS_FN, "SetupDiGetClassDevsW")(
                aliasClass, NULL, NULL, DIGCF_DEVICEINTERFACE);
            AliasSets[slot].owner = AliasSets[slot].aliases == INVALID_HANDLE_VALUE ? NULL : set;
            AliasSets[slot].aliasClass = *aliasClass;
        }
    }
    aliases = slot < 16 && AliasSets[slot].owner == set &&
                      IsEqualGUID(&AliasSets[slot].aliasClass, aliasClass)
                  ? AliasSets[slot].aliases
                  : NULL;
    LeaveCriticalSection(&Lock);
    if (aliases == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    data.cbSize = sizeof data;
    device.cbSize = sizeof device;
    for (i = 0; WINE_FN(ENUM_IFACES_FN, "SetupDiEnumDeviceInterfaces")(aliases, NULL, aliasClass, i,
                                                                       &data);
         ++i)
        if (Path(aliases, &data, path, 2048, &device) && lstrcmpiW(path, want) == 0) {
            /* Wine keeps no removed interface: a card described with a removed alias
             * registers it, never enables it, and gets the flag here. */
            if (WINE_FN(INSTANCE_ID_FN, "SetupDiGetDeviceInstanceIdW")(aliases, &device, instanceId,
                                                                       MAX_DEVICE_ID_LEN, NULL) &&
                QvDeviceParameter(instanceId, L"VideoAlias") == ALIAS_REMOVED)
                data.Flags |= SPINT_REMOVED;
            *alias = data;
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
    return FALSE;
}

/* ---- the property change ---- */

/* The last property-change parameters set for a device of a set. */
typedef struct {
    HDEVINFO set;
    DWORD devInst;
    SP_PROPCHANGE_PARAMS params;
} STORED;
static STORED Stored[64];

static STORED* Find(HDEVINFO set, DWORD devInst, BOOL create) {
    int i, free = -1;
    for (i = 0; i < 64; ++i) {
        if (Stored[i].set == set && Stored[i].devInst == devInst)
            return &Stored[i];
        if (Stored[i].set == NULL && free < 0)
            free = i;
    }
    if (!create)
        return NULL;
    if (free < 0)
        free = 0;
    Stored[free].set = set;
    Stored[free].devInst = devInst;
    return &Stored[free];
}

BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                          SP_CLASSINSTALL_HEADER* header, DWORD size) {
    SP_PROPCHANGE_PARAMS* params = (SP_PROPCHANGE_PARAMS*)header;
    if (header == NULL || header->InstallFunction != DIF_PROPERTYCHANGE)
        return WINE_FN(SET_CLASS_PARAMS_FN, "SetupDiSetClassInstallParamsW")(set, device, header,
                                                                             size);
    if (header->cbSize != sizeof *header || size != sizeof *params || device == NULL ||
        device->cbSize != sizeof *device) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (params->StateChange < DICS_ENABLE || params->StateChange > DICS_STOP ||
        (params->Scope != DICS_FLAG_GLOBAL && params->Scope != DICS_FLAG_CONFIGSPECIFIC)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    Enter();
    Find(set, device->DevInst, TRUE)->params = *params;
    LeaveCriticalSection(&Lock);
    return TRUE;
}

/* The fault a channel's rules give this disable or enable, counted since the
 * server started (volatile counters, as the driver's own are per load). */
static DWORD Fault(const WCHAR* instanceId, DWORD op) {
    DWORD rules[3 * 32], size = sizeof rules, count, i, n = 0, type;
    HKEY key, counters;
    WCHAR name[300];
    if (QvOpenDeviceKey(instanceId, FALSE, L"\\Device Parameters", KEY_READ, &key) != ERROR_SUCCESS)
        return ~0u;
    if (RegQueryValueExW(key, L"Faults", NULL, &type, (BYTE*)rules, &size) != ERROR_SUCCESS)
        size = 0;
    RegCloseKey(key);
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\VEVuzudad test cards", 0, NULL,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &counters,
                        NULL) == ERROR_SUCCESS) {
        swprintf(name, 300, L"%ls %ls", instanceId, op == RULE_DISABLE ? L"disable" : L"enable");
        n = QvReadDword(counters, name) + 1;
        RegSetValueExW(counters, name, 0, REG_DWORD, (BYTE*)&n, sizeof n);
        RegCloseKey(counters);
    }
    count = size / (3 * sizeof(DWORD));
    for (i = 0; i < count; ++i)
        if (rules[3 * i] == op && (rules[3 * i + 2] == 0 || rules[3 * i + 2] == n))
            return rules[3 * i + 1];
    return ~0u;
}

/* The change is made at the next start: the installer asks for a reboot, or for a
 * restart when the channel's rule says so. */
static void AskForRestart(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD fault) {
    SP_DEVINSTALL_PARAMS_W install;
    install.cbSize = sizeof install;
    if (WINE_FN(INSTALL_PARAMS_FN, "SetupDiGetDeviceInstallParamsW")(set, device, &install)) {
        install.Flags |= fault == KIND_RESTART ? DI_NEEDRESTART : DI_NEEDREBOOT;
        WINE_FN(INSTALL_PARAMS_FN, "SetupDiSetDeviceInstallParamsW")(set, device, &install);
    }
}

/* A card whose reload took it off the bus (the driver marks it so) comes back before
 * the installer deals with it: under its own instance id, or under a new one, which
 * leaves the old one a device that is no longer in the system. */
static void ComeBack(const WCHAR* instanceId) {
    DWORD mode = QvDeviceParameter(instanceId, L"Replug");
    WCHAR newId[MAX_DEVICE_ID_LEN], from[512], to[512];
    HKEY old, key;
    if (mode == 0)
        return;
    QvSetDeviceParameter(instanceId, L"Replug", 0);
    QvRunDevice(instanceId, FALSE);
    if (mode == REPLUG_SAME_ID) {
        QvRunDevice(instanceId, TRUE);
        return;
    }
    swprintf(newId, MAX_DEVICE_ID_LEN, L"ROOT\\QVCARD\\%04lu",
             1000 + QvDeviceParameter(instanceId, L"Channel"));
    swprintf(from, 512, L"%ls\\%ls", QV_ENUM_KEY, instanceId);
    swprintf(to, 512, L"%ls\\%ls", QV_ENUM_KEY, newId);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, from, 0, KEY_READ | KEY_WRITE, &old) != ERROR_SUCCESS)
        return;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, to, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) ==
        ERROR_SUCCESS) {
        RegCopyTreeW(old, NULL, key);
        RegCloseKey(key);
        if (QvOpenDeviceKey(newId, FALSE, L"\\Device Parameters", KEY_WRITE, &key) ==
            ERROR_SUCCESS) {
            RegSetValueExW(key, L"InstanceId", 0, REG_SZ, (const BYTE*)newId,
                           (DWORD)(wcslen(newId) + 1) * sizeof(WCHAR));
            RegDeleteValueW(key, L"ReloadReplug");
            RegCloseKey(key);
        }
    }
    RegDeleteValueW(old, L"DisabledService");
    RegCloseKey(old);
    QvRunDevice(newId, TRUE);
}

static BOOL ChangeState(HDEVINFO set, SP_DEVINFO_DATA* device, const SP_PROPCHANGE_PARAMS* params) {
    WCHAR instanceId[MAX_DEVICE_ID_LEN];
    DWORD fault;
    BOOL enable = params->StateChange == DICS_ENABLE;

    if (params->StateChange != DICS_ENABLE && params->StateChange != DICS_DISABLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!WINE_FN(INSTANCE_ID_FN, "SetupDiGetDeviceInstanceIdW")(set, device, instanceId,
                                                                MAX_DEVICE_ID_LEN, NULL))
        return FALSE;
    ComeBack(instanceId);
    fault = Fault(instanceId, enable ? RULE_ENABLE : RULE_DISABLE);
    if (fault == KIND_FAIL) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (!QvPresent(instanceId)) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    /* Windows records the change for the next start first, in the scope asked for. */
    if (!QvRecordDisabled(instanceId, params->Scope, !enable)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    /* A device someone holds open cannot be stopped, in whatever process the handle
     * is; one whose rule says so neither stops nor starts. The change then waits for
     * the next start, and the installer asks for a reboot. */
    if (fault == KIND_LIE || fault == KIND_RESTART ||
        (!enable && QvDeviceParameter(instanceId, L"OpenHandles") != 0)) {
        AskForRestart(set, device, fault);
        return TRUE;
    }
    /* Still disabled in the other scope: enabling in this one starts nothing. */
    if (enable && QvDisabled(instanceId))
        return TRUE;
    if (!QvRunDevice(instanceId, enable)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device) {
    STORED* stored = NULL;
    SP_PROPCHANGE_PARAMS params;
    if (function != DIF_PROPERTYCHANGE)
        return WINE_FN(CALL_INSTALLER_FN, "SetupDiCallClassInstaller")(function, set, device);
    if (GetEnvironmentVariableW(L"QVCARDS_UNELEVATED", NULL, 0) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (device == NULL || device->cbSize != sizeof *device) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Enter();
    stored = Find(set, device->DevInst, FALSE);
    if (stored)
        params = stored->params;
    LeaveCriticalSection(&Lock);
    if (stored == NULL) {
        SetLastError(ERROR_NO_CLASSINSTALL_PARAMS);
        return FALSE;
    }
    return ChangeState(set, device, &params);
}

/* The set is gone: forget what was stored for it, and free its aliases. */
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    HDEVINFO aliases[16];
    int i, n = 0;
    Enter();
    for (i = 0; i < 64; ++i)
        if (Stored[i].set == set)
            Stored[i].set = NULL;
    for (i = 0; i < 16; ++i)
        if (AliasSets[i].owner == set) {
            aliases[n++] = AliasSets[i].aliases;
            AliasSets[i].owner = NULL;
        }
    LeaveCriticalSection(&Lock);
    for (i = 0; i < n; ++i)
        WINE_FN(DESTROY_FN, "SetupDiDestroyDeviceInfoList")(aliases[i]);
    return WINE_FN(DESTROY_FN, "SetupDiDestroyDeviceInfoList")(set);
}
