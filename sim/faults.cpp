/*
 * Turns the text of fault rules into FaultRule values and decides, request by request, which fault
 * a channel meets. ParseFaultRules splits the list and hands each item to ParseRule, which matches
 * the names against the tables behind OpName and FaultName and lets Applies refuse pairs that make
 * no sense. A FaultInjector then takes the rules and a seed, and its Next counts a request and
 * walks the rules in order. Next and Draw share one random sequence, so a seed replays the same
 * faults only while the calls come in the same order.
 */
#include "faults.h"

#include "text.h"

#include <limits>

namespace sim {
namespace {

struct KindName {
    FaultKind kind;
    const char* name;
};
// Both directions use this table: ParseRule looks up a name in it, FaultName a kind. A kind
// without an entry could not be written in a rule and would print as "?".
constexpr KindName kKinds[] = {
    {FaultKind::Fail, "fail"},       {FaultKind::Short, "short"}, {FaultKind::Flip, "flip"},
    {FaultKind::Lie, "lie"},         {FaultKind::Hang, "hang"},   {FaultKind::Vanish, "vanish"},
    {FaultKind::Restart, "restart"},
};

// Which faults make sense for which request: a short or flipped answer needs data
// coming back, a lie needs something to change, and a hang needs a request that can
// pend (opening and the device installer are synchronous).
bool Applies(Op op, FaultKind kind) {
    bool gets = op == Op::Info || op == Op::FlashInfo || op == Op::InstanceId || op == Op::Read;
    bool setupapi = op == Op::ClassDevs || op == Op::SetParams || op == Op::GetParams;
    // Returning here keeps these three out of the switch, whose broader cases would otherwise let
    // them vanish or hang.
    if (setupapi)
        return kind == FaultKind::Fail; // the call fails; nothing else can happen to it
    switch (kind) {
    case FaultKind::Fail:
    case FaultKind::Vanish:
        return true;
    case FaultKind::Restart:
        return op == Op::Disable || op == Op::Enable;
    case FaultKind::Short:
        return gets || op == Op::SetSupport;
    case FaultKind::Flip:
        return gets;
    case FaultKind::Lie:
        return op == Op::Erase || op == Op::Write || op == Op::Reload || op == Op::Disable ||
               op == Op::Enable;
    case FaultKind::Hang:
        return op != Op::Open && op != Op::Disable && op != Op::Enable;
    }
    return false;
}

bool ParseRule(std::string_view text, FaultRule* rule, std::string* problem) {
    size_t colon = text.find(':');
    size_t at = text.find('@');
    // The '@' has to follow the colon, or the length at - colon - 1 below would wrap around. For
    // "read:flip@3" colon is 4 and at is 9, which gives "read", the 4 characters from 5 on
    // ("flip") and "3".
    if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
        *problem = "rule \"" + std::string(text) + "\" is not OP:KIND@N";
        return false;
    }
    std::string_view op = Trim(text.substr(0, colon));
    std::string_view kind = Trim(text.substr(colon + 1, at - colon - 1));
    std::string_view when = Trim(text.substr(at + 1));

    bool found = false;
    for (size_t i = 0; i < kOpCount && !found; ++i)
        if (EqualNoCase(op, OpName(static_cast<Op>(i)))) {
            rule->op = static_cast<Op>(i);
            found = true;
        }
    if (!found) {
        *problem =
            "unknown request \"" + std::string(op) + "\" in rule \"" + std::string(text) + "\"";
        return false;
    }
    found = false;
    for (const KindName& k : kKinds)
        if (EqualNoCase(kind, k.name)) {
            rule->kind = k.kind;
            found = true;
        }
    if (!found) {
        *problem =
            "unknown fault \"" + std::string(kind) + "\" in rule \"" + std::string(text) + "\"";
        return false;
    }
    if (!Applies(rule->op, rule->kind)) {
        *problem = std::string("fault ") + FaultName(rule->kind) + " does not apply to " +
                   OpName(rule->op) + " in rule \"" + std::string(text) + "\"";
        return false;
    }

