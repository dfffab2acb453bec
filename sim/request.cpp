#include "request.h"

#include "device/qvcap_protocol.h"

#include <cstring>

namespace sim {
namespace {

std::optional<Op> Classify(uint32_t id, uint32_t flags) {
    if (flags == KSPROPERTY_TYPE_SETSUPPORT)
        return Op::SetSupport;
    struct Entry {
        uint32_t id;
        uint32_t flags;
        Op op;
    };
    static constexpr Entry kTable[] = {
        {KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET, Op::Info},
        {KSPROPERTY_QVCAP_INSTANCE_ID, KSPROPERTY_TYPE_GET, Op::InstanceId},
        {KSPROPERTY_QVCAP_FLASH_INFO, KSPROPERTY_TYPE_GET, Op::FlashInfo},
        {KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET, Op::Erase},
        {KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET, Op::Read},
        {KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_SET, Op::Write},
        {KSPROPERTY_QVCAP_RELOAD, KSPROPERTY_TYPE_SET, Op::Reload},
    };
    for (const Entry& e : kTable)
        if (e.id == id && e.flags == flags)
            return e.op;
    return std::nullopt;
}

// A SET's value must be exactly the value's size: the driver reads no more and no less.
DWORD CheckSetValue(const void* out, DWORD outLength, DWORD size) {
    if (out == nullptr || outLength < size)
        return os::ERROR_INSUFFICIENT_BUFFER;
    return outLength == size ? 0 : os::ERROR_INVALID_PARAMETER;
}

DWORD CheckGetValue(const void* out, DWORD outLength, DWORD size) {
    if (outLength < size)
        return os::ERROR_INSUFFICIENT_BUFFER;
    return out == nullptr ? os::ERROR_INVALID_PARAMETER : 0;
}

DWORD CheckChunk(const void* buffer, DWORD length) {
    return buffer == nullptr || length == 0 || length > QVCAP_MAX_FLASH_CHUNK
               ? os::ERROR_INVALID_PARAMETER
               : 0;
}

} // namespace

Request DecodeRequest(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength) {
    Request r;
    r.out = static_cast<uint8_t*>(out);
    r.value = static_cast<const uint8_t*>(out);
    r.outLength = outLength;
    if (code != os::IOCTL_KS_PROPERTY) {
        r.error = ERROR_INVALID_FUNCTION;
        return r;
    }
    if (in == nullptr || inLength < sizeof(KSPROPERTY)) {
        r.error = os::ERROR_INVALID_PARAMETER;
        return r;
    }
    KSPROPERTY property;
    std::memcpy(&property, in, sizeof property);
    r.op = Classify(property.Id, property.Flags);

    if (!(property.Set == KSPROPSETID_QVCAP)) {
        r.error = os::ERROR_SET_NOT_FOUND;
        return r;
    }
    if (!r.op) {
        bool knownFlags =
            property.Flags == KSPROPERTY_TYPE_GET || property.Flags == KSPROPERTY_TYPE_SET;
        r.error = knownFlags ? os::ERROR_NOT_FOUND : os::ERROR_INVALID_PARAMETER;
        return r;
    }
    bool data = *r.op == Op::Read || *r.op == Op::Write;
    if (inLength != (data ? sizeof(KSPROPERTY_QVCAP_FLASH_S) : sizeof(KSPROPERTY))) {
        r.error = os::ERROR_INVALID_PARAMETER;
        return r;
    }
    if (data) {
        KSPROPERTY_QVCAP_FLASH_S flash;
        std::memcpy(&flash, in, sizeof flash);
        r.address = flash.Address;
        r.length = outLength;
    }

    switch (*r.op) {
    case Op::SetSupport:
        break; // no value: the driver looks at nothing beyond the request
    case Op::Info:
        r.error = CheckGetValue(out, outLength, kDeviceInfoBytes);
        break;
    case Op::InstanceId:
        r.error = CheckGetValue(out, outLength, QVCAP_INSTANCE_ID_BYTES);
        break;
    case Op::FlashInfo:
        r.error = CheckGetValue(out, outLength, kFlashInfoBytes);
        break;
    case Op::Erase:
        r.error = CheckSetValue(out, outLength, sizeof(QVCAP_ERASE_RANGE));
        if (r.error == 0) {
            QVCAP_ERASE_RANGE range;
            std::memcpy(&range, out, sizeof range);
            r.address = range.Address;
            r.length = range.Length;
            r.error = CheckChunk(out, range.Length);
        }
        break;
    case Op::Read:
    case Op::Write:
        r.error = CheckChunk(out, outLength);
        break;
    case Op::Reload: {
        r.error = CheckSetValue(out, outLength, sizeof(uint32_t));
        uint32_t value = 0;
        if (r.error == 0)
            std::memcpy(&value, out, sizeof value);
        if (r.error == 0 && value != QVCAP_RELOAD_VALUE)
            r.error = os::ERROR_INVALID_PARAMETER;
        break;
    }
    case Op::Open:
    case Op::Disable:
    case Op::Enable:
    case Op::ClassDevs:
    case Op::SetParams:
    case Op::GetParams:
        break; // not property requests
    }
    return r;
}

} // namespace sim
