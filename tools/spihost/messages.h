// The one message family of spihost: "spihost: ..." on standard error, which first clears
// the progress bar; the progress bar itself; numbers and counts as people read them; and
// the exit statuses every command answers.
#ifndef TOOLS_SPIHOST_MESSAGES_H
#define TOOLS_SPIHOST_MESSAGES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace spihost {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // some input failed, was skipped or is damaged
constexpr int kExitUsage = 2;

// Standard output carries data only (listings, -O, --json). Everything else goes to
// standard error: messages as "spihost: COMMAND: MESSAGE", and -v lines and summaries as
// they are. Control bytes and bytes that are not UTF-8 reach the terminal as %HH, as in
// listings, whoever typed them.

// Whether standard error or standard output is an interactive terminal (a console on
// Windows; the NUL device is not one), and the terminal's width in columns.
bool is_terminal(FILE *stream);
int terminal_columns();

// Sets up the standard streams: binary output, full buffering when not a terminal, and
// UTF-8 text on a Windows console.
void prepare_standard_streams();

// The command that messages name (set once by main).
void set_command(const std::string &command);

// "spihost: COMMAND: MESSAGE" on standard error; returns kExitUsage, with a pointer to
// the help.
int usage_error(const std::string &message);
// "spihost: COMMAND: MESSAGE" on standard error, after clearing the progress bar.
void say(const std::string &message);
// Text for standard error (a -v line, a summary), after clearing the progress bar.
void say_raw(const std::string &text);
// Reports a failure (as say) and answers kExitFailed.
int failure(const std::string &message);

// Reports every reason, then the outcome ("nothing was written"); answers kExitFailed.
int refuse(const std::vector<std::string> &reasons, const std::string &what);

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

// ---- standard output

// Flushes standard output; false when it fails. The first failure's reason is kept for
// finish_standard_output (a later call may no longer know it).
bool flush_standard_output();
// Writes bytes to standard output; false when it fails (the reason kept as above).
bool write_standard_output(const void *bytes, size_t size);

// Flushes standard output and reports a failed write or flush ("cannot write standard
// output: REASON"), once. False then.
bool finish_standard_output();

} // namespace spihost

#endif
