// One figure of the project's performance table: a measured ratio beside its goal.
// Every benchmark program prints its figures in this one line format, which
// scripts/bench collects into the table:
//   ratio LABEL = VALUE (goal <= GOAL): met     (or MISSED; ">=" for a floor)
//   ratio LABEL = VALUE (for reference)
//   ratio LABEL: not measured (WHY)
// A figure measured over repeated runs ends with "; N runs, LOW to HIGH": VALUE is then
// their median, LOW and HIGH the least and the greatest run.
#pragma once

#include <string>

namespace qvbench {

// The runs a figure's median was taken over, and the least and the greatest of them.
struct Spread {
    int runs = 0; // 0: a figure of one measure
    double low = 0, high = 0;
};

// A goal of 0 marks a figure printed for reference only. `atLeast`: the goal is a floor
// rather than a ceiling.
void PrintFigure(const std::string& label, double value, double goal = 0, bool atLeast = false,
                 const Spread& spread = {});
void PrintNotMeasured(const std::string& label, const std::string& why);

} // namespace qvbench
