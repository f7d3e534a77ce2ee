// toldrin through its exports: recognising a bind archive, listing, looking up and
// extracting entries, and refusing what it must refuse without leaving anything behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/toldrin_fixture.h"

namespace {

using host::Bytes;
using namespace toldrin_test;

// ---------------------------------------------------------------------------------------
// IsSupported

TEST_F(Toldrin, IsSupportedWhenTheDataFileIsBesideTheTable) {
    // The table files hold 19 spaces and the data files one zero byte: is_supported is only asked
    // about paths here, so contents never matter, only which names exist. bind4 has both files,
    // bind6 only a table, bind3 a data file behind a path without ".tbl", and ".dat",
    // "bind.tbl.dat" and the folder "folder.dat" back the odd-ending cases below.
    host::write_file(dir / "bind6.tbl", Bytes(19, ' '));
    host::write_file(dir / "bind4.tbl", Bytes(19, ' '));
    host::write_file(dir / "bind4.dat", Bytes(1, 0));
    host::write_file(dir / "bind3.tb", Bytes(19, ' '));
    host::write_file(dir / "bind3.dat", Bytes(1, 0));
    host::write_file(dir / "bind.tbl.dat", Bytes(1, 0));
    host::write_file(dir / ".dat", Bytes(1, 0));
    host::write_file(dir / "a.dat", Bytes(1, 0));
    host::make_dir(dir / "folder.dat");

    // The answer is 1 only when the path ends in ".tbl" in any case and the path with that ending
    // replaced by ".dat" exists; for example "bind.tbl.TbL" becomes "bind.tbl.dat", which was
    // written above.
    struct Case {
        std::string path;
        int32_t answer;
    } cases[] = {
        {dir / "bind4.tbl", 1},
        {dir / "bind7.tbl", 0},       // neither file
        {dir / "bind6.tbl", 0},       // a table without its data file
        {dir / "bind4.TBL", 1},       // any case of ".tbl"; ".dat" is always lower case
        {dir / "bind3.tb", 0},        // no ".tbl" ending, whatever files exist
        {dir / "bind.tbl.TbL", 1},    // the last ".tbl" is replaced: bind.tbl.dat
        {dir / "folder.tbl", 1},      // a folder of the data file's name counts
        {dir / ".tbl", 1},            // a separator before ".tbl" is a byte like any other
        {".tbl", 0},                  // nothing before ".tbl"
        {dir / "a.tbla", 0},
        {dir / "bind4.tbl ", 0},      // the ending runs to the end of the path
        {"", 0},
    };
    // Each path is asked twice, with a source of 0 and with an arbitrary other value, and both
    // answers must be the same.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_supported(c.path.c_str(), 0), c.answer);
        EXPECT_EQ(is_supported(c.path.c_str(), 0x12345678), c.answer) << "the source is not used";
    }
    EXPECT_EQ(is_supported(nullptr, 0), 0);
    expect_nothing_left();
}

// ---------------------------------------------------------------------------------------
// Listing

TEST_F(Toldrin, ListsOneEntryPerWholeRecordAndAZeroEndMark) {
    // Three records at table positions 0, 19 and 38; the third gives offset and size 0x80000000,
    // the lowest value with the top bit set, which shows whether sizes go through a signed type.
    const Bytes three = host::concat({host::table_record("FILE0001BIN", 0x100, 0x20),
                                      host::table_record("README  TXT", 0, 5),
                                      host::table_record("BIG     DAT", 0x80000000u, 0x80000000u)});
    struct Case {
        size_t table_bytes;
        size_t records;
    } cases[] = {{0, 0}, {18, 0}, {19, 1}, {38, 2}, {40, 2}, {57, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table_bytes);
        Bytes table = three;
        table.resize(c.table_bytes, 0x41);
        const Listing l = list(archive("bind0", table, nullptr));
        ASSERT_EQ(l.code, 0);
        EXPECT_EQ(l.block_size, (c.records + 1) * 428);
        ASSERT_EQ(l.entries.size(), c.records + 1);
        EXPECT_EQ(entry_bytes(l.entries.back()), Bytes(428, 0)) << "end mark";
        for (size_t i = 0; i < c.records; ++i) {
            EXPECT_EQ(Bytes(l.entries[i].method, l.entries[i].method + 8), kMethod);
            // Positions step by one record length: 0, 19, 38.
            EXPECT_EQ(l.entries[i].position, 19 * i);
        }
    }
    // The four entries expected here are those of the loop's last pass, which kept all 57 bytes.
    const Listing l = list(dir / "bind0.tbl");
    ASSERT_EQ(l.entries.size(), 4u);
    const spi_entry_info &first = l.entries[0];
    EXPECT_STREQ(first.file_name, "FILE0001.BIN");
    EXPECT_EQ(first.size, 32u);
    EXPECT_EQ(first.packed_size, 32u);
    EXPECT_EQ(first.timestamp, 0u);
    EXPECT_EQ(first.checksum, 0u);
    EXPECT_EQ(Bytes(first.directory, first.directory + 200), Bytes(200, 0));
    EXPECT_EQ(Bytes(first.file_name + 13, first.file_name + 200), Bytes(187, 0));
    EXPECT_EQ(l.entries[2].size, 0x80000000u) << "sizes are unsigned";
    EXPECT_EQ(l.entries[2].packed_size, 0x80000000u);
    expect_nothing_left();
}

