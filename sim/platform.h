// The one object of the simulated platform: the cards of the loaded description, the
// device handles and device information sets handed out, and the journal. Everything
// the simulated platform knows lives here or in the cards it owns.
#pragma once

#include "card.h"
#include "journal.h"

#include "platform/os.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// A device information set: the devices SetupAPI listed when it was built (a later
// change of the registry does not change it), with each device's installer state.
struct DeviceInfoSet {
    struct Member {
        std::shared_ptr<Card> card;
        bool hasParams = false;
        os::SP_PROPCHANGE_PARAMS params{};
        DWORD installFlags =
            0; // DI_NEEDREBOOT or DI_NEEDRESTART after a change that did not happen
    };
    bool interfaces = false; // built for one device interface class
    os::GUID interfaceClass{};
    os::HWND parent = nullptr;
    std::vector<Member> members;
    int selected = -1;
    bool hasParams = false; // the set's own class install parameters
    os::SP_PROPCHANGE_PARAMS params{};
};

// Waits while enables are held (HoldEnables).
void PassEnableGate();

class Platform {
public:
    static Platform& Instance();

    // The lazy load of the first device call: QVSIM_CARDS, else qvsim.ini beside the
    // executable, else no channels. A bad description ends the process with status 2.
    void EnsureLoaded();
    bool Load(const std::string& text, const std::filesystem::path& file, std::string* error);
    bool LoadFile(const std::filesystem::path& file, std::string* error);
    bool LoadDefault(std::string* error);
    // No channels; `loaded` false lets the next device call load lazily again.
    void Clear(bool loaded);

    std::vector<std::shared_ptr<Card>> Cards();
    std::shared_ptr<Card> CardAt(int number);
    // Any card of the description, present or not: its path stays a device path.
    std::shared_ptr<Card> FindByPath(const os::WCHAR* path);
    std::shared_ptr<Card> FindPresentByInstanceId(const os::WCHAR* instanceId);

    // Device handles: values far above any handle Windows hands out, multiples of 4;
    // lookups ignore the low two bits, which callers may use as tags.
    os::HANDLE OpenDevice(const std::shared_ptr<Card>& card, DWORD access, DWORD shareMode,
                          bool overlapped, DWORD* error);
    std::shared_ptr<Card> DeviceOf(os::HANDLE handle, uint64_t* key);
    bool CloseDevice(os::HANDLE handle);

    os::HDEVINFO AddSet(std::shared_ptr<DeviceInfoSet> set);
    bool RemoveSet(os::HDEVINFO set);
    bool IsSet(os::HANDLE handle);
    // The set's state is guarded by the platform's lock, which SetupAPI calls hold.
    std::mutex& SetLock() { return m_mutex; }
    DeviceInfoSet* SetOfLocked(os::HDEVINFO set);

    size_t DeviceHandleCount();
    size_t SetCount();
    RequestJournal& TheJournal() { return m_journal; }

private:
    Platform() = default;
    bool LoadLocked(const std::string& text, const std::filesystem::path& file, std::string* error);
    bool LoadFileLocked(const std::filesystem::path& file, std::string* error);
    bool LoadDefaultLocked(std::string* error);
    void ReplaceCards(std::vector<std::shared_ptr<Card>> cards, bool loaded);
    static uint64_t Key(os::HANDLE handle);
    // Below this no handle is ours: kernel handles pass without taking the lock.
    static constexpr uint64_t kFirstHandle = uint64_t{1} << 40;

    std::mutex m_loadMutex; // one load at a time; taken before m_mutex
    std::mutex m_mutex;
    std::atomic<bool> m_loaded{false};
    std::vector<std::shared_ptr<Card>> m_cards;
    std::map<uint64_t, std::shared_ptr<Card>> m_devices;
    std::map<uint64_t, std::shared_ptr<DeviceInfoSet>> m_sets;
    uint64_t m_nextHandle = kFirstHandle;
    RequestJournal m_journal;
};

} // namespace sim
