// The simulated platform's own controls, for tests and tools: load a description of
// emulated capture cards, look inside a card from outside the driver, and read the
// accounting and the journal. The program itself never calls these; it reaches the
// cards only through the seam (platform/os.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Every kind of request a channel answers: the opening of its filter, the property
// requests, the device installer's disable and enable, and the SetupAPI calls of a
// state change that a fault rule can make fail (building a device information set,
// setting the class install parameters, reading the install parameters). Also the
// OP of a fault rule.
enum class Op : uint8_t {
    Open,
    SetSupport,
    Info,
    FlashInfo,
    InstanceId,
    Erase,
    Read,
    Write,
    Reload,
    Disable,
    Enable,
    ClassDevs,
    SetParams,
    GetParams,
};
inline constexpr size_t kOpCount = 14;
// The name used in the description's fault rules and in the journal ("setsupport", ...).
const char* OpName(Op op);

// What a fault rule does to the requests it meets.
enum class FaultKind : uint8_t {
    Fail,    // the request fails
    Short,   // a read returns fewer bytes than asked (set support: ERROR_MORE_DATA)
    Flip,    // one bit of the returned data is flipped
    Lie,     // reports success, changes nothing (installer: asks for a reboot instead)
    Restart, // installer only: changes nothing and asks for a restart
    Hang,    // pends and never completes until the channel goes away
    Vanish,  // the device disappears at this request
};
inline constexpr size_t kFaultKindCount = 7;
// The name used in fault rules ("flip", ...).
const char* FaultName(FaultKind kind);

// Loads a description and replaces every channel with its cards. `file` names the
// description in messages and is the folder that relative FlashImage paths start from.
// A card with an image file runs what it ran when the last load left it, as a real card
// runs what it booted until a reload request or a power cycle: its running state is
// kept beside the image ("ch0.bin.running" beside "ch0.bin"), written at every boot.
// Without one (or without an image file) the card boots from its flash.
// On a bad description returns false with "file:line: key: problem" in `error` (which
// may be null); the channels are left as they were when the text itself is bad, and
// none are left when a flash image cannot be read or created or a running state kept
// beside it is damaged or another card's.
bool LoadDescriptionText(const std::string& text, const std::filesystem::path& file,
                         std::string* error);
bool LoadDescriptionFile(const std::filesystem::path& file, std::string* error);
// What the first device call does by itself, but reporting instead of exiting: the
// file named by QVSIM_CARDS, else qvsim.ini beside the executable, else no channels.
bool LoadDefaultDescription(std::string* error);

// No channels; the platform counts as loaded, so nothing is read from QVSIM_CARDS.
// Requests still pending complete with an error; flash images are written back.
void Reset();
// As Reset, but as at program start: the next device call loads the description from
// QVSIM_CARDS or qvsim.ini beside the executable.
void Unload();

// Where the running firmware came from at the last boot.
enum class BootSource : uint8_t { Configured, Factory, Upgrade };
// "factory", "upgrade", or "configured" (nothing bootable: the description's Firmware).
const char* BootName(BootSource source);

struct ChannelState {
    void* installerParent = nullptr; // parent window of the set of the last disable or enable
    bool present = false;            // false once the channel has vanished
    bool enabled = false;
    uint16_t firmwareMajor = 0; // the version the card runs and reports
    uint16_t firmwareMinor = 0;
    BootSource bootSource = BootSource::Configured;
    size_t openHandles = 0;
    std::array<uint64_t, kOpCount> requests{};      // requests of each Op that reached the card
    std::array<uint64_t, kFaultKindCount> faults{}; // faults those requests met, by kind
    size_t hungRequests = 0; // requests that hang until the channel goes away
};

size_t ChannelCount();
// Channels are numbered as in the description ([Channel0] is 0).
std::optional<ChannelState> Inspect(int channel);
std::u16string DevicePath(int channel);
std::u16string InstanceId(int channel);

// The backdoor to a card's flash, at absolute flash addresses. PeekFlash returns an
// empty vector for a range outside the flash. PokeFlash stores the bytes as given,
// without the flash's erase-before-write rule, to prepare a card; the image file is
// written back when no handle to the channel is open.
std::vector<uint8_t> PeekFlash(int channel, uint32_t address, uint32_t length);
bool PokeFlash(int channel, uint32_t address, const std::vector<uint8_t>& bytes);
// Boots the card again from its flash, as the reload request does, and keeps that.
bool Reboot(int channel);
// The board and channel indices a card of the family reports (the program lists them
// as "01-0"); none for a filter of another maker or a channel that does not exist.
struct Location {
    uint8_t board = 0;
    uint8_t channel = 0;
};
std::optional<Location> LocationOf(int channel);

