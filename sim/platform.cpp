/*
 * Holds the simulated machine's cards and the table of handles that lead to them. A load parses a
 * description, shuts down the old cards, builds new ones and puts them in place through
 * ReplaceCards. Lookups by number, path or handle return shared pointers, so a card outlives its
 * removal while someone still uses it. m_loadMutex lets one load run at a time and m_mutex guards
 * the lists and maps; where both are needed, m_loadMutex comes first. Methods ending in Locked
 * expect the matching mutex to be held already.
 */
#include "platform.h"

#include "description.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace sim {

Platform& Platform::Instance() {
    // Never destroyed: a driver thread or a late CloseHandle at exit still finds it.
    static Platform* platform = new Platform;
    return *platform;
}

// Loads the default description on first use. Once m_loaded is set the first check returns without
// a lock; the second, under the lock, stops a thread that waited out another's load from loading
// again.
void Platform::EnsureLoaded() {
    if (m_loaded.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> load(m_loadMutex);
    if (m_loaded.load(std::memory_order_acquire))
        return;
    std::string error;
    if (!LoadDefaultLocked(&error)) {
        std::fprintf(stderr, "simulated platform: %s\n", error.c_str());
        // There is no caller to report to here, so a bad description ends the process.
        std::exit(2);
    }
}

// Tries the file named by QVSIM_CARDS, then qvsim.ini beside the program. A named file that cannot
// be read is an error and does not fall back to the second place.
bool Platform::LoadDefaultLocked(std::string* error) {
    const char* named = std::getenv("QVSIM_CARDS");
    if (named != nullptr && *named != 0)
        return LoadFileLocked(MachinePath(std::string_view(named)), error);
    os::WCHAR module[4096];
    os::DWORD n = os::GetModuleFileNameW(nullptr, module, 4096);
    // 0 means the call failed, and a result equal to the buffer size means the path was cut off;
    // in both cases there is no folder to look in.
    if (n > 0 && n < 4096) {
        std::filesystem::path beside =
            MachinePath(std::u16string_view(module, n)).parent_path() / "qvsim.ini";
        std::error_code ec;
        if (std::filesystem::exists(beside, ec))
            return LoadFileLocked(beside, error);
    }
    ReplaceCards({}, true); // no description at all: a machine without cards
    return true;
}

bool Platform::Load(const std::string& text, const std::filesystem::path& file,
                    std::string* error) {
    std::lock_guard<std::mutex> load(m_loadMutex);
    return LoadLocked(text, file, error);
}

bool Platform::LoadFile(const std::filesystem::path& file, std::string* error) {
    std::lock_guard<std::mutex> load(m_loadMutex);
    return LoadFileLocked(file, error);
}

bool Platform::LoadDefault(std::string* error) {
    std::lock_guard<std::mutex> load(m_loadMutex);
    return LoadDefaultLocked(error);
}

bool Platform::LoadFileLocked(const std::filesystem::path& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = DisplayPath(file) + ": the description cannot be read";
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return LoadLocked(text, file, error);
}

namespace {

std::string ImageProblem(const std::filesystem::path& description, const ChannelConfig& config,
                         const std::string& problem, const std::filesystem::path& file) {
    return DisplayPath(description) + ":" + std::to_string(config.flashImageLine) +
           ": FlashImage: " + problem + " (" + DisplayPath(file) + ")";
}

} // namespace

bool Platform::LoadLocked(const std::string& text, const std::filesystem::path& file,
                          std::string* error) {
    Description description;
    // Parsing comes before anything is torn down, so a description with a syntax error leaves the
    // current cards running.
    if (!ParseDescription(text, file, &description, error))
        return false;
    // The old cards write their images back before the new ones read theirs: a
    // description loaded again must find the flash as the last run left it.
    ReplaceCards({}, true);
    std::vector<std::shared_ptr<Card>> cards;
    // Shuts down the cards built so far. The old ones are gone by now, so a load refused from here
    // on leaves a loaded machine without cards.
    auto refuse = [&](const std::string& why) {
        *error = why;
        for (auto& card : cards)
            card->Shutdown();
        return false;
    };
    for (ChannelConfig& config : description.channels) {
        NorFlash flash;
        std::optional<Firmware> kept;
        if (config.hasFlash) {
            std::vector<uint8_t> bytes;
            std::string problem;
            if (config.flashImage.empty())
                bytes.assign(config.flashSize, 0xFF);
            else if (!LoadFlashImage(config.flashImage, config.flashSize, &bytes, &problem))
                return refuse(ImageProblem(file, config, problem, config.flashImage));
            else if (!LoadRunningState(config, &kept, &problem))
                return refuse(problem);
            flash = NorFlash(config.flashBase, std::move(bytes));
        }
        cards.push_back(
            std::make_shared<Card>(std::move(config), std::move(flash), kept, m_journal));
        // Nothing kept: this is the card's first boot, kept from now on.
        if (!kept && !cards.back()->KeepRunning()) {
            // The loop's config was moved into the card, so the message has to read the card's own
            // copy.
            const ChannelConfig& c = cards.back()->Config();
            return refuse(ImageProblem(file, c, "cannot write the running state",
                                       RunningStateFile(c.flashImage)));
        }
    }
    ReplaceCards(std::move(cards), true);
    SetDriverInstall(description.machine.driverInstall);
    return true;
}

// Passing false makes the next EnsureLoaded load the default description again; true leaves an
// empty machine in place.
void Platform::Clear(bool loaded) {
    std::lock_guard<std::mutex> load(m_loadMutex);
    ReplaceCards({}, loaded);
}

// Until the new list is stored the machine looks empty to lookups. Handles still open on an old
// card keep their entries in m_devices, and with them the card object, until they are closed.
void Platform::ReplaceCards(std::vector<std::shared_ptr<Card>> cards, bool loaded) {
    std::vector<std::shared_ptr<Card>> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old.swap(m_cards);
    }
    // Outside the lock: shutting down joins the driver threads.
    for (auto& card : old)
        card->Shutdown();
    // Restarted only after the old cards have stopped, so whatever they record on the way out does
    // not land in the new journal.
    m_journal.Restart();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cards = std::move(cards);
    // Stored last, so a thread that sees the flag in EnsureLoaded also sees the finished card
    // list.
    m_loaded.store(loaded, std::memory_order_release);
}

