/*
 * Turns the words of a command line into an Options value, or into one message saying why they are
 * refused. The first word picks the set of options its command takes; each later option is looked
 * up in that set, then either sets a flag or takes the next word as its value. Parsing stops at
 * the first fault and leaves in place whatever was already filled in, so the options count only
 * when Parse returns true.
 */
#include "qvflash_args.h"

#include "flash/flash_verify.h"
#include "qvflash_text.h"

#include <map>
#include <set>

namespace qvflash {
namespace {

// The options each command takes.
const std::map<std::string, std::set<std::string>>& Commands() {
    // An option missing from a command's set is refused for that command: --yes works with upgrade
    // but not with verify. A new option needs its name here and a branch in Parse; a name without
    // a branch would swallow the next word and change nothing.
    static const std::map<std::string, std::set<std::string>> kCommands = {
        {"list", {"--json", "--packages", "--channels", "--expect-channels"}},
        {"check", {"--packages", "--channels", "--expect-channels"}},
        {"upgrade",
         {"--force", "--no-reload", "--no-driver", "--channels", "--packages", "--log", "--yes",
          "--expect-channels", "--result", "--manifest"}},
        {"verify",
         {"--channels", "--packages", "--region", "--expect-channels", "--result", "--manifest"}},
    };
    return kCommands;
}

// Only ASCII digits count, so a sign, a space or an empty string makes it false.
bool IsDecimal(const std::u16string& s) {
    if (s.empty())
        return false;
    for (char16_t c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// "01-0,01-1" or instance ids, comma-separated. A bare number is refused: an index
// names another card as soon as one stops answering.
bool ParseChannels(const std::u16string& text, std::vector<std::u16string>* names,
                   std::string* problem) {
    size_t start = 0;
    for (;;) {
        // For "01-0,01-1" the first pass finds the comma at 4 and takes "01-0"; the next starts at
        // 5, finds none and takes the rest.
        size_t comma = text.find(u',', start);
        std::u16string name = text.substr(
            start, comma == std::u16string::npos ? std::u16string::npos : comma - start);
        // Also catches a doubled or trailing comma: after "01-0," the second pass starts at the
        // end of the text and gets an empty name.
        if (name.empty()) {
            *problem = "an empty name";
            return false;
        }
        if (IsDecimal(name)) {
            *problem = "'" + U8(name) +
                       "' is an index; channels are named as the list names them (board and "
                       "channel, such as 01-0) or by instance id, since an index names another "
                       "card as soon as one stops answering";
            return false;
        }
        names->push_back(name);
        if (comma == std::u16string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

bool Parse(const std::vector<std::u16string>& args, Options* options, std::string* error) {
    // args must hold at least the command; Run refuses an empty list before it calls this.
    options->command = U8(args[0]);
    const std::string& command = options->command;
    auto known = Commands().find(command);
    if (known == Commands().end()) {
        *error = "unknown command '" + command + "'";
        return false;
    }
    const std::set<std::string>& allowed = known->second;
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string option = U8(args[i]);
        if (allowed.count(option) == 0) {
            *error = command + ": unknown option '" + option + "'";
            return false;
        }
        // A repeat is refused, even of a flag, so no later value silently replaces an earlier one.
        if (!seen.insert(option).second) {
            *error = command + ": " + option + " given twice";
            return false;
        }
        static const std::map<std::string, bool Options::*> kFlags = {
            {"--json", &Options::json},
            {"--force", &Options::force},
            {"--no-reload", &Options::noReload},
            {"--no-driver", &Options::noDriver},
            {"--yes", &Options::yes}};
        if (auto flag = kFlags.find(option); flag != kFlags.end()) {
            options->*(flag->second) = true;
            continue;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = command + ": " + option + " needs a value";
            return false;
        }
        const std::u16string& value = args[++i];
        if (option == "--packages") {
            options->packages = value;
        } else if (option == "--log") {
            options->log = value;
        } else if (option == "--result") {
            options->result = value;
        } else if (option == "--manifest") {
            options->manifest = value;
        } else if (option == "--channels") {
            options->channels.emplace();
            std::string problem;
            if (!ParseChannels(value, &*options->channels, &problem)) {
                *error = command + ": --channels: " + problem;
                return false;
            }
        } else if (option == "--expect-channels") {
            // At most four digits keep the value within 9999, so stoul cannot throw. Leading zeros
            // count as digits: 0064 is 64, but 00064 is refused.
            if (!IsDecimal(value) || value.size() > 4) {
                *error =
                    command + ": --expect-channels '" + U8(value) + "' is not a number of channels";
                return false;
            }
            options->expectChannels = static_cast<size_t>(std::stoul(U8(value)));
        } else if (option == "--region") {
            if (value == u"upgrade") {
                options->region = VERIFY_UPGRADE_REGION;
            } else if (value == u"factory") {
                options->region = VERIFY_FACTORY_REGION;
            } else {
                *error = command + ": --region '" + U8(value) + "' is neither upgrade nor factory";
                return false;
            }
        }
    }
    return true;
}

} // namespace qvflash
