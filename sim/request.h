// Decoding one IOCTL_KS_PROPERTY request of the cards' property set: which request
// it is, and whether its wire format holds (set, flags, id, input and value lengths).
// What the request finds on the card (the flash range, the card's state) is the
// card's business.
#pragma once

#include "sim.h"
#include "status.h"

#include <cstdint>
#include <optional>

namespace sim {

struct Request {
    std::optional<Op> op;            // none: not a request the driver knows
    DWORD error = 0;                 // a malformed request fails with this
    std::optional<uint32_t> address; // flash requests: where (as given, for the journal)
    std::optional<uint32_t> length;  // flash requests: how many bytes
    const uint8_t* value = nullptr;  // SET: the caller's value
    uint8_t* out = nullptr;          // GET: where the value goes
    uint32_t outLength = 0;
};

Request DecodeRequest(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength);

// Bytes of each value the driver returns for a GET.
constexpr uint32_t kDeviceInfoBytes = 224;
constexpr uint32_t kFlashInfoBytes = 16;

} // namespace sim
