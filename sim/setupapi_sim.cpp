// SetupAPI over the simulated device registry: the walk of the capture filters and
// their video aliases, and the device installer's disable and enable of a channel.
#include "platform.h"
#include "status.h"
#include "text.h"

#include "device/qvcap_protocol.h"
#include "platform/os.h"

#include <cstddef>
#include <cstring>

namespace os {

using sim::AliasState;
using sim::DeviceInfoSet;
using sim::Platform;

namespace {

// The setup class of capture cards (Sound, video and game controllers).
constexpr GUID kMediaClass = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

enum class Interface : ULONG_PTR { None = 0, Capture = 1, Video = 2 };

Interface InterfaceOf(const GUID* guid) {
    if (guid == nullptr)
        return Interface::None;
    if (*guid == KSCATEGORY_CAPTURE)
        return Interface::Capture;
    if (*guid == KSCATEGORY_VIDEO)
        return Interface::Video;
    return Interface::None;
}

bool HasInterface(sim::Card& card, Interface kind) {
    return kind == Interface::Capture ||
           (kind == Interface::Video && card.Config().videoAlias != AliasState::None);
}

DWORD InterfaceFlags(sim::Card& card, Interface kind) {
    DWORD active = card.Enabled() ? SPINT_ACTIVE : 0;
    if (kind == Interface::Capture)
        return active;
    switch (card.Config().videoAlias) {
    case AliasState::Removed:
        return SPINT_REMOVED;
    case AliasState::NoFlags:
        return 0;
    default:
        return active;
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Our tokens in the callers' records: the member's position in its set (from 1), and
// for an interface also which of the device's interfaces it is.
ULONG_PTR InterfaceToken(size_t member, Interface kind) {
    return (static_cast<ULONG_PTR>(member + 1) << 2) | static_cast<ULONG_PTR>(kind);
}

DeviceInfoSet::Member* MemberOfInterface(DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data,
                                         Interface* kind) {
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return nullptr;
    size_t member = static_cast<size_t>(data->Reserved >> 2);
    *kind = static_cast<Interface>(data->Reserved & 3);
    if (member == 0 || member > set.members.size() || *kind == Interface::None ||
        !HasInterface(*set.members[member - 1].card, *kind))
        return nullptr;
    return &set.members[member - 1];
}

int MemberIndexOfDevice(DeviceInfoSet& set, const SP_DEVINFO_DATA* device) {
    if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA) || device->Reserved == 0 ||
        device->Reserved > set.members.size())
        return -1;
    return static_cast<int>(device->Reserved - 1);
}

void FillDevice(SP_DEVINFO_DATA* device, const DeviceInfoSet& set, size_t member) {
    device->ClassGuid = kMediaClass;
    device->DevInst = static_cast<DWORD>(set.members[member].card->Config().number + 1);
    device->Reserved = member + 1;
}

} // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                              DWORD flags) {
    return SetupDiGetClassDevsExW(classGuid, enumerator, parent, flags, nullptr, nullptr, nullptr);
}

