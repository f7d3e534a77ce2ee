// Nothing lost when spihost's writing is interrupted: an archive that pack or replace
// changes is the old one or the new one after a kill or a failed call at any point, and
// no success is reported unless the new one is on the disk; two runs at once wait for each
// other; extracted files take their names only when whole; what a killed run left is
// removed by the next; pack takes nothing from outside its folder; a failed write to
// standard output is an error.
//
// Natively the kills and failures are injected at each system call of a run from outside
// (strace); under Wine, where that cannot reach the program's calls, spihost's own test
// hook stops or fails it at each step of a change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tests/host/fixtures.h"

namespace {

using host::Bytes;
namespace fs = std::filesystem;
using Files = std::map<std::string, Bytes>;

using Outcome = host::CommandOutcome;
using host::text_of;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Whether pack or replace said it was done.
bool done(const Outcome &r) { return contains(r.err, " packed, ") || contains(r.err, " replaced ("); }


Bytes pattern(size_t size, unsigned seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + i / 251) & 0xFF);
    return b;
}

// An environment variable set for the programs this test starts, while in scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const std::string &value) : name_(name) { set(value); }
    ~ScopedEnvironment() { set(""); }

private:
    void set(const std::string &value) {
#if defined(_WIN32)
        SetEnvironmentVariableA(name_, value.empty() ? nullptr : value.c_str());
        _putenv_s(name_, value.c_str());
#else
        if (value.empty())
            unsetenv(name_);
        else
            setenv(name_, value.c_str(), 1);
#endif
    }
    const char *name_;
};

// A program started in the background through the shell (cmd under Wine).
class Background {
public:
    explicit Background(const std::string &command) {
#if defined(_WIN32)
        std::string line = "cmd /c \"" + command + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            CloseHandle(pi.hThread);
        }
#else
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
#endif
    }
    ~Background() { wait(); }
    int wait() {
#if defined(_WIN32)
        if (process_) {
            WaitForSingleObject(process_, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(process_, &code);
            CloseHandle(process_);
            process_ = nullptr;
            status_ = static_cast<int>(code);
        }
#else
        if (pid_ > 0) {
            int raw = 0;
            waitpid(pid_, &raw, 0);
            pid_ = -1;
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
#endif
        return status_;
    }

private:
#if defined(_WIN32)
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
    int status_ = -1;
};

// Holds spihost's lock on an archive, as another spihost run would.
class HeldLock {
public:
    HeldLock(const std::string &path, bool exclusive) {
#if defined(_WIN32)
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        OVERLAPPED whole = {};
        held_ = handle_ != INVALID_HANDLE_VALUE &&
                LockFileEx(handle_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &whole);
#else
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        held_ = fd_ >= 0 && flock(fd_, exclusive ? LOCK_EX : LOCK_SH) == 0;
#endif
    }
    ~HeldLock() { release(); }
    bool held() const { return held_; }
    void release() {
#if defined(_WIN32)
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
#endif
    }

private:
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

class Durability : public ::testing::Test {
protected:
    host::ScratchDir dir;

    static std::string program() {
#if defined(_WIN32)
        return "spihost.exe";
#else
        return "./spihost";
#endif
    }

    // Runs a command line (through the shell), capturing spihost's output.
    Outcome shell(const std::string &command_line) { return host::run_command(command_line, dir.path()); }
    Outcome spihost(const std::string &arguments) { return shell(program() + " " + arguments); }

    std::string table() { return dir / "out/bind0.tbl"; }
    std::string data() { return dir / "out/bind0.dat"; }

    // The archive as it is before each run, and what pack and replace make of it.
    Files old_entries() {
        return {{"ONE.TXT", pattern(3000, 1)}, {"TWO.BIN", pattern(5000, 2)}, {"THREE.TXT", pattern(10, 3)}};
    }
    Files new_entries() {
        return {{"ONE.TXT", pattern(2000, 4)}, {"TWO.BIN", pattern(7000, 5)}, {"THREE.TXT", pattern(10, 3)}};
    }
    void write_old_archive() {
        host::make_dir(dir / "out");
        Bytes t, d;
        const Files entries = old_entries();
        for (const char *name : {"ONE     TXT", "TWO     BIN", "THREE   TXT"}) {
            std::string shown(name, 8);
            shown = shown.substr(0, shown.find(' ')) + "." + std::string(name + 8, 3);
            shown = shown.substr(0, shown.find(' '));
            const Bytes &bytes = entries.at(shown);
            const Bytes r = host::table_record(name, static_cast<uint32_t>(d.size()), static_cast<uint32_t>(bytes.size()));
            t.insert(t.end(), r.begin(), r.end());
            d.insert(d.end(), bytes.begin(), bytes.end());
        }
        host::write_file(table(), t);
        host::write_file(data(), d);
        // Leftovers of earlier runs go with the scratch folder's reset.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir / "out", ec))
            if (e.path().filename().string().find(".spihost-") != std::string::npos) fs::remove(e.path(), ec);
    }
    void write_new_inputs() {
        host::make_dir(dir / "in");
        for (const auto &f : new_entries()) host::write_file(dir / ("in/" + f.first), f.second);
    }
    std::string pack_arguments() { return "pack " + (dir / "in") + " -o " + table(); }
    std::string replace_arguments() {
        return "replace " + table() + " TWO.BIN=" + (dir / "in/TWO.BIN") + " ONE.TXT=" + (dir / "in/ONE.TXT");
    }

    // The archive's entries as spihost extracts them (after `verify`, which completes or
    // undoes a change a killed run left); empty with a failure when it cannot.
    Files extracted(std::string *why) {
        const std::string into = dir / "x";
        std::error_code ec;
        fs::remove_all(into, ec);
        const Outcome verify = spihost("verify " + table());
        if (verify.status != 0) return *why = "verify: " + verify.out + verify.err, Files();
        const Outcome r = spihost("extract -q " + table() + " -C " + into);
        if (r.status != 0) return *why = "extract: " + r.err, Files();
        Files files;
        for (const auto &e : fs::directory_iterator(into, ec)) files[e.path().filename().string()] = host::read_file(e.path().string());
        fs::remove_all(into, ec);
        return files;
    }

    // Names in the archive's folder that are spihost's own files.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir / "out", ec)) {
            const std::string name = e.path().filename().string();
            if (name != "bind0.tbl" && name != "bind0.dat") out.push_back(name);
        }
        return out;
    }

    // After an interrupted or failed run: the old or the new archive, byte for byte, with
    // `verify` content; and nothing of spihost's left beside it.
    void expect_old_or_new(const std::string &what) {
        std::string why;
        const Files got = extracted(&why);
        EXPECT_TRUE(got == old_entries() || got == new_entries()) << what << ": a mixed archive " << why;
        EXPECT_EQ(leftovers(), std::vector<std::string>()) << what;
    }
};

