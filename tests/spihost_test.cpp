// spihost end to end, as a user runs it: the program of the tree under test, with the
// plug-ins beside it, on archives and pictures made here. PNG output is decoded back
// with the same PNG library and compared with the plug-in's own bitmap.

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "picture/b16_format.h"
#include "tests/host/fixtures.h"
#include "tests/host/picture_files.h"
#include "tests/host/plugin_host.h"

namespace {

using host::Bytes;
namespace fs = std::filesystem;

// Files under UTF-8 names, whatever the system's code page.
Bytes read_named(const std::string &utf8_path) {
    std::ifstream in(fs::u8path(utf8_path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The names in a folder, as UTF-8, sorted.
std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fs::u8path(folder), ec)) out.push_back(e.path().filename().u8string());
    std::sort(out.begin(), out.end());
    return out;
}

// Code page 932 bytes of the names the tests use.
const std::string kSoft = "\x83\x5C\x83\x74\x83\x67";   // ソフト: 0x5C is a second byte
const std::string kDisplay = "\x95\x5C\x8E\xA6";          // 表示
const std::string kTest = "\x83\x65\x83\x58\x83\x67";   // テスト

using Outcome = host::CommandOutcome;
using host::text_of;

class Spihost : public ::testing::Test {
protected:
    host::ScratchDir dir;
    std::string program_; // another copy of the program to run, when not empty

    // Runs spihost with the arguments (no shell quoting needed: no spaces in them; UTF-8
    // text reaches it as such, through the wide command line on Windows). `prefix` goes
    // before the command in the shell (natively), e.g. a ulimit.
    Outcome spihost(const std::string &arguments, const std::string &prefix = "") {
#if defined(_WIN32)
        const std::string program = program_.empty() ? "spihost.exe" : program_;
#else
        const std::string program = program_.empty() ? "./spihost" : program_;
#endif
#if defined(_WIN32)
        (void)prefix;
        return host::run_command(program + " " + arguments, dir / "spihost");
#else
        return host::run_command(prefix + program + " " + arguments, dir / "spihost");
#endif
    }

    // An archive of text entries and pictures, plus whatever else a test adds.
    struct Entry {
        std::string stored; // 11 bytes
        Bytes bytes;
    };
    std::string archive(const std::vector<Entry> &entries) {
        Bytes table, data;
        for (const Entry &e : entries) {
            const Bytes r = host::table_record(e.stored, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(e.bytes.size()));
            table.insert(table.end(), r.begin(), r.end());
            data.insert(data.end(), e.bytes.begin(), e.bytes.end());
        }
        host::write_file(dir / "bind0.tbl", table);
        host::write_file(dir / "bind0.dat", data);
        return dir / "bind0.tbl";
    }

    // The plug-in's own bitmap of a picture, top line first, red-green-blue.
    Bytes plugin_rgb(const Bytes &picture, bool full) {
        host::Plugin marusk(host::plugin_file("marusk"));
        auto decode = marusk.get<spi_GetPicture>(full ? "GetPicture" : "GetPreview");
        HLOCAL header = nullptr, pixels = nullptr;
        EXPECT_EQ(decode(reinterpret_cast<const char *>(picture.data()), 286720, 1, &header, &pixels, nullptr, 0), 0);
        host::take_block(header);
        const Bytes block = host::take_block(pixels);
        const size_t lines = full ? 448 : 224;
        Bytes rgb;
        for (size_t y = 0; y < lines; ++y)
            for (size_t x = 0; x < 640; ++x) {
                const host::Bgr p = host::pixel_at(block, lines, x, y);
                rgb.insert(rgb.end(), {p.r, p.g, p.b});
            }
        return rgb;
    }
};

const Bytes kReadme = {'h', 'e', 'l', 'l', 'o', '\r', '\n'};

TEST_F(Spihost, PluginsPrintsTheFourStringsOfEachPlugin) {
    const Outcome r = spihost("plugins");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *s : {"marusk.spi", "00IN", "felvane - ver.0.04", "*.b16", "[SS]Kaltrev 16bit(640x224)  (*.B16)",
                          "toldrin.spi", "00AM", "toldrin - ver.0.03", "bind*.tbl",
                          "[SS]Kaltrev Bind Archive  (bind*.tbl+dat)"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    EXPECT_LT(r.out.find("marusk.spi"), r.out.find("toldrin.spi")) << "file-name order";
}

TEST_F(Spihost, ListsAnArchiveAsTextAndAsJson) {
    const std::string path = archive({{"README  TXT", kReadme},
                                      {"PIC     B16", host::random_b16(1).bytes},
                                      {kSoft + "  BIN", {'s'}},
                                      {"ESC\x1b[31mTXT", {'e'}},
                                      {"\x80\xFF      BIN", {}}});
    const Outcome text = spihost("list " + path);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "      size   position  name\n"
                        "         7          0  README.TXT\n"
                        "    286720         19  PIC.B16\n"
                        "         1         38  ソフト.BIN\n"
                        "         1         57  ESC%1B[31m.TXT\n"
                        "         0         76  %80%FF.BIN\n"
                        "    286729             5 entries\n");
    const Outcome json = spihost("list --json " + path);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "[\n"
                        "  {\"name\": \"README.TXT\", \"stored\": \"524541444d452e545854\", \"size\": 7, \"position\": 0},\n"
                        "  {\"name\": \"PIC.B16\", \"stored\": \"5049432e423136\", \"size\": 286720, \"position\": 19},\n"
                        "  {\"name\": \"ソフト.BIN\", \"stored\": \"835c837483672e42494e\", \"size\": 1, \"position\": 38},\n"
                        "  {\"name\": \"ESC%1B[31m.TXT\", \"stored\": \"4553431b5b33316d2e545854\", \"size\": 1, \"position\": 57},\n"
                        "  {\"name\": \"%80%FF.BIN\", \"stored\": \"80ff2e42494e\", \"size\": 0, \"position\": 76}\n"
                        "]\n");
    const Outcome raw = spihost("list --name-encoding raw " + path);
    EXPECT_NE(raw.out.find(kSoft + ".BIN\n"), std::string::npos) << "raw keeps the stored bytes";
    EXPECT_NE(raw.out.find("ESC%1B[31m.TXT"), std::string::npos) << "control bytes never reach the terminal";

