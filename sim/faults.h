// Seeded fault injection: the rules a description gives a channel ("read:flip@3"),
// and the per-channel state that decides which request meets which fault.
#pragma once

#include "sim.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

struct FaultRule {
    enum class When : uint8_t { Nth, Every, Chance };
    Op op = Op::Open;
    FaultKind kind = FaultKind::Fail;
    When when = When::Every;
    uint64_t nth = 0;    // 1-based occurrence, for Nth
    double chance = 0.0; // 0..1, for Chance
};

// Parses a comma-separated list of OP:KIND@N rules. On failure returns false and a
// short description of the first bad rule in `problem`.
bool ParseFaultRules(const std::string& text, std::vector<FaultRule>* rules, std::string* problem);

// One channel's fault state: how many requests of each kind it has seen, and its own
// random sequence, so that a seed replays the same faults.
class FaultInjector {
public:
    FaultInjector(std::vector<FaultRule> rules, uint32_t seed);

    // Counts one request of `op` and returns the fault it meets: the first rule, in
    // the description's order, that fires for this occurrence.
    std::optional<FaultKind> Next(Op op);
    // Counts a request that no fault can meet any more (the device is gone).
    void Tally(Op op) { ++m_counts[static_cast<size_t>(op)]; }
    uint64_t Count(Op op) const { return m_counts[static_cast<size_t>(op)]; }
    const std::array<uint64_t, kOpCount>& Counts() const { return m_counts; }
    // Faults met so far, by kind.
    const std::array<uint64_t, kFaultKindCount>& Met() const { return m_met; }
    // A number in [0, bound) from the channel's sequence (bound > 0).
    uint32_t Draw(uint32_t bound);

private:
    std::vector<FaultRule> m_rules;
    std::mt19937 m_random;
    std::array<uint64_t, kOpCount> m_counts{};
    std::array<uint64_t, kFaultKindCount> m_met{};
};

} // namespace sim
