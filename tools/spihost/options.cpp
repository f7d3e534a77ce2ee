/*
 * Splits a command's words into options and operands the way getopt does, then sends each option
 * onward. Help is checked first, then the shared options, then the command's own handler. Words
 * keeps a cursor into the word list and the unread letters of a short-option bundle. value() takes
 * an option's argument from the value attached in the bundle or from the next word, so it must be
 * called right after next() returned that option.
 */
#include "tools/spihost/options.h"

#include <cstdio>

namespace spihost {

namespace {

// The short options that take a value, in every command: -C DIR, -o OUT, -T FILE, -x PATTERN.
bool takes_value(char letter) { return letter == 'C' || letter == 'o' || letter == 'T' || letter == 'x'; }

} // namespace

// Each call drops an attached value that was not taken; a bundle being read is served before the
// next word.
bool Words::next(std::string *word) {
    attached_.clear();
    has_attached_ = false;
    if (bundle_.empty()) {
        while (true) {
            if (at_ == words_.size()) return false;
            const std::string &w = words_[at_++];
            if (!options_done_ && w == "--") {
                options_done_ = true;
                continue;
            }
            is_option_ = !options_done_ && w.size() > 1 && w[0] == '-';
            // A non-option, a long option ("--name") or a single short option ("-v") is returned
            // whole; a lone "-" has size 1 and is an operand.
            if (!is_option_ || w[1] == '-' || w.size() == 2) {
                *word = w;
                return true;
            }
            bundle_ = w.substr(1); // -vq, -Cdir: one letter at a time, as getopt reads them
            break;
        }
    }
    const char letter = bundle_[0];
    bundle_.erase(0, 1);
    *word = std::string("-") + letter;
    is_option_ = true;
    // E.g. "-vCx" yields -v, then -C with "x" attached; the letters after a value-taking letter
    // are its value, not more options.
    if (takes_value(letter) && !bundle_.empty()) {
        attached_ = bundle_;
        has_attached_ = true;
        bundle_.clear();
    }
    return true;
}

// An attached value is used once. Otherwise the next word is taken whatever it looks like, so "-o
// -v" makes "-v" the output.
bool Words::value(const std::string &option, std::string *out) {
    if (has_attached_) {
        *out = attached_;
        has_attached_ = false;
        return true;
    }
    if (at_ == words_.size()) {
        usage_error(option + " needs a value");
        return false;
    }
    *out = words_[at_++];
    return true;
}

int shared_option(const std::string &word, Words *words, Options *options) {
    if (word == "-q" || word == "--quiet") return options->quiet = true, 1;
    if (word == "-v" || word == "--verbose") return options->verbose = true, 1;
    if (word == "--plugins") return words->value(word, &options->plugins_folder) ? 1 : -1;
    if (word == "--name-encoding") {
        std::string value;
        if (!words->value(word, &value)) return -1;
        // Any other value is a usage error, reported before options is changed.
        if (value != "cp932" && value != "raw") return usage_error("--name-encoding is cp932 or raw"), -1;
        options->names = value == "raw" ? NameEncoding::raw : NameEncoding::cp932;
        return 1;
    }
    return 0;
}

int read_command_words(const std::vector<std::string> &all, const char *command, const char *help, Options *options,
                       std::vector<std::string> *operands,
                       const std::function<int(const std::string &option, Words *words)> &own) {
    set_command(command);
    Words words(all);
    std::string w;
    while (words.next(&w)) {
        if (!words.is_option()) {
            operands->push_back(w);
            continue;
        }
        // Help is answered the moment it is read, with success, so words after it are not checked.
        if (w == "-h" || w == "--help") return std::fputs(help, stdout), kExitOk;
        const int shared = shared_option(w, &words, options);
        if (shared < 0) return kExitUsage;
        if (shared > 0) continue;
        // Without an own handler, every option that is not shared is unknown.
        const int taken = own ? own(w, &words) : 0;
        if (taken < 0) return kExitUsage;
        if (taken == 0) return usage_error("unknown option " + w);
    }
    return kReadOn;
}

} // namespace spihost
