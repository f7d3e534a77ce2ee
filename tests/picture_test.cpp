// marusk through its exports: recognition, the picture info record, and decoding
// compared byte for byte with the decoding algorithm carried out step by step.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "tests/host/fixtures.h"
#include "tests/host/plugin_host.h"

namespace {

using host::Bgr;
using host::Bytes;

// A sentinel handle value that the decode helper stores in both host variables before each call,
// so a failed call can be shown to have left them alone.
const HLOCAL kUntouched = reinterpret_cast<HLOCAL>(static_cast<uintptr_t>(0x5A5A5A5A));

// The flag word's input bit: the source is a path (and an offset), or bytes in memory.
constexpr spi_flags kFile = 0;
constexpr spi_flags kMemory = SPI_FLAG_MEMORY_INPUT;

// Picture lines in a full decode: each of the 224 source rows becomes two lines.
constexpr size_t kFullLines = 448;
// Picture lines in a preview: one line per source row, with no interpolation.
constexpr size_t kPreviewLines = 224;
// Bytes per block row: 640 pixels of 3 bytes (B, G, R), already a multiple of 4, so rows carry no
// padding.
constexpr size_t kRow = 1920;

// Each test gets the marusk plugin loaded, its four exports resolved and a scratch directory;
// expect_nothing_left comes from the leak-checked base.
class Marusk : public host::LeakCheckedTest {
protected:
    host::Plugin plugin{host::plugin_file("marusk")};
    spi_IsSupported is_supported = plugin.get<spi_IsSupported>("IsSupported");
    spi_GetPictureInfo get_picture_info = plugin.get<spi_GetPictureInfo>("GetPictureInfo");
    spi_GetPicture get_picture = plugin.get<spi_GetPicture>("GetPicture");
    spi_GetPicture get_preview = plugin.get<spi_GetPicture>("GetPreview");
    host::ScratchDir dir;

    void SetUp() override {
        // The base SetUp runs only once every export resolved; a failed ASSERT here returns before
        // it.
        ASSERT_TRUE(is_supported && get_picture_info && get_picture && get_preview);
        LeakCheckedTest::SetUp();
    }

    struct Result {
        spi_result code = 99;
        Bytes header;
        Bytes pixels;
    };

    // One call as a host makes it. On failure the host's variables must stay untouched.
    Result decode(bool full, const char *source, spi_offset offset, spi_flags flag, spi_progress progress = nullptr,
                  spi_user user_value = 0) {
        // Both variables start as the sentinel, so a failure that writes either one is caught
        // below.
        HLOCAL header = kUntouched, pixels = kUntouched;
        Result r;
        // GetPicture and GetPreview share one signature, so the same argument list drives both.
        r.code = (full ? get_picture : get_preview)(source, offset, flag, &header, &pixels, progress, user_value);
        if (r.code == SPI_OK) {
            // Only on success are the two handles turned into byte vectors for comparison.
            r.header = host::take_block(header);
            r.pixels = host::take_block(pixels);
        } else {
            EXPECT_EQ(header, kUntouched);
            EXPECT_EQ(pixels, kUntouched);
        }
        return r;
    }

    Result decode_memory(bool full, const Bytes &bytes) {
        // With the memory flag the offset argument carries the byte count, not a position.
        return decode(full, reinterpret_cast<const char *>(bytes.data()), static_cast<spi_offset>(bytes.size()), SPI_FLAG_MEMORY_INPUT);
    }

