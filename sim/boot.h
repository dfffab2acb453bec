// The card's boot: which firmware it runs after power-up or a reload request.
#pragma once

#include "nor_flash.h"
#include "running_state.h"
#include "sim.h"

#include <cstdint>

namespace sim {

// Whether the header copy at `address` is one the card's boot loader starts from:
// the package magic, the header size rule, the header checksum, and the card's own
// product id and hardware variant (the revision is not the boot loader's business).
bool IsBootableHeader(const NorFlash& flash, uint32_t address, uint16_t productId, uint8_t variant);

// The upgrade region's copy first, then the factory region's; when neither is
// bootable the card runs the firmware it was described with.
Firmware Boot(const NorFlash& flash, uint16_t productId, uint8_t variant, Firmware configured);

} // namespace sim
