// The benchmarks' own main: runs the registered benchmarks as usual and then prints
// the ratios between pairs of them, so one run shows each goal beside its measure.
#pragma once

#include <string>

namespace qvbench {

// rate(numerator) / rate(denominator), rates in bytes per second (the median over
// repetitions). `atLeast` says whether the goal is a floor or a ceiling; a goal of 0
// marks a ratio printed for reference only.
struct Ratio {
    std::string label;
    std::string numerator;   // benchmark function name, as registered
    std::string denominator; // benchmark function name, as registered
    double goal = 0;
    bool atLeast = false;
};

// Called from a static initialiser of each benchmark file.
bool RegisterRatio(const Ratio& ratio);

} // namespace qvbench