    Result decode_file(bool full, const Bytes &bytes, spi_offset offset = 0) {
        // Every file decode rewrites the same PIC.B16 name in the scratch directory.
        const std::string path = dir / "PIC.B16";
        host::write_file(path, bytes);
        // Here the offset is the position in the file where reading starts.
        return decode(full, path.c_str(), offset, kFile);
    }
};

// ---------------------------------------------------------------------------------------
// Decoding: crafted pictures that make each rule visible, compared whole with the
// step-by-step algorithm and checked on the lines where the rule shows.

struct Crafted {
    const char *name;
    std::function<host::B16()> make;
    // Checks on the decoded pixel block (full or preview), beside the whole-block comparison.
    std::function<void(const Bytes &pixels, bool full)> check;
};

// Every source word set to the same value, giving a picture of one colour.
host::B16 filled(uint16_t word) {
    host::B16 p;
    p.fill(word);
    return p;
}

// Each entry is decoded full and as a preview, from memory and from a file, and compared whole
// with the reference before its own check runs.
const Crafted kCrafted[] = {
    {"all zero is black", [] { return host::B16(); },
     [](const Bytes &px, bool) {
         // Every byte is zero, including the spare row at the end of the block.
         for (uint8_t b : px) ASSERT_EQ(b, 0);
     }},
    {"0x7FFF is white", [] { return filled(0x7FFF); },
     [](const Bytes &px, bool full) {
         // Only the picture lines are checked; the spare row after them is covered by
         // HeaderBlockAndSpareRow.
         const size_t lines = full ? kFullLines : kPreviewLines;
         for (size_t i = 0; i < lines * kRow; ++i) ASSERT_EQ(px[i], 255) << i;
     }},
    {"bit 15 is ignored: 0xFFFF is white", [] { return filled(0xFFFF); },
     [](const Bytes &px, bool full) {
         const size_t lines = full ? kFullLines : kPreviewLines;
         // Bit 15 is masked off, so 0xFFFF yields the same white as 0x7FFF.
         for (size_t i = 0; i < lines * kRow; ++i) ASSERT_EQ(px[i], 255) << i;
     }},
    {"channels and level table entries",
     [] {
         host::B16 p;
         // Word layout, as the expected colours show: bits 0 to 4 give red, bits 5 to 9 green,
         // bits 10 to 14 blue. The last word also sets bit 15 to show it changes nothing. Levels
         // 3, 7, 24 and 28 test individual table entries.
         const uint16_t words[] = {0x001F, 0x7C00, 0x03E0, 3 << 10 | 3 << 5 | 3, 7 << 10 | 24 << 5 | 28,
                                   28 << 10 | 7 << 5 | 24, 0x8000 | 24 << 10 | 28 << 5 | 7};
         for (size_t x = 0; x < sizeof words / sizeof *words; ++x) p.set(x, 0, words[x]);
         return p;
     },
     [](const Bytes &px, bool full) {
         const size_t lines = full ? kFullLines : kPreviewLines;
         const size_t y = full ? 1 : 0; // full: source row 0 is line 1 (and line 0)
         EXPECT_EQ(host::pixel_at(px, lines, 0, y), (Bgr{0, 0, 255}));
         EXPECT_EQ(host::pixel_at(px, lines, 1, y), (Bgr{255, 0, 0}));
         EXPECT_EQ(host::pixel_at(px, lines, 2, y), (Bgr{0, 255, 0}));
         // Level 3 gives 25; this and the values below match level × 255 / 31 rounded to nearest
         // (3 × 255 / 31 = 24.7, which rounds to 25).
         EXPECT_EQ(host::pixel_at(px, lines, 3, y), (Bgr{25, 25, 25}));
         // The rounded table, not bit replication (24, 57, 198, 231).
         EXPECT_EQ(host::pixel_at(px, lines, 4, y), (Bgr{58, 197, 230}));
         // Blue 28, green 7, red 24 → B 230, G 58, R 197: the same entries in rotated channels.
         EXPECT_EQ(host::pixel_at(px, lines, 5, y), (Bgr{230, 58, 197}));
         EXPECT_EQ(host::pixel_at(px, lines, 6, y), (Bgr{197, 230, 58}));
     }},
    {"the first two words of the top line",
     [] {
         host::B16 p;
         p.set(0, 0, 0x7C00);
         p.set(1, 0, 0x001F);
         return p;
     },
     [](const Bytes &px, bool full) {
         // The block is stored bottom up, so the picture's top line is block row lines − 1, for
         // example 447 in a full decode.
         const size_t top = (full ? kFullLines : kPreviewLines) - 1;
         // Blue word 0x7C00 gives bytes B, G, R = 255, 0, 0; red word 0x001F gives 0, 0, 255.
         const uint8_t expected[6] = {255, 0, 0, 0, 0, 255};
         EXPECT_EQ(Bytes(px.begin() + top * kRow, px.begin() + top * kRow + 6), Bytes(expected, expected + 6));
     }},
    {"white over black: the interpolated line rounds down",
     [] {
         host::B16 p;
         p.fill_row(0, 0x7FFF);
         return p;
     },
     [](const Bytes &px, bool full) {
         if (full) {
             EXPECT_EQ(host::pixel_at(px, kFullLines, 0, 0), (Bgr{255, 255, 255}));
             EXPECT_EQ(host::pixel_at(px, kFullLines, 639, 1), (Bgr{255, 255, 255}));
             EXPECT_EQ(host::pixel_at(px, kFullLines, 5, 2), (Bgr{127, 127, 127}));
             EXPECT_EQ(host::pixel_at(px, kFullLines, 5, 3), (Bgr{0, 0, 0}));
         } else {
             EXPECT_EQ(host::pixel_at(px, kPreviewLines, 0, 0), (Bgr{255, 255, 255}));
             EXPECT_EQ(host::pixel_at(px, kPreviewLines, 0, 1), (Bgr{0, 0, 0}));
         }
     }},
    {"the bottom line is source row 223",
     [] {
         host::B16 p;
         // Only the last source row is red, which shows where it lands at the bottom of each
         // decode.
         p.fill_row(223, 0x001F);
         return p;
     },
     [](const Bytes &px, bool full) {
         if (full) {
             EXPECT_EQ(host::pixel_at(px, kFullLines, 10, 447), (Bgr{0, 0, 255}));
             EXPECT_EQ(host::pixel_at(px, kFullLines, 10, 446), (Bgr{0, 0, 127}));
             EXPECT_EQ(host::pixel_at(px, kFullLines, 10, 445), (Bgr{0, 0, 0}));
         } else {
             EXPECT_EQ(host::pixel_at(px, kPreviewLines, 10, 223), (Bgr{0, 0, 255}));
             EXPECT_EQ(host::pixel_at(px, kPreviewLines, 10, 222), (Bgr{0, 0, 0}));
         }
     }},
    {"every row its own colour keeps its order",
     [] {
         host::B16 p;
         // Red is always 31; blue is y mod 32 and green is y / 32 (0 to 6), so each of the 224
         // rows gets a distinct word.
         for (size_t y = 0; y < 224; ++y) p.fill_row(y, static_cast<uint16_t>((y % 32) << 10 | (y / 32) << 5 | 31));
         return p;
     },
     [](const Bytes &px, bool full) {
         for (size_t y = 0; y < 224; ++y) {
             const Bgr want = host::word_colour(static_cast<uint16_t>((y % 32) << 10 | (y / 32) << 5 | 31));
             if (full) {
                 ASSERT_EQ(host::pixel_at(px, kFullLines, 320, 2 * y + 1), want) << "source row " << y;
             } else {
                 ASSERT_EQ(host::pixel_at(px, kPreviewLines, 320, y), want) << "source row " << y;
             }
         }
     }},
    {"random words", [] { return host::random_b16(12345); }, [](const Bytes &, bool) {}},
    {"more random words", [] { return host::random_b16(0xBADC0FFE); }, [](const Bytes &, bool) {}},
};

TEST_F(Marusk, DecodesCraftedPicturesExactlyFromMemoryAndFromFiles) {
    for (const Crafted &c : kCrafted) {
        const Bytes source = c.make().bytes;
        for (bool full : {true, false}) {
            // The reference result depends only on the source and the mode, so it is computed once
            // for the memory run and the file run alike.
            const host::Decoded want = host::reference_decode(source, full);
            for (bool from_file : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (full ? ", full" : ", preview") + (from_file ? ", file" : ", memory"));
                const Result got = from_file ? decode_file(full, source) : decode_memory(full, source);
                ASSERT_EQ(got.code, SPI_OK);
                EXPECT_EQ(got.header, want.header);
                ASSERT_EQ(got.pixels.size(), want.pixels.size());
                // EXPECT_TRUE on the comparison stops a mismatch from printing both blocks of
                // hundreds of thousands of bytes.
                EXPECT_TRUE(got.pixels == want.pixels) << "pixel blocks differ";
                c.check(got.pixels, full);
            }
        }
    }
    expect_nothing_left();
}

