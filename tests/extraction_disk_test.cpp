// toldrin writing entries to real disks: names in the system's code page, names Windows
// keeps for devices, the archive's own files, links and pipes at the output name, writes
// that fail part-way, and archives copied from discs in upper case. Run natively, and
// under Wine once in code page 1252 and once in code page 932.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/toldrin_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using host::Bytes;
using namespace toldrin_test;

// Which answers apply: the native build, or the DLL under the ANSI code page Wine runs in.
enum Platform { kNative = 0, kCp1252 = 1, kCp932 = 2, kOtherCodePage = 3 };

Platform platform() {
#if defined(_WIN32)
    switch (GetACP()) {
    case 1252: return kCp1252;
    case 932: return kCp932;
    default: return kOtherCodePage;
    }
#else
    return kNative;
#endif
}

const char *platform_name(Platform p) {
    static const char *names[] = {"native", "code page 1252", "code page 932", "another code page"};
    return names[p];
}

// The names in a folder as the system's ANSI calls give them (sorted), so that names in
// the code page are compared as bytes.
std::vector<std::string> ansi_listing(const std::string &folder) {
    std::vector<std::string> names;
#if defined(_WIN32)
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "/*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0)
                names.push_back(found.cFileName);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
#else
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
#endif
    std::sort(names.begin(), names.end());
    return names;
}

// Under Wine, the serial and parallel ports of the test prefix are plain files (see
// tools/setup.sh); their sizes show whether anything was sent to a device.
std::vector<std::string> device_files() {
    std::vector<std::string> files;
#if defined(_WIN32)
    const char *prefix = std::getenv("WINEPREFIX");
    if (!prefix) return files;
    for (const char *kind : {"com", "lpt"})
        for (int n = 1; n <= 9; ++n) files.push_back(std::string("Z:") + prefix + "/devices/" + kind + std::to_string(n));
#endif
    return files;
}

uint64_t total_size(const std::vector<std::string> &files) {
    uint64_t total = 0;
    for (const std::string &f : files) total += host::read_file(f).size();
    return total;
}

class ToldrinOnDisk : public Toldrin {};

// ---------------------------------------------------------------------------------------
// Names

struct NameCase {
    const char *what;
    std::string stored; // the 11 name bytes of the record
    // The file name each platform leaves in the destination, or nullptr when GetFile
    // refuses the name with SPI_CREATE_FAILED: native, code page 1252, code page 932.
    const char *written[3];
};