// ---------------------------------------------------------------------------------------
// Kills and failed calls at each system call (natively) or each step (both trees)

#if !defined(_WIN32)
// strace, with the leak checker off in the program it runs (it cannot work under ptrace).
const std::string kStrace = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq ";

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// How often a run makes the system call `call`.
int count_calls(Durability *t, const std::string &call, const std::string &command_line, const std::string &log) {
    std::system((kStrace + "-o " + log + " -e trace=" + call + " " + command_line + " >/dev/null 2>&1").c_str());
    const std::string text = text_of(host::read_file(log));
    std::remove(log.c_str());
    int n = 0;
    for (size_t at = 0; (at = text.find(call + "(", at)) != std::string::npos; ++at)
        if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') ++n;
    (void)t;
    return n;
}
#endif

// The calls of a change, as the system sees them.
const char *const kCommitCalls[] = {"openat", "write",  "pwrite64", "fsync",  "fdatasync", "ftruncate", "rename",
                                    "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat",  "fchmod",
                                    "flock",  "close"};

TEST_F(Durability, AKillAtAnySystemCallOfPackOrReplaceLeavesTheOldOrTheNewArchive) {
#if defined(_WIN32)
    GTEST_SKIP() << "strace cannot stop a program under Wine at its calls; the test hook does (next test)";
#else
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/setup.sh native installs it)";
    write_new_inputs();
    for (const std::string &arguments : {replace_arguments(), pack_arguments()}) {
        for (const char *call : kCommitCalls) {
            write_old_archive();
            const int calls = count_calls(this, call, program() + " " + arguments, dir / "trace.txt");
            for (int n = 1; n <= calls; ++n) {
                const std::string what = arguments.substr(0, 7) + " killed at " + call + " #" + std::to_string(n);
                SCOPED_TRACE(what);
                write_old_archive();
                const Outcome r = shell(kStrace + "-o /dev/null -e inject=" + std::string(call) +
                                        ":signal=KILL:when=" + std::to_string(n) + " " + program() + " " + arguments);
                EXPECT_FALSE(r.status == 0 && done(r)) << "killed, yet reported done";
                expect_old_or_new(what);
            }
        }
    }