// The header block is a 40-byte record laid out like a Windows BITMAPINFOHEADER, followed by one
// 4-byte colour entry. Full and preview differ only in height, image size and the value at offset
// 24.
TEST_F(Marusk, HeaderBlockAndSpareRow) {
    const Bytes source = host::random_b16(7).bytes;
    const Result full = decode_memory(true, source);
    const Result preview = decode_memory(false, source);
    ASSERT_EQ(full.code, SPI_OK);
    ASSERT_EQ(preview.code, SPI_OK);
    struct Field {
        size_t offset;
        uint32_t full, preview;
    } fields[] = {{0, 40, 40},         {4, 640, 640},       {8, 448, 224},         {16, 0, 0},
                  {20, 862080, 432000}, {24, 1, 2},          {28, 1, 1},            {32, 1u << 24, 1u << 24},
                  {36, 0, 0}};
    // 44 bytes: the 40-byte record plus one colour entry.
    ASSERT_EQ(full.header.size(), 44u);
    ASSERT_EQ(preview.header.size(), 44u);
    for (const Field &f : fields) {
        EXPECT_EQ(host::le32(&full.header[f.offset]), f.full) << "offset " << f.offset;
        EXPECT_EQ(host::le32(&preview.header[f.offset]), f.preview) << "offset " << f.offset;
    }
    for (const Result *r : {&full, &preview}) {
        EXPECT_EQ(host::le16(&r->header[12]), 1u);
        EXPECT_EQ(host::le16(&r->header[14]), 24u);
        EXPECT_EQ(Bytes(r->header.begin() + 40, r->header.end()), (Bytes{255, 255, 255, 0}));
    }
    // 862080 = 449 × 1920 and 432000 = 225 × 1920: each block holds one row more than its picture
    // lines.
    ASSERT_EQ(full.pixels.size(), 862080u);
    ASSERT_EQ(preview.pixels.size(), 432000u);
    // Full: the spare row stays zero. Preview: it holds source row 111, which is the
    // picture's line 111 counted from the top, block row 112.
    EXPECT_EQ(Bytes(full.pixels.end() - kRow, full.pixels.end()), Bytes(kRow, 0));
    EXPECT_EQ(Bytes(preview.pixels.end() - kRow, preview.pixels.end()),
              Bytes(preview.pixels.begin() + 112 * kRow, preview.pixels.begin() + 113 * kRow));
}

