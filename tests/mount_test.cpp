// spihost mount, through real mounts: the files a mount shows are compared with what
// `extract` and `convert` write for the same archive, read the ways programs read them,
// and the mount is ended the ways users end it. Every test unmounts in its teardown.
// Needs /dev/fuse and the right to mount (CI runs as root); the tests say so and skip
// where either is missing.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/fixtures.h"

// Passed to posix_spawn, so the mount's shell inherits the test's environment unchanged.
extern char **environ;

namespace {

using host::Bytes;
namespace fs = std::filesystem;

const std::string kSoft = "\x83\x5C\x83\x74\x83\x67"; // ソフト: 0x5C is a second byte
const std::string kDisplay = "\x95\x5C\x8E\xA6";        // 表示

// The error code keeps a bad path from throwing. lexically_normal drops "." and ".." parts, so the
// result can match the normalized absolute paths in the mount table.
std::string absolute(const std::string &path) {
    std::error_code ec;
    return fs::absolute(path, ec).lexically_normal().string();
}

// Reads the whole file as raw bytes; the result is empty when the file cannot be opened.
std::string text_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mount table's spelling of a path: space, tab, newline and backslash as \ooo.
std::string as_in_mount_table(const std::string &path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            // Five chars hold a backslash, three octal digits and the terminator. For example, a
            // space (32) becomes "\040" and a backslash (92) becomes "\134".
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

// True for any mount at that path, not only spihost's. The absolute, escaped form of dir is
// compared with the fifth field of each line of the calling process's mount table.
bool is_mount_point(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string wanted = as_in_mount_table(absolute(dir));
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNT-POINT ...
        std::istringstream words(line);
        std::string id, parent, dev, root, point;
        words >> id >> parent >> dev >> root >> point;
        if (point == wanted) return true;
    }
    return false;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Outcome {
    int status = -1;
    std::string err;
};

// The parentheses make the redirection cover the whole command. A status of -1 means the command
// did not exit normally, for example because a signal ended it.
Outcome run(const std::string &command, const std::string &err_file) {
    const int raw = std::system(("(" + command + ") 2>" + err_file).c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = text_of(err_file);
    return r;
}

// Why mounts cannot be tested here, or empty when they can.
std::string why_no_mounts() {
    // Both checks come before any test builds an archive, so a machine without FUSE skips rather
    // than fails.
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse on this machine";
    if (access("/bin/fusermount3", X_OK) != 0 && access("/usr/bin/fusermount3", X_OK) != 0)
        return "fusermount3 is not installed";
    return std::string();
}

// A mount in the foreground, as a child process of the test; ended in the destructor
// whatever happened.
class Mount {
public:
    // Because of exec, the shell becomes spihost itself, so pid_ is the mount's own process and
    // signals sent to it reach spihost directly.
    Mount(const std::string &arguments, const std::string &dir, const std::string &err_file)
        : dir_(dir), err_file_(err_file) {
        const std::string command = "exec ./spihost mount -f " + arguments + " 2>" + err_file;
        const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
        // Started as a terminal starts a command in the foreground: the signals that end a
        // mount at their default action and none blocked. A runner that ignores SIGINT
        // (a script's background job does) would otherwise hand that on, and a program
        // rightly keeps an ignored SIGINT ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // When the spawn fails, pid_ stays -1, the wait below is skipped and mounted() reports
        // false.
        if (posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char **>(argv), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every 10 ms for at most 20 s until the folder appears in the mount table. If the
        // child exits first, its status is kept and the wait ends early. A child killed by SIGTERM
        // (15) would record 143.
        while (pid_ > 0 && !is_mount_point(dir_) && std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGTERM comes first. If the folder is still mounted after that, a lazy unmount detaches it
    // even with files open, so the next test finds mnt free.
    ~Mount() {
        if (pid_ > 0) stop(SIGTERM);
        if (is_mount_point(dir_)) std::system(("fusermount3 -u -z '" + dir_ + "' 2>/dev/null").c_str());
    }
    bool mounted() const { return is_mount_point(dir_); }
    std::string errors() const { return text_of(err_file_); }
    pid_t pid() const { return pid_; }

    // Sends the signal and waits (at most 20 s) for the process; its exit status, or -1
    // when it did not end.
    int stop(int signal) {
        // A process that has already ended is not signalled again; its recorded status is
        // returned.
        if (pid_ <= 0) return exit_status_;
        kill(pid_, signal);
        return wait_for_exit();
    }
    // Once the 20 s are up, the child is killed and reaped with a blocking waitpid, so no zombie
    // is left, and -1 is returned.
    int wait_for_exit() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

private:
    std::string dir_, err_file_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

// The stored name, with no dot and padded with spaces: "README  TXT" is shown as README.TXT.
struct Entry {
    std::string stored; // 11 bytes
    Bytes bytes;
};

class SpihostMount : public ::testing::Test {
protected:
    host::ScratchDir dir;
    std::string mnt;

    void SetUp() override {
        const std::string why = why_no_mounts();
        if (!why.empty()) GTEST_SKIP() << why;
        // Made absolute once, so the path given to spihost and the path looked up in the mount
        // table agree.
        mnt = absolute(dir / "mnt");
        host::make_dir(mnt);
    }

    // Each record's offset is the data size so far. For example, entries of 4 and 2 bytes get
    // offsets 0 and 4 and a 6-byte data file. Duplicate names stay separate records.
    std::string archive(const std::vector<Entry> &entries, const std::string &folder, const std::string &table = "bind0.tbl",
                        const std::string &data = "bind0.dat") {
        Bytes t, d;
        for (const Entry &e : entries) {
            const Bytes r = host::table_record(e.stored, static_cast<uint32_t>(d.size()), static_cast<uint32_t>(e.bytes.size()));
            t.insert(t.end(), r.begin(), r.end());
            d.insert(d.end(), e.bytes.begin(), e.bytes.end());
        }
        host::make_dir(folder);
        host::write_file(folder + "/" + table, t);
        host::write_file(folder + "/" + data, d);
        return folder + "/" + table;
    }

    Outcome spihost(const std::string &arguments) { return run("./spihost " + arguments, dir / "spihost.err"); }

    // Every file of `expected` (a folder spihost wrote) is in `mounted` with the same bytes.
    void expect_same_files(const std::string &expected, const std::string &mounted, const std::string &only_ending = "") {
        size_t compared = 0;
        for (const std::string &name : names_in(expected)) {
            if (!only_ending.empty() &&
                (name.size() < only_ending.size() || name.substr(name.size() - only_ending.size()) != only_ending))
                continue;
            EXPECT_TRUE(host::read_file(mounted + "/" + name) == host::read_file(expected + "/" + name)) << name;
            ++compared;
        }
        EXPECT_GT(compared, 0u) << "nothing in " << expected;
    }

    // An archive with names of every kind: code page 932 (0x5C as a second byte), a control
    // byte, a stored "%41", a '/', names alike, an empty entry and pictures.
    std::vector<Entry> varied_entries() {
        // The second README  TXT becomes README_2.TXT. BIG BIN, at 300000 bytes, cannot be read in
        // a single small read.
        return {{"README  TXT", {'h', 'i', '\r', '\n'}},
                {kSoft + "  TXT", {'s', 'o', 'f', 't'}},
                {kDisplay + "    B16", host::random_b16(1).bytes},
                {"BARS    B16", host::random_b16(2).bytes},
                {"ESC\x1B    TXT", {'e'}},
                {"%41     TXT", {'p'}},
                {"A/B     TXT", {'/'}},
                {"README  TXT", {'2'}},
                {"EMPTY   DAT", {}},
                {"BIG     BIN", Bytes(300000, 0x5A)}};
    }
};

TEST_F(SpihostMount, EveryFileIsWhatExtractWritesAndEveryPictureWhatConvertWrites) {
    const std::string table = archive(varied_entries(), dir / "src");
    ASSERT_EQ(spihost("extract -q " + table + " -C " + (dir / "plain")).status, 0);
    const struct {
        const char *options;
        const char *convert; // convert's options for the same picture; null: no pictures shown
        const char *ending;
    } cases[] = {{"", "", ".png"},
                 {"--preview", "--preview", ".png"},
                 {"--format bmp", "--format bmp", ".bmp"},
                 {"--no-pictures", nullptr, ""}};
    // Each case mounts afresh at the same folder. The Mount's destructor at the end of each
    // iteration unmounts, so the next case finds mnt empty.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mount ") + c.options);
        Mount m(std::string(c.options) + " " + table + " " + mnt, mnt, dir / "mount.err");
        ASSERT_TRUE(m.mounted()) << m.errors();
        // The entries: extract's names (UTF-8, %1B, %2541, %2F, README_2.TXT) and bytes.
        std::vector<std::string> entries = names_in(dir / "plain");
        std::vector<std::string> shown = names_in(mnt);
        // Names shown in the mount but absent from extract's output count as pictures.
        // binary_search is valid here because names_in returns a sorted list.
        EXPECT_EQ(entries, std::vector<std::string>({"%2541.TXT", "A%2FB.TXT", "BARS.B16", "BIG.BIN", "EMPTY.DAT",
                                                     "ESC%1B.TXT", "README.TXT", "README_2.TXT", "ソフト.TXT", "表示.B16"}));
        std::vector<std::string> pictures;
        for (const std::string &name : shown)
            if (!std::binary_search(entries.begin(), entries.end(), name)) pictures.push_back(name);
        expect_same_files(dir / "plain", mnt);
        if (!c.convert) {
            EXPECT_TRUE(pictures.empty());
            continue;
        }
        EXPECT_EQ(pictures, std::vector<std::string>({std::string("BARS") + c.ending, std::string("表示") + c.ending}));
        // The case's index in the array gives each case its own output folder, converted0 to
        // converted2.
        const std::string converted = dir / ("converted" + std::to_string(&c - cases));
        ASSERT_EQ(spihost("convert -q " + std::string(c.convert) + " -C " + converted + " " + (dir / "plain/BARS.B16") + " " +
                          (dir / "plain/表示.B16"))
                      .status,
                  0);
        // Only files with the case's ending are compared, so convert's output is matched against
        // the mount's generated pictures.
        expect_same_files(converted, mnt, c.ending);
        // The size shown is the size read.
        struct stat st;
        ASSERT_EQ(stat((mnt + "/BARS" + c.ending).c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), host::read_file(converted + "/BARS" + c.ending).size());
    }
}

// The reference for BARS.png is read from the mount itself, since nothing else writes it here. For
// that file the test checks that partial reads agree with a whole read.
TEST_F(SpihostMount, ReadsAtRandomOffsetsAndSizesFromSeveralReadersAtOnce) {
    const std::vector<Entry> entries = varied_entries();
    const std::string table = archive(entries, dir / "src");
    ASSERT_EQ(spihost("extract -q " + table + " -C " + (dir / "plain")).status, 0);
    Mount m(table + " " + mnt, mnt, dir / "mount.err");
    ASSERT_TRUE(m.mounted()) << m.errors();
    const std::vector<std::string> names = {"BIG.BIN", "表示.B16", "BARS.B16", "README.TXT", "BARS.png"};
    std::map<std::string, Bytes> want;
    for (const std::string &name : names)
        want[name] = name == "BARS.png" ? host::read_file(mnt + "/BARS.png") : host::read_file(dir / "plain/" + name);
    for (const unsigned readers : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        std::atomic<int> wrong{0}, reads{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < readers; ++t)
            threads.emplace_back([&, t] {
                // Seeding with the thread index makes every run repeat the same reads. The
                // single-reader pass replays thread 0's sequence.
                std::mt19937 random(t + 1);
                for (int k = 0; k < 200; ++k) {
                    const std::string &name = names[random() % names.size()];
                    const Bytes &all = want[name];
                    const int fd = open((mnt + "/" + name).c_str(), O_RDONLY);
                    if (fd < 0) {
                        ++wrong;
                        continue;
                    }
                    for (int r = 0; r < 5; ++r) {
                        // Offsets reach up to nine bytes past the end, so some reads start beyond
                        // it and must return 0. About one read in three asks for up to 200000
                        // bytes.
                        const size_t at = random() % (all.size() + 10);
                        const size_t n = random() % 3 == 0 ? random() % 200000 : random() % 5000;
                        Bytes got(n);
                        const ssize_t read = pread(fd, got.data(), n, static_cast<off_t>(at));
                        // For example, README.TXT (4 bytes) read at offset 2 for 5000 bytes must
                        // return exactly 2 bytes.
                        const size_t expected = at >= all.size() ? 0 : std::min(n, all.size() - at);
                        if (read != static_cast<ssize_t>(expected) ||
                            !std::equal(got.begin(), got.begin() + static_cast<long>(expected), all.begin() + static_cast<long>(std::min(at, all.size()))))
                            ++wrong;
                        ++reads;
                    }
                    close(fd);
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    }
}

TEST_F(SpihostMount, EndsCleanlyWithFilesStillOpen) {
    const std::string table = archive(varied_entries(), dir / "src");
    // Each signal gets its own mount, with one entry read partway and one picture open while the
    // signal arrives.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "Ctrl-C (SIGINT)");
        Mount m(table + " " + mnt, mnt, dir / "mount.err");
        ASSERT_TRUE(m.mounted()) << m.errors();
        const int entry = open((mnt + "/BIG.BIN").c_str(), O_RDONLY);
        const int picture = open((mnt + "/BARS.png").c_str(), O_RDONLY);
        ASSERT_GE(entry, 0);
        ASSERT_GE(picture, 0);
        char byte;
        ASSERT_EQ(read(entry, &byte, 1), 1);
        // Exit status 0 means spihost treated the signal as an ordinary end rather than dying of
        // it, which would read 128 plus the signal number.
        EXPECT_EQ(m.stop(signal), 0) << m.errors();
        EXPECT_FALSE(m.mounted());
        EXPECT_EQ(names_in(mnt), std::vector<std::string>()) << "the folder is the empty folder it was";
        // The open files answer an error rather than hang or lie.
        char buffer[16];
        EXPECT_EQ(pread(entry, buffer, sizeof buffer, 100000), -1);
        close(entry);
        close(picture);
    }

    // From outside: the system refuses a plain unmount while files are open (the mount
    // goes on serving); a lazy one detaches the folder at once, the open files still read,
    // and spihost ends when the last one is closed.
    Mount m(table + " " + mnt, mnt, dir / "mount.err");
    ASSERT_TRUE(m.mounted()) << m.errors();
    const int entry = open((mnt + "/BIG.BIN").c_str(), O_RDONLY);
    ASSERT_GE(entry, 0);
    // -q only silences the refusal message; the nonzero status is what is checked.
    EXPECT_NE(std::system(("fusermount3 -u -q " + mnt).c_str()), 0);
    EXPECT_TRUE(m.mounted());
    EXPECT_EQ(std::system(("fusermount3 -u -z " + mnt).c_str()), 0);
    EXPECT_FALSE(m.mounted());
    char buffer[4];
    EXPECT_EQ(pread(entry, buffer, sizeof buffer, 100000), 4);
    // BIG.BIN is filled with 0x5A, and offset 100000 lies inside its 300000 bytes, so the read
    // still returns real data after the detach.
    EXPECT_EQ(buffer[0], 0x5A);
    close(entry);
    EXPECT_EQ(m.wait_for_exit(), 0) << m.errors();
    // Without open files a plain unmount ends it.
    Mount again(table + " " + mnt, mnt, dir / "mount.err");
    ASSERT_TRUE(again.mounted()) << again.errors();
    EXPECT_EQ(std::system(("fusermount3 -u " + mnt).c_str()), 0);
    EXPECT_EQ(again.wait_for_exit(), 0) << again.errors();
}

TEST_F(SpihostMount, InTheBackgroundUntilUnmounted) {
    const std::string table = archive(varied_entries(), dir / "src");
    // Without -f the command returns once the mount is up, so its status can be checked directly.
    const Outcome r = spihost("mount " + table + " " + mnt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_mount_point(mnt));
    EXPECT_EQ(host::read_file(mnt + "/README.TXT"), Bytes({'h', 'i', '\r', '\n'}));
    EXPECT_EQ(std::system(("fusermount3 -u " + mnt).c_str()), 0);
    EXPECT_FALSE(is_mount_point(mnt));
    // Cleans up only if the plain unmount failed, so later tests do not meet a busy mnt.
    if (is_mount_point(mnt)) std::system(("fusermount3 -u -z " + mnt).c_str());
}

// The kernel reads a mounted entry ahead 128 KiB at a time unless told otherwise; the mount
// widens its own window to 4 MiB. It finds its device in the mount table, which escapes
// some characters of a folder's name.
TEST_F(SpihostMount, WidensItsReadAheadWindow) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may change a mount's read-ahead window; for others it stays";
    const std::string table = archive(varied_entries(), dir / "src");
    // The space and the backslash are escaped in the mount table, so spihost must unescape them to
    // find its own device. The single quotes keep the shell from splitting or interpreting these
    // names.
    for (const std::string name : {"plain", "with space", "back\\slash"}) {
        SCOPED_TRACE(name);
        const std::string point = absolute(dir / name);
        host::make_dir(point);
        Mount m(table + " '" + point + "'", point, dir / "mount.err");
        ASSERT_TRUE(m.mounted()) << m.errors();
        struct stat st;
        ASSERT_EQ(stat(point.c_str(), &st), 0);
        // The mount's device number names its entry in /sys/class/bdi, for example 0:52 gives
        // /sys/class/bdi/0:52/read_ahead_kb; 4096 KiB is the 4 MiB window.
        const std::string setting =
            "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
        EXPECT_EQ(text_of(setting), "4096\n");
        EXPECT_EQ(host::read_file(point + "/BIG.BIN"), Bytes(300000, 0x5A));
        EXPECT_EQ(m.stop(SIGTERM), 0) << m.errors();
    }
}

TEST_F(SpihostMount, ADamagedArchiveReadsAsExtractWritesItAndIsReported) {
    const Bytes picture = host::random_b16(5).bytes;
    const std::string table = archive({{"README  TXT", {'r'}}, {"X       B16", picture}, {"GONE    TXT", {'g', 'g'}}}, dir / "src");
    // The data file cut inside the picture; a partial record after the table.
    Bytes data = host::read_file(dir / "src/bind0.dat");
    // README takes byte 0 and the 286720-byte picture starts at byte 1. Cutting the file to 245761
    // bytes keeps 245760 picture bytes, so 40960 are missing. GONE.TXT, at offset 286721, is left
    // with nothing.
    data.resize(1 + 245760);
    host::write_file(dir / "src/bind0.dat", data);
    Bytes t = host::read_file(table);
    // The table grows to 3 × 19 + 4 = 61 bytes, and its last 4 bytes are the partial record the
    // message names.
    t.insert(t.end(), {'J', 'U', 'N', 'K'});
    host::write_file(table, t);
    // extract reports the damage with status 1 but still writes its files, and those files are the
    // reference the mount must match.
    EXPECT_EQ(spihost("extract -q " + table + " -C " + (dir / "plain")).status, 1);
    Mount m(table + " " + mnt, mnt, dir / "mount.err");
    ASSERT_TRUE(m.mounted()) << m.errors();
    const std::string errors = m.errors();
    EXPECT_NE(errors.find("X.B16: 40,960 of 286,720 bytes lie past the end of bind0.dat; the rest is zeros"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("GONE.TXT: 2 of 2 bytes lie past the end"), std::string::npos) << errors;
    EXPECT_NE(errors.find("its last 4 bytes are not a whole 19-byte record"), std::string::npos) << errors;
    expect_same_files(dir / "plain", mnt);
    Bytes want(picture.begin(), picture.begin() + 245760);
    // The expected picture is the surviving 245760 bytes, padded with zeros to the full 286720.
    want.resize(286720, 0);
    EXPECT_EQ(host::read_file(mnt + "/X.B16"), want);
}

TEST_F(SpihostMount, AnArchiveChangedWhileMountedAnswersErrorsNotOtherBytes) {
    const struct {
        const char *change;
        void (*make)(const std::string &folder);
    } changes[] = {
        {"data file written in place",
         [](const std::string &f) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a new modification time
             host::write_at(f + "/bind0.dat", 0, Bytes(4, 'X'));
         }},
        {"data file cut short", [](const std::string &f) { (void)truncate((f + "/bind0.dat").c_str(), 3); }},
        {"data file replaced",
         [](const std::string &f) {
             host::write_file(f + "/new.dat", host::read_file(f + "/bind0.dat"));
             // The replacement holds the same bytes but is a different file, so the change must be
             // noticed from the file itself rather than from its contents.
             std::rename((f + "/new.dat").c_str(), (f + "/bind0.dat").c_str());
         }},
        {"table rewritten",
         [](const std::string &f) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             host::write_file(f + "/bind0.tbl", host::table_record("OTHER   TXT", 0, 2));
         }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.change);
        // Each change gets its own source folder, src0 to src3, so one case's altered files never
        // feed another case's archive.
        const std::string src = dir / (std::string("src") + std::to_string(&c - changes));
        const std::string table = archive({{"README  TXT", {'r', 'e', 'a', 'd'}}, {"BIG     BIN", Bytes(200000, 1)}}, src);
        Mount m(table + " " + mnt, mnt, dir / "mount.err");
        ASSERT_TRUE(m.mounted()) << m.errors();
        const int open_before = open((mnt + "/BIG.BIN").c_str(), O_RDONLY);
        EXPECT_EQ(host::read_file(mnt + "/README.TXT"), Bytes({'r', 'e', 'a', 'd'})) << "before the change";
        c.make(src);
        char buffer[4];
        errno = 0;
        // Offset 150000 lies inside BIG.BIN's 200000 bytes, so only the change itself can explain
        // an error on this handle opened beforehand.
        EXPECT_EQ(pread(open_before, buffer, sizeof buffer, 150000), -1);
        EXPECT_EQ(errno, EIO);
        const int fd = open((mnt + "/README.TXT").c_str(), O_RDONLY);
        // Either refusal counts: the open may fail with EIO, or it may succeed and the first read
        // fail with EIO.
        const bool refused = fd < 0 ? errno == EIO : read(fd, buffer, sizeof buffer) == -1 && errno == EIO;
        EXPECT_TRUE(refused) << "README.TXT still read after the change";
        if (fd >= 0) close(fd);
        close(open_before);
        EXPECT_NE(m.errors().find("changed after it was mounted"), std::string::npos) << m.errors();
        EXPECT_EQ(m.stop(SIGTERM), 0);
    }
}

TEST_F(SpihostMount, AFolderShowsEachBindTableAsAFolder) {
    const std::string src = dir / "disc";
    archive({{"README  TXT", {'0'}}, {"PIC     B16", host::random_b16(3).bytes}}, src, "bind0.tbl", "bind0.dat");
    archive({{"README  TXT", {'1'}}}, src, "BIND1.TBL", "BIND1.DAT"); // a disc copy in upper case
    host::write_file(src + "/other.tbl", Bytes(19, ' '));                // not bind*.tbl: left out
    host::write_file(src + "/MOVIE.MPG", Bytes(10, 0));
    Mount m(src + " " + mnt, mnt, dir / "mount.err");
    ASSERT_TRUE(m.mounted()) << m.errors();
    // Byte-wise order puts 'B' (0x42) before 'b' (0x62), so BIND1.TBL is listed first.
    EXPECT_EQ(names_in(mnt), std::vector<std::string>({"BIND1.TBL", "bind0.tbl"}));
    EXPECT_EQ(names_in(mnt + "/bind0.tbl"), std::vector<std::string>({"PIC.B16", "PIC.png", "README.TXT"}));
    EXPECT_EQ(host::read_file(mnt + "/bind0.tbl/README.TXT"), Bytes{'0'});
    EXPECT_EQ(host::read_file(mnt + "/BIND1.TBL/README.TXT"), Bytes{'1'});
    EXPECT_EQ(host::read_file(mnt + "/bind0.tbl/PIC.B16"), host::random_b16(3).bytes);
}

TEST_F(SpihostMount, WritesAreRefused) {
    const std::string table = archive(varied_entries(), dir / "src");
    Mount m(table + " " + mnt, mnt, dir / "mount.err");
    ASSERT_TRUE(m.mounted()) << m.errors();
    const std::string file = mnt + "/README.TXT", picture = mnt + "/BARS.png";
    const struct {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"open for writing", [&] { return open(file.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return open(picture.c_str(), O_RDWR); }},
        {"truncate", [&] { return truncate(file.c_str(), 0); }},
        {"create", [&] { return open((mnt + "/NEW.TXT").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"rename", [&] { return std::rename(file.c_str(), (mnt + "/R.TXT").c_str()); }},
        {"remove", [&] { return unlink(file.c_str()); }},
        {"make a folder", [&] { return mkdir((mnt + "/D").c_str(), 0755); }},
        {"change the mode", [&] { return chmod(file.c_str(), 0644); }},
    };
    // Each call must fail with EROFS, the read-only file system error. A descriptor that was
    // wrongly opened is closed so it does not outlive the loop.
    for (const auto &c : calls) {
        errno = 0;
        const int r = c.call();
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what;
        if (r >= 0) close(r);
    }
    // The same files open for reading.
    const int fd = open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    // Twelve names: the ten entries plus BARS.png and 表示.png. This shows that no refused call
    // created, renamed or removed anything.
    EXPECT_EQ(names_in(mnt).size(), 12u);
}

TEST_F(SpihostMount, BadInputNamesTheCauseAndLeavesNothingMounted) {
    const std::string table = archive(varied_entries(), dir / "src");
    host::make_dir(dir / "no_tables");
    host::write_file(dir / "no_tables/readme.txt", "x");
    host::make_dir(dir / "lonely");
    host::write_file(dir / "lonely/bind3.tbl", host::table_record("A       TXT", 0, 1));
    host::write_file(dir / "text.txt", "not an archive");
    host::make_dir(dir / "odd");
    host::write_file(dir / "odd/bind4.tbl", host::table_record("A       TXT", 0, 1));
    host::make_dir(dir / "odd/bind4.dat"); // a folder where the data file should be
    host::write_file(dir / "odd/bind5.tbl", host::table_record("A       TXT", 0, 1));
    ASSERT_EQ(mkfifo((dir / "odd/bind5.dat").c_str(), 0644), 0); // a pipe: nothing to read entries from
    host::make_dir(dir / "full");
    host::write_file(dir / "full/x", "x");
    // Every case uses the same empty folder as its target unless the case is about the target
    // itself.
    const std::string empty = mnt;
    const struct {
        std::string source, target, cause; // cause empty: it mounts
    } cases[] = {
        {table, empty, ""},
        {dir / "missing.tbl", empty, "missing.tbl: No such file or directory"},
        {dir / "text.txt", empty, "not a bind archive"},
        {dir / "lonely/bind3.tbl", empty, "its data file bind3.dat is missing"},
        {dir / "lonely", empty, "bind3.tbl: its data file bind3.dat is missing"},
        {dir / "no_tables", empty, "no bind archive in this folder"},
        {dir / "odd/bind4.tbl", empty, "its data file bind4.dat is a folder, not a file"},
        {dir / "odd/bind5.tbl", empty, "its data file bind5.dat is a FIFO (a named pipe), not a file"},
        {table, dir / "nowhere", "nowhere: No such file or directory"},
        {table, dir / "full", "the folder is not empty"},
        {table, dir / "text.txt", "not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source + " on " + c.target);
        const Outcome r = spihost("mount " + c.source + " " + c.target);
        // The one good case unmounts at once, so mnt is empty again for the failing cases after
        // it.
        if (c.cause.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(is_mount_point(c.target));
            std::system(("fusermount3 -u " + c.target).c_str());
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        // A failure must leave neither the named target nor mnt mounted.
        EXPECT_FALSE(is_mount_point(c.target));
        EXPECT_FALSE(is_mount_point(mnt));
    }
}

TEST_F(SpihostMount, WithoutDevFuseTheMessageSaysSo) {
    const std::string table = archive(varied_entries(), dir / "src");
    // A mount namespace of the test's own, with an empty /dev.
    const std::string in_namespace = "unshare -m sh -c 'mount -t tmpfs tmpfs /dev && ";
    // A run with just "true" shows first whether this machine allows the namespace, so a refusal
    // is a skip rather than a failure.
    if (std::system((in_namespace + "true' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "this machine allows no mount namespace to hide /dev/fuse in";
    const int raw = std::system((in_namespace + "./spihost mount " + table + " " + mnt + " 2>" + (dir / "err.txt") + "'").c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    const std::string err = text_of(dir / "err.txt");
    EXPECT_NE(err.find("there is no /dev/fuse"), std::string::npos) << err;
    EXPECT_FALSE(is_mount_point(mnt));
}

} // namespace
