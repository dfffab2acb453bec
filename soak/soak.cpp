/*
 * Plays randomized firmware upgrades through the program's dialog and its worker threads against
 * emulated cards, then compares what was reported with what the flash holds. Soak makes one Run
 * per number; Go sets up the machine, and the dialog's modal driver calls Drive, which clicks
 * Upgrade in StartRun and feeds timer ticks in TickToEnd. BeginRun must copy the flash before the
 * click, because CheckRun and CheckChannel judge the result against that copy, the journal and the
 * status texts gathered at each tick. Random choices come from one Dice, so adding, dropping or
 * reordering a draw changes what a seed replays.
 */
#include "soak.h"

#include "app/vevuzudad.h"
#include "app/vevuzudad_dlg.h"
#include "device/device_table.h"
#include "flash/run_rules.h"
#include "package/catalogue.h"
#include "package/package_writer.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "res/resource.h"
#include "support/package_fixtures.h"
#include "support/test_files.h"
#include "texts/strings.h"
#include "ui/headless.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace soak {
namespace {

// The unit that CheckChannel lets change as a whole; RandomPackage also starts every section on
// such a boundary.
constexpr uint32_t kSector = 4096;
constexpr uint32_t kChunk = 65536;
constexpr uint32_t kFlashBase = 0x100000;
constexpr uint32_t kFlashSize = 0x200000;
// One sector past the factory header, which sits at kFlashBase itself. Both header addresses lie
// below kFactoryStart, where the generated sections begin.
constexpr uint32_t kUpgradeHeader = kFlashBase + 4096;
// Where the sections of each region lie: factory sections below the middle of the
// flash, upgrade sections above it.
constexpr uint32_t kFactoryStart = kFlashBase + 0x10000;
// End of the factory zone (0x110000 to 0x200000) and start of the upgrade zone (0x200000 to
// 0x300000).
constexpr uint32_t kUpgradeStart = kFlashBase + 0x100000;
constexpr uint32_t kFlashEnd = kFlashBase + kFlashSize;
// The version every card runs before the run.
constexpr uint16_t kRunningMajor = 1, kRunningMinor = 5;
// How long a phase may take when no card hangs.
constexpr std::chrono::seconds kPhaseLimit{120};

// Each run draws from its own sequence, so a run reproduces without those before it.
class Dice {
public:
    // The seed goes in as two halves because seed_seq keeps only 32 bits of each value. Any change
    // to these inputs changes every run, and seeds noted earlier stop reproducing.
    Dice(uint64_t seed, int run) {
        std::seed_seq s{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                        static_cast<uint32_t>(run)};
        m_random.seed(s);
    }
    // n must not be 0, as it is the divisor.
    uint32_t Below(uint32_t n) { return m_random() % n; }
    // Both ends are included: Between(3, 8) takes Below(6), which is 0 to 5, and adds 3. hi must
    // not be less than lo, or the span becomes 0 or wraps to a huge unsigned number.
    int Between(int lo, int hi) { return lo + static_cast<int>(Below(hi - lo + 1)); }
    // The generator yields 0 to 4294967295, so p = 0 is never true and p = 1 always is; p = 0.25
    // is true for draws below 1073741824.
    bool Chance(double p) { return m_random() < p * 4294967296.0; }
    uint8_t Byte() { return static_cast<uint8_t>(m_random()); }

private:
    std::mt19937 m_random;
};

// A kind of card in the machine, with the package that fits it, if any.
struct Kind {
    uint16_t product;
    char rev;
    uint8_t variant;
    std::optional<PackageContents> package;
};

struct ChannelPlan {
    // Index into Plan::kinds. Channels may share a kind, and with it one package.
    int kind;
    uint16_t runningRegion; // region code of the upgrade copy it boots; 0: none
    const char* pending;
};

struct Plan {
    std::vector<Kind> kinds;
    std::vector<ChannelPlan> channels;
    // Whether Drive clicks these boxes before the first run. A click flips whatever state the
    // dialog starts with, so StartRun reads the result back from the controls.
    bool toggleReload, toggleForce;
    // Button ids that Answer gives to the upgrade confirmation, the power-cycle prompt and the
    // close guard.
    int confirm, prompt, guardAnswer;
};

// Exact multiples stay as they are: 4096 remains 4096, while 4097 becomes 8192.
uint32_t RoundUp(uint32_t v) {
    return (v + kSector - 1) / kSector * kSector;
}

// Weighted towards the edges: one draw in six gives an empty section, one gives 1 to 300 bytes,
// one gives 65535, 65536 or 65537 bytes around the chunk boundary, and the other three give up to
// 201607 bytes, enough to reach into a fourth chunk.
uint32_t SectionSize(Dice& d) {
    switch (d.Below(6)) {
    case 0:
        return 0;
    case 1:
        return d.Between(1, 300);
    case 2:
        return kChunk - 1 + d.Below(3);
    default:
        return d.Below(3 * kChunk + 5000);
    }
}

// A package without sections for this kind of card.
PackageContents PackageFor(const Kind& kind, uint16_t minor, uint16_t region) {
    PackageContents p;
    p.productId = kind.product;
    p.hardwareRev = static_cast<uint8_t>(kind.rev);
    p.hardwareVariant = kind.variant;
    // Same major version as the running one, which is why Selected can compare minor numbers
    // alone.
    p.firmwareMajor = kRunningMajor;
    p.firmwareMinor = minor;
    p.regionCode = region;
    return p;
}

PackageContents RandomPackage(Dice& d, const Kind& kind) {
    // Against the running minor 5, the values 3 to 5 are not newer and 6 to 8 are, so about half
    // the packages need Force to be programmed. It is drawn in its own statement because C++ does
    // not fix the order in which function arguments are evaluated, and swapped draws would change
    // the run.
    auto minor = static_cast<uint16_t>(d.Between(3, 8));
    PackageContents p =
        PackageFor(kind, minor, static_cast<uint16_t>(d.Chance(0.4) ? 1 : d.Between(2, 3)));
    // Next free address of each zone, index 0 for factory and 1 for upgrade; each zone fills
    // upwards on its own.
    uint32_t next[2] = {kFactoryStart, kUpgradeStart};
    const uint32_t limit[2] = {kUpgradeStart, kFlashEnd};
    int count = d.Between(0, 6);
    for (int i = 0; i < count; ++i) {
        int zone = d.Chance(0.5) ? 1 : 0;
        bool clr = d.Chance(0.25);
        PackageSection s;
        s.name = std::string(zone == 1 ? "Upgrade." : "Factory.") + (clr ? "CLR." : "Img") +
                 std::to_string(i);
        uint32_t size = SectionSize(d);
        s.flashAddress = next[zone] + d.Below(3) * kSector;
        // A section that would pass the end of its zone is dropped, not shortened. next stays put,
        // so a later and smaller section may still fit, and the names then skip a number.
        if (uint64_t{s.flashAddress} + size > limit[zone])
            continue;
        s.body.resize(size);
        for (uint8_t& b : s.body)
            b = d.Byte();
        // Keeps two sections with bytes from sharing a sector, where erasing for one would wipe
        // part of the other. A body of 5000 bytes at 0x110000 ends at 0x111388, so the next
        // section starts at 0x112000 or later.
        next[zone] = RoundUp(s.flashAddress + size);
        p.sections.push_back(std::move(s));
    }
    return p;
}

Plan RandomPlan(Dice& d) {
    Plan plan;
    int kinds = d.Between(1, 3);
    for (int k = 0; k < kinds; ++k) {
        // Product id and variant both follow k, so no two kinds in a plan share either.
        Kind kind{static_cast<uint16_t>(0x0100 + k), static_cast<char>('A' + d.Below(2)),
                  static_cast<uint8_t>(k), std::nullopt};
        if (d.Chance(0.85))
            kind.package = RandomPackage(d, kind);
        plan.kinds.push_back(kind);
    }
    // Small machines are the common case: 12 of 20 draws give 1 to 4 channels, 6 give 5 to 16, and
    // the last 2 give 17 to 64.
    uint32_t size = d.Below(20);
    int channels = size < 12 ? d.Between(1, 4) : size < 18 ? d.Between(5, 16) : d.Between(17, 64);
    static const char* const kPending[] = {"0", "1", "all"};
    // Initializers in braces are evaluated left to right, so a channel's draws keep a fixed order.
    for (int c = 0; c < channels; ++c)
        plan.channels.push_back({static_cast<int>(d.Below(kinds)),
                                 static_cast<uint16_t>(d.Chance(0.4) ? d.Between(1, 3) : 0),
                                 kPending[d.Below(3)]});
    plan.toggleReload = d.Chance(0.5);
    plan.toggleForce = d.Chance(0.3);
    plan.confirm = d.Chance(0.92) ? ui::IDYES : ui::IDNO;
    plan.prompt = d.Chance(0.5) ? ui::IDOK : ui::IDCANCEL;
    plan.guardAnswer = d.Chance(0.5) ? ui::IDYES : ui::IDNO;
    return plan;
}

// Each formatted piece must stay under the 96 bytes of line, because snprintf cuts off the rest
// without an error. Four channels share a board: channel 6 becomes board 1, channel 2.
std::string Describe(const Plan& plan, uint64_t seed) {
    std::string text;
    char line[96];
    for (size_t c = 0; c < plan.channels.size(); ++c) {
        const ChannelPlan& ch = plan.channels[c];
        const Kind& kind = plan.kinds[static_cast<size_t>(ch.kind)];
        std::snprintf(line, sizeof line, "[Channel%zu]\nProductId=0x%04X\nHardwareRev=%c\n", c,
                      kind.product, kind.rev);
        text += line;
        std::snprintf(line, sizeof line,
                      "HardwareVariant=%u\nDriverVersion=2.5.1234\nBoardIndex=%zu\n"
                      "ChannelIndex=%zu\n",
                      kind.variant, c / 4, c % 4);
        text += line;
        std::snprintf(line, sizeof line,
                      "DeviceName=QV Capture\nFlashBase=0x%X\nFlashSize=0x%X\n"
                      "Firmware=%u.%u\n",
                      kFlashBase, kFlashSize, kRunningMajor, kRunningMinor);
        text += line;
        // Adding the channel number gives each card its own seed; the cast keeps the low 32 bits.
        std::snprintf(line, sizeof line, "Pending=%s\nSeed=%u\n", ch.pending,
                      static_cast<unsigned>(seed + c));
        text += line;
    }
    return text;
}

// A hang that the dialog's own thread would meet in the rescan after a reload is not a
// run's fault but a frozen driver at start-up; hangs go only where workers alone ask.
bool HangAllowed(const std::string& op, bool reloadOn) {
    return op == "erase" || op == "write" || op == "reload" || (op == "read" && !reloadOn);
}

// One or two random fault rules for a channel, each one the emulator takes.
void PlantFaults(Dice& d, int channel, bool reloadOn) {
    static const char* const kOps[] = {
        "open",  "setsupport", "info",    "flashinfo", "instanceid", "erase",     "read",
        "write", "reload",     "disable", "enable",    "classdevs",  "setparams", "getparams"};
    // The rules accepted so far, joined by commas. SetFaults is handed the whole list each time,
    // for example "erase:hang@2,read:hang@*", and a new rule is kept only when the call succeeds.
    std::string rules;
    int wanted = d.Between(1, 2);
    // A refused rule or a hang in a forbidden place uses up a try without counting towards wanted.
    // The channel may therefore get fewer rules than wanted, or none, but the loop ends after 40
    // tries.
    for (int tries = 0; tries < 40 && wanted > 0; ++tries) {
        std::string op = kOps[d.Below(std::size(kOps))];
        std::string kind =
            sim::FaultName(static_cast<sim::FaultKind>(d.Below(sim::kFaultKindCount)));
        if (kind == "hang" && !HangAllowed(op, reloadOn))
            continue;
        // Of ten draws, six give a number from 1 to 4, two give "*" and two give "p0.1" to "p0.5".
        uint32_t when = d.Below(10);
        std::string at = when < 6   ? std::to_string(d.Between(1, 4))
                         : when < 8 ? std::string("*")
                                    : "p0." + std::to_string(d.Between(1, 5));
        std::string candidate = (rules.empty() ? "" : rules + ",") + op + ":" + kind + "@" + at;
        if (sim::SetFaults(channel, candidate, d.Below(1u << 30), nullptr)) {
            rules = candidate;
            --wanted;
        }
    }
}

// The status code whose text a row shows; -1 for any other text.
int CodeOf(const std::u16string& text) {
    // The list holds only strings, so the code is found by comparing the text of each status in
    // turn. Should two codes share a text, the lower one is returned.
    for (int code = STATUS_READY; code <= STATUS_SHUTDOWN_REQUIRED; ++code)
        if (texts::LoadResString(StatusTextId(code)) == text)
            return code;
    return -1;
}

// What was seen of one channel during the run.
struct Seen {
    std::set<std::u16string> texts; // status cells shown while a phase ran
    int upgradeEnd = -1;            // the code the upgrade phase ended with
};

class Run {
public:
    Run(uint64_t seed, int number, Totals& totals, std::vector<std::string>& violations)
        : m_dice(seed, number), m_seed(seed), m_totals(totals), m_violations(violations) {}