#endif
}

TEST_F(Durability, AFailedSystemCallOrTwoLeaveTheOldOrTheNewArchiveAndNoFalseSuccess) {
#if defined(_WIN32)
    GTEST_SKIP() << "strace cannot fail a program's calls under Wine; the test hook does (next test)";
#else
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/setup.sh native installs it)";
    write_new_inputs();
    for (const std::string &arguments : {replace_arguments(), pack_arguments()}) {
        for (const char *call : {"write", "pwrite64", "fsync", "ftruncate", "rename", "link", "unlink", "fchmod", "close"}) {
            write_old_archive();
            const int calls = count_calls(this, call, program() + " " + arguments, dir / "trace.txt");
            // One failed call, and every call failing from one on (a failure, then the
            // failure of what would undo it).
            for (int n = 1; n <= calls; ++n) {
                for (const char *more : {"", "+"}) {
                    const std::string what =
                        arguments.substr(0, 7) + " with " + call + " #" + std::to_string(n) + more + " failing";
                    SCOPED_TRACE(what);
                    write_old_archive();
                    const Bytes old_table = host::read_file(table()), old_data = host::read_file(data());
                    const Outcome r = shell(kStrace + "-o /dev/null -e inject=" + std::string(call) +
                                            ":error=EIO:when=" + std::to_string(n) + more + " " + program() + " " +
                                            arguments);
                    // (A call failed inside the sanitizers' start-up ends the program
                    // before spihost runs, with no word from spihost.)
                    if (r.status == 0 && done(r)) {
                        // Done means done: the new archive, as it is on the disk now.
                        std::string why;
                        EXPECT_EQ(extracted(&why), new_entries()) << why;
                    } else if (contains(r.err, "left as it was")) {
                        EXPECT_EQ(host::read_file(table()), old_table) << r.err;
                        EXPECT_EQ(host::read_file(data()), old_data) << r.err;
                    }
                    expect_old_or_new(what + ": " + r.err);
                }
            }
        }
    }
#endif
}

TEST_F(Durability, AStopOrAFailureAtEachStepOfAChangeLeavesTheOldOrTheNewArchive) {
    write_new_inputs();
    struct Case {
        const char *steps;
        bool pack_only;
    } steps[] = {{"write", false},         {"sync", false},        {"write-intent", false},
                 {"keep-old-table", true}, {"sync-folder", false}, {"rename-table", false},
                 {"rename-data", true},    {"restore-table", true}, {"remove-intent", false}};
    for (const bool pack : {false, true}) {
        const std::string arguments = pack ? pack_arguments() : replace_arguments();
        for (const Case &c : steps) {
            if (c.pack_only && !pack) continue;
            for (const char *kind : {"crash:", "fail:"}) {
                const std::string hook = kind + std::string(c.steps);
                SCOPED_TRACE(arguments.substr(0, 7) + " " + hook);
                write_old_archive();
                Outcome r;
                {
                    ScopedEnvironment env("SPIHOST_TEST_HOOK", hook);
                    r = spihost(arguments);
                }
                if (r.status == 0) {
                    std::string why;
                    EXPECT_EQ(extracted(&why), new_entries()) << why;
                } else {
                    EXPECT_FALSE(done(r)) << "no success message: " << r.err;
                }
                expect_old_or_new(hook + ": " + r.err);
            }
        }
    }
}

