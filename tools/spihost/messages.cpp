#include "tools/spihost/messages.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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

bool is_terminal(FILE *stream) {
#if defined(_WIN32)
    DWORD mode;
    return GetConsoleMode(GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

int terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

void prepare_standard_streams() {
#if defined(_WIN32)
    if (is_terminal(stdout) || is_terminal(stderr)) SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // A file-size limit then fails the write with a reason instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
#endif
    // Given no buffer, the C library may keep its own size (the file's block size, often 4
    // KiB, in glibc): the buffer is handed over so that output goes out in 64 KiB writes.
    static char buffer[1 << 16];
    if (!is_terminal(stdout)) std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

// ---------------------------------------------------------------------------------------
// Standard output

namespace {

int g_stdout_error = 0; // the first failed write or flush of standard output

// Whether a write or flush that answered `done` left standard output without error; keeps
// the reason of the first failure.
bool standard_output_ok(bool done) {
    if (done && !ferror(stdout)) return true;
    if (!g_stdout_error) g_stdout_error = errno ? errno : EIO;
    return false;
}

} // namespace

bool flush_standard_output() {
    errno = 0;
    return standard_output_ok(fflush(stdout) == 0);
}

bool write_standard_output(const void *bytes, size_t size) {
    errno = 0;
    return standard_output_ok(fwrite(bytes, 1, size, stdout) == size);
}

bool finish_standard_output() {
    static bool reported = false;
    if (reported) return false;
    if (flush_standard_output() && !g_stdout_error) return true;
    say(std::string("cannot write standard output: ") + strerror(g_stdout_error));
    reported = true;
    return false;
}

} // namespace spihost
