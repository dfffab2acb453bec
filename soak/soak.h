// The fault soak: many seeded upgrade runs of the whole program (the main dialog over
// the headless side, its workers, the emulated cards) with random cards, packages,
// faults and answers, each checked against the promises a run must keep.
#pragma once

#include "sim/sim.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace soak {

struct Options {
    uint64_t seed = 1;
    int first = 0; // the first run's number; each run depends only on the seed and it
    int runs = 100;
};

struct Totals {
    int runs = 0;
    uint64_t channels = 0;
    std::array<uint64_t, sim::kFaultKindCount> faults{}; // faults met, by kind
    int guardsTried = 0;                                 // runs a hang left to the close guard
    int declined = 0;                                    // runs whose confirmation was No
    // "run R: what went wrong"; the run reproduces alone with the same seed.
    std::vector<std::string> violations;
};

// Runs [first, first + runs) of the seed. `progress`, when given, hears of each run's
// violations as they are found.
Totals Soak(const Options& options,
            const std::function<void(int run, const std::string& violation)>& progress = {});

} // namespace soak