TEST_F(Durability, ADoubleFailureIsReportedAndTheNextRunCompletesTheChange) {
    write_new_inputs();
    write_old_archive();
    {
        // The data file cannot take its name, and the earlier table cannot be put back.
        ScopedEnvironment env("SPIHOST_TEST_HOOK", "fail:rename-data,restore-table");
        const Outcome r = spihost(pack_arguments());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "cannot replace ") && contains(r.err, "bind0.dat: ")) << r.err;
        EXPECT_TRUE(contains(r.err, "could not be put back either")) << r.err;
        EXPECT_TRUE(contains(r.err, "the next spihost run on")) << r.err;
        EXPECT_FALSE(contains(r.err, "left as it was")) << r.err;
        EXPECT_FALSE(done(r)) << r.err;
    }
    const Outcome verify = spihost("verify " + table());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_TRUE(contains(verify.err, "an interrupted pack was completed")) << verify.err;
    std::string why;
    EXPECT_EQ(extracted(&why), new_entries()) << why;
    EXPECT_EQ(leftovers(), std::vector<std::string>());

    // One failure alone is undone at once, and said so.
    write_old_archive();
    const Bytes old_table = host::read_file(table()), old_data = host::read_file(data());
    {
        ScopedEnvironment env("SPIHOST_TEST_HOOK", "fail:rename-data");
        const Outcome r = spihost(pack_arguments());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "left as it was")) << r.err;
    }
    EXPECT_EQ(host::read_file(table()), old_table);
    EXPECT_EQ(host::read_file(data()), old_data);
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// The viewer holds a table open while it shows the archive; Windows then lets nobody
// replace it.
TEST_F(Durability, ATableHeldOpenByAnotherProgramFailsTheChangeAndLeavesTheArchive) {
#if !defined(_WIN32)
    GTEST_SKIP() << "Linux lets a file that another program holds open be replaced";
#else
    write_new_inputs();
    for (const std::string &arguments : {replace_arguments(), pack_arguments()}) {
        SCOPED_TRACE(arguments);
        write_old_archive();
        const Bytes old_table = host::read_file(table()), old_data = host::read_file(data());
        const HANDLE held = CreateFileA(table().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const Outcome r = spihost(arguments);
        CloseHandle(held);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, "cannot replace")) << r.err;
        EXPECT_TRUE(contains(r.err, "left as it was")) << r.err;
        EXPECT_EQ(host::read_file(table()), old_table);
        EXPECT_EQ(host::read_file(data()), old_data);
        EXPECT_EQ(leftovers(), std::vector<std::string>());
        // The control: once the table is let go, the same run succeeds.
        const Outcome control = spihost(arguments);
        EXPECT_EQ(control.status, 0) << control.err;
        std::string why;
        EXPECT_EQ(extracted(&why), new_entries()) << why;
    }
#endif
}

// ---------------------------------------------------------------------------------------
// Locks

