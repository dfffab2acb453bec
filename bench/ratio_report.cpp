#include "ratio_report.h"

#include "figure.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <unistd.h>
#include <vector>

namespace qvbench {
namespace {

std::vector<Ratio>& Ratios() {
    static std::vector<Ratio> ratios;
    return ratios;
}

// The console output as usual, and each benchmark's bytes per second kept aside.
class RateRecorder : public benchmark::ConsoleReporter {
public:
    RateRecorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration)
                m_samples[name].push_back(rate->second.value);
            else if (run.aggregate_name == "median")
                m_medians[name] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median the library reported, else the median of the runs seen; 0 if none.
    double Rate(const std::string& name) const {
        if (auto m = m_medians.find(name); m != m_medians.end())
            return m->second;
        auto s = m_samples.find(name);
        if (s == m_samples.end() || s->second.empty())
            return 0;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // The ratio of the two benchmarks' rates in each of their repetitions, the i-th of one
    // with the i-th of the other (interleaved at random, the two fall in about the same
    // stretch of the whole); none unless both ran the same number of repetitions, more
    // than one.
    Spread RatioSpread(const std::string& numerator, const std::string& denominator) const {
        auto n = m_samples.find(numerator), d = m_samples.find(denominator);
        if (n == m_samples.end() || d == m_samples.end() || n->second.size() < 2 ||
            n->second.size() != d->second.size())
            return {};
        Spread s{static_cast<int>(n->second.size()), 0, 0};
        for (size_t i = 0; i < n->second.size(); ++i) {
            double r = d->second[i] > 0 ? n->second[i] / d->second[i] : 0;
            s.low = i == 0 ? r : std::min(s.low, r);
            s.high = i == 0 ? r : std::max(s.high, r);
        }
        return s;
    }

private:
    std::map<std::string, std::vector<double>> m_samples;
    std::map<std::string, double> m_medians;
};

} // namespace

bool RegisterRatio(const Ratio& ratio) {
    Ratios().push_back(ratio);
    return true;
}

} // namespace qvbench

int main(int argc, char** argv) {
    // Repetitions of the benchmarks compared are interleaved by default, so that a
    // neighbour's burst of work on this shared machine weighs on both sides of a ratio
    // alike. A later option on the command line still wins.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    qvbench::RateRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    for (const qvbench::Ratio& r : qvbench::Ratios()) {
        double num = recorder.Rate(r.numerator);
        double den = recorder.Rate(r.denominator);
        if (num <= 0 || den <= 0)
            qvbench::PrintNotMeasured(r.label, "filtered out or failed");
        else
            qvbench::PrintFigure(r.label, num / den, r.goal, r.atLeast,
                                 recorder.RatioSpread(r.numerator, r.denominator));
    }
    return 0;
}