// The file is exactly 286720 bytes, so reading from an offset reaches end of file early. The
// decode still succeeds, treating the bytes it never read as zero words.
TEST_F(Marusk, FileInputReadsFromTheOffsetAndLeavesWhatIsNotReadZero) {
    const Bytes source = host::random_b16(99).bytes;
    struct Case {
        spi_offset offset;
        size_t skipped; // bytes of the file before the read starts; the rest of the front is zero
    } cases[] = {{0, 0}, {1, 1}, {1000, 1000}, {286720, 286720}, {500000, 286720},
                 // A negative offset is a position of 2 GiB or more, past this file's end.
                 {-1, 286720}, {static_cast<spi_offset>(INT32_MIN), 286720}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // Expected input: the file's bytes from the offset on, moved to the front.
        Bytes front(source.begin() + static_cast<std::ptrdiff_t>(c.skipped), source.end());
        // Zeros fill the tail up to a full picture, matching what the plugin does not read.
        front.resize(source.size(), 0);
        for (bool full : {true, false}) {
            const Result got = decode_file(full, source, c.offset);
            ASSERT_EQ(got.code, SPI_OK);
            EXPECT_TRUE(got.pixels == host::reference_decode(front, full).pixels);
        }
    }
    expect_nothing_left();
}

// ---------------------------------------------------------------------------------------
// Inputs that are refused: a defined code, nothing allocated, nothing left open.