// A power cut: the channel's request number `requestIndex` (0 is the next request the
// channel answers, of any kind, the opening of its filter included) meets a loss of
// power. An erase or write under way stops part way through (a seeded share of its
// bytes done: whole sectors erased and one partly, or a chunk partly programmed);
// the request fails, the flash keeps what it holds, and the channel vanishes until
// PowerOn. The running state kept beside its image goes with the power: loaded again,
// the card boots from its flash. False when there is no such channel.
bool PowerCut(int channel, uint64_t requestIndex);
// Brings back a channel whose power was cut, as after a power cycle: present and
// enabled, running (and keeping) what its flash boots. Handles opened before the cut
// stay dead. False when there is no such channel or its power was not cut.
bool PowerOn(int channel);
// Switches a channel off and on again now, whatever its state, as a power cycle of the
// machine: requests under way fail with ERROR_DEVICE_NOT_CONNECTED, handles opened
// before stay dead, and the channel is back (even one unplugged or vanished), present
// and enabled, running and keeping what its flash boots. False when there is no such
// channel.
bool PowerCycle(int channel);
// Replaces a channel's fault rules (the Faults key's OP:KIND@N list) from now on; the
// request counts that rules and Inspect go by start again from zero, with `seed` for
// the rules that fire by chance. False, with the problem, for a bad rule or channel.
bool SetFaults(int channel, const std::string& rules, uint32_t seed, std::string* problem);
// The channel goes away now, as a card pulled out: its pending and hung requests
// complete with ERROR_DEVICE_NOT_CONNECTED and it answers nothing more until a reset.
bool Unplug(int channel);
// What the timing model (Timing=1) charges for reading `bytes` of flash, in seconds.
double TimedReadSeconds(uint64_t bytes);
// The seconds the timing model has charged a channel since it was loaded: the sum of
// the erase, program and read times of every request it answered (what the card spent
// busy, as the flash chip itself would), whether the request completed at once or on
// the card's driver thread. 0 without Timing=1, and for a channel that does not exist.
double ChargedSeconds(int channel);

// Resource accounting: device handles from CreateFileW and device information sets
// from SetupDiGetClassDevs*W that are still open. Kernel objects (events, threads,
// files) are counted by the host's kernel side.
size_t OpenDeviceHandles();
size_t OpenDeviceInfoSets();

// The machine's token and power-off: whether the process token opens, whether it holds
// the shutdown privilege, and whether a power-off request is accepted. An accepted
// request powers nothing off; the journal records every request
// ("op=poweroff flags=0xc reason=0 ok=1"). Until the first SetMachine, all three hold.
// Also what the device installer's DiInstallDriverW (newdev.dll, loaded only from the
// system directory) does with a driver package: install it, so that every channel
// reports the INF's DriverVer from then on; fail; or install it but ask for a reboot,
// leaving the running drivers as they were. Every call is journalled
// ("op=installdriver inf=PATH parent=0x... flags=2 ok=1 reboot=0").
// A description's [Machine] section sets the installer's outcome when it is loaded.
enum class DriverInstall : uint8_t { Succeeds, Fails, NeedsReboot };
struct MachineSettings {
    bool tokenOpens = true;
    bool shutdownPrivilege = true;
    bool acceptsPowerOff = true;
    bool elevated = true; // the token's TokenElevation
    DriverInstall driverInstall = DriverInstall::Succeeds;
};
void SetMachine(const MachineSettings& settings);
// The installer's outcome alone, as a description's [Machine] section sets it.
void SetDriverInstall(DriverInstall outcome);
// While held, every DiInstallDriverW call waits, as behind an installer's wizard that
// nobody answers; releasing lets them go on. DriverInstallsWaiting counts the waiting.
void HoldDriverInstalls(bool hold);
int DriverInstallsWaiting();
// The same for the device installer's enable of a device (a DIF_PROPERTYCHANGE with
// DICS_ENABLE): held, it waits before it changes anything, as one that takes its time.
void HoldEnables(bool hold);
int EnablesWaiting();
// Power-off requests accepted or refused since the last SetMachine.
int PowerOffRequests();
// Libraries loaded and not yet freed.
int LoadedLibraries();

// Every request answered since the last load or reset, one journal line each, in the
// order they were answered ("ch=0 op=read addr=0x11000 len=157 ok=1").
std::vector<std::string> Journal();
void ClearJournal();
// Calls `watcher` with each journal line while the request is being answered, before
// its caller learns the outcome, so a test can look at the program's state at every
// request; the watcher must not call into the platform. Empty stops watching.
void WatchJournal(std::function<void(const std::string&)> watcher);

} // namespace sim
