// The simulated platform's controls for tests and tools (sim.h).
#include "sim.h"

#include "platform.h"

namespace sim {

bool LoadDescriptionText(const std::string& text, const std::filesystem::path& file,
                         std::string* error) {
    // The loader is handed a string to write to in every case. When the caller passes null, the
    // message lands in this local and is dropped on return, so only the bool tells of the failure.
    std::string ignored;
    return Platform::Instance().Load(text, file, error ? error : &ignored);
}

bool LoadDescriptionFile(const std::filesystem::path& file, std::string* error) {
    std::string ignored;
    return Platform::Instance().LoadFile(file, error ? error : &ignored);
}

bool LoadDefaultDescription(std::string* error) {
    std::string ignored;
    return Platform::Instance().LoadDefault(error ? error : &ignored);
}

void Reset() {
    // The argument is what separates Reset from Unload: with true the platform still counts as
    // loaded and reads no default description later, with false the next device call loads one.
    Platform::Instance().Clear(true);
}
void Unload() {
    Platform::Instance().Clear(false);
}

size_t ChannelCount() {
    return Platform::Instance().Cards().size();
}

std::optional<ChannelState> Inspect(int channel) {
    // CardAt returns a shared_ptr, so the local copy keeps the card alive until this call ends,
    // even if a load or reset drops it from the platform meanwhile. The other functions here that
    // take a channel number follow the same pattern.
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    if (!card)
        return std::nullopt;
    return card->Inspect();
}

std::u16string DevicePath(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    // The return type makes this a copy of the configured string, so the result stays valid after
    // the card is gone. An unknown channel gives an empty string.
    return card ? card->Config().devicePath : std::u16string();
}

std::u16string InstanceId(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    return card ? card->Config().instanceId : std::u16string();
}

std::vector<uint8_t> PeekFlash(int channel, uint32_t address, uint32_t length) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    return card ? card->Peek(address, length) : std::vector<uint8_t>();
}

bool PokeFlash(int channel, uint32_t address, const std::vector<uint8_t>& bytes) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    return card && card->Poke(address, bytes);
}

bool Reboot(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    if (!card)
        return false;
    // The card's Reboot reports nothing back here, so true means only that the channel exists.
    card->Reboot();
    return true;
}

std::optional<Location> LocationOf(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    if (!card || card->Config().otherMaker)
        return std::nullopt;
    return Location{card->Config().boardIndex, card->Config().channelIndex};
}

bool SetFaults(int channel, const std::string& rules, uint32_t seed, std::string* problem) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    std::vector<FaultRule> parsed;
    // An empty text stands for success throughout this function, so ParseFaultRules has to fill it
    // whenever it returns false. With no card at channel 9 it becomes "no channel 9". The card's
    // rules are replaced only after the whole list has parsed, so a bad list leaves the old rules
    // in force.
    std::string why;
    if (!card)
        why = "no channel " + std::to_string(channel);
    else if (ParseFaultRules(rules, &parsed, &why))
        card->SetFaults(std::move(parsed), seed);
    // Written on success too, as an empty string, which clears a message left from an earlier
    // call.
    if (problem != nullptr)
        *problem = why;
    return why.empty();
}

bool Unplug(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    if (!card)
        return false;
    card->Unplug();
    return true;
}

bool PowerCut(int channel, uint64_t requestIndex) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    if (!card)
        return false;
    // This only arms the cut and returns at once. The power goes when the numbered request
    // arrives, so a true result does not mean the card is already off.
    card->ArmPowerCut(requestIndex);
    return true;
}

bool PowerOn(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    return card && card->PowerOn();
}

bool PowerCycle(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    return card && card->PowerCycle();
}

double ChargedSeconds(int channel) {
    std::shared_ptr<Card> card = Platform::Instance().CardAt(channel);
    return card ? card->ChargedSeconds() : 0;
}

size_t OpenDeviceHandles() {
    return Platform::Instance().DeviceHandleCount();
}
size_t OpenDeviceInfoSets() {
    return Platform::Instance().SetCount();
}

std::vector<std::string> Journal() {
    // The lines come back by value, so a list taken here does not grow with later requests.
    return Platform::Instance().TheJournal().Lines();
}
void WatchJournal(std::function<void(const std::string&)> watcher) {
    Platform::Instance().TheJournal().Watch(std::move(watcher));
}
void ClearJournal() {
    Platform::Instance().TheJournal().Clear();
}

} // namespace sim