TEST_F(Marusk, WrongSizesAndMissingFilesAllocateNothing) {
    // 286720 = 640 × 224 × 2 bytes, the only size accepted; the other files sit one byte on either
    // side of it.
    const Bytes picture(286720, 0);
    host::write_file(dir / "short.b16", Bytes(286719, 0));
    host::write_file(dir / "long.b16", Bytes(286721, 0));
    host::write_file(dir / "empty.b16", Bytes());
    host::make_dir(dir / "folder.b16");
    host::make_dir(dir / "wild");
    host::write_file(dir / "wild/only.b16", picture);
    // A sparse 4 GiB file, whose size does not fit in 32 bits; the case is added only if the
    // platform could create it.
    const bool huge = host::make_sparse_file(dir / "huge.b16", uint64_t(1) << 32);
    const std::string wildcard = dir / "wild/*.b16"; // found with the right size, but no file has that name

    struct Case {
        const char *what;
        const char *source;
        spi_offset offset;
        spi_flags flag;
        spi_result code;
    };
    const std::string short_file = dir / "short.b16", long_file = dir / "long.b16", empty = dir / "empty.b16",
                      folder = dir / "folder.b16", missing = dir / "missing.b16", huge_file = dir / "huge.b16";
    const char *bytes = reinterpret_cast<const char *>(picture.data());
    // Wrong sizes, a null memory pointer and a folder give SPI_NOT_SUPPORTED. A path that cannot
    // be opened, including a null or empty one, gives SPI_OPEN_FAILED.
    std::vector<Case> cases = {
        {"memory, one byte short", bytes, 286719, kMemory, SPI_NOT_SUPPORTED},
        {"memory, one byte long", bytes, 286721, kMemory, SPI_NOT_SUPPORTED},
        {"memory, no bytes", bytes, 0, kMemory, SPI_NOT_SUPPORTED},
        {"memory, negative size", bytes, -286720, kMemory, SPI_NOT_SUPPORTED},
        {"memory, null pointer", nullptr, 286720, kMemory, SPI_NOT_SUPPORTED},
        {"file of 286,719 bytes", short_file.c_str(), 0, kFile, SPI_NOT_SUPPORTED},
        {"file of 286,721 bytes", long_file.c_str(), 0, kFile, SPI_NOT_SUPPORTED},
        {"empty file", empty.c_str(), 0, kFile, SPI_NOT_SUPPORTED},
        {"file of 286,721 bytes with offset 1", long_file.c_str(), 1, kFile, SPI_NOT_SUPPORTED},
        {"a folder", folder.c_str(), 0, kFile, SPI_NOT_SUPPORTED},
        {"missing file", missing.c_str(), 0, kFile, SPI_OPEN_FAILED},
        {"null path", nullptr, 0, kFile, SPI_OPEN_FAILED},
        {"empty path", "", 0, kFile, SPI_OPEN_FAILED},
        {"found but cannot be opened", wildcard.c_str(), 0, kFile, SPI_OPEN_FAILED},
    };
    if (huge) cases.push_back({"file of 4 GiB", huge_file.c_str(), 0, kFile, SPI_NOT_SUPPORTED});
    // Allocation count snapshot taken before any of the refused calls.
    const host::Allocations allocated = host::allocations();
    for (const Case &c : cases) {
        for (bool full : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (full ? ", full" : ", preview"));
            // Each refusal must also leave the sentinel in both host variables, which decode
            // checks.
            EXPECT_EQ(decode(full, c.source, c.offset, c.flag).code, c.code);
            expect_nothing_left();
        }
    }
    // Only the unopenable file gets as far as allocating (and frees both blocks).
    EXPECT_EQ(host::allocations().count, allocated.count + (host::can_count_blocks() ? 4u : 0u));
}