const NameCase kNameCases[] = {
    // Code page 932 names whose second bytes are 0x5C: characters there, a backslash in
    // code page 1252.
    {"software in katakana", "\x83\x5C\x83\x74\x83\x67  BIN",
     {"\x83\x5C\x83\x74\x83\x67.BIN", nullptr, "\x83\x5C\x83\x74\x83\x67.BIN"}},
    {"display in kanji", "\x95\x5C\x8E\xA6    TXT", {"\x95\x5C\x8E\xA6.TXT", nullptr, "\x95\x5C\x8E\xA6.TXT"}},
    {"hiragana", "\x82\xA0\x82\xA2    TXT", {"\x82\xA0\x82\xA2.TXT", "\x82\xA0\x82\xA2.TXT", "\x82\xA0\x82\xA2.TXT"}},
    {"half-width katakana", "\xB2\xDD\xC1\xB7    TXT",
     {"\xB2\xDD\xC1\xB7.TXT", "\xB2\xDD\xC1\xB7.TXT", "\xB2\xDD\xC1\xB7.TXT"}},
    // Device names: ordinary names natively.
    {"CON", "CON        ", {"CON.", nullptr, nullptr}},
    {"con with an extension", "con     TXT", {"con.TXT", nullptr, nullptr}},
    {"AUX", "AUX     DAT", {"AUX.DAT", nullptr, nullptr}},
    {"PRN", "Prn        ", {"Prn.", nullptr, nullptr}},
    {"NUL", "NUL     BIN", {"NUL.BIN", nullptr, nullptr}},
    {"COM1", "COM1       ", {"COM1.", nullptr, nullptr}},
    {"com9", "com9    LOG", {"com9.LOG", nullptr, nullptr}},
    {"LPT1", "LPT1    TXT", {"LPT1.TXT", nullptr, nullptr}},
    {"lpt9", "lpt9       ", {"lpt9.", nullptr, nullptr}},
    {"NUL with trailing dots", "NUL..      ", {"NUL...", nullptr, nullptr}},
    {"COM with superscript one", "COM\xB9       ", {"COM\xB9.", nullptr, "COM\xB9"}},
    {"LPT with superscript two", "LPT\xB2    TXT", {"LPT\xB2.TXT", nullptr, "LPT\xB2.TXT"}},
    {"COM0 is no device", "COM0    TXT", {"COM0.TXT", "COM0.TXT", "COM0.TXT"}},
    {"CONSOLE is no device", "CONSOLE TXT", {"CONSOLE.TXT", "CONSOLE.TXT", "CONSOLE.TXT"}},
    // Trailing dots: Windows drops them; a name of dots alone would be the folder itself.
    {"blank extension", "NAME       ", {"NAME.", "NAME", "NAME"}},
    {"dots only", "...        ", {"....", nullptr, nullptr}},
    // Characters Windows does not take in names; ordinary bytes natively.
    {"star", "A*B     TXT", {"A*B.TXT", nullptr, nullptr}},
    {"question mark", "A?B     TXT", {"A?B.TXT", nullptr, nullptr}},
    {"double quote", "A\"B     TXT", {"A\"B.TXT", nullptr, nullptr}},
    {"less than", "A<B     TXT", {"A<B.TXT", nullptr, nullptr}},
    {"greater than", "A>B     TXT", {"A>B.TXT", nullptr, nullptr}},
    {"bar", "A|B     TXT", {"A|B.TXT", nullptr, nullptr}},
    {"tab", "A\tB     TXT", {"A\tB.TXT", nullptr, nullptr}},
    {"escape", "A\x1B[1m   TXT", {"A\x1B[1m.TXT", nullptr, nullptr}},
    {"backslashes", "..\\..\\X EXE", {"..\\..\\X.EXE", nullptr, nullptr}},
    {"colon", "C:AUTO  BAT", {"C:AUTO.BAT", nullptr, nullptr}},
    // Refused everywhere.
    {"slash", "A/B     TXT", {nullptr, nullptr, nullptr}},
    {"dot dot", ".          ", {nullptr, nullptr, nullptr}},
    {"empty", std::string("\0NAME   TXT", 11), {nullptr, nullptr, nullptr}},
};

TEST_F(ToldrinOnDisk, EachNameIsWrittenUnderItsOwnNameOrRefusedWithNothingCreated) {
    const Platform p = platform();
    if (p == kOtherCodePage) GTEST_SKIP() << "the system's code page is neither 1252 nor 932";
    const Bytes data = text_bytes("entry bytes");
    std::vector<Bytes> records;
    for (const NameCase &c : kNameCases) records.push_back(host::table_record(c.stored, 0, 11));
    const std::string path = archive("bind0", host::concat(records), &data);
    const std::vector<std::string> devices = device_files();
    const uint64_t device_bytes = total_size(devices);
    const std::vector<std::string> top = ansi_listing(dir.path());

    for (size_t i = 0; i < std::size(kNameCases); ++i) {
        const NameCase &c = kNameCases[i];
        SCOPED_TRACE(std::string(c.what) + ", " + platform_name(p));
        const std::string out = dir / ("out" + std::to_string(i));
        host::make_dir(out);
        const spi_result r = extract_to(path, static_cast<spi_offset>(19 * i), out + "/");
        const char *want = c.written[p];
        EXPECT_EQ(r, want ? SPI_OK : SPI_CREATE_FAILED);
        const std::vector<std::string> expected = want ? std::vector<std::string>{want} : std::vector<std::string>{};
        EXPECT_EQ(ansi_listing(out), expected);
        if (want) {
            EXPECT_EQ(host::read_file(out + "/" + want), data);
        }
    }
    // Nothing appeared beside the destinations, and no device received a byte.
    std::vector<std::string> now = ansi_listing(dir.path());
    now.erase(std::remove_if(now.begin(), now.end(), [](const std::string &n) { return n.rfind("out", 0) == 0; }),
              now.end());
    EXPECT_EQ(now, top);
    EXPECT_EQ(total_size(devices), device_bytes) << "bytes were sent to a port";
    if (p != kNative && devices.empty()) std::printf("note: WINEPREFIX is not set; the ports were not checked\n");
}

// ---------------------------------------------------------------------------------------
// The archive's own files

