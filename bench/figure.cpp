#include "figure.h"

#include <cstdio>

namespace qvbench {

void PrintFigure(const std::string& label, double value, double goal, bool atLeast) {
    if (goal <= 0) {
        std::printf("ratio %s = %.3f (for reference)\n", label.c_str(), value);
    } else {
        bool met = atLeast ? value >= goal : value <= goal;
        std::printf("ratio %s = %.3f (goal %s %.2f): %s\n", label.c_str(), value,
                    atLeast ? ">=" : "<=", goal, met ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

void PrintNotMeasured(const std::string& label, const std::string& why) {
    std::printf("ratio %s: not measured (%s)\n", label.c_str(), why.c_str());
    std::fflush(stdout);
}

} // namespace qvbench