// A null header or pixel pointer is refused before any output, and the non-null variable keeps the
// sentinel.
TEST_F(Marusk, NullHostVariablesAreRefused) {
    const Bytes picture(286720, 0);
    HLOCAL block = kUntouched;
    for (spi_GetPicture call : {get_picture, get_preview}) {
        EXPECT_EQ(call(reinterpret_cast<const char *>(picture.data()), 286720, kMemory, nullptr, &block, nullptr, 0),
                  SPI_NOT_SUPPORTED);
        EXPECT_EQ(call(reinterpret_cast<const char *>(picture.data()), 286720, kMemory, &block, nullptr, nullptr, 0),
                  SPI_NOT_SUPPORTED);
    }
    EXPECT_EQ(block, kUntouched);
    expect_nothing_left();
}

TEST_F(Marusk, AllocationAndLockFailuresReleaseWhatWasObtained) {
    if (!host::can_inject_faults()) GTEST_SKIP() << "the system's LocalAlloc cannot be made to fail";
    const Bytes source = host::random_b16(3).bytes;
    host::write_file(dir / "PIC.B16", source);
    const std::string path = dir / "PIC.B16";
    struct Case {
        const char *what;
        // arm makes the nth LocalAlloc or lock fail; 0 disarms it.
        void (*arm)(unsigned);
        unsigned nth;
        spi_result code;
    } cases[] = {
        {"pixel block allocation", host::fail_alloc, 1, SPI_ALLOC_FAILED},
        {"header block allocation", host::fail_alloc, 2, SPI_ALLOC_FAILED},
        {"pixel block lock", host::fail_lock, 1, SPI_LOCK_FAILED},
        {"header block lock", host::fail_lock, 2, SPI_LOCK_FAILED},
    };
    for (const Case &c : cases) {
        for (bool full : {true, false}) {
            for (bool from_file : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (full ? ", full" : ", preview") + (from_file ? ", file" : ", memory"));
                // The fault is armed just before the plugin call and disarmed right after, so the
                // checks that follow run with normal allocation.
                c.arm(c.nth);
                const Result r = from_file ? decode(full, path.c_str(), 0, kFile) : decode_memory(full, source);
                c.arm(0);
                EXPECT_EQ(r.code, c.code);
                // Whichever step failed, any block already obtained must have been released.
                expect_nothing_left();
            }
        }
    }
}

TEST_F(Marusk, ADecodeAllocatesExactlyItsTwoBlocks) {
    if (!host::can_count_blocks()) GTEST_SKIP() << "allocations are counted by our own platform layer only";
    const Bytes source = host::random_b16(5).bytes;
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "preview");
        const host::Allocations start = host::allocations();
        ASSERT_EQ(decode_file(full, source).code, SPI_OK);
        const host::Allocations end = host::allocations();
        // Exactly two allocations, the pixel block and the header block, with nothing temporary
        // left behind.
        EXPECT_EQ(end.count - start.count, 2u);
        // Pixel block plus the 44-byte header: 449 rows or 225 rows of 1920 bytes.
        EXPECT_EQ(end.bytes - start.bytes, full ? 862080u + 44u : 432000u + 44u);
    }
}

// ---------------------------------------------------------------------------------------
// The progress callback.

struct Recorder {
    // Each report as received: numerator, denominator and the user value passed through.
    std::vector<std::tuple<int32_t, int32_t, spi_user>> calls;
    size_t cancel_at = 0; // 1-based report that answers "cancel"; 0 never
};

// A non-zero return asks the plugin to cancel; with cancel_at 0 the size, which is at least 1
// after each push, never matches.
int32_t SPI_CALL record_progress(int32_t numerator, int32_t denominator, spi_user user_value) {
    // The user value is the Recorder's address, cast through spi_user by the tests.
    Recorder *r = reinterpret_cast<Recorder *>(user_value);
    r->calls.emplace_back(numerator, denominator, user_value);
    return r->calls.size() == r->cancel_at ? 1 : 0;
}