TEST_F(ToldrinOnDisk, AnEntryNamedLikeTheArchiveNeverReplacesIt) {
    const Bytes data = text_bytes("0123456789abcdef");
    const Bytes table = host::concat({host::table_record("bind0   dat", 0, 4), host::table_record("BIND0   DAT", 4, 4),
                                      host::table_record("bind0   tbl", 8, 4), host::table_record("LATER   TXT", 12, 4)});
    const std::string path = archive("bind0", table, &data);
    const std::string here = dir / "";
#if defined(_WIN32)
    const bool ignores_case = true;
#else
    const bool ignores_case = false;
#endif
    struct Case {
        spi_offset position;
        spi_result code;
    } cases[] = {{0, SPI_CREATE_FAILED}, {19, ignores_case ? SPI_CREATE_FAILED : SPI_OK}, {38, SPI_CREATE_FAILED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(extract_to(path, c.position, here), c.code);
        EXPECT_EQ(host::read_file(dir / "bind0.dat"), data) << "the data file is intact";
        EXPECT_EQ(host::read_file(dir / "bind0.tbl"), table) << "the table is intact";
    }
    // Later entries still come out whole.
    EXPECT_EQ(extract_to(path, 57, here), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "LATER.TXT"), text_bytes("cdef"));

    // Positive control: the same entries into another folder.
    host::make_dir(dir / "out");
    for (const Case &c : cases) EXPECT_EQ(extract_to(path, c.position, dir / "out/"), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "out/bind0.tbl"), text_bytes("89ab"));
}

TEST_F(ToldrinOnDisk, AHardLinkToTheDataFileIsTheDataFile) {
    const Bytes data = text_bytes("0123456789");
    const std::string path = archive("bind0", host::table_record("ALIAS   DAT", 2, 4), &data);
    host::make_dir(dir / "out");
#if defined(_WIN32)
    const bool linked = CreateHardLinkA((dir / "out/ALIAS.DAT").c_str(), (dir / "bind0.dat").c_str(), nullptr) != 0;
#else
    const bool linked = link((dir / "bind0.dat").c_str(), (dir / "out/ALIAS.DAT").c_str()) == 0;
#endif
    if (!linked) GTEST_SKIP() << "this file system makes no hard links";
    EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_CREATE_FAILED);
    EXPECT_EQ(host::read_file(dir / "bind0.dat"), data);
    // Positive control: an ordinary file of that name is replaced.
    std::remove((dir / "out/ALIAS.DAT").c_str());
    host::write_file(dir / "out/ALIAS.DAT", text_bytes("old"));
    EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "out/ALIAS.DAT"), text_bytes("2345"));
}

// ---------------------------------------------------------------------------------------
// What already stands at the output name

TEST_F(ToldrinOnDisk, AHardLinkAtTheOutputNameIsReplacedNotWrittenThrough) {
    const Bytes data = text_bytes("new bytes");
    const std::string path = archive("bind0", host::table_record("X       TXT", 0, 9), &data);
    host::make_dir(dir / "out");
    host::make_dir(dir / "elsewhere");
    host::write_file(dir / "elsewhere/KEEP.TXT", text_bytes("keep me"));
#if defined(_WIN32)
    const bool linked = CreateHardLinkA((dir / "out/X.TXT").c_str(), (dir / "elsewhere/KEEP.TXT").c_str(), nullptr) != 0;
#else
    const bool linked = link((dir / "elsewhere/KEEP.TXT").c_str(), (dir / "out/X.TXT").c_str()) == 0;
#endif
    if (!linked) GTEST_SKIP() << "this file system makes no hard links";
    EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "out/X.TXT"), data);
    EXPECT_EQ(host::read_file(dir / "elsewhere/KEEP.TXT"), text_bytes("keep me"));
    EXPECT_EQ(ansi_listing(dir / "out"), std::vector<std::string>{"X.TXT"}) << "no temporary file is left";
}

#if !defined(_WIN32)

// A pipe with nobody at the other end would hold a call for ever; the alarm ends the
// test program instead, so that a hang shows as a failure.
struct HangGuard {
    HangGuard() { alarm(20); }
    ~HangGuard() { alarm(0); }
};