    void Go();

private:
    void Violation(const std::string& what) { m_violations.push_back(what); }
    void ChannelViolation(size_t c, const std::string& what) {
        Violation("channel " + std::to_string(c) + ": " + what);
    }

    bool Prepare();
    void Drive(CVEVuzudadDlg& dlg);
    void TickToEnd(CVEVuzudadDlg& dlg);
    void TryCloseGuard(CVEVuzudadDlg& dlg);
    void ReleaseHangs();
    void JoinWorkers(CVEVuzudadDlg& dlg);
    void Record(CVEVuzudadDlg& dlg);
    void BeginRun();
    void StartRun(CVEVuzudadDlg& dlg);
    void CheckRun();
    void CheckResources();
    void CheckChannel(size_t c);
    int Answer(ui::UINT id, ui::UINT type);

    bool Selected(size_t c) const;
    bool UsesUpgradeRegionOf(size_t c) const;
    bool SafeReinstall() const;
    // Null when the channel's kind has no package. The pointer leads into m_plan, so it is good
    // only until the plan is replaced.
    const PackageContents* PackageOf(size_t c) const {
        const auto& p = m_plan.kinds[static_cast<size_t>(m_plan.channels[c].kind)].package;
        return p ? &*p : nullptr;
    }

    Dice m_dice;
    uint64_t m_seed;
    Totals& m_totals;
    std::vector<std::string>& m_violations;
    Plan m_plan;
    std::optional<qvtest::TempDir> m_dir;
    // Flash contents from just before the click on Upgrade, indexed by channel like m_seen and
    // m_final.
    std::vector<std::vector<uint8_t>> m_before;
    std::vector<Seen> m_seen;
    std::vector<int> m_final; // each worker's code once the run is over
    std::vector<std::string> m_journal;
    std::array<size_t, static_cast<size_t>(os::host::ObjectKind::Count)> m_objects{};
    // m_started and m_promptThisRun are cleared for each click on Upgrade. m_promptShown,
    // m_guarded and m_endedMidRun last as long as the dialog, which may see two clicks.
    bool m_reload = true, m_force = false, m_started = false, m_endedMidRun = false;
    bool m_promptShown = false, m_promptThisRun = false, m_guarded = false;
    std::thread::id m_dialogThread;
    // These two are atomic because the wait and sleep watchers run on whichever thread waits,
    // workers included.
    std::atomic<bool> m_soakWaits{false};
    std::atomic<int> m_dialogWaits{0};
};

bool Run::Prepare() {
    m_plan = RandomPlan(m_dice);
    m_dir.emplace();
    std::filesystem::create_directories(*m_dir / "program");
    for (size_t k = 0; k < m_plan.kinds.size(); ++k)
        if (m_plan.kinds[k].package)
            qvtest::WriteFile(*m_dir / "program" / ("p" + std::to_string(k) + ".qvf"),
                              BuildPackage(*m_plan.kinds[k].package));
    std::string error;
    if (!sim::LoadDescriptionText(Describe(m_plan, m_seed), *m_dir / "cards.ini", &error)) {
        Violation("the description was refused: " + error);
        return false;
    }
    for (size_t c = 0; c < m_plan.channels.size(); ++c) {
        const ChannelPlan& ch = m_plan.channels[c];
        if (ch.runningRegion == 0)
            continue;
        // A header copy of the running version in the upgrade region: the card boots it.
        PackageContents copy =
            PackageFor(m_plan.kinds[static_cast<size_t>(ch.kind)], kRunningMinor, ch.runningRegion);
        // The copy has to be in flash before the reboot, since the card picks what it runs when it
        // boots.
        sim::PokeFlash(static_cast<int>(c), kUpgradeHeader, qvtest::HeaderBytes(copy));
        sim::Reboot(static_cast<int>(c));
    }
    // Makes the new folder the program's own, so that the catalogue finds the packages written
    // above.
    os::host::SetModulePath(qvtest::ProgramPath(*m_dir / "program" / "VEVuzudad.exe"));
    return true;
}

// Matches the button type as well as the id, so a known question shown with other buttons falls
// through to 0.
int Run::Answer(ui::UINT id, ui::UINT type) {
    if (id == IDS_CONFIRM_UPGRADE && type == ui::MB_YESNO)
        return m_plan.confirm;
    if (id == IDS_POWER_CYCLE && type == ui::MB_OKCANCEL) {
        m_promptShown = m_promptThisRun = true;
        return m_plan.prompt;
    }
    if (id == IDS_CLOSE_REFUSED && type == (ui::MB_ICONWARNING | ui::MB_OK))
        return ui::IDOK;
    if (id == IDS_CLOSE_CONFIRM && type == (ui::MB_ICONWARNING | ui::MB_YESNO))
        return m_plan.guardAnswer;
    return 0;
}

void Run::Go() {
    sim::SetMachine({});
    if (!Prepare())
        return;
    // Counted after Prepare, so objects opened by the set-up are not blamed on the program.
    for (size_t kind = 0; kind < m_objects.size(); ++kind)
        m_objects[kind] = os::host::OpenObjectCount(static_cast<os::host::ObjectKind>(kind));
    m_dialogThread = std::this_thread::get_id();
    // Blocking on a worker would freeze the window. Polls with a timeout of 0, the soak's own
    // waits in JoinWorkers and waits on objects other than threads are not counted.
    os::host::WatchWaits([this](os::HANDLE handle, os::DWORD milliseconds) {
        if (milliseconds == 0 || m_soakWaits || std::this_thread::get_id() != m_dialogThread)
            return;
        auto object = os::host::LookupObject(handle);
        if (object && object->kind == os::host::ObjectKind::Thread)
            ++m_dialogWaits;
    });
    // A sleep holds up the window just the same, so it counts whatever its length.
    os::host::WatchSleeps([this](os::DWORD) {
        if (!m_soakWaits && std::this_thread::get_id() == m_dialogThread)
            ++m_dialogWaits;
    });
    ui::headless::ResetBoxes();
    ui::headless::SetBoxAnswerer([this](ui::UINT id, ui::UINT type) { return Answer(id, type); });
    {
        // The inner scope destroys the dialog before CheckResources counts, so handles its
        // destructor closes are not reported as left open.
        CVEVuzudadDlg dlg;
        theApp.m_pMainWnd = &dlg;
        ui::headless::SetModalDriver(IDD_VEVUZUDAD_DIALOG, [&](ui::CDialogEx&) { Drive(dlg); });
        dlg.DoModal();
        theApp.m_pMainWnd = nullptr;
        ui::headless::ClearModalDrivers();
    }
    // The watchers capture this, so they must be gone before the Run is.
    os::host::WatchWaits(nullptr);
    os::host::WatchSleeps(nullptr);
    for (const ui::headless::ShownBox& box : ui::headless::UnexpectedBoxes())
        Violation("unexpected box \"" + text::ToUtf8(box.text) + "\"");
    ui::headless::ResetBoxes();
    CheckResources();
    // The fault counts must be read while the cards are still there, before sim::Reset.
    for (size_t c = 0; c < m_plan.channels.size(); ++c)
        if (auto state = sim::Inspect(static_cast<int>(c)))
            for (size_t k = 0; k < sim::kFaultKindCount; ++k)
                m_totals.faults[k] += state->faults[k];
    m_totals.channels += m_plan.channels.size();
    theSettings.ClearPackages();
    theDevices.Empty();
    sim::Reset();
    os::host::SetModulePath(u"");
}

void Run::Drive(CVEVuzudadDlg& dlg) {
    size_t rows = static_cast<size_t>(dlg.m_list.GetItemCount());
    if (rows != m_plan.channels.size()) {
        Violation("the list shows " + std::to_string(rows) + " rows for " +
                  std::to_string(m_plan.channels.size()) + " channels");
        return;
    }
    // From here on one index stands for the row, the device and the emulated card; in any other
    // order the checks would judge the wrong card.
    for (size_t c = 0; c < rows; ++c)
        if (sim::DevicePath(static_cast<int>(c)) != theDevices.m_Devices[c].DevicePath) {
            Violation("row " + std::to_string(c) + " is not channel " + std::to_string(c));
            return;
        }
    if (m_plan.toggleReload)
        ui::headless::Click(dlg, IDC_RELOAD_AFTER_UPGRADE);
    if (m_plan.toggleForce)
        ui::headless::Click(dlg, IDC_FORCE_UPGRADE);
    StartRun(dlg);
    // A second run in the same dialog reuses the workers as the first left them. Only
    // after a run that ended idle without listing the channels again, so that rows
    // still stand for the same channels.
    if (!m_started || m_reload || m_promptShown || m_endedMidRun)
        return;
    ++m_totals.secondRuns;
    // Without a reload the cards still run minor 5, so Selected stays right for the second run.
    // Flipping Force changes which channels it picks: a package with minor 4 is programmed in just
    // one of the two.
    if (m_dice.Chance(0.5))
        ui::headless::Click(dlg, IDC_FORCE_UPGRADE);
    StartRun(dlg);
}

void Run::BeginRun() {
    m_before.clear();
    for (size_t c = 0; c < m_plan.channels.size(); ++c)
        m_before.push_back(sim::PeekFlash(static_cast<int>(c), kFlashBase, kFlashSize));
    m_seen.assign(m_plan.channels.size(), Seen{});
    m_final.clear();
    m_started = m_promptThisRun = false;
}

// Plants faults, clicks Upgrade, plays the run to its end and checks it.
void Run::StartRun(CVEVuzudadDlg& dlg) {
    BeginRun();
    size_t rows = m_plan.channels.size();
    auto* state = ui::headless::StateOf(dlg);
    m_reload = state->controls[IDC_RELOAD_AFTER_UPGRADE].check != 0;
    m_force = state->controls[IDC_FORCE_UPGRADE].check != 0;
    for (size_t c = 0; c < rows; ++c) {
        // Clears the rules of an earlier run, which would otherwise stay on a channel that draws
        // none this time.
        sim::SetFaults(static_cast<int>(c), "", 0, nullptr);
        if (m_dice.Chance(0.5))
            PlantFaults(m_dice, static_cast<int>(c), m_reload);
    }
    // With Force on, Upgrade is expected to be enabled even if no channel has a package; otherwise
    // at least one channel must be selected.
    bool wanted = m_force;
    for (size_t c = 0; c < rows; ++c)
        wanted = wanted || Selected(c);
    if (dlg.IsItemEnabled(IDC_UPGRADE) != wanted)
        Violation(wanted ? "Upgrade is disabled with channels to program"
                         : "Upgrade is enabled with nothing to program");
    // Emptied right before the click, so the journal that CheckRun reads starts with this run and
    // not with the scan before it.
    sim::ClearJournal();
    ui::headless::Click(dlg, IDC_UPGRADE);
    // A live timer is the sign that the run began; a declined confirmation leaves it at 0.
    m_started = dlg.m_nTimer != 0;
    if (wanted && m_started != (m_plan.confirm == ui::IDYES))
        Violation(m_started ? "a run started that was declined" : "a confirmed run did not start");
    if (wanted && !m_started)
        ++m_totals.declined;
    if (m_started)
        TickToEnd(dlg);
    for (size_t c = 0; c < rows; ++c)
        m_final.push_back(dlg.m_run.Status(static_cast<int>(c)));
    CheckRun();
}

// Column 5 holds the status. The set keeps every distinct text, so a verified status still counts
// after a later one has replaced it in the cell.
void Run::Record(CVEVuzudadDlg& dlg) {
    for (size_t c = 0; c < m_seen.size(); ++c)
        m_seen[c].texts.insert(dlg.m_list.GetItemText(static_cast<int>(c), 5));
}

void Run::TickToEnd(CVEVuzudadDlg& dlg) {
    auto phaseStart = std::chrono::steady_clock::now();
    while (dlg.m_nTimer != 0 && !ui::headless::StateOf(dlg)->ended) {
        // Remembered because the tick may move m_nTimer to the next phase or stop it, and the
        // tests below ask which phase the tick belonged to.
        ui::UINT_PTR timer = dlg.m_nTimer;
        ui::headless::Tick(dlg, timer);
        bool ended = ui::headless::StateOf(dlg)->ended;
        // A reload phase that ends without a prompt lists the channels again; the
        // cells then show the scan's decision, not the run's.
        if (timer == TIMER_UPGRADE || dlg.m_nTimer != 0 || m_promptThisRun)
            Record(dlg);
        // The tick that ends the upgrade phase shows each channel's end code in its row.
        if (timer == TIMER_UPGRADE && dlg.m_nTimer != TIMER_UPGRADE)
            for (size_t c = 0; c < m_seen.size(); ++c)
                m_seen[c].upgradeEnd = CodeOf(dlg.m_list.GetItemText(static_cast<int>(c), 5));
        if (dlg.m_nTimer != timer)
            phaseStart = std::chrono::steady_clock::now();
        if (ended || dlg.m_nTimer == 0)
            break;
        bool hung = false;
        for (size_t c = 0; c < m_seen.size(); ++c)
            if (auto s = sim::Inspect(static_cast<int>(c)); s && s->hungRequests > 0)
                hung = true;
        // The first hang is used to try the close guard. Once that is done, cards that hang are
        // simply unplugged so the run can go on.
        if (hung && !m_guarded) {
            TryCloseGuard(dlg);
            if (ui::headless::StateOf(dlg)->ended)
                break;
        } else if (hung) {
            ReleaseHangs();
        } else if (std::chrono::steady_clock::now() - phaseStart > kPhaseLimit) {
            Violation("a phase did not end with no card hanging");
            for (size_t c = 0; c < m_seen.size(); ++c)
                sim::Unplug(static_cast<int>(c));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
// Unplugs just the cards with a hanging request; the others carry on.
void Run::ReleaseHangs() {
    for (size_t c = 0; c < m_seen.size(); ++c)
        if (auto s = sim::Inspect(static_cast<int>(c)); s && s->hungRequests > 0)
            sim::Unplug(static_cast<int>(c));
}

// A card that hangs keeps its worker, and so the run, going: only the close guard
// ends it, and only when the run rewrites no factory region.
void Run::TryCloseGuard(CVEVuzudadDlg& dlg) {
    // Set first, so the guard is tried once per dialog, even if a second run hangs too.
    m_guarded = true;
    ++m_totals.guardsTried;
    bool safe = SafeReinstall();
    if (dlg.IsItemEnabled(ui::IDCANCEL) != safe)
        Violation(safe ? "Exit is disabled in a run that may be left"
                       : "Exit is enabled in a run that may not be left");
    // Taken as a number before closing, because the list of shown boxes grows; exactly one new box
    // is expected.
    size_t shown = ui::headless::ShownBoxes().size();
    ui::headless::Close(dlg);
    const auto& boxes = ui::headless::ShownBoxes();
    ui::UINT want = safe ? IDS_CLOSE_CONFIRM : IDS_CLOSE_REFUSED;
    if (boxes.size() != shown + 1 || boxes.back().id != want)
        Violation("the close box during a hung run did not show the guard");
    bool closes = safe && m_plan.guardAnswer == ui::IDYES;
    bool ended = ui::headless::StateOf(dlg)->ended;
    if (ended != closes)
        Violation(ended ? "the dialog closed against its guard" : "the guard's Yes did not close");
    // Must come before JoinWorkers, whose wait has no time limit and would never return for a
    // worker stuck on a hanging card.
    ReleaseHangs();
    if (ended) {
        // The program would end its process here; the soak lets the workers finish
        // instead, so their cards can be looked at.
        m_endedMidRun = true;
        JoinWorkers(dlg);
        // For these channels the tick that notes the end of the upgrade phase never came, so the
        // worker's last code stands in. Codes already noted stay, as when the hang came during the
        // reload.
        for (size_t c = 0; c < m_seen.size(); ++c)
            if (m_seen[c].upgradeEnd < 0)
                m_seen[c].upgradeEnd = dlg.m_run.Status(static_cast<int>(c));
    }
}

void Run::JoinWorkers(CVEVuzudadDlg& dlg) {
    // Keeps the waits below, made on the dialog's thread, out of m_dialogWaits.
    m_soakWaits = true;
    for (CUpgradeThread& w : dlg.m_workers)
        if (w.m_hThread != nullptr) {
            os::WaitForSingleObject(w.m_hThread, os::INFINITE);
            os::CloseHandle(w.m_hThread);
            w.m_hThread = nullptr;
        }
    m_soakWaits = false;
}

bool Run::Selected(size_t c) const {
    const PackageContents* p = PackageOf(c);
    return p != nullptr && (m_force || p->firmwareMinor > kRunningMinor);
}

// The channel must have a package, which both callers make sure of first. A card running region 2
// takes a region 2 package into its upgrade region; with a region 3 package, or when running
// region 0 or 1, it is the factory region that is programmed.
bool Run::UsesUpgradeRegionOf(size_t c) const {
    uint16_t running = m_plan.channels[c].runningRegion;
    return running != 0 && running != 1 && PackageOf(c)->regionCode == running;
}

// A run may be left when every channel with a package has it written into its upgrade
// region; a channel without one changes nothing.
bool Run::SafeReinstall() const {
    // Neither Force nor the version matters here: a package too old to be programmed still forbids
    // leaving if it would go to the factory region.
    for (size_t c = 0; c < m_plan.channels.size(); ++c)
        if (PackageOf(c) != nullptr && !UsesUpgradeRegionOf(c))
            return false;
    return true;
}

void Run::CheckResources() {
    if (size_t n = sim::OpenDeviceHandles())
        Violation(std::to_string(n) + " device handles left open");
    if (size_t n = sim::OpenDeviceInfoSets())
        Violation(std::to_string(n) + " device information sets left open");
    // Indexed by os::host::ObjectKind, so the names must keep the order of that enum and grow with
    // it.
    static const char* const kObjects[] = {"events", "threads", "files", "find handles"};
    for (size_t kind = 0; kind < m_objects.size(); ++kind) {
        size_t now = os::host::OpenObjectCount(static_cast<os::host::ObjectKind>(kind));
        if (now != m_objects[kind])
            Violation(std::to_string(now - m_objects[kind]) + " " + kObjects[kind] + " left open");
    }
    if (m_dialogWaits != 0)
        Violation("the dialog's thread waited " + std::to_string(m_dialogWaits.load()) + " times");
    // One request at most, since a prompt rules out a second run in the same dialog.
    int offs = m_promptShown && m_plan.prompt == ui::IDOK ? 1 : 0;
    if (sim::PowerOffRequests() != offs)
        Violation(std::to_string(sim::PowerOffRequests()) + " power-off requests for " +
                  std::to_string(offs));
}

void Run::CheckRun() {
    // Any of these four final codes on any channel calls for the prompt, and without one it must
    // not appear. A run left through the guard is exempt, as it never got that far.
    bool cycle = std::any_of(m_final.begin(), m_final.end(), [](int s) {
        return s == STATUS_RELOAD_ERROR || s == STATUS_DISABLE_ERROR || s == STATUS_ENABLE_ERROR ||
               s == STATUS_SHUTDOWN_REQUIRED;
    });
    if (m_started && !m_endedMidRun && cycle != m_promptThisRun)
        Violation(m_promptThisRun ? "a power cycle was offered that no channel needs"
                                  : "no power cycle was offered for a channel that needs one");
    m_journal = sim::Journal();
    for (size_t c = 0; c < m_plan.channels.size(); ++c)
        CheckChannel(c);
}

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

void Run::CheckChannel(size_t c) {
    std::vector<uint8_t> after = sim::PeekFlash(static_cast<int>(c), kFlashBase, kFlashSize);
    // The text after the number keeps channel 1 from matching the lines of channel 12.
    std::string prefix = "ch=" + std::to_string(c) + " op=";
    bool programmed = std::any_of(m_journal.begin(), m_journal.end(), [&](const std::string& l) {
        return l.rfind(prefix + "erase", 0) == 0 || l.rfind(prefix + "write", 0) == 0;
    });
    int end = m_seen[c].upgradeEnd;
    const PackageContents* package = PackageOf(c);
    // Also covers a declined run: no status is expected then, but the flash must be untouched on
    // every channel.
    if (!m_started || !Selected(c)) {
        int expected = package != nullptr ? STATUS_UP_TO_DATE : STATUS_NO_PACKAGE;
        if (m_started && end != expected)
            ChannelViolation(c, "not to be programmed, yet its upgrade ended in " +
                                    std::to_string(end));
        if (programmed || after != m_before[c])
            ChannelViolation(c, "not to be programmed, yet its flash was erased or written");
        return;
    }
    if (end == STATUS_NO_PACKAGE || end == STATUS_UP_TO_DATE || end < 0)
        ChannelViolation(c, "to be programmed, yet its upgrade ended in " + std::to_string(end));

    // Sectors the run may touch: the region's header area and its sections.
    bool upgradeRegion = UsesUpgradeRegionOf(c);
    uint32_t header = upgradeRegion ? kUpgradeHeader : kFlashBase;
    std::vector<uint8_t> headerBytes = qvtest::HeaderBytes(*package);
    std::vector<bool> mayChange(kFlashSize / kSector, false);
    // Marks each sector the range touches by stepping to the next sector start: 5000 bytes at
    // 0x110000 mark the sectors at 0x110000 and 0x111000. An empty range marks none.
    auto allow = [&](uint32_t address, size_t length) {
        for (size_t a = address; a < address + length; a += kSector - (a % kSector))
            mayChange[(a - kFlashBase) / kSector] = true;
    };
    allow(header, headerBytes.size());
    std::vector<const PackageSection*> selected;
    for (const PackageSection& s : package->sections)
        if ((s.name.rfind("Upgrade.", 0) == 0) == upgradeRegion) {
            selected.push_back(&s);
            allow(s.flashAddress, s.body.size());
        }
    // Stops at the first stray byte, so one bad erase gives one violation and not thousands.
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != m_before[c][i] && !mayChange[i / kSector]) {
            ChannelViolation(c, std::string("changed at ") + Hex(kFlashBase + uint32_t(i)) +
                                    ", outside the " + (upgradeRegion ? "upgrade" : "factory") +
                                    " region it programs");
            break;
        }

    const std::set<std::u16string>& texts = m_seen[c].texts;
    // Looks through all the texts shown during the run, because a claim of success that was later
    // withdrawn is still a claim.
    bool shownVerified = std::any_of(texts.begin(), texts.end(), [](const std::u16string& t) {
        int code = CodeOf(t);
        return code == STATUS_VERIFIED || code == STATUS_SUCCESS ||
               code == STATUS_SHUTDOWN_REQUIRED;
    });
    if (ProgrammingFailed(end)) {
        if (shownVerified || m_final[c] == STATUS_SUCCESS)
            ChannelViolation(c, "reported verified, yet its programming ended in " +
                                    std::to_string(end));
        // Its old firmware still runs; booting a half-written flash would end the chance
        // to try again.
        if (std::any_of(m_journal.begin(), m_journal.end(),
                        [&](const std::string& l) { return l.rfind(prefix + "reload", 0) == 0; }))
            ChannelViolation(c, "reloaded, yet its programming ended in " + std::to_string(end));
        return;
    }
    // Nothing claimed that the flash was verified, so its contents are not compared.
    if (!shownVerified && end != STATUS_VERIFIED && end != STATUS_SHUTDOWN_REQUIRED &&
        m_final[c] != STATUS_SUCCESS)
        return;
    // Turns a flash address into an offset in after. The bytes must lie inside the flash, which
    // the zone limits in RandomPackage ensure for sections.
    auto holds = [&](uint32_t address, const uint8_t* bytes, size_t length) {
        return std::equal(bytes, bytes + length, after.begin() + (address - kFlashBase));
    };
    if (!holds(header, headerBytes.data(), headerBytes.size()))
        ChannelViolation(c, "reported verified, yet its header at " + Hex(header) + " differs");
    for (const PackageSection* s : selected) {
        std::vector<uint8_t> want = s->body;
        // A CLR section must read as erased flash, whatever its body in the package holds.
        if (s->name.find("CLR") != std::string::npos)
            std::fill(want.begin(), want.end(), 0xFF);
        if (!holds(s->flashAddress, want.data(), want.size()))
            ChannelViolation(c, "reported verified, yet section " + s->name + " differs");
    }
}

} // namespace

Totals Soak(const Options& options,
            const std::function<void(int run, const std::string& violation)>& progress) {
    Totals totals;
    // Takes the delays out of the program's sleeps for the whole soak; the normal scale is put
    // back at the end.
    os::host::SetSleepScale(0);
    for (int run = options.first; run < options.first + options.runs; ++run) {
        std::vector<std::string> violations;
        Run(options.seed, run, totals, violations).Go();
        ++totals.runs;
        // Passed on once the run is over: progress gets the bare text, while totals gets it with
        // the run number in front.
        for (const std::string& v : violations) {
            if (progress)
                progress(run, v);
            totals.violations.push_back("run " + std::to_string(run) + ": " + v);
        }
    }
    os::host::SetSleepScale(1);
    return totals;
}

} // namespace soak