TEST_F(Durability, RunsOnOneArchiveWaitForEachOtherAndSaySo) {
    write_new_inputs();
    write_old_archive();
    const std::string lock = dir / "out/.bind0.tbl.spihost-lock";
    struct Case {
        const char *what;
        bool exclusive; // how the lock is held meanwhile
        std::string arguments;
        bool waits;
    } cases[] = {
        {"a writer waits for a writer", true, replace_arguments(), true},
        {"a reader waits for a writer", true, "extract -q " + table() + " -C " + (dir / "x"), true},
        {"a writer waits for a reader", false, replace_arguments(), true},
        {"a reader goes along with a reader", false, "list " + table(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_old_archive();
        HeldLock held(lock, c.exclusive);
        ASSERT_TRUE(held.held());
        const std::string err = dir / "bg-stderr.txt";
        std::remove(err.c_str());
        Background run(program() + " " + c.arguments + " >" + (dir / "bg-stdout.txt") + " 2>" + err);
        // Whether it waits: it says so at once; a run that goes on is done meanwhile.
        bool said = false;
        for (int i = 0; i < 300 && !said; ++i) {
            said = contains(text_of(host::read_file(err)), "waiting for another spihost run to finish with");
            if (!said) {
#if defined(_WIN32)
                Sleep(50);
#else
                usleep(50000);
#endif
            }
        }
        EXPECT_EQ(said, c.waits) << text_of(host::read_file(err));
        if (said) {
            EXPECT_TRUE(contains(text_of(host::read_file(err)), ".bind0.tbl.spihost-lock"));
        }
        held.release();
        EXPECT_EQ(run.wait(), 0) << text_of(host::read_file(err));
    }
}

TEST_F(Durability, TwoReplacesAtOnceBothArrive) {
    host::make_dir(dir / "in");
    host::write_file(dir / "in/A", pattern(4000, 8));
    host::write_file(dir / "in/B", pattern(6000, 9));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        write_old_archive();
        Background one(program() + " replace -q " + table() + " ONE.TXT=" + (dir / "in/A") + " 2>" + (dir / "e1.txt"));
        Background two(program() + " replace -q " + table() + " TWO.BIN=" + (dir / "in/B") + " 2>" + (dir / "e2.txt"));
        EXPECT_EQ(one.wait(), 0) << text_of(host::read_file(dir / "e1.txt"));
        EXPECT_EQ(two.wait(), 0) << text_of(host::read_file(dir / "e2.txt"));
        std::string why;
        Files want = old_entries();
        want["ONE.TXT"] = pattern(4000, 8);
        want["TWO.BIN"] = pattern(6000, 9);
        EXPECT_EQ(extracted(&why), want) << why;
        EXPECT_EQ(leftovers(), std::vector<std::string>());
    }
}

// ---------------------------------------------------------------------------------------
// What interrupted runs leave

TEST_F(Durability, AKilledExtractLeavesNoPartFileUnderAnEntrysName) {
#if defined(_WIN32)
    GTEST_SKIP() << "strace cannot stop a program under Wine at its calls";
#else
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/setup.sh native installs it)";
    write_old_archive();
    const Files entries = old_entries();
    const std::string into = dir / "x";
    const std::string arguments = " extract -q " + table() + " -C " + into;
    for (const char *call : {"write", "linkat", "rename", "renameat2", "close"}) {
        const int calls = count_calls(this, call, program() + arguments, dir / "trace.txt");
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
            std::error_code ec;
            fs::remove_all(into, ec);
            shell(kStrace + "-o /dev/null -e inject=" + std::string(call) + ":signal=KILL:when=" +
                  std::to_string(n) + " " + program() + arguments);
            for (const auto &e : fs::directory_iterator(into, ec)) {
                const std::string name = e.path().filename().string();
                if (entries.count(name)) {
                    EXPECT_EQ(host::read_file(e.path().string()), entries.at(name)) << name << " is not whole";
                } else {
                    EXPECT_EQ(name.rfind(".spihost-", 0), 0u) << name;
                }
            }
            // The next run, keeping what is there, finishes the job and takes the leftovers.
            const Outcome again = spihost("extract -q -k " + table() + " -C " + into);
            EXPECT_EQ(again.status, 0) << again.err;
            std::vector<std::string> names;
            for (const auto &e : fs::directory_iterator(into, ec)) {
                names.push_back(e.path().filename().string());
                EXPECT_TRUE(entries.count(names.back()) && host::read_file(e.path().string()) == entries.at(names.back()))
                    << names.back();
            }
            EXPECT_EQ(names.size(), entries.size());
        }
    }
#endif
}