TEST_F(ToldrinOnDisk, ASymbolicLinkAtTheOutputNameIsReplacedNotFollowed) {
    const Bytes data = text_bytes("new bytes");
    const std::string path = archive("bind0", host::table_record("X       TXT", 0, 9), &data);
    host::make_dir(dir / "out");
    host::make_dir(dir / "elsewhere");
    host::write_file(dir / "elsewhere/TARGET.TXT", text_bytes("keep me"));
    ASSERT_EQ(symlink("../elsewhere/TARGET.TXT", (dir / "out/X.TXT").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere/NEW.TXT", (dir / "out/DANGLING").c_str()), 0);
    EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_OK);
    struct stat st;
    ASSERT_EQ(lstat((dir / "out/X.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
    EXPECT_EQ(host::read_file(dir / "out/X.TXT"), data);
    EXPECT_EQ(host::read_file(dir / "elsewhere/TARGET.TXT"), text_bytes("keep me"));
    EXPECT_EQ(ansi_listing(dir / "elsewhere"), std::vector<std::string>{"TARGET.TXT"});
}

TEST_F(ToldrinOnDisk, APipeAtTheOutputNameIsReplacedWithoutWaiting) {
    HangGuard guard;
    const Bytes data = text_bytes("new bytes");
    const std::string path = archive("bind0", host::table_record("X       TXT", 0, 9), &data);
    host::make_dir(dir / "out");
    ASSERT_EQ(mkfifo((dir / "out/X.TXT").c_str(), 0600), 0);
    EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "out/X.TXT"), data);
}

TEST_F(ToldrinOnDisk, PipesAndDevicesAreNotTablesOrDataFiles) {
    HangGuard guard;
    const Bytes data = text_bytes("data");
    // A pipe as the table, and a pipe as the data file of a real table.
    ASSERT_EQ(mkfifo((dir / "bind0.tbl").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "bind1.dat").c_str(), 0600), 0);
    host::write_file(dir / "bind1.tbl", host::table_record("A       TXT", 0, 4));
    host::make_dir(dir / "out");
    spi_entry_info e;
    EXPECT_EQ(list(dir / "bind0.tbl").code, SPI_OPEN_FAILED);
    EXPECT_EQ(get_file_info((dir / "bind0.tbl").c_str(), 0, "A.TXT", 0, &e), SPI_OPEN_FAILED);
    EXPECT_EQ(extract_to_memory(dir / "bind1.tbl", 0).code, SPI_OPEN_FAILED);
    EXPECT_EQ(extract_to(dir / "bind1.tbl", 0, dir / "out/"), SPI_OPEN_FAILED);
    // A character device as the table.
    EXPECT_EQ(list("/dev/null").code, SPI_OPEN_FAILED);
    // Positive control: the same table with a regular data file.
    std::remove((dir / "bind1.dat").c_str());
    host::write_file(dir / "bind1.dat", data);
    EXPECT_EQ(extract_to(dir / "bind1.tbl", 0, dir / "out/"), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "out/A.TXT"), data);
}

#endif

// ---------------------------------------------------------------------------------------
// Writes that fail part-way

// Limits the size of any file this process writes, for the lifetime of the object. On
// Windows the limit is set outside the program, by the test that runs it (the operating
// system below Wine enforces it); natively it is set here. The signal a write past the
// limit raises is ignored, so the write fails instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes) {
#if defined(_WIN32)
        (void)bytes;
        const char *limit = std::getenv("SPI_FILE_SIZE_LIMIT");
        limit_ = limit ? std::strtoull(limit, nullptr, 10) : 0;
#else
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit r = saved_;
        r.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &r) == 0) limit_ = bytes;
#endif
    }
    ~FileSizeLimit() {
#if !defined(_WIN32)
        if (limit_) setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, SIG_DFL);
#endif
    }
    uint64_t bytes() const { return limit_; }

private:
    uint64_t limit_ = 0;
#if !defined(_WIN32)
    struct rlimit saved_;
#endif
};

