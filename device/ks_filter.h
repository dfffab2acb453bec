// An open channel of the capture card: its filter handle and the one synchronous
// property call that every request to the driver travels by.
#pragma once

#include "qvcap_protocol.h"

// Opens a channel's filter for overlapped I/O, unshared. Null or
// INVALID_HANDLE_VALUE means the channel cannot be opened.
os::HANDLE OpenChannel(const os::WCHAR* devicePath);

// Owns one filter handle and closes it on every path.
class CKsFilter {
public:
    CKsFilter() = default;
    virtual ~CKsFilter();
    CKsFilter(const CKsFilter&) = delete;
    CKsFilter& operator=(const CKsFilter&) = delete;

    bool IsOpen() const { return os::IsValidHandle(m_hFilter); }
    // Closes the handle if it is open; it then reads INVALID_HANDLE_VALUE.
    void Close();

    // Sends one property request and waits for its completion. `value` may be null
    // with length 0 (a set-support query). `bytesReturned`, when given, receives the
    // driver's byte count; it is untouched when the handle is invalid or no event
    // can be created, and 0 after any other failure.
    os::HRESULT PropertyCall(const void* request, uint32_t requestLength, void* value,
                             uint32_t valueLength, uint32_t* bytesReturned = nullptr);

    os::HANDLE m_hFilter = os::INVALID_HANDLE_VALUE;
};

// The filter of one channel, with one operation per request of the property set.
class CKsQVCAPFilter : public CKsFilter {
public:
    os::HRESULT QuerySetSupport();
    os::HRESULT GetDeviceInfo(QVCAP_DEVICE_INFO* info);
    // Fills QVCAP_INSTANCE_ID_BYTES bytes of UTF-16LE text, not always terminated.
    os::HRESULT GetInstanceId(void* buffer);
    os::HRESULT GetFlashInfo(QVCAP_FLASH_INFO* info);
    os::HRESULT EraseFlash(uint32_t address, uint32_t length);
    os::HRESULT ReadFlash(uint32_t address, void* buffer, uint32_t length,
                          uint32_t* bytesReturned = nullptr);
    os::HRESULT WriteFlash(uint32_t address, const void* data, uint32_t length);
    os::HRESULT RequestReload();
};
