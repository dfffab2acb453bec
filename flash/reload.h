// Making a programmed card run its new firmware: the reload request, a restart of
// the device through the device installer, and a fresh read of the channel.
#pragma once

#include <atomic>
#include <cstdint>

// Pause between disabling and enabling the device, in milliseconds.
constexpr uint32_t DEVICE_RESTART_PAUSE_MS = 3000;

// Reloads the channel's firmware and restarts its device, re-reading the record's
// Info, FlashInfo and InstanceId. Writes status codes 11, 12, then 16 or a failure
// (10, 13, 14). `restarting`, when given, is 1 from the disable until the enable after
// it has returned: ending the process in between can leave the device disabled.
// Returns 1 after 16, else 0.
int ReloadFirmware(int channel, std::atomic<int32_t>& status,
                   std::atomic<int32_t>* restarting = nullptr);

// Disables (enable 0) or enables the channel's device with a property change.
// Sets *restartNeeded to 1 when the device installer asks for a restart. Returns 0
// when the change could not be made.
int ChangeDeviceState(int channel, int enable, int* restartNeeded);