// Rules shown by the cases: the first 8 bytes are the name and the last 3 the extension, spaces
// anywhere in either are dropped, a dot is always put between them even when one is empty ("NAME."
// and "."), and a zero byte ends the whole name, so "AB\0...TXT" gives "AB" without a dot. Tabs,
// bytes above 0x7F and backslashes are kept as they are.
TEST_F(Toldrin, ConvertsStoredNamesToFileNames) {
    struct Case {
        std::string stored; // 11 bytes
        std::string name;
    } cases[] = {
        {"README  TXT", "README.TXT"},
        {"A B     C  ", "AB.C"},
        {"NAME       ", "NAME."},
        {"           ", "."},
        {"X       Y Z", "X.YZ"},
        {std::string("AB\0\0\0\0\0\0TXT", 11), "AB"},
        {std::string("AB      T\0Z", 11), "AB.T"},
        {std::string("\0BCDEFGHIJK", 11), ""},
        {"ABCDEFGHIJK", "ABCDEFGH.IJK"},
        {"A\tB     C  ", "A\tB.C"},
        {"\xB2\xDD" "abc   x y", "\xB2\xDD" "abc.xy"},
        {"..\\..\\X EXE", "..\\..\\X.EXE"},
    };
    // Offset and size are 0 in every record, so only the names differ between entries.
    std::vector<Bytes> records;
    for (const Case &c : cases) records.push_back(host::table_record(c.stored, 0, 0));
    const Listing l = list(archive("bind0", host::concat(records), nullptr));
    ASSERT_EQ(l.code, 0);
    ASSERT_EQ(l.entries.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(std::string(l.entries[i].file_name), cases[i].name);
        const size_t end = cases[i].name.size();
        // Every byte of the 200-byte name field after the name must be zero, not left over from a
        // longer name.
        EXPECT_EQ(Bytes(l.entries[i].file_name + end, l.entries[i].file_name + 200), Bytes(200 - end, 0));
    }
}

// Records cycle through a full 11-byte name, a one-letter name and an all-zero name, so a short
// name written after a long one would show any bytes the entry kept.
TEST_F(Toldrin, EveryEntryOfALongListingIsExactlyItsRecord) {
    // Long names before short ones, sizes and offsets of every width: any byte an entry
    // kept from elsewhere (the table read into the list, another entry) shows.
    std::vector<Bytes> records;
    std::vector<spi_entry_info> want;
    for (uint32_t i = 0; i < 300; ++i) {
        const std::string stored = i % 3 == 0 ? "ABCDEFGHIJK" : i % 3 == 1 ? "X          " : std::string(11, '\0');
        // i × 0x01010101 repeats i's low byte across the size (i = 2 gives 0x02020202), and ~i
        // gives offsets near 0xFFFFFFFF (i = 2 gives 0xFFFFFFFD); the offset is not in the
        // expected entry at all.
        const uint32_t size = i * 0x01010101u, offset = ~i;
        records.push_back(host::table_record(stored, offset, size));
        spi_entry_info e;
        // Zeroing the whole expected record first makes padding and unused fields compare equal
        // byte for byte with the listing's zero-filled entries.
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.method, kMethod.data(), 8);
        e.position = 19 * i;
        e.size = e.packed_size = size;
        std::strcpy(e.file_name, i % 3 == 0 ? "ABCDEFGH.IJK" : i % 3 == 1 ? "X." : "");
        want.push_back(e);
    }
    const Listing l = list(archive("bind0", host::concat(records), nullptr));
    ASSERT_EQ(l.code, 0);
    ASSERT_EQ(l.entries.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(entry_bytes(l.entries[i]), entry_bytes(want[i])) << "entry " << i;
    EXPECT_EQ(entry_bytes(l.entries.back()), Bytes(428, 0));
}

// Three records, 57 bytes, so three records by the whole file's size even when reading starts at
// 19: they sit at 19, 38 and 57, and the one at 57 lies wholly past the end.
TEST_F(Toldrin, ListingFromAnOffsetCountsRecordsByTheWholeFileAndReadsMissingBytesAsZero) {
    const Bytes table = host::concat({host::table_record("ONE     TXT", 1, 2), host::table_record("TWO     TXT", 3, 4),
                                      host::table_record("THREE   TXT", 5, 6)});
    const std::string path = archive("bind0", table, nullptr);
    const Listing l = list(path, 19);
    ASSERT_EQ(l.code, 0);
    ASSERT_EQ(l.entries.size(), 4u);
    EXPECT_STREQ(l.entries[0].file_name, "TWO.TXT");
    EXPECT_EQ(l.entries[0].position, 19u);
    EXPECT_STREQ(l.entries[1].file_name, "THREE.TXT");
    EXPECT_EQ(l.entries[1].position, 38u);
    // The third record lies past the end: its bytes read as zero, not as leftovers.
    EXPECT_STREQ(l.entries[2].file_name, "");
    EXPECT_EQ(l.entries[2].position, 57u);
    EXPECT_EQ(l.entries[2].size, 0u);
    // The method field is filled even for an entry read entirely from missing bytes.
    EXPECT_EQ(Bytes(l.entries[2].method, l.entries[2].method + 8), kMethod);

    // Cut part-way: a 40-byte table read from offset 5 has two records, the second short.
    Bytes forty = table;
    // Truncating to 40 bytes keeps two whole records' worth by the file's size (40 / 19 = 2); read
    // from 5 they start at 5 and 5 + 19 = 24, and the second runs to byte 42, past the file's end
    // at 40.
    forty.resize(40);
    const Listing cut = list(archive("bind1", forty, nullptr), 5);
    ASSERT_EQ(cut.entries.size(), 3u);
    EXPECT_EQ(cut.entries[1].position, 24u);
    EXPECT_EQ(cut.entries[1].size, 0x48000000u) << "one size byte ('H') in the file, three past its end";

    // A negative offset is a position of 2 GiB or more: past this table's end.
    const Listing distant = list(path, -1);
    ASSERT_EQ(distant.code, 0);
    ASSERT_EQ(distant.entries.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(distant.entries[i].file_name, "");
        EXPECT_EQ(distant.entries[i].size, 0u);
    }
    expect_nothing_left();
}

