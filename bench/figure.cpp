/*
 * Prints a measured ratio, or the reason there is none, as one line on stdout, flushed at once.
 */
#include "figure.h"

#include <cstdio>

namespace qvbench {

void PrintFigure(const std::string& label, double value, double goal, bool atLeast,
                 const Spread& spread) {
    // Stays empty for a single measure, so the closing %s adds nothing.
    char runs[64] = "";
    if (spread.runs > 1)
        std::snprintf(runs, sizeof runs, "; %d runs, %.3f to %.3f", spread.runs, spread.low,
                      spread.high);
    if (goal <= 0) {
        std::printf("ratio %s = %.3f (for reference)%s\n", label.c_str(), value, runs);
    } else {
        // Compares the unrounded value: 1.2004 against a ceiling of 1.2 prints as 1.200 yet counts
        // as MISSED.
        bool met = atLeast ? value >= goal : value <= goal;
        std::printf("ratio %s = %.3f (goal %s %.2f): %s%s\n", label.c_str(), value,
                    atLeast ? ">=" : "<=", goal, met ? "met" : "MISSED", runs);
    }
    std::fflush(stdout);
}

void PrintNotMeasured(const std::string& label, const std::string& why) {
    std::printf("ratio %s: not measured (%s)\n", label.c_str(), why.c_str());
    std::fflush(stdout);
}

} // namespace qvbench
