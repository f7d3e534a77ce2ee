// Reading a command's words: the options every command takes (-q, -v, --name-encoding,
// --plugins) wherever they stand before "--", the command's own options, and operands.
#ifndef TOOLS_SPIHOST_OPTIONS_H
#define TOOLS_SPIHOST_OPTIONS_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/spihost/messages.h"
#include "tools/spihost/names.h"

namespace spihost {

// The options every command takes, wherever they stand before "--".
struct Options {
    std::string plugins_folder;
    NameEncoding names = NameEncoding::cp932;
    bool quiet = false;   // -q: no progress bar, no summary
    bool verbose = false; // -v: each entry named as it is written
};

// A command's words, read one at a time; "--" ends the options. Short options bundle and
// take attached values as getopt's do: -vq is -v -q, -Cdir is -C dir.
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
    std::string bundle_;   // the letters of a bundle not read yet
    std::string attached_; // the value attached to the last option read
    bool has_attached_ = false;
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

} // namespace spihost

#endif
