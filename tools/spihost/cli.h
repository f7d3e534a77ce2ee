// What every spihost command shares: the options that any command takes, messages on
// standard error (which first clear the progress bar), the progress bar itself, numbers
// and counts as people read them, finding the plug-in for a file, and wildcard patterns.
#ifndef TOOLS_SPIHOST_CLI_H
#define TOOLS_SPIHOST_CLI_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/host/plugin_library.h"
#include "tools/spihost/names.h"
#include "tools/spihost/plugin_set.h"

namespace spihost {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // some input failed, was skipped or is damaged
constexpr int kExitUsage = 2;

// The options every command takes, wherever they stand before "--".
struct Options {
    std::string plugins_folder;
    NameEncoding names = NameEncoding::cp932;
    bool quiet = false;   // -q: no progress bar, no summary
    bool verbose = false; // -v: each entry named as it is written
};

// A command's words, read one at a time; "--" ends the options.
class Words {
public:
    explicit Words(const std::vector<std::string> &words) : words_(words) {}
    bool next(std::string *word);      // false at the end
    bool is_option() const { return is_option_; }
    size_t position() const { return at_; } // the index of the word after the last one read
    // The value after an option; false (with a usage message printed) when there is none.
    bool value(const std::string &option, std::string *out);

private:
    const std::vector<std::string> &words_;
    size_t at_ = 0;
    bool options_done_ = false;
    bool is_option_ = false;
};

// Takes one of the shared options (-q, -v, --name-encoding, --plugins). Answers 1 when
// it did, 0 when the word is not one, -1 after a usage message.
int shared_option(const std::string &word, Words *words, Options *options);

// Reads a command's words: operands into `operands`, the shared options into `options`;
// -h or --help prints `help`. Any other option goes to `own`, which answers 1 when it
// took it, 0 when it does not know it ("COMMAND: unknown option ..."), or -1 after a usage
// message of its own. Answers kReadOn when the command goes on, otherwise the exit status
// to return.
constexpr int kReadOn = -1;
int read_command_words(const std::vector<std::string> &all, const char *command, const char *help, Options *options,
                       std::vector<std::string> *operands,
                       const std::function<int(const std::string &option, Words *words)> &own);

// "spihost: MESSAGE" on standard error; returns kExitUsage, with a pointer to the help.
int usage_error(const std::string &message);
// "spihost: MESSAGE" on standard error, after clearing the progress bar.
void say(const std::string &message);
// Text for standard error, after clearing the progress bar.
void say_raw(const std::string &text);

// A progress bar on standard error: only on a terminal, only with much to do, fitting
// the terminal's width, and cleared before any message and at the end.
class Progress {
public:
    Progress(size_t total, bool quiet);
    ~Progress();
    void step(size_t done, const std::string &name);
    void clear();

private:
    size_t total_;
    bool shown_;
    bool drawn_ = false;
    uint64_t last_draw_ = 0;
};

// 286720 -> "286,720".
std::string with_commas(uint64_t n);
// (1, "entry", "entries") -> "1 entry"; (3, ...) -> "3 entries".
std::string count_of(uint64_t n, const char *one, const char *many);

// A folder and a file name joined with the separator the folder's path already uses.
std::string join_path(const std::string &folder, const std::string &leaf);

// Loads the plug-ins from --plugins or from the first default folder that has any; false
// after a message naming every folder tried.
bool load_plugins(const Options &options, PluginSet *set);

// The plug-in that takes `path` and exports `required` (kind: "an archive", "a picture");
// null after a message that names the cause.
const host::Plugin *plugin_for(const PluginSet &set, const std::string &path, const char *required, const char *kind);

// Whether a word holds wildcard characters (* ? [).
bool has_wildcards(const std::string &word);
// Matches UTF-8 text against a pattern of * (any run), ? (one character) and [...] (one
// of a set, with ranges and a leading ! or ^ for "not"), character by character;
// `fold` compares the ASCII letters without regard to case.
bool wildcard_match(const std::string &pattern, const std::string &text, bool fold);

// ASCII letters to lower case (UTF-8 multi-byte characters hold no ASCII bytes).
std::string ascii_folded(const std::string &text);

} // namespace spihost

#endif
