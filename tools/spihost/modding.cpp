/*
 * Messages on standard error, prefixed "spihost: ", that answer kExitUsage or kExitFailed, plus a
 * test for a help request and digit grouping for counts.
 */
#include "tools/spihost/modding.h"

#include <stdio.h>

namespace spihost {

namespace modding {

int usage_error(const std::string &message) {
    fprintf(stderr, "spihost: %s\n(see 'spihost --help')\n", message.c_str());
    return kExitUsage;
}

int failure(const std::string &message) {
    fprintf(stderr, "spihost: %s\n", message.c_str());
    return kExitFailed;
}

bool wants_help(const std::vector<std::string> &words) {
    for (const std::string &w : words) {
        // Words after "--" are operands, so a file named -h there never asks for help.
        if (w == "--") break;
        if (w == "-h" || w == "--help") return true;
    }
    return false;
}

std::string grouped(unsigned long long value) {
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace modding

} // namespace spihost
