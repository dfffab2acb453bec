// What the device tests under Wine see of the emulated cards from outside the program:
// the driver's journal, the flash image files and the device's parameters. Channel N
// of tests/wine/cards.ini is the device ROOT\QVCARD\000N.
#pragma once

#include "package/package_writer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace winecards {

std::u16string InstanceId(int channel);
// A package for the cards of cards.ini (product 0x0102, revision A, variant 0) written
// into `dir` and read as the program reads packages; false when it cannot be read.
bool ReadCardPackage(const std::filesystem::path& dir, uint16_t major, uint16_t minor,
                     uint16_t region, std::vector<PackageSection> sections, PackageRecord* out);

// The channel's index in the device table after a scan, or -1.
int IndexOf(int channel);

// The journal lines of one channel since the last ClearJournal, "ch=N " removed.
std::vector<std::string> Journal(int channel);
void ClearJournal();

// The channel's flash image once the driver has written it back: after the last
// handle to the channel has been closed.
std::vector<uint8_t> Image(int channel);
// Whether the driver counts an open handle or has the device started.
uint32_t DeviceParameter(int channel, const wchar_t* name);

// Another program in the prefix holds the channel's filter open until the prefix
// ends; false when it could not.
bool HoldInAnotherProgram(int channel);
// The channel's device leaves the system as a card pulled out does (its driver sees
// the device removed), or comes back; false when it did not get there.
bool Unplug(int channel);
bool PlugIn(int channel);
// Sets a value of the channel's Device Parameters (ReloadReplug: see cards.ini).
void SetParameter(int channel, const wchar_t* name, uint32_t value);
// The instance id a channel comes back under when its reload replugs it under a new one.
std::u16string NewInstanceId(int channel);
// The channel back under its own instance id, and the new one gone.
bool Reclaim(int channel);

// The channel has no fault rules from now on (the device installer reads them at
// every disable and enable).
void ClearFaults(int channel);

} // namespace winecards

namespace winecards {

// The device interface path of the channel's capture filter, as Wine names it.
std::u16string DevicePath(int channel);

} // namespace winecards