HDEVINFO SetupDiGetClassDevsExW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                                DWORD flags, HDEVINFO existing, const WCHAR* machine, void*) {
    Platform& platform = Platform::Instance();
    platform.EnsureLoaded();
    // The simulated registry is one local machine, filtered by class only.
    bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    // A set of all classes takes no class, and is a set of devices: the device
    // installer's state changes are asked through one.
    bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    if (existing != nullptr || (machine != nullptr && *machine != 0) || enumerator != nullptr ||
        (interfaces && classGuid == nullptr && !allClasses) ||
        (allClasses && (classGuid != nullptr || interfaces))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    for (const auto& card : platform.Cards())
        if (card->Present() && card->SetupCallFails(sim::Op::ClassDevs)) {
            SetLastError(ERROR_GEN_FAILURE);
            return INVALID_HANDLE_VALUE;
        }
    auto set = std::make_shared<DeviceInfoSet>();
    set->parent = parent;
    set->interfaces = interfaces && !(flags & DIGCF_ALLCLASSES);
    if (set->interfaces)
        set->interfaceClass = *classGuid;
    for (const auto& card : platform.Cards()) {
        if (!card->Present())
            continue; // a vanished device has left the registry
        bool listed;
        if (flags & DIGCF_ALLCLASSES)
            listed = true;
        else if (set->interfaces)
            // A disabled device's interfaces are not active: not present to the walk.
            listed = HasInterface(*card, InterfaceOf(classGuid)) &&
                     (!(flags & DIGCF_PRESENT) || card->Enabled());
        else
            listed = classGuid != nullptr && *classGuid == kMediaClass;
        if (listed)
            set->members.push_back({card});
    }
    SetLastError(ERROR_SUCCESS);
    return platform.AddSet(std::move(set));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* device,
                                 const GUID* interfaceGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* data) {
    Platform& platform = Platform::Instance();
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (interfaceGuid == nullptr || data == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(sim::ERROR_INVALID_USER_BUFFER);
    int only = -1;
    if (device != nullptr && (only = MemberIndexOfDevice(*set, device)) < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    Interface kind = InterfaceOf(interfaceGuid);
    DWORD seen = 0;
    for (size_t i = 0; i < set->members.size(); ++i) {
        sim::Card& card = *set->members[i].card;
        if ((only >= 0 && static_cast<size_t>(only) != i) || kind == Interface::None ||
            !HasInterface(card, kind))
            continue;
        if (seen++ == memberIndex) {
            data->InterfaceClassGuid = *interfaceGuid;
            data->Flags = InterfaceFlags(card, kind);
            data->Reserved = InterfaceToken(i, kind);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* device) {
    Platform& platform = Platform::Instance();
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    Interface kind;
    DeviceInfoSet::Member* member = MemberOfInterface(*set, data, &kind);
    if (member == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Windows checks the caller's record sizes before anything else; on x64 the
    // detail's fixed part is 8 bytes (the size field and one padded character).
    if ((detail == nullptr && detailSize != 0) ||
        (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
        (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA)))
        return Fail(sim::ERROR_INVALID_USER_BUFFER);
    // An alias is another name of the same filter: its detail gives the same path.
    const std::u16string& path = member->card->Config().devicePath;
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                      (path.size() + 1) * sizeof(WCHAR));
    if (requiredSize != nullptr)
        *requiredSize = needed;
    if (device != nullptr)
        FillDevice(device, *set, static_cast<size_t>(member - set->members.data()));
    if (detail == nullptr || detailSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                    const GUID* aliasGuid, SP_DEVICE_INTERFACE_DATA* alias) {
    Platform& platform = Platform::Instance();
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    Interface kind;
    DeviceInfoSet::Member* member = MemberOfInterface(*set, data, &kind);
    if (member == nullptr || aliasGuid == nullptr || alias == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(sim::ERROR_INVALID_USER_BUFFER);
    Interface aliasKind = InterfaceOf(aliasGuid);
    if (aliasKind == Interface::None || !HasInterface(*member->card, aliasKind))
        return Fail(sim::ERROR_NO_SUCH_DEVICE_INTERFACE);
    alias->InterfaceClassGuid = *aliasGuid;
    alias->Flags = InterfaceFlags(*member->card, aliasKind);
    alias->Reserved = InterfaceToken(static_cast<size_t>(member - set->members.data()), aliasKind);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (!Platform::Instance().RemoveSet(set))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO handle, const WCHAR* instanceId, HWND, DWORD flags,
                            SP_DEVINFO_DATA* device) {
    Platform& platform = Platform::Instance();
    // Looked up before the set's lock: the platform's lock guards both.
    std::shared_ptr<sim::Card> card =
        instanceId != nullptr ? platform.FindPresentByInstanceId(instanceId) : nullptr;
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (instanceId == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~(DIOD_INHERIT_CLASSDRVS | sim::DIOD_CANCEL_REMOVE))
        return Fail(sim::ERROR_INVALID_FLAGS);
    if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(sim::ERROR_INVALID_USER_BUFFER);
    if (!card)
        return Fail(ERROR_NO_SUCH_DEVINST);
    size_t member = 0;
    while (member < set->members.size() && set->members[member].card != card)
        ++member;
    if (member == set->members.size())
        set->members.push_back({card});
    if (device != nullptr)
        FillDevice(device, *set, member);
    return TRUE;
}

BOOL SetupDiSetSelectedDevice(HDEVINFO handle, SP_DEVINFO_DATA* device) {
    Platform& platform = Platform::Instance();
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    int member = MemberIndexOfDevice(*set, device);
    if (member < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    set->selected = member;
    return TRUE;
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO handle, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size) {
    Platform& platform = Platform::Instance();
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    int member = device != nullptr ? MemberIndexOfDevice(*set, device) : -1;
    if (device != nullptr && member < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    bool& has = member < 0 ? set->hasParams : set->members[static_cast<size_t>(member)].hasParams;
    SP_PROPCHANGE_PARAMS& stored =
        member < 0 ? set->params : set->members[static_cast<size_t>(member)].params;
    if (params == nullptr) {
        if (size != 0)
            return Fail(ERROR_INVALID_PARAMETER);
        has = false; // clears the parameters, as Windows does
        return TRUE;
    }
    if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return Fail(sim::ERROR_INVALID_USER_BUFFER);
    // Only the property change is emulated, and only its disable and enable.
    if (params->InstallFunction != DIF_PROPERTYCHANGE || size != sizeof(SP_PROPCHANGE_PARAMS))
        return Fail(ERROR_INVALID_PARAMETER);
    SP_PROPCHANGE_PARAMS change;
    std::memcpy(&change, params, sizeof change);
    // The change is made in the current hardware profile only: a global change
    // would need the profile-independent path that a restart completes.
    if ((change.StateChange != DICS_ENABLE && change.StateChange != DICS_DISABLE) ||
        change.Scope != DICS_FLAG_CONFIGSPECIFIC || change.HwProfile != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (member >= 0 &&
        set->members[static_cast<size_t>(member)].card->SetupCallFails(sim::Op::SetParams))
        return Fail(ERROR_GEN_FAILURE);
    stored = change;
    has = true;
    return TRUE;
}

BOOL SetupDiCallClassInstaller(UINT installFunction, HDEVINFO handle, SP_DEVINFO_DATA* device) {
    Platform& platform = Platform::Instance();
    if (installFunction == DIF_PROPERTYCHANGE) {
        bool enable = false;
        {
            std::lock_guard<std::mutex> lock(platform.SetLock());
            DeviceInfoSet* set = platform.SetOfLocked(handle);
            int member = set != nullptr ? set->selected : -1;
            if (member >= 0) {
                const DeviceInfoSet::Member& m = set->members[static_cast<size_t>(member)];
                enable = (m.hasParams ? m.params : set->params).StateChange == DICS_ENABLE;
            }
        }
        if (enable)
            sim::PassEnableGate(); // outside the lock: other sets go on meanwhile
    }
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    int member = device != nullptr ? MemberIndexOfDevice(*set, device) : set->selected;
    if (device != nullptr && member < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // The device of a property change is the set's selected device.
    if (member < 0 || member != set->selected)
        return Fail(sim::ERROR_NO_DEVICE_SELECTED);
    if (installFunction != DIF_PROPERTYCHANGE)
        return Fail(ERROR_NOT_SUPPORTED);
    DeviceInfoSet::Member& m = set->members[static_cast<size_t>(member)];
    if (!m.hasParams && !set->hasParams)
        return Fail(sim::ERROR_NO_CLASSINSTALL_PARAMS);
    const SP_PROPCHANGE_PARAMS& change = m.hasParams ? m.params : set->params;
    sim::Card::Change result = m.card->ChangeState(change.StateChange == DICS_ENABLE, set->parent);
    if (result.error != ERROR_SUCCESS)
        return Fail(result.error);
    m.installFlags |= result.installFlags;
    return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO handle, SP_DEVINFO_DATA* device,
                                    SP_DEVINSTALL_PARAMS_W* params) {
    Platform& platform = Platform::Instance();
    std::lock_guard<std::mutex> lock(platform.SetLock());
    DeviceInfoSet* set = platform.SetOfLocked(handle);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    int member = device != nullptr ? MemberIndexOfDevice(*set, device) : -1;
    if ((device != nullptr && member < 0) || params == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return Fail(sim::ERROR_INVALID_USER_BUFFER);
    if (member >= 0 &&
        set->members[static_cast<size_t>(member)].card->SetupCallFails(sim::Op::GetParams))
        return Fail(ERROR_GEN_FAILURE);
    DWORD size = params->cbSize;
    std::memset(params, 0, sizeof *params);
    params->cbSize = size;
    params->Flags = member < 0 ? 0 : set->members[static_cast<size_t>(member)].installFlags;
    params->hwndParent = set->parent;
    return TRUE;
}

} // namespace os