// A new file is made without a name and named when whole: when naming it fails, nothing
// is left under the name or beside it, and the cause is said; when something took the
// name meanwhile, it is replaced as any earlier file is.
TEST_F(Durability, AnExtractedFileThatCannotBeNamedLeavesNothingAndSaysWhy) {
#if defined(_WIN32)
    GTEST_SKIP() << "strace cannot fail a program's calls under Wine";
#else
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/setup.sh native installs it)";
    const int unnamed = open(dir.path().c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (unnamed < 0) GTEST_SKIP() << "the file system here makes no files without a name; spihost names its own";
    close(unnamed);
    write_old_archive();
    const Files entries = old_entries();
    struct Case {
        const char *injected; // into the second naming
        int status;
        size_t written;
        const char *said;
    } cases[] = {
        {"", 0, entries.size(), ""}, // the positive control
        {"linkat:error=EEXIST:when=2", 0, entries.size(), ""},
        {"linkat:error=EACCES:when=2", 1, 1, "Permission denied"},
        {"linkat:error=ENOSPC:when=2", 1, 1, "No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("injected: ") + c.injected);
        const std::string into = dir / "x";
        std::error_code ec;
        fs::remove_all(into, ec);
        const std::string inject = *c.injected ? std::string("-e inject=") + c.injected + " " : "";
        const Outcome r = shell(kStrace + "-o /dev/null " + inject + program() + " extract -q " + table() + " -C " + into);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        size_t written = 0;
        for (const auto &e : fs::directory_iterator(into, ec)) {
            const std::string name = e.path().filename().string();
            ASSERT_TRUE(entries.count(name)) << name << " is left in the folder";
            EXPECT_EQ(host::read_file(e.path().string()), entries.at(name)) << name << " is not whole";
            ++written;
        }
        EXPECT_EQ(written, c.written);
    }
#endif
}

TEST_F(Durability, LeftoversAreRecognisedByNameAndOnlyThoseAreRemoved) {
    write_old_archive();
    host::make_dir(dir / "x");
    // What killed runs leave, and files of others that look alike.
    const std::vector<std::string> others = {".spihost-x-4.tmp", ".spihost-123-4.tmp.bak", "notes.tmp", ".bind0.tbl.new",
                                             ".bind0.tbl.spihost-new"};
    host::write_file(dir / "x/.spihost-123-4.tmp", Bytes(100, 1));
    for (const std::string &name : others) host::write_file(dir / ("x/" + name), Bytes(10, 2));
    host::write_file(dir / "out/.bind0.tbl.spihost-new", Bytes(19, 3));
    host::write_file(dir / "out/.bind0.dat.spihost-new", Bytes(1000, 3));
    host::write_file(dir / "out/.spihost-77-1.tmp", Bytes(10, 3));

    const Outcome r = spihost("extract -q " + table() + " -C " + (dir / "x"));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &name : others) EXPECT_TRUE(host::exists(dir / ("x/" + name))) << name;
    EXPECT_FALSE(host::exists(dir / "x/.spihost-123-4.tmp"));
    // The archive's own leftovers go with the next run on it.
    EXPECT_EQ(leftovers(), std::vector<std::string>({".spihost-77-1.tmp"}));
    const Outcome replace = spihost("replace -q " + table() + " THREE.TXT=" + (dir / "x/notes.tmp"));
    EXPECT_EQ(replace.status, 0) << replace.err;
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// ---------------------------------------------------------------------------------------
// Permissions

TEST_F(Durability, ReplacedFilesKeepTheirPermissions) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows files have no permission bits (the read-only attribute is tested by the file layer)";
#else
    write_new_inputs();
    struct Case {
        const char *what;
        mode_t table_mode, data_mode;
        std::string arguments;
    } cases[] = {
        {"replace, private", 0600, 0600, replace_arguments()},
        {"replace, read-only data", 0640, 0444, replace_arguments()},
        {"pack, private", 0600, 0600, pack_arguments()},
        {"pack, read-only", 0444, 0444, pack_arguments()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_old_archive();
        chmod(table().c_str(), c.table_mode);
        chmod(data().c_str(), c.data_mode);
        const Outcome r = spihost(c.arguments);
        if (getuid() != 0 && (c.data_mode & 0200) == 0 && c.arguments == replace_arguments()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        struct stat t, d;
        ASSERT_EQ(stat(table().c_str(), &t), 0);
        ASSERT_EQ(stat(data().c_str(), &d), 0);
        EXPECT_EQ(t.st_mode & 07777, c.table_mode);
        EXPECT_EQ(d.st_mode & 07777, c.data_mode);
        chmod(table().c_str(), 0644);
        chmod(data().c_str(), 0644);
    }
#endif
}

// ---------------------------------------------------------------------------------------
// Confinement

TEST_F(Durability, PackTakesNothingFromOutsideItsFolder) {
    host::make_dir(dir / "in");
    host::make_dir(dir / "in/sub");
    host::write_file(dir / "in/README.TXT", Bytes(7, 'r'));
    host::write_file(dir / "SECRET.TXT", Bytes(6, 's'));
    const std::string manifest = dir / "m.json", out = dir / "p/bind1.tbl";
    host::make_dir(dir / "p");
    auto json = [](const std::string &name) { return "[{\"name\": \"README.TXT\"}, {\"name\": \"" + name + "\"}]"; };
    const std::string secret = fs::absolute(dir / "SECRET.TXT").generic_string();
    struct Case {
        const char *what;
        std::string name; // as the manifest holds it (JSON text)
        std::string message;
    } cases[] = {
        {"parent", "../SECRET.TXT", "../SECRET.TXT: reaches outside"},
        {"parent below", "sub/../../SECRET.TXT", "reaches outside"},
        {"absolute", secret, "is not a name inside"},
#if defined(_WIN32)
        {"drive", "C:SECRET.TXT", "is not a name inside"},
        {"backslash parent", "..\\\\SECRET.TXT", "reaches outside"},
#endif
        {"NUL", "A\\u0000B.TXT", "holds a NUL byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host::write_file(manifest, json(c.name));
        const Outcome r = spihost("pack " + (dir / "in") + " --manifest " + manifest + " -o " + out);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(host::exists(out));
    }
    // The control: a name inside the folder.
    host::write_file(dir / "in/SECRET.TXT", Bytes(5, 'i'));
    host::write_file(manifest, json("SECRET.TXT"));
    const Outcome control = spihost("pack " + (dir / "in") + " --manifest " + manifest + " -o " + out);
    EXPECT_EQ(control.status, 0) << control.err;
}

TEST_F(Durability, PackFollowsNoLinkOutOfItsFolder) {
#if defined(_WIN32)
    GTEST_SKIP() << "symbolic links need rights Wine's prefix does not give; the rule is the same code";
#else
    host::make_dir(dir / "in");
    host::write_file(dir / "in/README.TXT", Bytes(7, 'r'));
    host::write_file(dir / "SECRET.TXT", Bytes(6, 's'));
    fs::create_symlink(fs::absolute(dir / "SECRET.TXT"), dir / "in/LINK.TXT");
    const std::string out = dir / "p/bind1.tbl";
    host::make_dir(dir / "p");
    const Outcome r = spihost("pack " + (dir / "in") + " -o " + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "LINK.TXT: is a symbolic link to a file outside")) << r.err;
    EXPECT_FALSE(host::exists(out));
    const std::string manifest = dir / "m.json";
    host::write_file(manifest, std::string("[{\"name\": \"LINK.TXT\"}]"));
    const Outcome m = spihost("pack " + (dir / "in") + " --manifest " + manifest + " -o " + out);
    EXPECT_EQ(m.status, 1);
    EXPECT_TRUE(contains(m.err, "is a symbolic link to a file outside")) << m.err;
    // A link to a folder outside is a folder: left out.
    fs::create_directory_symlink(fs::absolute(dir.path()), dir / "in/up");
    fs::remove(dir / "in/LINK.TXT");
    const Outcome up = spihost("pack " + (dir / "in") + " -o " + out);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(contains(up.err, "is a folder and is left out")) << up.err;
    fs::remove(dir / "in/up");
    fs::remove(dir / "p/bind1.tbl");
    fs::remove(dir / "p/bind1.dat");

    // The control: a link to a file inside the folder is packed as that file, and said so.
    fs::create_symlink("README.TXT", dir / "in/LINK.TXT");
    const Outcome control = spihost("pack " + (dir / "in") + " -o " + out);
    EXPECT_EQ(control.status, 0) << control.err;
    EXPECT_TRUE(contains(control.err, "LINK.TXT: is a link to README.TXT")) << control.err;
#endif
}

// ---------------------------------------------------------------------------------------
// Standard output

TEST_F(Durability, AFailedWriteToStandardOutputIsAnErrorWithItsCause) {
#if defined(_WIN32)
    // Wine's drive Z: is the machine's root; the system below gives the cause its own words.
    const std::string full = "Z:\\dev\\full";
    const std::string message = "cannot write standard output: ";
#else
    const std::string full = "/dev/full";
    const std::string message = "cannot write standard output: No space left on device";
    if (!host::exists(full)) GTEST_SKIP() << "no " << full << " here";
#endif
    write_old_archive();
    for (const std::string &arguments :
         {"list --json " + table(), "list " + table(), "extract -O " + table() + " ONE.TXT"}) {
        SCOPED_TRACE(arguments);
        const std::string err = dir / "err.txt";
        const int raw = std::system((program() + " " + arguments + " >" + full + " 2>" + err).c_str());
#if defined(_WIN32)
        const int status = raw;
#else
        const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(contains(text_of(host::read_file(err)), message))
            << text_of(host::read_file(err));
        // The control: the same to a file.
        EXPECT_EQ(spihost(arguments).status, 0);
    }
}

// ---------------------------------------------------------------------------------------

TEST_F(Durability, MksamplesHelpPrintsHelpAndMakesNoFolder) {
#if defined(_WIN32)
    GTEST_SKIP() << "mksamples is built natively only";
#else
    const Outcome r = shell("(cd " + dir.path() + " && " + fs::absolute("mksamples").string() + " --help)");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "usage: mksamples FOLDER")) << r.out;
    EXPECT_FALSE(host::exists(dir / "--help"));
    const Outcome control = shell(fs::absolute("mksamples").string() + " " + (dir / "s"));
    EXPECT_EQ(control.status, 0);
    EXPECT_TRUE(host::exists(dir / "s/bind0.tbl"));
#endif
}

} // namespace
