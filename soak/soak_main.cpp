// qvsoak: the fault soak from the command line.
//   qvsoak [--runs N] [--seed S] [--first R]
// Prints runs, channels, faults met by kind and violations; exits 1 on any violation,
// 2 on a bad command line.
#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes a whole number up to max and leaves *value alone on failure. Base 0 makes strtoull read
// 0x10 as 16 and 010 as 8. A leading minus is refused because strtoull would wrap -1 to the
// largest unsigned value.
bool Number(const char* text, uint64_t max, uint64_t* value) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (*text == '\0' || *text == '-' || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    soak::Options options;
    for (int i = 1; i < argc; ++i) {
        uint64_t value = 0;
        // An option needs a value after it, so a final --runs alone leads to the usage text.
        bool known =
            i + 1 < argc && (!std::strcmp(argv[i], "--runs") || !std::strcmp(argv[i], "--seed") ||
                             !std::strcmp(argv[i], "--first"));
        // strcmp gives 0 only for --seed, which may use all 64 bits. The other two stop at
        // 1000000000, so each fits an int and so does first + runs, the end of the loop in Soak.
        if (!known ||
            !Number(argv[i + 1], std::strcmp(argv[i], "--seed") ? 1000000000 : ~0ull, &value)) {
            std::fprintf(stderr, "usage: qvsoak [--runs N] [--seed S] [--first R]\n");
            return 2;
        }
        if (!std::strcmp(argv[i], "--runs"))
            options.runs = static_cast<int>(value);
        else if (!std::strcmp(argv[i], "--seed"))
            options.seed = value;
        else
            options.first = static_cast<int>(value);
        // Steps over the value just read.
        ++i;
    }
    soak::Totals totals = soak::Soak(options, [&](int run, const std::string& violation) {
        std::printf("violation: seed %llu run %d: %s\n",
                    static_cast<unsigned long long>(options.seed), run, violation.c_str());
        std::printf("  reproduce: scripts/soak --seed %llu --first %d --runs 1\n",
                    static_cast<unsigned long long>(options.seed), run);
        // Flushed at once, so the violation is already out if a later run hangs or brings the
        // process down.
        std::fflush(stdout);
    });
    std::printf("seed %llu: runs %d, channels %llu, declined %d, close guards tried %d\n",
                static_cast<unsigned long long>(options.seed), totals.runs,
                static_cast<unsigned long long>(totals.channels), totals.declined,
                totals.guardsTried);
    std::printf("faults met:");
    for (size_t k = 0; k < sim::kFaultKindCount; ++k)
        std::printf(" %s %llu", sim::FaultName(static_cast<sim::FaultKind>(k)),
                    static_cast<unsigned long long>(totals.faults[k]));
    std::printf("\nviolations: %zu\n", totals.violations.size());
    return totals.violations.empty() ? 0 : 1;
}