// The table named folder.tbl is a folder: its size is found, but opening it for reading fails and
// the listing answers 6.
TEST_F(Toldrin, ListingRefusalsLeaveNothingBehind) {
    const std::string path = archive("bind0", host::table_record("README  TXT", 0, 5), nullptr);
    host::make_dir(dir / "folder.tbl");
    const std::string folder = dir / "folder.tbl", missing = dir / "missing.tbl";
    struct Case {
        const char *what;
        const char *source;
        spi_flags flag;
        spi_result code;
    } cases[] = {
        {"input in memory", path.c_str(), 0x1, -1},
        {"input in memory, other bits set", path.c_str(), 0xFFFFFFFF, -1},
        {"missing table", missing.c_str(), 0, 6},
        {"null path", nullptr, 0, 6},
        {"a folder: found with size 0, then cannot be opened", folder.c_str(), 0, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> files = dir.contents();
        // A null source cannot go through list, which takes a string, so "" stands in for the
        // listing and the null pointer is given to get_archive_info directly below.
        EXPECT_EQ(list(c.source ? c.source : "", 0, c.flag).code, c.code);
        if (!c.source) {
            HLOCAL block = kUntouched;
            EXPECT_EQ(get_archive_info(nullptr, 0, c.flag, &block), c.code);
            // On refusal the output handle must be left as it was, not set to null or to a freed
            // block.
            EXPECT_EQ(block, kUntouched);
        }
        EXPECT_EQ(dir.contents(), files);
        expect_nothing_left();
    }
    // A null place for the output handle is refused with -1, before the table is read.
    EXPECT_EQ(get_archive_info(path.c_str(), 0, 0, nullptr), -1);
}

// Worked from the first size: 190,664,430 / 19 = 10,034,970 records, plus the end mark, times 428
// is 4,294,967,588, just over 2^32 = 4,294,967,296. At 2^32 + 57 the size no longer fits 32 bits
// and the answer is -1, not 4.
TEST_F(Toldrin, ListsThatCannotBeHandedToAHostAreRefusedWithoutAllocating) {
    // From 190,664,430 bytes on, (n + 1) x 428 no longer fits 32 bits; from 4 GiB on the
    // size itself does not.
    struct Case {
        uint64_t size;
        spi_result code;
    } cases[] = {{190664430, 4}, {uint64_t(1) << 31, 4}, {(uint64_t(1) << 32) + 57, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir / "huge.tbl";
        if (!host::make_sparse_file(path, c.size)) GTEST_SKIP() << "no sparse files here";
        const host::Allocations start = host::allocations();
        EXPECT_EQ(list(path).code, c.code);
        // The allocation count must not move: the refusal comes before any block is taken.
        EXPECT_EQ(host::allocations().count, start.count);
        expect_nothing_left();
    }
}

TEST_F(Toldrin, ListingAllocationAndLockFailures) {
    // fail_alloc(1) makes the very next allocation fail and fail_lock(1) the very next lock;
    // listing answers 4 for the first and 5 for the second.
    if (!host::can_inject_faults()) GTEST_SKIP() << "the system's LocalAlloc cannot be made to fail";
    const std::string path = archive("bind0", host::table_record("README  TXT", 0, 5), nullptr);
    host::fail_alloc(1);
    EXPECT_EQ(list(path).code, 4);
    host::fail_lock(1);
    EXPECT_EQ(list(path).code, 5);
    // Both countdowns are set back to 0 so that one left armed cannot fail an allocation or lock
    // in a later test.
    host::fail_alloc(0);
    host::fail_lock(0);
    expect_nothing_left();
}

// ---------------------------------------------------------------------------------------
// Lookup

TEST_F(Toldrin, LooksUpByNameWithOrWithoutRegardToCase) {
    // The first record converts to "README.TXT" (offset 7, size 5) at position 0; the second, with
    // a blank extension, converts to "README." (offset 9, size 1) at position 19.
    const std::string path = archive(
        "bind0",
        host::concat({host::table_record("README  TXT", 7, 5), host::table_record("README     ", 9, 1)}), nullptr);
    struct Case {
        const char *name;
        spi_flags flag;
        spi_result code;
        uint32_t position;
    } cases[] = {
        {"README.TXT", 0, 0, 0},     {"readme.txt", 0, 2, 0}, {"readme.txt", 0x80, 0, 0},
        {"README", 0, 2, 0},         {"README", 0x80, 2, 0},  {"README.", 0, 0, 19},
        {"README.TXT ", 0, 2, 0},    {"", 0, 2, 0},           {"readme.txt", 0xFFFFFFFE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flag " + std::to_string(c.flag));
        spi_entry_info e;
        // 0x55 fill shows any byte the lookup writes; a failed lookup must leave all 428 bytes as
        // they were.
        std::memset(&e, 0x55, sizeof e);
        EXPECT_EQ(get_file_info(path.c_str(), 0, c.name, c.flag, &e), c.code);
        if (c.code != 0) {
            EXPECT_EQ(entry_bytes(e), Bytes(428, 0x55)) << "no match leaves the record untouched";
            continue;
        }
        EXPECT_EQ(e.position, c.position);
        // The whole record is written: zero where nothing else goes.
        spi_entry_info want;
        std::memset(&want, 0, sizeof want);
        std::memcpy(want.method, kMethod.data(), 8);
        want.position = c.position;
        // Position 19 is the second record, so size 1 and the name "README."; position 0 is the
        // first, size 5.
        want.size = want.packed_size = c.position ? 1 : 5;
        std::strcpy(want.file_name, c.position ? "README." : "README.TXT");
        EXPECT_EQ(entry_bytes(e), entry_bytes(want));
    }
    expect_nothing_left();
}

TEST_F(Toldrin, TheLastOfSeveralMatchesWinsAcrossTheWholeTable) {
    // 120,000 records (2.2 MB, more than one read's worth): matches within one stretch,
    // on both sides of every 1 MiB boundary, and at the very end.
    const size_t n = 120000;
    Bytes table(n * 19);
    for (size_t i = 0; i < n; ++i) {
        char name[16];
        // Names such as "F0003447BIN" are exactly 11 bytes and convert to "F0003447.BIN"; the
        // record's offset is its index and its size 1.
        std::snprintf(name, sizeof name, "F%07zuBIN", i);
        const Bytes r = host::table_record(name, static_cast<uint32_t>(i), 1);
        std::copy(r.begin(), r.end(), table.begin() + static_cast<std::ptrdiff_t>(19 * i));
    }
    // 1 MiB / 19 = 55,188 whole records (1,048,572 bytes), so record 55,188 starts 4 bytes before
    // the 1 MiB mark and straddles it; the cases put twins on both sides of that record and of the
    // one at the 2 MiB mark.
    const size_t per_mib = (1u << 20) / 19;
    const std::string path = dir / "bind0.tbl";
    struct Case {
        std::vector<size_t> twins;
        size_t reported;
    } cases[] = {{{0, 5}, 5},
                 {{per_mib - 1, per_mib}, per_mib},
                 {{per_mib - 1}, per_mib - 1},
                 {{2 * per_mib - 1, 2 * per_mib, 17}, 2 * per_mib},
                 {{0, per_mib, n - 1}, n - 1},
                 {{n - 2, 3}, n - 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        Bytes t = table;
        const Bytes twin = host::table_record("TWIN    DAT", 0, 2);
        // Each twin record overwrites the numbered record at its index, and the reported position
        // is that of the highest index among them.
        for (size_t i : c.twins) std::copy(twin.begin(), twin.end(), t.begin() + static_cast<std::ptrdiff_t>(19 * i));
        archive("bind0", t, nullptr);
        spi_entry_info e;
        ASSERT_EQ(get_file_info(path.c_str(), 0, "TWIN.DAT", 0, &e), 0);
        EXPECT_EQ(e.position, 19u * c.reported);
        // The case-ignoring lookup must pick the same last twin as the exact one.
        ASSERT_EQ(get_file_info(path.c_str(), 0, "twin.dat", 0x80, &e), 0);
        EXPECT_EQ(e.position, 19u * c.reported);
    }
    archive("bind0", table, nullptr);
    spi_entry_info e;
    ASSERT_EQ(get_file_info(path.c_str(), 0, "F0003447.BIN", 0, &e), 0);
    EXPECT_EQ(e.position, 19u * 3447);
    ASSERT_EQ(get_file_info(path.c_str(), 0, "F0119999.BIN", 0, &e), 0);
    EXPECT_EQ(e.position, 19u * 119999);
    // From an offset, positions count from the offset.
    ASSERT_EQ(get_file_info(path.c_str(), 19, "F0000001.BIN", 0, &e), 0);
    EXPECT_EQ(e.position, 19u);
    // The records run from F0000000 to F0119999 (n = 120,000), so F0120000 matches nothing and the
    // answer is 2, the no-match code seen earlier.
    EXPECT_EQ(get_file_info(path.c_str(), 0, "F0120000.BIN", 0, &e), 2);
    expect_nothing_left();
}

TEST_F(Toldrin, LookupRefusals) {
    const std::string path = archive("bind0", host::table_record("README  TXT", 0, 5), nullptr);
    host::make_dir(dir / "folder.tbl");
    const std::string folder = dir / "folder.tbl", missing = dir / "missing.tbl";
    struct Case {
        const char *what;
        const char *source;
        const char *name;
        spi_flags flag;
        spi_result code;
    } cases[] = {
        {"input in memory", path.c_str(), "README.TXT", 0x1, -1},
        {"input in memory, case ignored", path.c_str(), "README.TXT", 0x81, -1},
        {"missing table", missing.c_str(), "README.TXT", 0, 6},
        {"a folder", folder.c_str(), "README.TXT", 0, 6},
        {"null path", nullptr, "README.TXT", 0, 6},
        {"null name", path.c_str(), nullptr, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spi_entry_info e;
        std::memset(&e, 0x55, sizeof e);
        EXPECT_EQ(get_file_info(c.source, 0, c.name, c.flag, &e), c.code);
        EXPECT_EQ(entry_bytes(e), Bytes(428, 0x55));
        expect_nothing_left();
    }
    EXPECT_EQ(get_file_info(path.c_str(), 0, "README.TXT", 0, nullptr), -1);
}

TEST_F(Toldrin, ATableThatCannotBeListedIsNotSearchedEither) {
    // 4 GiB and more: the listing refuses it, and so does the lookup, rather than search
    // the records that the low half of the size would count.
    const std::string path = dir / "bind0.tbl";
    // A size of 2^32 + 19 has a low half of 19, exactly one record, which is written at offset 0
    // so that a lookup working from the low half would find it.
    if (!host::make_sparse_file(path, (uint64_t(1) << 32) + 19)) GTEST_SKIP() << "no sparse files here";
    ASSERT_TRUE(host::write_at(path, 0, host::table_record("README  TXT", 0, 5)));
    spi_entry_info e;
    std::memset(&e, 0x55, sizeof e);
    EXPECT_EQ(list(path).code, SPI_NOT_SUPPORTED);
    EXPECT_EQ(get_file_info(path.c_str(), 0, "README.TXT", 0, &e), SPI_NOT_SUPPORTED);
    EXPECT_EQ(entry_bytes(e), Bytes(428, 0x55));
    // The same first record in a table of ordinary size is found.
    const std::string small = archive("bind1", host::table_record("README  TXT", 0, 5), nullptr);
    EXPECT_EQ(get_file_info(small.c_str(), 0, "README.TXT", 0, &e), SPI_OK);
}

TEST_F(Toldrin, LookupScratchMemoryFailures) {
    if (!host::can_inject_faults()) GTEST_SKIP() << "the system's LocalAlloc cannot be made to fail";
    const std::string path = archive("bind0", host::table_record("README  TXT", 0, 5), nullptr);
    spi_entry_info e;
    // One pass arms an allocation failure and the other a lock failure, each for the next call
    // only; the record must stay untouched either way.
    for (bool lock : {false, true}) {
        SCOPED_TRACE(lock ? "lock" : "allocation");
        std::memset(&e, 0x55, sizeof e);
        (lock ? host::fail_lock : host::fail_alloc)(1);
        EXPECT_EQ(get_file_info(path.c_str(), 0, "README.TXT", 0, &e), lock ? SPI_LOCK_FAILED : SPI_ALLOC_FAILED);
        host::fail_alloc(0);
        host::fail_lock(0);
        EXPECT_EQ(entry_bytes(e), Bytes(428, 0x55));
        expect_nothing_left();
    }
    // With both countdowns disarmed the same lookup succeeds, so the failures came only from the
    // armed calls.
    EXPECT_EQ(get_file_info(path.c_str(), 0, "README.TXT", 0, &e), SPI_OK);
}

// ---------------------------------------------------------------------------------------
// Extraction

TEST_F(Toldrin, ExtractsToAFolderOrToMemory) {
    // 20 bytes: four dots, the 12-byte "hello, world" at offset 4, and four more dots at 16 to 19.
    Bytes data = text_bytes("....hello, world....");
    const std::string path = archive("bind0", host::concat({host::table_record("README  TXT", 4, 12),
                                                            host::table_record("TAIL    BIN", 16, 10),
                                                            host::table_record("FAR     BIN", 1000, 3)}),
                                     &data);
    host::make_dir(dir / "out");

    // The destination ends in '/', and the entry's file name is appended to it as given.
    const std::string out = dir / "out/";
    EXPECT_EQ(get_file(path.c_str(), 0, const_cast<char *>(out.c_str()), 0, nullptr, 0), 0);
    EXPECT_EQ(host::read_file(dir / "out/README.TXT"), text_bytes("hello, world"));
    // Nothing goes between the destination and the name.
    const std::string bare = dir / "out";
    EXPECT_EQ(get_file(path.c_str(), 0, const_cast<char *>(bare.c_str()), 0, nullptr, 0), 0);
    EXPECT_EQ(host::read_file(dir / "outREADME.TXT"), text_bytes("hello, world"));

    // Past the end of the data file: the entry's size all the same, the rest zero.
    EXPECT_EQ(get_file(path.c_str(), 19, const_cast<char *>(out.c_str()), 0, nullptr, 0), 0);
    EXPECT_EQ(host::read_file(dir / "out/TAIL.BIN"), (Bytes{'.', '.', '.', '.', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(get_file(path.c_str(), 38, const_cast<char *>(out.c_str()), 0, nullptr, 0), 0);
    EXPECT_EQ(host::read_file(dir / "out/FAR.BIN"), Bytes(3, 0));

    // The folder's contents are taken once here, after the file outputs above, and must be the
    // same after the memory extractions.
    const std::vector<std::string> files = dir.contents();
    struct Case {
        spi_offset position;
        Bytes bytes;
    } cases[] = {{0, text_bytes("hello, world")}, {19, {'.', '.', '.', '.', 0, 0, 0, 0, 0, 0}}, {38, Bytes(3, 0)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        const Extracted x = extract_to_memory(path, c.position);
        EXPECT_EQ(x.code, 0);
        // In memory the block is exactly the entry's size, with the same zero fill past the data
        // file's end.
        EXPECT_EQ(x.block_size, c.bytes.size());
        EXPECT_EQ(x.bytes, c.bytes);
    }
    EXPECT_EQ(dir.contents(), files) << "memory output writes nothing to disk";
    expect_nothing_left();
}

TEST_F(Toldrin, EmptyEntries) {
    Bytes data = text_bytes("xyz");
    const std::string path = archive("bind0", host::table_record("EMPTY   TXT", 1, 0), &data);
    host::make_dir(dir / "out");
    const std::string out = dir / "out/";
    // An existing file with contents is put in place first, so the test shows extraction truncates
    // it rather than leaving it.
    host::write_file(dir / "out/EMPTY.TXT", text_bytes("old contents"));
    EXPECT_EQ(get_file(path.c_str(), 0, const_cast<char *>(out.c_str()), 0, nullptr, 0), 0);
    EXPECT_TRUE(host::exists(dir / "out/EMPTY.TXT"));
    EXPECT_EQ(host::read_file(dir / "out/EMPTY.TXT"), Bytes()) << "an empty file replaces the old one";
    // In memory: a block the host can lock, holding one zero byte; the entry says 0 bytes.
    const Extracted x = extract_to_memory(path, 0);
    EXPECT_EQ(x.code, 0);
    // A zero-byte entry still yields one zero byte in memory; a movable block of zero bytes could
    // not be locked.
    EXPECT_EQ(x.bytes, Bytes(1, 0));
    expect_nothing_left();
}

TEST_F(Toldrin, PositionsOffRecordBoundariesReadTheBytesFoundThere) {
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // Bytes 1 to 19 of the table form a record of their own: name "BCDEFGHIJKL", data
    // offset 0, size 4. Bytes 20 and on are zero, and the table ends at 38.
    Bytes table = host::concat({Bytes{'A'}, host::table_record("BCDEFGHIJKL", 0, 4), Bytes(18, 0)});
    // The table is 1 + 19 + 18 = 38 bytes: a single 'A', the record, then zeros.
    const std::string path = archive("bind0", table, &data);
    // Position 1 reads bytes 1 to 19, the record placed there, so 4 bytes from data offset 0: 0,
    // 1, 2, 3.
    const Extracted x = extract_to_memory(path, 1);
    EXPECT_EQ(x.code, 0);
    EXPECT_EQ(x.bytes, (Bytes{0, 1, 2, 3}));

    // Within the last bytes of the table, or past its end, the missing bytes read as zero.
    const Extracted tail = extract_to_memory(path, 30);
    EXPECT_EQ(tail.code, 0);
    EXPECT_EQ(tail.bytes, Bytes(1, 0)) << "a size of zero";
    const Extracted beyond = extract_to_memory(path, -1);
    EXPECT_EQ(beyond.code, 0);
    EXPECT_EQ(beyond.bytes, Bytes(1, 0));
    // A record of zeros names no file, so it cannot be written to a folder.
    host::make_dir(dir / "out");
    const std::string out = dir / "out/";
    // Position -1 reads only missing bytes, so the name is empty and writing to a folder fails
    // with 8, leaving just the two archive files and the folder.
    EXPECT_EQ(get_file(path.c_str(), -1, const_cast<char *>(out.c_str()), 0, nullptr, 0), 8);
    EXPECT_TRUE(dir.contents() == (std::vector<std::string>{"bind0.dat", "bind0.tbl", "out"}));
    expect_nothing_left();
}

TEST_F(Toldrin, NamesThatWouldLeaveTheDestinationAreNeverWritten) {
    // Refused on every platform; the names whose answer depends on the platform and its
    // code page are in the extraction tests on names and disks.
    Bytes data = text_bytes("payload!");
    // The comments give each stored name as it converts: a parent step, a separator, "." and "..",
    // and an empty name.
    const std::vector<std::string> stored = {
        "../ESCAPETXT",                  // ../ESCAP.ETX
        "A/B     TXT",                   // A/B.TXT
        ".          ",                   // ..
        "           ",                   // .
        std::string("\0NAME   TXT", 11), // empty
    };
    std::vector<Bytes> records;
    for (const std::string &s : stored) records.push_back(host::table_record(s, 0, 8));
    records.push_back(host::table_record("SAFE    TXT", 0, 8));
    const std::string path = archive("bind0", host::concat(records), &data);
    host::make_dir(dir / "out/deeper");
    const std::string out = dir / "out/deeper/";
    const std::vector<std::string> files = dir.contents();
    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        // Record i sits at 19 × i, and each of these names must be refused before anything is
        // created in or above the destination.
        EXPECT_EQ(extract_to(path, static_cast<spi_offset>(19 * i), out), SPI_CREATE_FAILED);
        EXPECT_EQ(dir.contents(), files) << "nothing is created anywhere";
        // Memory output is unaffected.
        const Extracted x = extract_to_memory(path, static_cast<spi_offset>(19 * i));
        EXPECT_EQ(x.code, SPI_OK);
        EXPECT_EQ(x.bytes, data);
    }
    EXPECT_FALSE(host::exists(dir / "out/ESCAP.ETX"));
    // The same archive and folder take a safe name.
    EXPECT_EQ(extract_to(path, static_cast<spi_offset>(19 * stored.size()), out), SPI_OK);
    EXPECT_EQ(host::read_file(dir / "out/deeper/SAFE.TXT"), data);
}

TEST_F(Toldrin, PathsThatDoNotFitMaxPathAreRefused) {
    Bytes data = text_bytes("abc");
    const std::string path = archive("bind0", host::table_record("ABCDEFGHIJK", 0, 3), &data);
    // Output: destination and name together must leave room for the terminator. Each
    // destination folder exists, so that only the length can refuse.
    const std::string name = "ABCDEFGH.IJK"; // 12 characters
    const std::string base = dir / "";
    std::string not_checked;
    for (size_t total : {size_t(258), size_t(259), size_t(260), size_t(261), size_t(300)}) {
        SCOPED_TRACE(total);
        // The destination has total − 12 characters including its '/', so destination plus name is
        // exactly `total` characters; 259 plus the terminator fills the 260 bytes of MAX_PATH,
        // while 260 would need 261.
        const std::string dest = base + std::string(total - name.size() - base.size() - 1, 'd') + "/";
        host::make_dir(dest);
        // When the file system cannot make a folder of this length, that length is noted and
        // skipped rather than failed.
        if (!host::exists(dest)) {
            not_checked += " " + std::to_string(total);
            continue;
        }
        const std::vector<std::string> files = dir.contents();
        const spi_result r = extract_to(path, 0, dest);
        if (total < 260) {
            EXPECT_EQ(r, SPI_OK);
            EXPECT_EQ(host::read_file(dest + name), data);
        } else {
            EXPECT_EQ(r, SPI_CREATE_FAILED);
            EXPECT_EQ(dir.contents(), files);
        }
    }
    // Data path: exactly as long as the table path, so a table path of 260 characters or
    // more has none.
    const std::string long_table = base + std::string(260 - base.size() - 4, 't') + ".tbl";
    const std::string long_data = long_table.substr(0, long_table.size() - 4) + ".dat";
    host::write_file(long_table, host::table_record("ABC     TXT", 0, 3));
    host::write_file(long_data, data);
    EXPECT_EQ(is_supported(long_table.c_str(), 0), 0);
    EXPECT_EQ(extract_to_memory(long_table, 0).code, 6);
    // Dropping the first character gives 259-character paths, which fit with their terminators.
    const std::string fitting_table = long_table.substr(1);  // 259 characters: just fits
    const std::string fitting_data = long_data.substr(1);
    host::write_file(fitting_table, host::table_record("ABC     TXT", 0, 3));
    host::write_file(fitting_data, data);
    // Checked only when the file system could create the 259-character data path.
    if (host::exists(fitting_data)) {
        EXPECT_EQ(is_supported(fitting_table.c_str(), 0), 1);
        EXPECT_EQ(extract_to_memory(fitting_table, 0).bytes, data);
    }
    if (!not_checked.empty()) GTEST_SKIP() << "folders for output paths of" << not_checked << " characters cannot be made here";
    expect_nothing_left();
}

TEST_F(Toldrin, ExtractionRefusalsLeaveNothingBehind) {
    Bytes data = text_bytes("abc");
    const std::string path = archive("bind0", host::table_record("ABC     TXT", 0, 3), &data);
    const std::string no_data = archive("bind1", host::table_record("ABC     TXT", 0, 3), nullptr);
    const std::string missing = dir / "missing.tbl";
    const std::string out = dir / "out/";
    const std::string nowhere = dir / "no/such/folder/";
    // A table whose path ends in ".tb" holds a valid record, so only the missing ending can refuse
    // it.
    const std::string no_ending = dir / "bind0.tb";
    host::write_file(no_ending, host::table_record("ABC     TXT", 0, 3));
    host::make_dir(out);
    struct Case {
        const char *what;
        const char *source;
        const char *destination;
        spi_flags flag;
        spi_result code;
    } cases[] = {
        {"input in memory", path.c_str(), out.c_str(), 0x1, -1},
        {"input in memory, output in memory", path.c_str(), out.c_str(), 0x101, -1},
        {"missing table", missing.c_str(), out.c_str(), 0, 6},
        {"missing data file", no_data.c_str(), out.c_str(), 0, 6},
        {"missing data file, output in memory", no_data.c_str(), out.c_str(), 0x100, 6},
        {"table path without .tbl", no_ending.c_str(), out.c_str(), 0, 6},
        {"null path", nullptr, out.c_str(), 0, 6},
        {"destination that cannot be created", path.c_str(), nowhere.c_str(), 0, 8},
        {"null destination", path.c_str(), nullptr, 0, -1},
        {"null destination, output in memory", path.c_str(), nullptr, 0x100, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> files = dir.contents();
        HLOCAL block = kUntouched;
        // For memory output (the 0x100 bit) the destination is the address of `block`, where a
        // handle would be written; finding kUntouched afterwards shows none was.
        char *destination = (c.flag & 0x100) && c.destination ? reinterpret_cast<char *>(&block)
                                                              : const_cast<char *>(c.destination);
        EXPECT_EQ(get_file(c.source, 0, destination, c.flag, nullptr, 0), c.code);
        EXPECT_EQ(block, kUntouched);
        EXPECT_EQ(dir.contents(), files);
        expect_nothing_left();
    }
}

// Counts its calls in the int that user_value points to and answers 1.
int32_t SPI_CALL count_progress(int32_t, int32_t, spi_user user_value) {
    ++*reinterpret_cast<int *>(user_value);
    return 1;
}

TEST_F(Toldrin, TheProgressCallbackIsAcceptedAndNeverCalled) {
    Bytes data = text_bytes("abc");
    const std::string path = archive("bind0", host::table_record("ABC     TXT", 0, 3), &data);
    host::make_dir(dir / "out");
    const std::string out = dir / "out/";
    int calls = 0;
    // The same counter serves the file and the memory extraction, so a single call from either
    // shows as a nonzero count.
    EXPECT_EQ(get_file(path.c_str(), 0, const_cast<char *>(out.c_str()), 0, count_progress,
                       reinterpret_cast<spi_user>(&calls)),
              0);
    HLOCAL block = nullptr;
    EXPECT_EQ(get_file(path.c_str(), 0, reinterpret_cast<char *>(&block), 0x100, count_progress,
                       reinterpret_cast<spi_user>(&calls)),
              0);
    host::take_block(block);
    EXPECT_EQ(calls, 0);
}

TEST_F(Toldrin, ExtractionAllocationAndLockFailures) {
    if (!host::can_inject_faults()) GTEST_SKIP() << "the system's LocalAlloc cannot be made to fail";
    Bytes data = text_bytes("abc");
    const std::string path = archive("bind0", host::table_record("ABC     TXT", 0, 3), &data);
    host::make_dir(dir / "out");
    const std::string out = dir / "out/";
    for (bool to_memory : {true, false}) {
        for (bool lock : {false, true}) {
            // All four combinations of output kind and failing step are run, each expecting 4 for
            // a failed allocation and 5 for a failed lock, with no handle handed back and no file
            // left in the folder.
            SCOPED_TRACE(std::string(to_memory ? "memory" : "file") + (lock ? ", lock" : ", allocation"));
            const std::vector<std::string> files = dir.contents();
            (lock ? host::fail_lock : host::fail_alloc)(1);
            HLOCAL block = kUntouched;
            char *destination = to_memory ? reinterpret_cast<char *>(&block) : const_cast<char *>(out.c_str());
            EXPECT_EQ(get_file(path.c_str(), 0, destination, to_memory ? 0x100 : 0, nullptr, 0), lock ? 5 : 4);
            host::fail_alloc(0);
            host::fail_lock(0);
            EXPECT_EQ(block, kUntouched);
            EXPECT_EQ(dir.contents(), files);
            expect_nothing_left();
        }
    }
}

#if !defined(_WIN32)
size_t resident_bytes() {
    // The second field of /proc/self/statm is the count of resident pages, scaled here by a
    // 4096-byte page.
    FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
}
#endif

TEST_F(Toldrin, AnEntryLargerThanItsDataCostsNoMoreMemoryThanTheData) {
    // A 19-byte record may claim nearly 4 GiB. The block is allocated as asked, zero-filled
    // by the system, and only the bytes the data file holds are written into it.
    Bytes data = text_bytes("tiny");
    // The record claims 0xFFFFFFF0 bytes at offset 0, while the data file holds only the four
    // bytes of "tiny".
    const std::string path = archive("bind0", host::table_record("HUGE    BIN", 0, 0xFFFFFFF0u), &data);
    HLOCAL block = kUntouched;
#if defined(_WIN32)
    // A 32-bit process cannot have such a block: the allocation fails.
    EXPECT_EQ(get_file(path.c_str(), 0, reinterpret_cast<char *>(&block), 0x100, nullptr, 0), 4);
    EXPECT_EQ(block, kUntouched);
#else
    // Measured before the call, so the bound below covers everything the extraction touches.
    const size_t before_call = resident_bytes();
    ASSERT_EQ(get_file(path.c_str(), 0, reinterpret_cast<char *>(&block), 0x100, nullptr, 0), 0);
    EXPECT_EQ(host::block_size(block), 0xFFFFFFF0u);
    const uint8_t *p = static_cast<const uint8_t *>(LocalLock(block));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + 6), (Bytes{'t', 'i', 'n', 'y', 0, 0}));
    // 0xFFFFFFEF is the block's last byte, which lies far past the data and must read as zero.
    EXPECT_EQ(p[0xFFFFFFEFu], 0);
    // Under valgrind its own allocator fills the block, so only the contents can be checked.
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "valgrind")) {
        // Growth must stay under 256 MiB, a small part of the nearly 4 GiB block, which shows the
        // zero-filled pages past the data were never written.
        EXPECT_LT(resident_bytes(), before_call + (256u << 20)) << "the block's pages past the data were touched";
    }
    LocalUnlock(block);
    LocalFree(block);
#endif
    expect_nothing_left();
}

TEST_F(Toldrin, DataBeyondTwoAndFourGiBIsReadWhereItsOffsetSays) {
    const std::string data_path = dir / "bind0.dat";
    // 4 GiB + 4096 bytes, enough that the last record's 10 bytes at 0xFFFFFFF0 lie wholly inside
    // the file.
    if (!host::make_sparse_file(data_path, (uint64_t(1) << 32) + 4096)) GTEST_SKIP() << "no sparse files here";
    const Bytes low = text_bytes("below 2 GiB"), mid = text_bytes("at 2 GiB and more"), high = text_bytes("near 4 GiB");
    ASSERT_TRUE(host::write_at(data_path, 100, low));
    // 0x80000010 is just past 2 GiB, where an offset read as a signed 32-bit value would turn
    // negative; 0xFFFFFFF0 is 16 bytes below 4 GiB.
    ASSERT_TRUE(host::write_at(data_path, 0x80000010u, mid));
    ASSERT_TRUE(host::write_at(data_path, 0xFFFFFFF0u, high));
    host::write_file(dir / "bind0.tbl",
                     host::concat({host::table_record("LOW     TXT", 100, static_cast<uint32_t>(low.size())),
                                   host::table_record("MID     TXT", 0x80000010u, static_cast<uint32_t>(mid.size())),
                                   host::table_record("HIGH    TXT", 0xFFFFFFF0u, static_cast<uint32_t>(high.size()))}));
    const std::string path = dir / "bind0.tbl";
    // Table positions 0, 19 and 38 pick the three records in turn.
    EXPECT_EQ(extract_to_memory(path, 0).bytes, low);
    EXPECT_EQ(extract_to_memory(path, 19).bytes, mid);
    EXPECT_EQ(extract_to_memory(path, 38).bytes, high);
    host::make_dir(dir / "out");
    const std::string out = dir / "out/";
    // The file output must read from the same offset past 2 GiB as the memory output.
    EXPECT_EQ(get_file(path.c_str(), 19, const_cast<char *>(out.c_str()), 0, nullptr, 0), 0);
    EXPECT_EQ(host::read_file(dir / "out/MID.TXT"), mid);
    expect_nothing_left();
}

} // namespace