TEST_F(Marusk, ProgressIsReportedAtItsPointsWithTheUserValue) {
    const Bytes source = host::random_b16(11).bytes;
    Recorder full_run, preview_run;
    const spi_user full_user = reinterpret_cast<spi_user>(&full_run);
    const spi_user preview_user = reinterpret_cast<spi_user>(&preview_run);
    const char *bytes = reinterpret_cast<const char *>(source.data());
    ASSERT_EQ(decode(true, bytes, 286720, kMemory, record_progress, full_user).code, SPI_OK);
    ASSERT_EQ(decode(false, bytes, 286720, kMemory, record_progress, preview_user).code, SPI_OK);
    using Call = std::tuple<int32_t, int32_t, spi_user>;
    // A full decode reports 0/1 before decoding and 1/1 at the end.
    EXPECT_EQ(full_run.calls, (std::vector<Call>{Call{0, 1, full_user}, Call{1, 1, full_user}}));
    // A preview reports once, with a zero denominator.
    EXPECT_EQ(preview_run.calls, (std::vector<Call>{Call{0, 0, preview_user}}));
}

TEST_F(Marusk, CancellingAtAnyReportFreesBothBlocksAndLeavesTheHostVariables) {
    const Bytes source = host::random_b16(13).bytes;
    host::write_file(dir / "PIC.B16", source);
    const std::string path = dir / "PIC.B16";
    struct Case {
        bool full;
        size_t cancel_at;
    } cases[] = {{true, 1}, {true, 2}, {false, 1}};
    for (const Case &c : cases) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(c.full ? "full" : "preview") + ", report " + std::to_string(c.cancel_at) +
                         (from_file ? ", file" : ", memory"));
            Recorder r;
            r.cancel_at = c.cancel_at;
            const Result got =
                from_file ? decode(c.full, path.c_str(), 0, kFile, record_progress, reinterpret_cast<spi_user>(&r))
                          : decode(c.full, reinterpret_cast<const char *>(source.data()), 286720, kMemory,
                                   record_progress, reinterpret_cast<spi_user>(&r));
            // Cancelling even at the final 1/1 report still ends the call with SPI_CANCELLED, with
            // no blocks handed over.
            EXPECT_EQ(got.code, SPI_CANCELLED);
            EXPECT_EQ(r.calls.size(), c.cancel_at) << "no report after the cancel";
            expect_nothing_left();
        }
    }
}

// ---------------------------------------------------------------------------------------
// IsSupported and GetPictureInfo.

TEST_F(Marusk, IsSupportedGoesByTheExtensionOnceAHandleYieldsAByte) {
    // A 10-byte file: enough for the handle to yield at least one byte.
    host::write_file(dir / "content", Bytes(10, 1));
    host::write_file(dir / "empty", Bytes());
    // For the in-memory cases the second argument is a pointer to these bytes, not a file handle.
    const Bytes first_bytes(2048, 0);
    const spi_source pointer = reinterpret_cast<spi_source>(first_bytes.data());

    enum Source { content, empty, null_handle, bytes_in_memory };
    struct Case {
        const char *path;
        Source source;
        int32_t answer;
    } cases[] = {
        {"PIC.B16", content, 1},           {"pic.b16", content, 1},        {"C:\\DATA\\X.b16", content, 1},
        {"dir/x.B16", content, 1},         {".b16", content, 1},           {"PIC.B16X", content, 0},
        {"PIC.B1", content, 0},            {"PIC", content, 0},            {"C:\\DIR.B16\\FILE", content, 0},
        {"PIC.B16.", content, 0},          {"PIC.B16 ", content, 0},       {"", content, 0},
        {nullptr, content, 0},             {"B16", content, 0},            {"PIC.\xC2\x31\x36", content, 0},
        {"PIC.B16", empty, 0},             {"PIC.B16", null_handle, 0},    {"PIC.B16", bytes_in_memory, 1},
        {"PIC.b16", bytes_in_memory, 1},   {"PIC.TXT", bytes_in_memory, 0}, {"", bytes_in_memory, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " source " + std::to_string(c.source));
        // A new handle is opened for every case, so each read starts at the beginning of its file.
        if (c.source == content || c.source == empty) {
            host::FileHandle h(dir / (c.source == content ? "content" : "empty"));
            ASSERT_TRUE(h.valid());
            EXPECT_EQ(is_supported(c.path, h.value()), c.answer);
        } else {
            // The null_handle case passes 0; bytes in memory are judged by the name alone.
            EXPECT_EQ(is_supported(c.path, c.source == null_handle ? 0 : pointer), c.answer);
        }
    }
}