    if (when == "*") {
        rule->when = FaultRule::When::Every;
    } else if (!when.empty() && (when[0] == 'p' || when[0] == 'P')) {
        auto chance = ParseFraction(when.substr(1));
        if (!chance) {
            *problem = "bad probability in rule \"" + std::string(text) + "\" (want p0..p1)";
            return false;
        }
        rule->when = FaultRule::When::Chance;
        rule->chance = *chance;
    } else {
        // Occurrences count from 1, so a 0 would name a request that never comes; it is refused
        // like text that is no number.
        auto nth = ParseNumber(when, std::numeric_limits<uint64_t>::max());
        if (!nth || *nth == 0) {
            *problem =
                "bad occurrence in rule \"" + std::string(text) + "\" (want N from 1, * or pX)";
            return false;
        }
        rule->when = FaultRule::When::Nth;
        rule->nth = *nth;
    }
    return true;
}

} // namespace

const char* FaultName(FaultKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind)
            return k.name;
    return "?";
}

// The enumerator's value is the index, so the names must stand in the order of Op. ParseRule
// compares against these same names, which makes them the spelling that rules use.
const char* OpName(Op op) {
    static constexpr const char* kNames[kOpCount] = {
        "open",  "setsupport", "info",    "flashinfo", "instanceid", "erase",     "read",
        "write", "reload",     "disable", "enable",    "classdevs",  "setparams", "getparams",
    };
    size_t i = static_cast<size_t>(op);
    return i < kOpCount ? kNames[i] : "unknown";
}

bool ParseFaultRules(const std::string& text, std::vector<FaultRule>* rules, std::string* problem) {
    // Rules collect in a local list, so a bad one leaves the caller's list as it was. Blank text
    // is no error: the loop never runs and the result is an empty list.
    std::vector<FaultRule> parsed;
    std::string_view rest = Trim(text);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = Trim(rest.substr(0, comma));
        if (item.empty()) {
            *problem = "empty rule in the list";
            return false;
        }
        FaultRule rule;
        if (!ParseRule(item, &rule, problem))
            return false;
        parsed.push_back(rule);
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
        // A trailing comma, as in "read:fail@1,", leaves nothing for another round, and the loop
        // would end as if the list were complete.
        if (Trim(rest).empty()) {
            *problem = "empty rule at the end of the list";
            return false;
        }
    }
    *rules = std::move(parsed);
    return true;
}

FaultInjector::FaultInjector(std::vector<FaultRule> rules, uint32_t seed)
    : m_rules(std::move(rules)), m_random(seed) {}

std::optional<FaultKind> FaultInjector::Next(Op op) {
    // Counted before any rule is looked at, so the first request is occurrence 1. Each Op has its
    // own count: "read:flip@3" means the third read, whatever other requests came between.
    uint64_t occurrence = ++m_counts[static_cast<size_t>(op)];
    // With "read:fail@3,read:flip@*" the third read fails and the others flip. In the opposite
    // order the flip would win each time and the fail rule would never be reached.
    for (const FaultRule& rule : m_rules) {
        if (rule.op != op)
            continue;
        bool fires = false;
        switch (rule.when) {
        case FaultRule::When::Every:
            fires = true;
            break;
        case FaultRule::When::Nth:
            fires = occurrence == rule.nth;
            break;
        // A draw is a whole number from 0 to 4294967295, so p0 never fires, p1 fires at every
        // draw, and p0.25 fires below 1073741824. A draw is spent only when the walk gets this
        // far.
        case FaultRule::When::Chance:
            // mt19937's output is fixed by the standard, so a seed replays the same
            // faults with every standard library.
            fires = m_random() < rule.chance * 4294967296.0;
            break;
        }
        if (fires) {
            ++m_met[static_cast<size_t>(rule.kind)];
            return rule.kind;
        }
    }
    return std::nullopt;
}

// Advances the sequence that Chance rules draw from, so an extra call here shifts their later
// decisions. A bound of 0 would divide by zero.
uint32_t FaultInjector::Draw(uint32_t bound) {
    return static_cast<uint32_t>(m_random() % bound);
}

} // namespace sim