std::vector<std::shared_ptr<Card>> Platform::Cards() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cards;
}

std::shared_ptr<Card> Platform::CardAt(int number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (number < 0 || static_cast<size_t>(number) >= m_cards.size())
        return nullptr;
    return m_cards[static_cast<size_t>(number)];
}

std::shared_ptr<Card> Platform::FindByPath(const os::WCHAR* path) {
    std::u16string wanted = FoldCase(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& card : m_cards)
        if (FoldCase(card->Config().devicePath) == wanted)
            return card;
    return nullptr;
}

// Absent cards are passed over, so if two cards share an id, the first one present is returned.
std::shared_ptr<Card> Platform::FindPresentByInstanceId(const os::WCHAR* instanceId) {
    std::u16string wanted = FoldCase(instanceId);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& card : m_cards)
        if (FoldCase(card->Config().instanceId) == wanted && card->Present())
            return card;
    return nullptr;
}

// Clears the two low bits, so handles 0x1000 to 0x1003 all mean the key 0x1000. That is why new
// keys are handed out in steps of 4.
uint64_t Platform::Key(os::HANDLE handle) {
    return reinterpret_cast<uintptr_t>(handle) & ~uintptr_t{3};
}

os::HANDLE Platform::OpenDevice(const std::shared_ptr<Card>& card, DWORD access, DWORD shareMode,
                                bool overlapped, DWORD* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key is used up only if the card accepts the open; after a refusal the next attempt gets
    // the same one. Device handles and sets draw on this one counter, so they never share a key.
    uint64_t key = m_nextHandle;
    *error = card->Open(key, access, shareMode, overlapped);
    if (*error != 0)
        return nullptr;
    m_nextHandle += 4;
    m_devices.emplace(key, card);
    return reinterpret_cast<os::HANDLE>(static_cast<uintptr_t>(key));
}

std::shared_ptr<Card> Platform::DeviceOf(os::HANDLE handle, uint64_t* key) {
    if (Key(handle) < kFirstHandle)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(Key(handle));
    if (it == m_devices.end())
        return nullptr;
    *key = it->first;
    return it->second;
}

bool Platform::CloseDevice(os::HANDLE handle) {
    std::shared_ptr<Card> card;
    uint64_t key = Key(handle);
    if (key < kFirstHandle)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(key);
        if (it == m_devices.end())
            return false;
        card = std::move(it->second);
        // The entry goes before the card is told, so a second close of the same handle finds
        // nothing and returns false. The local pointer keeps the card alive for the call below.
        m_devices.erase(it);
    }
    card->Close(key); // may wait for the driver thread: not under the platform's lock
    return true;
}

os::HDEVINFO Platform::AddSet(std::shared_ptr<DeviceInfoSet> set) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t key = m_nextHandle;
    m_nextHandle += 4;
    m_sets.emplace(key, std::move(set));
    return reinterpret_cast<os::HDEVINFO>(static_cast<uintptr_t>(key));
}

bool Platform::RemoveSet(os::HDEVINFO set) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sets.erase(Key(set)) == 1;
}

bool Platform::IsSet(os::HANDLE handle) {
    if (Key(handle) < kFirstHandle)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sets.count(Key(handle)) == 1;
}

// The bare pointer is good only while m_mutex stays held, since RemoveSet may drop the set as soon
// as it is released.
DeviceInfoSet* Platform::SetOfLocked(os::HDEVINFO set) {
    auto it = m_sets.find(Key(set));
    return it == m_sets.end() ? nullptr : it->second.get();
}

size_t Platform::DeviceHandleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.size();
}

size_t Platform::SetCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sets.size();
}

} // namespace sim