    const Outcome one = spihost("list " + archive({{"README  TXT", kReadme}}));
    EXPECT_NE(one.out.find("  1 entry\n"), std::string::npos) << one.out;

    // A stored '%' before two hexadecimal digits is escaped in the text listing too, so the
    // name reads back as stored; anywhere else it stands for itself.
    const Outcome percent = spihost("list " + archive({{"100%41  TXT", {'p'}}, {"50%     TXT", {}}}));
    EXPECT_NE(percent.out.find("  100%2541.TXT\n"), std::string::npos) << percent.out;
    EXPECT_NE(percent.out.find("  50%.TXT\n"), std::string::npos) << percent.out;
}

TEST_F(Spihost, ExtractsEverythingOrTheNamedEntries) {
    const Bytes picture = host::random_b16(2).bytes;
    const std::string path = archive({{"README  TXT", kReadme}, {"PIC     B16", picture}, {"EMPTY   DAT", {}}});
    const Outcome all = spihost("extract " + path + " -C " + (dir / "all/new"));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(host::read_file(dir / "all/new/README.TXT"), kReadme);
    EXPECT_EQ(host::read_file(dir / "all/new/PIC.B16"), picture);
    EXPECT_TRUE(host::exists(dir / "all/new/EMPTY.DAT"));
    EXPECT_EQ(host::read_file(dir / "all/new/EMPTY.DAT"), Bytes());
    EXPECT_NE(all.err.find("3 entries written"), std::string::npos) << all.err;

    const Outcome named = spihost("extract " + path + " readme.txt -C " + (dir / "named"));
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(host::read_file(dir / "named/README.TXT"), kReadme);
    EXPECT_FALSE(host::exists(dir / "named/PIC.B16"));
    EXPECT_NE(named.err.find("1 entry written"), std::string::npos) << named.err;

    const Outcome missing = spihost("extract " + path + " NOTHERE.TXT README.TXT -C " + (dir / "missing"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("NOTHERE.TXT: no entry of that name in the bind table"), std::string::npos) << missing.err;
    EXPECT_EQ(host::read_file(dir / "missing/README.TXT"), kReadme) << "the entries that exist are extracted";

    const Outcome nothing = spihost("extract " + path + " NOTHERE.TXT -C " + (dir / "nothing"));
    EXPECT_EQ(nothing.status, 1);
    EXPECT_FALSE(host::exists(dir / "nothing")) << "a run that selects nothing leaves the disk as it was";
}

// Names as people read them: code page 932 names come out under their Unicode names,
// and every form 'list' and a user give selects them again.
TEST_F(Spihost, JapaneseNamesRoundTripThroughListAndExtract) {
    const std::string path = archive({{kSoft + "  BIN", {'s'}},
                                      {kDisplay + "    TXT", {'d'}},
                                      {kTest + "  TXT", {'t'}},
                                      {"ESC\x1b[31mTXT", {'e'}},
                                      {"\x80\xFF      BIN", {'b'}},
                                      {"100%41  TXT", {'p'}}});
    const Outcome json = spihost("list --json " + path);
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> names;
    for (size_t at = 0; (at = json.out.find("{\"name\": \"", at)) != std::string::npos;) {
        at += 10;
        names.push_back(json.out.substr(at, json.out.find('"', at) - at));
    }
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[5], "100%2541.TXT") << "a stored %41 is not read as an escape";

    // Every name from the listing, on the command line and from a -T file.
    std::string arguments, lines;
    for (const std::string &n : names) arguments += " " + n, lines += n + "\n";
    host::write_file(dir / "names.txt", lines);
    const Outcome typed = spihost("extract " + path + " -C " + (dir / "typed") + arguments);
    EXPECT_EQ(typed.status, 0) << typed.err;
    const Outcome from_file = spihost("extract " + path + " -T " + (dir / "names.txt") + " -C " + (dir / "file"));
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    for (const char *folder : {"typed", "file"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(names_in(dir / folder), (std::vector<std::string>{"%80%FF.BIN", "100%2541.TXT", "ESC%1B[31m.TXT",
                                                                    "ソフト.BIN", "テスト.TXT", "表示.TXT"}));
        EXPECT_EQ(read_named(dir / folder + "/ソフト.BIN"), Bytes{'s'});
        EXPECT_EQ(read_named(dir / folder + "/表示.TXT"), Bytes{'d'});
        EXPECT_EQ(read_named(dir / folder + "/%80%FF.BIN"), Bytes{'b'});
    }

    // By position, by pattern, by case-insensitive name; -x leaves out.
    const Outcome other = spihost("extract " + path + " @19 テ* 100%2541.txt ソフト.BIN -x ソフト.BIN -C " + (dir / "other"));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(names_in(dir / "other"), (std::vector<std::string>{"100%2541.TXT", "テスト.TXT", "表示.TXT"}));

    // A name with no code page 932 form selects nothing, and says so.
    const Outcome korean = spihost("extract " + path + " 한.TXT -C " + (dir / "none"));
    EXPECT_EQ(korean.status, 1);
    EXPECT_NE(korean.err.find("한.TXT: no entry of that name"), std::string::npos) << korean.err;
}

// With --name-encoding raw a name is written as stored: its bytes natively, as the
// system's code page reads them on Windows (as the viewer names files). Stored bytes that
// are not UTF-8 once ended the Windows program when they became a path.
TEST_F(Spihost, RawNamesAreWrittenAsStored) {
    const std::string path = archive({{kSoft + "  BIN", {'s'}}, {"README  TXT", kReadme}});
    const Outcome r = spihost("extract --name-encoding raw " + path + " -C " + (dir / "raw"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = names_in(dir / "raw");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_named(dir / "raw/README.TXT"), kReadme);
    const std::string other = names[0] == "README.TXT" ? names[1] : names[0];
#if defined(_WIN32)
    EXPECT_EQ(read_named(dir / "raw" + "/" + other), Bytes{'s'}) << other;
#else
    EXPECT_EQ(other, kSoft + ".BIN");
    EXPECT_EQ(read_named(dir / "raw" + "/" + other), Bytes{'s'});
#endif
}

// Names the file system cannot hold as they are land in the destination all the same,
// under their escaped form.
TEST_F(Spihost, NamesThatWouldLeaveTheFolderAreWrittenInsideIt) {
    struct Case {
        std::string stored;  // 11 bytes
        std::string native;  // the file written natively
        std::string windows; // ... and on Windows
    } cases[] = {
        {"..\\..\\X EXE", "..\\..\\X.EXE", "..%5C..%5CX.EXE"},
        {"../ESCAPETXT", "..%2FESCAP.ETX", "..%2FESCAP.ETX"},
        {"           ", "%2E", "%2E"},
        {"CON     TXT", "CON.TXT", "%43ON.TXT"},
        {"com1       ", "com1.", "com1%2E"},
        {"LPT9    A  ", "LPT9.A", "%4CPT9.A"},
        {"A:B*C?\"<TXT", "A:B*C?\"<.TXT", "A%3AB%2AC%3F%22%3C.TXT"},
        {"SAFE    TXT", "SAFE.TXT", "SAFE.TXT"},
    };
    std::vector<Entry> entries;
    std::vector<std::string> want;
    for (const Case &c : cases) {
        entries.push_back({c.stored, {'x'}});
#if defined(_WIN32)
        want.push_back(c.windows);
#else
        want.push_back(c.native);
#endif
    }
    std::sort(want.begin(), want.end());
    const std::string path = archive(entries);
    host::make_dir(dir / "a/b/out");
    const Outcome r = spihost("extract " + path + " -C " + (dir / "a/b/out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(dir / "a/b/out"), want);
    EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"out"}) << "nothing written outside the destination";
    EXPECT_EQ(names_in(dir / "a"), std::vector<std::string>{"b"});
    // The escaped names select their entries again.
    const Outcome again = spihost("extract " + path + " %2E ..%2FESCAP.ETX -C " + (dir / "again"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(names_in(dir / "again"), (std::vector<std::string>{"%2E", "..%2FESCAP.ETX"}));
}

// Entries that would land on one output name all arrive; later ones get NAME_2 ...
TEST_F(Spihost, EntriesOfOneOutputNameAllArrive) {
    const std::string path = archive({{"DUP     TXT", {'1'}},
                                      {"DUP     TXT", {'2'}},
                                      {"dup     TXT", {'3'}},
                                      {"NAME       ", {'4'}},
                                      {"NAME    TXT", {'5'}},
                                      {"DUP_2   TXT", {'6'}}});
    const Outcome r = spihost("extract " + path + " -C " + (dir / "out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: DUP.TXT (@19) is written as DUP_3.TXT"), std::string::npos) << r.err;
    EXPECT_EQ(read_named(dir / "out/DUP.TXT"), Bytes{'1'});
    EXPECT_EQ(read_named(dir / "out/DUP_3.TXT"), Bytes{'2'});
    EXPECT_EQ(read_named(dir / "out/DUP_2.TXT"), Bytes{'6'}) << "an entry's own name is never given to another";
#if defined(_WIN32)
    // Windows compares names without case and drops trailing dots.
    EXPECT_EQ(read_named(dir / "out/dup_4.TXT"), Bytes{'3'});
    EXPECT_EQ(read_named(dir / "out/NAME%2E"), Bytes{'4'});
#else
    EXPECT_EQ(read_named(dir / "out/dup.TXT"), Bytes{'3'});
    EXPECT_EQ(read_named(dir / "out/NAME."), Bytes{'4'});
#endif
    EXPECT_EQ(names_in(dir / "out").size(), 6u);
    EXPECT_NE(r.err.find("6 entries written"), std::string::npos) << r.err;

    // By name: the exact name first (both entries of it), otherwise every case-insensitive match.
    const Outcome exact = spihost("extract " + path + " DUP.TXT -O");
    EXPECT_EQ(exact.out, "12");
    const Outcome folded = spihost("extract " + path + " Dup.txt -O");
    EXPECT_EQ(folded.out, "123");
}

TEST_F(Spihost, NeverWritesOverTheArchivesOwnFiles) {
    const std::string path = archive({{"BIND0   DAT", {'x'}}, {"bind0   tbl", {'y'}}, {"OTHER   TXT", {'z'}}});
    const Bytes table = host::read_file(dir / "bind0.tbl"), data = host::read_file(dir / "bind0.dat");
    const Outcome r = spihost("extract " + path + " -C " + dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(host::read_file(dir / "bind0.tbl"), table);
    EXPECT_EQ(host::read_file(dir / "bind0.dat"), data);
    EXPECT_NE(r.err.find("skipped bind0.tbl: " + (dir / "bind0.tbl") + " is the archive's own file"), std::string::npos)
        << r.err;
#if defined(_WIN32)
    EXPECT_NE(r.err.find("skipped BIND0.DAT"), std::string::npos) << "the same file in another case: " << r.err;
#else
    EXPECT_EQ(host::read_file(dir / "BIND0.DAT"), Bytes{'x'}) << "another file on a case-sensitive system";
#endif
    EXPECT_EQ(host::read_file(dir / "OTHER.TXT"), Bytes{'z'});
    // Positive control: the same entries into another folder.
    const Outcome elsewhere = spihost("extract " + path + " -C " + (dir / "copy"));
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_EQ(host::read_file(dir / "copy/bind0.tbl"), Bytes{'y'});
}

TEST_F(Spihost, ExistingFilesAreReplacedOrKept) {
    const std::string path = archive({{"A       TXT", {'n', 'e', 'w'}}, {"B       TXT", {'b'}}});
    host::make_dir(dir / "out");
    host::write_file(dir / "out/A.TXT", std::string("old and longer"));
    const Outcome keep = spihost("extract -k " + path + " -C " + (dir / "out"));
    EXPECT_EQ(keep.status, 0) << keep.err;
    EXPECT_EQ(host::read_file(dir / "out/A.TXT"), (Bytes{'o', 'l', 'd', ' ', 'a', 'n', 'd', ' ', 'l', 'o', 'n', 'g', 'e', 'r'}));
    EXPECT_EQ(host::read_file(dir / "out/B.TXT"), Bytes{'b'});
    EXPECT_NE(keep.err.find("1 entry written, into " + (dir / "out") + "; 1 existing file kept"), std::string::npos)
        << keep.out;
    const Outcome replace = spihost("extract " + path + " -C " + (dir / "out"));
    EXPECT_EQ(replace.status, 0) << replace.err;
    EXPECT_EQ(host::read_file(dir / "out/A.TXT"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"A.TXT", "B.TXT"})) << "nothing left beside them";
}

TEST_F(Spihost, LinksAtTheOutputNameAreReplacedNotWrittenThrough) {
#if defined(_WIN32)
    GTEST_SKIP() << "creating links needs privileges a test on Windows does not have";
#else
    const std::string path = archive({{"SOFT    TXT", {'n'}}, {"HARD    TXT", {'h'}}});
    host::make_dir(dir / "out");
    host::write_file(dir / "target.txt", std::string("keep"));
    ASSERT_EQ(symlink("../target.txt", (dir / "out/SOFT.TXT").c_str()), 0);
    ASSERT_EQ(link((dir / "target.txt").c_str(), (dir / "out/HARD.TXT").c_str()), 0);
    const Outcome r = spihost("extract " + path + " -C " + (dir / "out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host::read_file(dir / "target.txt"), (Bytes{'k', 'e', 'e', 'p'}));
    struct stat st;
    ASSERT_EQ(lstat((dir / "out/SOFT.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(host::read_file(dir / "out/SOFT.TXT"), Bytes{'n'});
    EXPECT_EQ(host::read_file(dir / "out/HARD.TXT"), Bytes{'h'});
#endif
}

TEST_F(Spihost, AWriteErrorStopsTheRunAndLeavesNothingPartial) {
#if defined(_WIN32)
    GTEST_SKIP() << "no file-size limit or small disk to fill under Wine";
#else
    // A file-size limit of 8 KiB (ulimit counts 1,024-byte blocks) stands in for a full disk.
    const std::string path = archive({{"SMALL   TXT", {'s'}}, {"BIG     BIN", Bytes(20000, 7)}, {"LATER   TXT", {'l'}}});
    const Outcome r = spihost("extract " + path + " -C " + (dir / "out"), "ulimit -f 8; ");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + (dir / "out/BIG.BIN") + ": File too large"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"SMALL.TXT"}) << "no partial file, and the run stopped";
    // Positive control: without the limit.
    EXPECT_EQ(spihost("extract " + path + " -C " + (dir / "out")).status, 0);
#endif
}

TEST_F(Spihost, AFullDiskStopsTheRunWithTheReason) {
#if defined(_WIN32)
    GTEST_SKIP() << "no small disk to fill under Wine";
#else
    // A 16 KiB tmpfs in a mount namespace of the test's own, where the machine allows one.
    host::make_dir(dir / "out");
    const std::string mount = "unshare -rm sh -c 'mount -t tmpfs -o size=16k tmpfs " + (dir / "out") + " && ";
    if (std::system((mount + "true' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "this machine allows no tmpfs in a mount namespace";
    const std::string path = archive({{"SMALL   TXT", {'s'}}, {"BIG     BIN", Bytes(40000, 7)}, {"LATER   TXT", {'l'}}});
    const std::string run = "./spihost extract " + path + " -C " + (dir / "out") + " 2>" + (dir / "err.txt") +
                            "; status=$?; ls -A " + (dir / "out") + " >" + (dir / "left.txt") + "; exit $status'";
    const int raw = std::system((mount + run).c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    std::string err, left;
    for (const uint8_t b : host::read_file(dir / "err.txt")) err += static_cast<char>(b);
    for (const uint8_t b : host::read_file(dir / "left.txt")) left += static_cast<char>(b);
    EXPECT_NE(err.find("cannot write " + (dir / "out/BIG.BIN") + ": No space left on device"), std::string::npos) << err;
    EXPECT_EQ(left, "SMALL.TXT\n") << "no partial file, and the run stopped";
#endif
}

TEST_F(Spihost, EntriesPastTheEndOfTheDataFileAreExtractedAndReported) {
    const Bytes picture = host::random_b16(5).bytes;
    archive({{"README  TXT", kReadme}, {"X       B16", picture}});
    // Cut the data file inside the picture, and leave a partial record after the table.
    Bytes data = host::read_file(dir / "bind0.dat");
    data.resize(7 + 245760);
    host::write_file(dir / "bind0.dat", data);
    Bytes table = host::read_file(dir / "bind0.tbl");
    table.insert(table.end(), {'J', 'U', 'N', 'K'});
    host::write_file(dir / "bind0.tbl", table);
    const Outcome r = spihost("extract " + (dir / "bind0.tbl") + " -C " + (dir / "out"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("X.B16: 40,960 of 286,720 bytes lie past the end of bind0.dat; the rest is zeros"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("its last 4 bytes are not a whole 19-byte record"), std::string::npos) << r.err;
    Bytes want(picture.begin(), picture.begin() + 245760);
    want.resize(286720, 0);
    EXPECT_EQ(host::read_file(dir / "out/X.B16"), want);
    EXPECT_EQ(host::read_file(dir / "out/README.TXT"), kReadme);
}

TEST_F(Spihost, ToStdoutWritesTheSelectedEntriesBytes) {
    const std::string path = archive({{"A       TXT", {'a', '\n'}}, {"B       BIN", {0, 1, 2, '\r', '\n', 0xFF}}});
    const Outcome r = spihost("extract -O " + path + " B.BIN");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_bytes, (Bytes{0, 1, 2, '\r', '\n', 0xFF})) << "bytes as they are, no summary";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bind0.dat", "bind0.tbl"})) << "no files written";
}

TEST_F(Spihost, ExtractWithConvertTurnsPicturesIntoPngs) {
    const Bytes bars = host::random_b16(3).bytes;
    Bytes not_a_picture(1000, 7);
    const std::string path = archive({{"BARS    B16", bars}, {"README  TXT", kReadme}, {"SHORT   B16", not_a_picture}});
    const Outcome r = spihost("extract " + path + " --convert -C " + (dir / "out"));
    EXPECT_EQ(r.status, 1) << "a picture entry that cannot be decoded counts as a failure";
    EXPECT_NE(r.err.find("SHORT.B16: cannot decode: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; written as it is as SHORT.B16"), std::string::npos) << r.err;
    int width = 0, height = 0;
    EXPECT_EQ(host::picture_file_rgb(dir / "out/BARS.png", &width, &height), plugin_rgb(bars, true));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 448);
    EXPECT_FALSE(host::exists(dir / "out/BARS.B16"));
    EXPECT_EQ(host::read_file(dir / "out/README.TXT"), kReadme);
    // A .b16 entry of the wrong size is taken by name but cannot be decoded: written as it is.
    EXPECT_EQ(host::read_file(dir / "out/SHORT.B16"), not_a_picture);
}

TEST_F(Spihost, ConvertsPicturesToPngAndBmp) {
    const Bytes picture = host::random_b16(4).bytes;
    host::write_file(dir / "PIC.B16", picture);
    const std::string in = dir / "PIC.B16";

    const Outcome png = spihost("convert " + in + " -o " + (dir / "full.png"));
    EXPECT_EQ(png.status, 0) << png.err;
    int width = 0, height = 0;
    EXPECT_EQ(host::picture_file_rgb(dir / "full.png", &width, &height), plugin_rgb(picture, true));

    const Outcome preview = spihost("convert " + in + " --preview -C " + (dir / "previews"));
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_EQ(host::picture_file_rgb(dir / "previews/PIC.png", &width, &height), plugin_rgb(picture, false));
    EXPECT_EQ(height, 224);

    const Outcome beside = spihost("convert " + in);
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_TRUE(host::exists(dir / "PIC.png"));

    // BMP: a 54-byte header, then the bitmap bottom-up, blue-green-red, as the plug-in
    // handed it over (without its spare row).
    const Outcome bmp = spihost("convert " + in + " -o " + (dir / "full.bmp"));
    EXPECT_EQ(bmp.status, 0) << bmp.err;
    const Bytes file = host::read_file(dir / "full.bmp");
    ASSERT_EQ(file.size(), 54u + 860160u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(host::le32(&file[18]), 640u);
    EXPECT_EQ(host::le32(&file[22]), 448u);
    EXPECT_EQ(host::le16(&file[28]), 24u);
    const host::Decoded want = host::reference_decode(picture, true);
    EXPECT_TRUE(Bytes(file.begin() + 54, file.end()) == Bytes(want.pixels.begin(), want.pixels.begin() + 860160));
}

TEST_F(Spihost, InputsNoPluginTakesFailWithAMessage) {
    host::write_file(dir / "notes.txt", std::string("text"));
    host::write_file(dir / "WRONG.B16", Bytes(100, 1));
    const std::string table = archive({{"README  TXT", kReadme}});
    host::write_file(dir / "bind9.tbl", host::table_record("README  TXT", 0, 1));
    host::make_dir(dir / "huge");
    host::write_file(dir / "huge/bind0.dat", std::string("x"));
    const bool sparse = host::make_sparse_file(dir / "huge/bind0.tbl", (uint64_t(1) << 32) + 19);
    struct Case {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"convert " + (dir / "notes.txt"), "no plug-in"},
        {"convert " + (dir / "missing.b16"), "no such file"},
        {"convert " + (dir / "WRONG.B16"), "WRONG.B16: a B16 picture is 286,720 bytes; this file has 100"},
        {"list " + (dir / "bind9.tbl"), "bind9.tbl: its data file bind9.dat is missing"},
        {"convert " + table, "not a picture plug-in"},
        {"list " + (dir / "notes.txt"), "no plug-in"},
        {"list " + (dir / "WRONG.B16"), "not an archive plug-in"},
        {"--plugins " + (dir / "nowhere") + " plugins", "nowhere: no such folder (named by --plugins)"},
        {"--plugins " + dir.path() + " plugins", "no plug-ins (*.spi) in " + dir.path()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome r = spihost(c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (!sparse) GTEST_SKIP() << "no sparse files here for a table of 4 GiB";
    const Outcome huge = spihost("list " + (dir / "huge/bind0.tbl"));
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("the table is 4,294,967,315 bytes; the archive plug-in reads tables under 4 GiB"),
              std::string::npos)
        << huge.err;
}

// On a terminal the bar fits its width, and every message starts on a cleared line.
TEST_F(Spihost, TheProgressBarFitsTheTerminalAndIsClearedBeforeMessages) {
#if defined(_WIN32)
    GTEST_SKIP() << "no terminal to run spihost.exe on under Wine";
#else
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    std::vector<Entry> entries;
    for (int i = 0; i < 40; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "LONGNAME%03d", i);
        entries.push_back({name, Bytes(100, 1)});
    }
    const std::string path = archive(entries);
    Bytes data = host::read_file(dir / "bind0.dat");
    data.resize(data.size() - 50); // the last entry reaches past the end: one message
    host::write_file(dir / "bind0.dat", data);
    const std::string session = dir / "session.txt";
    const std::string inner = "stty cols 50; ./spihost extract " + path + " -C " + (dir / "out") + " >/dev/null";
    ASSERT_EQ(std::system(("script -qec '" + inner + "' " + session + " >/dev/null 2>&1").c_str()) >> 8, 1);
    std::string text;
    for (const uint8_t b : host::read_file(session)) text += static_cast<char>(b);
    ASSERT_NE(text.find("\r["), std::string::npos) << "a bar was drawn: " << text;
    const size_t message = text.find("spihost: extract: LONGNAME.039");
    ASSERT_NE(message, std::string::npos) << text;
    EXPECT_EQ(text.substr(message - 4, 4), "\r\033[K") << "the bar is cleared before the message";
    // Every bar drawn fits in 49 columns (the messages may wrap as any text does).
    for (size_t at = 0; (at = text.find("\r[", at)) != std::string::npos; ++at) {
        std::string bar = text.substr(at + 1, text.find_first_of("\r\n", at + 1) - at - 1);
        const size_t escape = bar.find("\033[K");
        if (escape != std::string::npos) bar.erase(escape, 3);
        EXPECT_LE(bar.size(), 49u) << bar;
    }
    const size_t last_bar = text.rfind("\r[");
    EXPECT_NE(text.find("\r\033[K", last_bar), std::string::npos) << "cleared at the end";
#endif
}

TEST_F(Spihost, AProgramWithoutPluginsNamesTheFoldersItTried) {
    host::make_dir(dir / "alone");
#if defined(_WIN32)
    fs::copy_file("spihost.exe", dir / "alone/spihost.exe");
    program_ = dir / "alone/spihost.exe";
#else
    fs::copy_file("spihost", dir / "alone/spihost");
    fs::copy_file("libwin32compat.so", dir / "alone/libwin32compat.so");
    fs::permissions(dir / "alone/spihost", fs::perms::owner_all);
    program_ = dir / "alone/spihost";
#endif
    const Outcome r = spihost("plugins");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("spihost: plugins: no plug-ins in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("alone (the program's folder)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(the build tree below the current folder); use --plugins DIR"), std::string::npos) << r.err;
    // Positive control: the same program with --plugins.
    EXPECT_EQ(spihost("--plugins . plugins").status, 0);
}

TEST_F(Spihost, UsageErrorsExitWithTwo) {
    host::write_file(dir / "a.b16", Bytes(286720, 0));
    host::write_file(dir / "b.b16", Bytes(286720, 0));
    const std::string a = dir / "a.b16", b = dir / "b.b16";
    const std::string cases[] = {
        "",
        "frobnicate",
        "--bogus plugins",
        "plugins extra",
        "list",
        "list --bogus " + a,
        "extract",
        "extract " + a + " -C",
        "convert",
        "convert " + a + " " + b + " -o " + (dir / "x.png"),
        "convert " + a + " -o " + (dir / "x.png") + " -C " + dir.path(),
        "convert " + a + " --format gif",
        "convert " + a + " -o " + (dir / "x.jpg"),
        "convert " + a + " -o " + (dir / "x.png") + " --format bmp",
        "convert " + a + " " + (dir / "sub/a.b16") + " -C " + (dir / "same"),
        "convert " + a + " -o " + a,
        "extract " + a + " -O --convert",
        "--name-encoding latin1 list " + a,
        "--plugins",
    };
    for (const std::string &arguments : cases) {
        SCOPED_TRACE(arguments);
        const Outcome r = spihost(arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("spihost --help"), std::string::npos) << r.err;
    }
    const Outcome version = spihost("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("spihost ", 0), 0u) << version.out;
    for (const char *help : {"--help", "list --help", "extract -h", "convert --help", "plugins --help"}) {
        const Outcome r = spihost(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_NE(r.out.find("usage: spihost"), std::string::npos) << help;
    }
}

} // namespace

namespace {

size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every file below a folder, by name, with its bytes.
std::vector<std::pair<std::string, Bytes>> files_in(const std::string &folder) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const std::string &name : names_in(folder)) out.emplace_back(name, read_named(folder + "/" + name));
    return out;
}

std::string with_folder_named(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// A data file that is no file to read is named as the cause, once, by list and extract
// alike; the control is the same archive with its data file back.
TEST_F(Spihost, ListAndExtractNameWhatIsWrongWithTheDataFile) {
    const std::string table = archive({{"README  TXT", kReadme}, {"OTHER   TXT", kReadme}});
    const std::string data = dir / "bind0.dat";
    struct Case {
        const char *what;
        const char *cause;
    } cases[] = {
        {"missing", "its data file bind0.dat is missing"},
        {"a folder", "its data file bind0.dat is a folder, not a file"},
#if !defined(_WIN32)
        {"a FIFO", "its data file bind0.dat is a FIFO (a named pipe), not a file"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(data.c_str());
        const std::string what = c.what;
        if (what == "a folder") host::make_dir(data);
#if !defined(_WIN32)
        if (what == "a FIFO") {
            ASSERT_EQ(mkfifo(data.c_str(), 0600), 0);
        }
#endif
        for (const std::string &command : {"list " + table, "extract " + table + " -C " + (dir / "out")}) {
            const Outcome r = spihost(command);
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(occurrences(r.err, c.cause), 1u) << r.err;
            EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
        }
        fs::remove(fs::u8path(data));
    }
    host::write_file(data, host::concat({kReadme, kReadme}));
    EXPECT_EQ(spihost("list " + table).status, 0);
}

// A data file that cannot be read is named as such, not as a file no plug-in takes.
TEST_F(Spihost, AnUnreadableDataFileIsNamedAsTheCause) {
#if defined(_WIN32)
    GTEST_SKIP() << "file modes that deny reading are a POSIX test";
#else
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file, whatever its mode";
    const std::string table = archive({{"README  TXT", kReadme}});
    chmod((dir / "bind0.dat").c_str(), 0);
    const Outcome r = spihost("list " + table);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("its data file bind0.dat cannot be read: Permission denied"), std::string::npos) << r.err;
    chmod((dir / "bind0.dat").c_str(), 0644);
    EXPECT_EQ(spihost("list " + table).status, 0);
#endif
}

// list reports what extract and verify report: entries that reach past the end of the
// data file, on standard error and with exit status 1; the listing stays data only.
TEST_F(Spihost, ListReportsEntriesPastTheEndOfTheDataFile) {
    const std::string table = archive({{"README  TXT", kReadme}, {"LONG    TXT", Bytes(10, 'x')}});
    host::write_file(dir / "bind0.dat", host::concat({kReadme, Bytes(7, 'x')}));
    const Outcome r = spihost("list " + table);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("spihost: list: LONG.TXT (@19): 3 of 10 bytes lie past the end of bind0.dat"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("past"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  LONG.TXT\n"), std::string::npos) << r.out;
    host::write_file(dir / "bind0.dat", host::concat({kReadme, Bytes(10, 'x')}));
    EXPECT_EQ(spihost("list " + table).status, 0) << "the control: the data file whole";

    // An empty entry has no bytes to lie past the end, wherever its offset points.
    host::write_file(table, host::concat({host::table_record("EMPTY   TXT", 4096, 0)}));
    const Outcome empty = spihost("list " + table);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.err, "");

    // A table of over a megabyte (read a part at a time): each damaged record is named at
    // its own position, on either side of a part's end.
    Bytes big;
    for (uint32_t i = 0; i < 70000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "R%07uBIN", static_cast<unsigned>(i));
        const Bytes r = host::table_record(name, i, i == 65535 || i == 65536 ? 100000 : 1);
        big.insert(big.end(), r.begin(), r.end());
    }
    host::write_file(table, big);
    host::write_file(dir / "bind0.dat", Bytes(70000, 'x'));
    const Outcome parts = spihost("list " + table);
    EXPECT_EQ(parts.status, 1);
    EXPECT_EQ(parts.err, "spihost: list: R0065535.BIN (@1245165): 95,535 of 100,000 bytes lie past the end of bind0.dat\n"
                         "spihost: list: R0065536.BIN (@1245184): 95,536 of 100,000 bytes lie past the end of bind0.dat\n");
}

// What the user types reaches the terminal escaped, as names in listings do; a names
// file's byte-order mark is no part of a name; -x follows the names' case rule; -O
// renames nothing, so it warns of nothing; short options bundle; standard output
// carries data only.
TEST_F(Spihost, TypedNamesOptionsAndOutputFollowOneConvention) {
    const std::string table = archive(
        {{"README  TXT", kReadme}, {"DUP     TXT", Bytes{'1'}}, {"DUP     TXT", Bytes{'2'}}, {"NOTE    BIN", Bytes{'n'}}});
    host::write_file(dir / "names.txt", std::string("\xEF\xBB\xBFREADME.TXT\r\nESC\x1B[31m.TXT\n"));
    const Outcome named = spihost("extract " + table + " -T " + (dir / "names.txt") + " -C " + (dir / "t"));
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(names_in(dir / "t"), std::vector<std::string>{"README.TXT"}) << "the mark is no part of the name";
    EXPECT_NE(named.err.find("spihost: extract: ESC%1B[31m.TXT: no entry of that name"), std::string::npos) << named.err;
    EXPECT_EQ(named.err.find('\x1B'), std::string::npos) << "no raw ESC reaches the terminal";

    const Outcome excluded = spihost("extract " + table + " -x dup.txt -C " + (dir / "x"));
    EXPECT_EQ(excluded.status, 0) << excluded.err;
    EXPECT_EQ(names_in(dir / "x"), (std::vector<std::string>{"NOTE.BIN", "README.TXT"}));

    const Outcome piped = spihost("extract -O " + table + " DUP.TXT");
    EXPECT_EQ(piped.out, "12");
    EXPECT_EQ(piped.err, "") << "nothing is renamed on standard output";

    const Outcome bundled = spihost("extract -kqC" + (dir / "b") + " " + table);
    EXPECT_EQ(bundled.status, 0) << bundled.err;
    EXPECT_EQ(bundled.err.find("entries written"), std::string::npos) << "-q: no summary; " << bundled.err;
    EXPECT_EQ(names_in(dir / "b").size(), 4u);

    const Outcome plain = spihost("extract -v " + table + " -C " + (dir / "p"));
    EXPECT_EQ(plain.out, "") << "messages, -v lines and the summary go to standard error";
    EXPECT_NE(plain.err.find("bind0.tbl: 4 entries written"), std::string::npos) << plain.err;
}

// The archive's own data file is never written over, however the table names it: here
// BIND0.TBL's data path is BIND0.dat, which this folder holds as bind0.dat, and the
// entry "bind0   dat" would land on it.
TEST_F(Spihost, TheArchivesDataFileIsProtectedUnderItsSpellingOnDisk) {
    const Bytes data = host::concat({kReadme, Bytes{'d'}});
    host::write_file(dir / "BIND0.TBL",
                     host::concat({host::table_record("README  TXT", 0, 7), host::table_record("bind0   dat", 7, 1)}));
    host::write_file(dir / "bind0.dat", data);
    const Outcome r = spihost("extract " + (dir / "BIND0.TBL") + " -C " + dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the archive's own file"), std::string::npos) << r.err;
    EXPECT_EQ(host::read_file(dir / "bind0.dat"), data);
    EXPECT_EQ(read_named(dir / "README.TXT"), kReadme) << "the other entry is written";
}

// JSON strings escape what JSON must: a quote and a backslash in a stored name.
TEST_F(Spihost, ListsNamesWithQuotesAndBackslashesAsJson) {
    const std::string table = archive({{"A\"B     TXT", kReadme}, {"A\\B     TXT", kReadme}});
    const Outcome json = spihost("list --json " + table);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("{\"name\": \"A\\\"B.TXT\", \"stored\": \"4122422e545854\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"name\": \"A\\\\B.TXT\", \"stored\": \"415c422e545854\""), std::string::npos) << json.out;
}

// Converting on several threads gives what one thread gives: the same files with the same
// bytes, the same messages in the same order, the same summary and exit status; with a
// damaged picture, an entry the plug-in refuses and a missing input in the middle.
TEST_F(Spihost, ConvertingOnSeveralThreadsGivesExactlyWhatOneThreadGives) {
    std::vector<Entry> entries;
    for (uint32_t k = 0; k < 9; ++k) {
        const std::string stored = "PIC" + std::to_string(k) + "    B16";
        entries.push_back({stored, host::random_b16(40 + k).bytes});
        if (k == 4) entries.push_back({"BAD     B16", Bytes(1000, 3)}); // not a B16 size: written as it is
        if (k == 6) entries.push_back({"NOTE    TXT", kReadme});
    }
    const std::string path = archive(entries);
    struct Run {
        Outcome outcome;
        std::vector<std::pair<std::string, Bytes>> files;
    };
    auto extract = [&](const char *jobs, const std::string &folder) {
        Run run{spihost("extract -v --convert -j " + std::string(jobs) + " " + path + " -C " + (dir / folder)), {}};
        run.outcome.err = with_folder_named(run.outcome.err, folder, "OUT");
        run.files = files_in(dir / folder);
        return run;
    };
    const Run one = extract("1", "one");
    ASSERT_EQ(one.outcome.status, 1) << one.outcome.err;
    EXPECT_NE(one.outcome.err.find("BAD.B16: cannot decode"), std::string::npos) << one.outcome.err;
    ASSERT_EQ(one.files.size(), 11u);
    for (const char *jobs : {"2", "4", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const Run many = extract(jobs, std::string("many") + jobs);
        EXPECT_EQ(many.outcome.status, one.outcome.status);
        EXPECT_EQ(many.outcome.err, one.outcome.err);
        EXPECT_EQ(many.outcome.out, one.outcome.out);
        EXPECT_TRUE(many.files == one.files) << "the same files with the same bytes";
    }

    // convert with many inputs, one of them missing and one not a picture.
    std::vector<std::string> inputs;
    for (const auto &f : one.files) inputs.push_back(dir / ("one/" + f.first));
    inputs.insert(inputs.begin() + 3, dir / "missing.b16");
    std::string words;
    for (const std::string &in : inputs) words += " " + in;
    auto convert = [&](const char *jobs, const std::string &folder) {
        Run run{spihost("convert --format bmp -j " + std::string(jobs) + " -C " + (dir / folder) + words), {}};
        run.outcome.err = with_folder_named(run.outcome.err, folder, "OUT");
        run.files = files_in(dir / folder);
        return run;
    };
    const Run single = convert("1", "c1");
    ASSERT_EQ(single.outcome.status, 1) << single.outcome.err;
    EXPECT_NE(single.outcome.err.find("missing.b16: no such file"), std::string::npos) << single.outcome.err;
    for (const char *jobs : {"3", "8"}) {
        SCOPED_TRACE(std::string("convert -j ") + jobs);
        const Run many = convert(jobs, std::string("c") + jobs);
        EXPECT_EQ(many.outcome.status, single.outcome.status);
        EXPECT_EQ(many.outcome.err, single.outcome.err);
        EXPECT_TRUE(many.files == single.files);
    }

    // -j takes a whole number from 1 to 256.
    for (const char *bad : {"0", "x", "257", ""}) {
        const Outcome r = spihost("extract --convert -j '" + std::string(bad) + "' " + path + " -C " + (dir / "no"));
        EXPECT_EQ(r.status, 2) << bad;
    }
}

// A write error stops the run at once on any number of threads, with the same message and
// the same files left (none partial).
TEST_F(Spihost, AWriteErrorStopsAParallelConversionAsItStopsOneThread) {
#if defined(_WIN32)
    GTEST_SKIP() << "no file-size limit under Wine";
#else
    std::vector<Entry> entries = {{"A       TXT", kReadme}};
    for (uint32_t k = 0; k < 6; ++k) {
        const std::string stored = "PIC" + std::to_string(k) + "    B16";
        // Flat pictures make small files; the fourth is random and too large for the limit.
        entries.push_back({stored, k == 3 ? host::random_b16(7).bytes : Bytes(kB16SourceSize, static_cast<uint8_t>(k))});
    }
    const std::string path = archive(entries);
    std::vector<std::pair<std::string, Bytes>> first;
    std::string first_err;
    for (const char *jobs : {"1", "2", "6"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string folder = std::string("out") + jobs;
        // ulimit counts 1,024-byte blocks: 256 KiB holds the flat pictures, not the random one.
        const Outcome r = spihost("extract --convert -j " + std::string(jobs) + " " + path + " -C " + (dir / folder),
                                  "ulimit -f 256; ");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write " + (dir / folder) + "/PIC3.png: File too large"), std::string::npos) << r.err;
        const auto files = files_in(dir / folder);
        EXPECT_EQ(files.size(), 4u) << "A.TXT and the three pictures before the one that failed";
        if (first.empty()) {
            first = files, first_err = with_folder_named(r.err, folder, "OUT");
        } else {
            EXPECT_TRUE(files == first);
            EXPECT_EQ(with_folder_named(r.err, folder, "OUT"), first_err);
        }
    }
    // Positive control: without the limit.
    EXPECT_EQ(spihost("extract --convert -j 2 " + path + " -C " + (dir / "free")).status, 0);
#endif
}
