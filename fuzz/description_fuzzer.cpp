// The simulated platform's description loader over any text. Descriptions whose
// flash images would lie outside the scratch folder, or whose flash is large, are
// only parsed: loading them would write files elsewhere or spend the run on I/O.
#include "scratch.h"

#include "sim/description.h"
#include "sim/sim.h"

#include <cstdlib>

namespace {

constexpr uint64_t kMaxLoadedFlash = 4u << 20;

bool SafeToLoad(const sim::Description& d) {
    const std::string inside = qvfuzz::ScratchDir().lexically_normal().string() + "/";
    uint64_t flash = 0;
    for (const sim::ChannelConfig& c : d.channels) {
        flash += c.flashSize;
        if (!c.flashImage.empty() && !c.flashImage.lexically_normal().string().starts_with(inside))
            return false;
    }
    return flash <= kMaxLoadedFlash;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::filesystem::path file = qvfuzz::ScratchDir() / "qvsim.ini";
    sim::Description parsed;
    std::string parseError;
    bool parses = sim::ParseDescription(text, file, &parsed, &parseError);
    if (parses != parseError.empty())
        std::abort(); // a rejection always says why, an acceptance never complains
    if (!parses || !SafeToLoad(parsed))
        return 0;

    std::string error;
    if (sim::LoadDescriptionText(text, file, &error)) {
        if (sim::ChannelCount() != parsed.channels.size())
            std::abort();
        for (size_t i = 0; i < sim::ChannelCount(); ++i)
            (void)sim::Inspect(static_cast<int>(i));
    }
    sim::Reset();
    for (const auto& entry : std::filesystem::directory_iterator(qvfuzz::ScratchDir()))
        std::filesystem::remove_all(entry.path());
    return 0;
}