// Each call reads up to 2048 bytes and advances the handle even when the name is rejected. A call
// answers 1 only if the name matches and the read got at least one byte.
TEST_F(Marusk, IsSupportedReadsFromTheHandleWhateverTheName) {
    host::write_file(dir / "five-thousand", Bytes(5000, 7));
    host::FileHandle h(dir / "five-thousand");
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(is_supported("NOTES.TXT", h.value()), 0);
    EXPECT_EQ(h.position(), 2048u);
    EXPECT_EQ(is_supported("PIC.B16", h.value()), 1);
    EXPECT_EQ(h.position(), 4096u);
    EXPECT_EQ(is_supported("PIC.B16", h.value()), 1); // 904 bytes left: still at least one
    EXPECT_EQ(h.position(), 5000u);
    EXPECT_EQ(is_supported("PIC.B16", h.value()), 0); // nothing left to read
}

TEST_F(Marusk, GetPictureInfoGivesTheSameRecordForEveryInput) {
    // Bytes 8 and 12 hold 640 and 448 as little-endian 32-bit words; 16-bit values 1, 1 and 24
    // follow. The rest of the first 22 bytes is zero.
    const Bytes expected_start = {0, 0, 0, 0, 0, 0, 0, 0, 0x80, 2, 0, 0, 0xC0, 1, 0, 0, 1, 0, 1, 0, 24, 0};
    const char *sources[] = {"missing/nowhere.b16", "", nullptr};
    for (const char *source : sources) {
        for (spi_flags flag : {kFile, kMemory, 0xFFFFFFFFu}) {
            SCOPED_TRACE(flag);
            // Four guard bytes past the record show that nothing is written beyond it.
            uint8_t record[sizeof(spi_picture_info) + 4];
            std::memset(record, 0x55, sizeof record);
            // The source, offset and flag are all ignored; even a missing path or a null source
            // gives the same record.
            EXPECT_EQ(get_picture_info(source, 12345, flag, reinterpret_cast<spi_picture_info *>(record)), SPI_OK);
            EXPECT_EQ(Bytes(record, record + 22), expected_start);
            EXPECT_EQ(Bytes(record + 22, record + sizeof(spi_picture_info)), Bytes(sizeof(HLOCAL), 0)) << "no text block";
            EXPECT_EQ(Bytes(record + sizeof(spi_picture_info), record + sizeof record), Bytes(4, 0x55));
        }
    }
    // Only a null record pointer is refused.
    EXPECT_EQ(get_picture_info("x.b16", 0, kFile, nullptr), SPI_NOT_SUPPORTED);
    expect_nothing_left();
}

TEST_F(Marusk, APreviewOfAFileOfTheWrongSizeIsRefusedThoughItsNameIsTaken) {
    host::write_file(dir / "WRONG.B16", Bytes(1000, 1));
    host::FileHandle h(dir / "WRONG.B16");
    const std::string path = dir / "WRONG.B16";
    // IsSupported accepts the file on its name and a readable byte; only the decode checks the
    // 286720-byte size.
    EXPECT_EQ(is_supported(path.c_str(), h.value()), 1);
    EXPECT_EQ(decode(false, path.c_str(), 0, kFile).code, SPI_NOT_SUPPORTED);
}

} // namespace
