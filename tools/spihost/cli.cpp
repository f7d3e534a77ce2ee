/*
 * Shared command-line machinery. Words walks the arguments, and read_command_words tries the
 * options every command shares before handing a word to the command's own handler. Every message
 * goes through say_raw, which first wipes the progress bar that a shown Progress registers in
 * g_progress, so text never lands on a half-drawn bar. The file also holds number formatting, path
 * joining, plug-in loading and lookup with messages naming the cause, and a wildcard matcher over
 * decoded characters with optional ASCII case folding.
 */
#include "tools/spihost/cli.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "archive/bind_table.h"
#include "tools/spihost/system.h"

namespace spihost {

namespace {

// Set only by a Progress that is shown, and reset by its destructor, so say_raw clears at most
// this one bar.
Progress *g_progress = nullptr; // the bar on screen, cleared before any message

// A steady clock, so the 100 ms throttle in step is not thrown off when the wall clock is set.
uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Splits UTF-8 text into characters (a malformed byte counts as one).
std::vector<uint32_t> characters(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte decides the length; a stray continuation byte or a lead of 0xF8 and up
        // counts as one character.
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        // A sequence cut short by the end of the text yields just its lead byte.
        if (i + n > s.size()) n = 1;
        // Keeps the lead byte's payload bits: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        uint32_t c = n == 1 ? b : (b & (0x7F >> n));
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Only ASCII letters fold; every other character compares as it is.
uint32_t fold(uint32_t c, bool on) { return (on && c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Whether pattern p from pi matches all of text t from ti, with f folding ASCII case; each '*'
// backtracks by recursion.
bool match_from(const std::vector<uint32_t> &p, size_t pi, const std::vector<uint32_t> &t, size_t ti, bool f) {
    while (pi < p.size()) {
        if (p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            if (pi == p.size()) return true;
            // Tries every split, including the empty tail at k == t.size(), so "a*" matches "a".
            for (size_t k = ti; k <= t.size(); ++k)
                if (match_from(p, pi, t, k, f)) return true;
            return false;
        }
        // Text used up while a non-star pattern character remains.
        if (ti == t.size()) return false;
        if (p[pi] == '?') {
            ++pi, ++ti;
            continue;
        }
        if (p[pi] == '[') {
            size_t k = pi + 1;
            bool negate = false;
            if (k < p.size() && (p[k] == '!' || p[k] == '^')) negate = true, ++k;
            bool found = false;
            const size_t first = k;
            // A ']' right after '[' or after the negation is a member, not the close: "[]a]"
            // matches ']' or 'a'.
            while (k < p.size() && (p[k] != ']' || k == first)) {
                // A range only when the character after '-' is not ']': "[a-]" holds 'a' and '-'.
                // Ends compare as folded code points.
                if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
                    if (fold(t[ti], f) >= fold(p[k], f) && fold(t[ti], f) <= fold(p[k + 2], f)) found = true;
                    k += 3;
                } else {
                    if (fold(t[ti], f) == fold(p[k], f)) found = true;
                    ++k;
                }
            }
            if (k < p.size()) { // a closed set
                // Rejects when the character is in a negated set or missing from a plain one.
                if (found == negate) return false;
                pi = k + 1, ++ti;
                continue;
            }
            // An unclosed '[' is an ordinary character.
        }
        if (fold(p[pi], f) != fold(t[ti], f)) return false;
        ++pi, ++ti;
    }
    // The pattern is used up: a match only when the text is too.
    return ti == t.size();
}

} // namespace

bool Words::next(std::string *word) {
    while (at_ < words_.size()) {
        const std::string &w = words_[at_++];
        // Only the first "--" is swallowed; a later one is an operand.
        if (!options_done_ && w == "--") {
            options_done_ = true;
            continue;
        }
        // A lone "-" is an operand, since an option needs more than one character.
        is_option_ = !options_done_ && w.size() > 1 && w[0] == '-';
        *word = w;
        return true;
    }
    return false;
}

bool Words::value(const std::string &option, std::string *out) {
    // The value is the next word as it stands, even one starting with '-' or following "--".
    if (at_ == words_.size()) {
        usage_error(option + " needs a value");
        return false;
    }
    *out = words_[at_++];
    return true;
}

// Returns 1 when the word was a shared option, 0 when it was not one, and -1 after a usage
// message.
int shared_option(const std::string &word, Words *words, Options *options) {
    if (word == "-q" || word == "--quiet") return options->quiet = true, 1;
    if (word == "-v" || word == "--verbose") return options->verbose = true, 1;
    if (word == "--plugins") return words->value(word, &options->plugins_folder) ? 1 : -1;
    if (word == "--name-encoding") {
        std::string value;
        if (!words->value(word, &value)) return -1;
        // The comma operator reports the error, then yields -1.
        if (!parse_name_encoding(value, &options->names)) return usage_error("--name-encoding is cp932 or raw"), -1;
        return 1;
    }
    return 0;
}

// Returns kExitOk after printing help, kExitUsage after a message, and kReadOn when the command
// should go on. Help ends the scan at once, whatever follows. A word neither shared nor taken by
// `own` (or with no `own`) is an unknown option.
int read_command_words(const std::vector<std::string> &all, const char *command, const char *help, Options *options,
                       std::vector<std::string> *operands,
                       const std::function<int(const std::string &option, Words *words)> &own) {
    Words words(all);
    std::string w;
    while (words.next(&w)) {
        if (!words.is_option()) {
            operands->push_back(w);
            continue;
        }
        if (w == "-h" || w == "--help") return std::fputs(help, stdout), kExitOk;
        const int shared = shared_option(w, &words, options);
        if (shared < 0) return kExitUsage;
        if (shared > 0) continue;
        const int taken = own ? own(w, &words) : 0;
        if (taken < 0) return kExitUsage;
        if (taken == 0) return usage_error(std::string(command) + ": unknown option " + w);
    }
    return kReadOn;
}

int usage_error(const std::string &message) {
    say_raw("spihost: " + message + "\n(see 'spihost --help')\n");
    return kExitUsage;
}

void say(const std::string &message) { say_raw("spihost: " + message + "\n"); }

// stdout is flushed first so output already written there comes before the message when both reach
// one terminal.
void say_raw(const std::string &text) {
    if (g_progress) g_progress->clear();
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Drawn only for 10 items or more, without quiet, when stderr is a terminal.
Progress::Progress(size_t total, bool quiet) : total_(total), shown_(!quiet && total >= 10 && stderr_is_terminal()) {
    if (shown_) g_progress = this;
}

Progress::~Progress() {
    clear();
    if (g_progress == this) g_progress = nullptr;
}

// Carriage return, then erase to the end of the line.
void Progress::clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void Progress::step(size_t done, const std::string &name) {
    if (!shown_) return;
    const uint64_t t = now_ms();
    // At most one draw per 100 ms, but the final step is always drawn.
    if (drawn_ && t - last_draw_ < 100 && done != total_) return;
    last_draw_ = t;
    // "[####    ] 12/2,000 NAME", one column short of the width so it never wraps.
    const int columns = terminal_columns() - 1;
    const std::string counts = " " + with_commas(done) + "/" + with_commas(total_) + " ";
    // Leaves 2 columns for the brackets and 14 for the name; capped at 30, and left out below 5.
    // At 80 columns: 79 - 10 (" 12/2,000 ") - 2 - 14 = 53, so 30.
    int bar = columns - static_cast<int>(counts.size()) - 2 - 14;
    if (bar > 30) bar = 30;
    std::string line;
    if (bar >= 5) {
        // Scales done into the bar: 30 * 12 / 2,000 = 0 filled. A total of 0 divides by 1.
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
        // Three- and four-byte characters take two columns, except from U+FF40 up (lead 0xEF, next
        // byte 0xBD or more), which holds the halfwidth katakana.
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
        // A comma before each group of three digits from the right: "1234567" gets commas before
        // index 1 and 4, giving "1,234,567".
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string count_of(uint64_t n, const char *one, const char *many) {
    // Singular only for exactly 1; 0 takes the plural.
    return with_commas(n) + " " + (n == 1 ? one : many);
}

std::string join_path(const std::string &folder, const std::string &leaf) {
    if (folder.empty()) return leaf;
    const char last = folder.back();
    if (last == '/' || last == '\\') return folder + leaf;
    // Follows a folder already written with forward slashes only; otherwise the platform
    // separator. "out/x" and "a.png" give "out/x/a.png".
    const bool slashes = folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos;
    return folder + (slashes ? '/' : path_separator()) + leaf;
}

bool load_plugins(const Options &options, PluginSet *set) {
    // With --plugins, only that folder is tried, and the message tells a missing folder from one
    // without plug-ins.
    if (!options.plugins_folder.empty()) {
        if (set->load(options.plugins_folder)) return true;
        if (!is_directory(options.plugins_folder))
            say(options.plugins_folder + ": no such folder (named by --plugins)");
        else
            say("no plug-ins (*.spi) in " + options.plugins_folder + " (named by --plugins)");
        return false;
    }
    std::string tried;
    // The default folders in order; the first that loads wins, and the message names every folder
    // tried.
    for (const PluginFolder &folder : default_plugin_folders()) {
        if (set->load(folder.path)) return true;
        tried += (tried.empty() ? "" : " or ") + folder.path + " (" + folder.what + ")";
    }
    say("no plug-ins in " + tried + "; use --plugins DIR");
    return false;
}

const host::Plugin *plugin_for(const PluginSet &set, const std::string &path, const char *required, const char *kind) {
    // These checks come first so the message names the cause rather than saying no plug-in takes
    // it.
    if (!file_exists(path)) {
        say(path + ": no such file");
        return nullptr;
    }
    if (is_directory(path)) {
        say(path + ": is a folder, not a file");
        return nullptr;
    }
    const host::Plugin *plugin = set.pick_for_file(path);
    if (!plugin) {
        // A bind table is recognised only with its data file beside it.
        char data[MAX_PATH];
        const std::string ansi = plugin_path(path);
        // The data path is derived from the ANSI form for the lookup, then again from the path as
        // typed for the message. When the data file exists, the generic message below is given.
        if (data_path_for(ansi.c_str(), data)) {
            WIN32_FIND_DATAA found;
            std::memset(&found, 0, sizeof found);
            const HANDLE h = FindFirstFileA(data, &found);
            if (h == INVALID_HANDLE_VALUE) {
                char shown[MAX_PATH] = "";
                data_path_for(path.c_str(), shown);
                std::string leaf = shown;
                // Keeps what follows the last '/' or '\'.
                leaf = leaf.substr(leaf.find_last_of("/\\") == std::string::npos ? 0 : leaf.find_last_of("/\\") + 1);
                say(path + ": its data file " + leaf + " is missing");
                return nullptr;
            }
            FindClose(h);
        }
        std::string patterns;
        for (const host::Plugin &p : set.plugins())
            patterns += (patterns.empty() ? "" : ", ") + p.info(2);
        say(path + ": no plug-in in " + set.folder() + " takes this file (they take " + patterns + ")");
        return nullptr;
    }
    // A plug-in can take the file yet lack the entry point this command calls.
    if (!plugin->symbol(required)) {
        say(path + ": taken by " + plugin->file() + ", which is not " + kind + " plug-in");
        return nullptr;
    }
    return plugin;
}

// Any of * ? [ makes a word a pattern, so a name holding a literal '[' is matched as one.
bool has_wildcards(const std::string &word) { return word.find_first_of("*?[") != std::string::npos; }

// Both are decoded first, so '?' matches one multibyte character, not one byte.
bool wildcard_match(const std::string &pattern, const std::string &text, bool fold_case) {
    return match_from(characters(pattern), 0, characters(text), 0, fold_case);
}

// ASCII only: bytes of 0x80 and up, as in multibyte names, are left as they are.
std::string ascii_folded(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

} // namespace spihost
