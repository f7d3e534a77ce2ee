#include "tools/spihost/messages.h"

#include <chrono>
#include <cstdio>

#include "tools/spihost/files.h"
#include "tools/spihost/names.h"

namespace spihost {

namespace {

Progress *g_progress = nullptr; // the bar on screen, cleared before any message
std::string g_prefix = "spihost: ";

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

void set_command(const std::string &command) { g_prefix = "spihost: " + command + ": "; }

int usage_error(const std::string &message) {
    say_raw(g_prefix + message + "\n(see 'spihost --help')\n");
    return kExitUsage;
}

void say(const std::string &message) { say_raw(g_prefix + message + "\n"); }

void say_raw(const std::string &text) {
    if (g_progress) g_progress->clear();
    flush_standard_output();
    std::fputs(escaped_for_terminal(text).c_str(), stderr);
    std::fflush(stderr);
}

Progress::Progress(size_t total, bool quiet) : total_(total), shown_(!quiet && total >= 10 && is_terminal(stderr)) {
    if (shown_) g_progress = this;
}

Progress::~Progress() {
    clear();
    if (g_progress == this) g_progress = nullptr;
}

void Progress::clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void Progress::step(size_t done, const std::string &name) {
    if (!shown_) return;
    const uint64_t t = now_ms();
    if (drawn_ && t - last_draw_ < 100 && done != total_) return;
    last_draw_ = t;
    // "[####    ] 12/2,000 NAME", one column short of the width so it never wraps.
    const int columns = terminal_columns() - 1;
    const std::string counts = " " + with_commas(done) + "/" + with_commas(total_) + " ";
    int bar = columns - static_cast<int>(counts.size()) - 2 - 14;
    if (bar > 30) bar = 30;
    std::string line;
    if (bar >= 5) {
        const int filled = static_cast<int>(static_cast<uint64_t>(bar) * done / (total_ ? total_ : 1));
        line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), ' ') +
               "]";
    }
    line += counts;
    // The name only as far as it fits, cut at a character boundary (it is escaped text).
    const int room = columns - static_cast<int>(line.size());
    int used = 0;
    for (size_t i = 0; i < name.size() && used < room;) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        const int width = n >= 3 && !(b == 0xEF && i + 1 < name.size() &&
                                      static_cast<unsigned char>(name[i + 1]) >= 0xBD) ? 2 : 1;
        if (used + width > room) break;
        line.append(name, i, n);
        used += width;
        i += n;
    }
    std::fputs(("\r" + line + "\033[K").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

std::string with_commas(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string count_of(uint64_t n, const char *one, const char *many) {
    return with_commas(n) + " " + (n == 1 ? one : many);
}

int refuse(const std::vector<std::string> &reasons, const std::string &what) {
    for (const std::string &r : reasons) say(r);
    say(what);
    return kExitFailed;
}

int failure(const std::string &message) {
    say(message);
    return kExitFailed;
}

} // namespace spihost