TEST_F(ToldrinOnDisk, AFailedWriteLeavesTheEarlierFileAndNothingElse) {
    // An entry far larger than its data file: its bytes are zeros past the data, so the
    // data file itself stays small.
    const Bytes data = text_bytes("start of a large entry");
    const std::string path = archive("bind0", host::concat({host::table_record("BIG     BIN", 0, 256 * 1024),
                                                            host::table_record("SMALL   BIN", 0, 5)}),
                                     &data);
    host::make_dir(dir / "out");
    host::write_file(dir / "out/BIG.BIN", text_bytes("the earlier file"));
    const std::vector<std::string> before = ansi_listing(dir / "out");
    {
        FileSizeLimit limit(64 * 1024);
        if (!limit.bytes()) GTEST_SKIP() << "no file-size limit is set for this run (SPI_FILE_SIZE_LIMIT)";
        ASSERT_LT(limit.bytes(), 256u * 1024);
        EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_CREATE_FAILED);
        EXPECT_EQ(ansi_listing(dir / "out"), before) << "no partial or temporary file";
        EXPECT_EQ(host::read_file(dir / "out/BIG.BIN"), text_bytes("the earlier file"));
        // Positive control: under the same limit a small entry is written.
        EXPECT_EQ(extract_to(path, 19, dir / "out/"), SPI_OK);
        EXPECT_EQ(host::read_file(dir / "out/SMALL.BIN"), text_bytes("start"));
    }
}

TEST_F(ToldrinOnDisk, AFolderAtTheOutputNameStays) {
    const Bytes data = text_bytes("bytes");
    const std::string path = archive("bind0", host::table_record("X       TXT", 0, 5), &data);
    host::make_dir(dir / "out/X.TXT");
    host::write_file(dir / "out/X.TXT/inside", text_bytes("kept"));
    EXPECT_EQ(extract_to(path, 0, dir / "out/"), SPI_CREATE_FAILED);
    EXPECT_EQ(host::read_file(dir / "out/X.TXT/inside"), text_bytes("kept"));
    EXPECT_EQ(ansi_listing(dir / "out"), std::vector<std::string>{"X.TXT"}) << "no temporary file is left";
}

// ---------------------------------------------------------------------------------------
// Archives copied from discs

TEST_F(ToldrinOnDisk, UpperCaseDiscCopiesAreFoundAsWindowsFindsThem) {
    const Bytes data = text_bytes("disc data");
    host::write_file(dir / "BIND0.TBL", host::table_record("README  TXT", 0, 4));
    host::write_file(dir / "BIND0.DAT", data);
    host::make_dir(dir / "out");
    for (const std::string &table : {dir / "BIND0.TBL", dir / "bind0.tbl", dir / "Bind0.Tbl"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(is_supported(table.c_str(), 0), 1);
        const Listing l = list(table);
        ASSERT_EQ(l.code, SPI_OK);
        EXPECT_STREQ(l.entries[0].file_name, "README.TXT");
        spi_entry_info e;
        EXPECT_EQ(get_file_info(table.c_str(), 0, "README.TXT", 0, &e), SPI_OK);
        EXPECT_EQ(extract_to_memory(table, 0).bytes, text_bytes("disc"));
        EXPECT_EQ(extract_to(table, 0, dir / "out/"), SPI_OK);
        EXPECT_EQ(host::read_file(dir / "out/README.TXT"), text_bytes("disc"));
    }
    // Output names are never folded: an entry named like another file in other case
    // gets its own file where the file system tells case apart.
    host::write_file(dir / "out/readme.txt", text_bytes("other"));
    EXPECT_EQ(extract_to(dir / "BIND0.TBL", 0, dir / "out/"), SPI_OK);
#if !defined(_WIN32)
    EXPECT_EQ(host::read_file(dir / "out/readme.txt"), text_bytes("other"));
#endif
    // Without any data file, the table is not an archive.
    std::remove((dir / "BIND0.DAT").c_str());
    EXPECT_EQ(is_supported((dir / "bind0.tbl").c_str(), 0), 0);
}

TEST_F(ToldrinOnDisk, TheExactSpellingWinsOverAnotherCase) {
    host::write_file(dir / "bind0.tbl", host::table_record("README  TXT", 0, 4));
    host::write_file(dir / "BIND0.DAT", text_bytes("upper"));
    host::write_file(dir / "bind0.dat", text_bytes("lower"));
    EXPECT_EQ(extract_to_memory(dir / "bind0.tbl", 0).bytes, text_bytes("lowe"));
#if !defined(_WIN32)
    // Without the exact spelling, the first match in name order: "BIND0.DAT" < "Bind0.dat".
    std::remove((dir / "bind0.dat").c_str());
    host::write_file(dir / "Bind0.dat", text_bytes("mixed"));
    EXPECT_EQ(extract_to_memory(dir / "bind0.tbl", 0).bytes, text_bytes("uppe"));
#endif
}

} // namespace
