#include "ks_filter.h"

using namespace os;

namespace {

// How often a cancelled request is looked at until it has ended.
constexpr DWORD kCancelPollMs = 1;

KSPROPERTY Property(uint32_t id, uint32_t flags) {
    return KSPROPERTY{KSPROPSETID_QVCAP, id, flags};
}

KSPROPERTY_QVCAP_FLASH_S FlashProperty(uint32_t flags, uint32_t address) {
    return KSPROPERTY_QVCAP_FLASH_S{Property(KSPROPERTY_QVCAP_FLASH_DATA, flags), address};
}

} // namespace

HANDLE OpenChannel(const WCHAR* devicePath) {
    return CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

CKsFilter::~CKsFilter() {
    Close();
}

void CKsFilter::Close() {
    if (IsValidHandle(m_hFilter))
        CloseHandle(m_hFilter);
    m_hFilter = INVALID_HANDLE_VALUE;
}

HRESULT CKsFilter::PropertyCall(const void* request, uint32_t requestLength, void* value,
                                uint32_t valueLength, uint32_t* bytesReturned) {
    if (!IsValidHandle(m_hFilter))
        return E_INVALIDARG;
    DWORD ownCount = 0;
    DWORD* count = bytesReturned ? bytesReturned : &ownCount;

    OVERLAPPED overlapped{};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
        return E_OUTOFMEMORY;
    // The low bit keeps a completion port bound to the filter from hearing of this
    // request; the tagged value serves for the wait and the close alike.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);

    HRESULT result = E_FAIL;
    if (DeviceIoControl(m_hFilter, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestLength,
                        value, valueLength, count, &overlapped)) {
        result = S_OK;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_OBJECT_0) {
                if (GetOverlappedResult(m_hFilter, &overlapped, count, FALSE))
                    result = S_OK;
            } else {
                // The driver still owns the request, this OVERLAPPED and the value
                // buffer: cancel it and wait for its end before they go away. The
                // event failed us, and the filter handle is signalled only by
                // requests sent without an event, so the OVERLAPPED is watched.
                CancelIoEx(m_hFilter, &overlapped);
                while (!HasOverlappedIoCompleted(&overlapped))
                    Sleep(kCancelPollMs);
            }
        } else if (error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_MORE_DATA) {
            // A driver may answer a request without value buffer this way.
            result = valueLength == 0 ? S_OK : E_FAIL;
        }
    }
    CloseHandle(overlapped.hEvent);
    if (FAILED(result))
        *count = 0;
    return result;
}

HRESULT CKsQVCAPFilter::QuerySetSupport() {
    KSPROPERTY p = Property(0, KSPROPERTY_TYPE_SETSUPPORT);
    return PropertyCall(&p, sizeof p, nullptr, 0);
}

HRESULT CKsQVCAPFilter::GetDeviceInfo(QVCAP_DEVICE_INFO* info) {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET);
    return PropertyCall(&p, sizeof p, info, sizeof *info);
}

HRESULT CKsQVCAPFilter::GetInstanceId(void* buffer) {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_INSTANCE_ID, KSPROPERTY_TYPE_GET);
    return PropertyCall(&p, sizeof p, buffer, QVCAP_INSTANCE_ID_BYTES);
}

HRESULT CKsQVCAPFilter::GetFlashInfo(QVCAP_FLASH_INFO* info) {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_INFO, KSPROPERTY_TYPE_GET);
    return PropertyCall(&p, sizeof p, info, sizeof *info);
}

HRESULT CKsQVCAPFilter::EraseFlash(uint32_t address, uint32_t length) {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    QVCAP_ERASE_RANGE range{address, length};
    return PropertyCall(&p, sizeof p, &range, sizeof range);
}

HRESULT CKsQVCAPFilter::ReadFlash(uint32_t address, void* buffer, uint32_t length,
                                  uint32_t* bytesReturned) {
    KSPROPERTY_QVCAP_FLASH_S p = FlashProperty(KSPROPERTY_TYPE_GET, address);
    return PropertyCall(&p, sizeof p, buffer, length, bytesReturned);
}

HRESULT CKsQVCAPFilter::WriteFlash(uint32_t address, const void* data, uint32_t length) {
    KSPROPERTY_QVCAP_FLASH_S p = FlashProperty(KSPROPERTY_TYPE_SET, address);
    // A SET request's value travels in the output buffer; the driver only reads it.
    return PropertyCall(&p, sizeof p, const_cast<void*>(data), length);
}

HRESULT CKsQVCAPFilter::RequestReload() {
    KSPROPERTY p = Property(KSPROPERTY_QVCAP_RELOAD, KSPROPERTY_TYPE_SET);
    uint32_t value = QVCAP_RELOAD_VALUE;
    return PropertyCall(&p, sizeof p, &value, sizeof value);
}
