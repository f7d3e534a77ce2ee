// Round trips for people who mod: spihost pack, replace, encode and verify, end to end as
// a user runs them, checked through the real plug-ins (spihost list, extract and convert)
// in the tree under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "tests/host/fixtures.h"
#include "tests/host/picture_files.h"

namespace {

using host::Bytes;
namespace fs = std::filesystem;

using Outcome = host::CommandOutcome;
using host::text_of;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

Bytes text_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

class RoundTrip : public ::testing::Test {
protected:
    host::ScratchDir dir;

    // Runs spihost with the arguments (no shell quoting needed: no spaces in them).
    Outcome spihost(const std::string &arguments) {
#if defined(_WIN32)
        return spihost_with("spihost.exe " + arguments);
#else
        return spihost_with("./spihost " + arguments);
#endif
    }

    // Runs a command line that starts spihost, capturing its output.
    Outcome spihost_with(const std::string &command_line) { return host::run_command(command_line, dir.path()); }

#if !defined(_WIN32)
    // Runs spihost through the shell after `setup` (shell commands ending in "; ").
    Outcome spihost_limited(const std::string &setup, const std::string &arguments) {
        return spihost_with("sh -c \"" + setup + "exec ./spihost " + arguments + "\"");
    }
#endif

    // A bind archive made here, records and data exactly as given.
    struct Record {
        std::string stored; // 11 bytes
        uint32_t offset;
        uint32_t size;
    };
    void write_archive(const std::string &table, const std::vector<Record> &records, const Bytes &data) {
        Bytes t;
        for (const Record &r : records) {
            const Bytes b = host::table_record(r.stored, r.offset, r.size);
            t.insert(t.end(), b.begin(), b.end());
        }
        host::write_file(table, t);
        host::write_file(table.substr(0, table.size() - 4) + ".dat", data);
    }

    // Every file below the scratch folder with its bytes (large files by size only).
    std::map<std::string, Bytes> snapshot() {
        std::map<std::string, Bytes> files;
        for (const std::string &name : dir.contents()) {
            const std::string path = dir / name;
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) {
                files[name] = text_bytes("<folder>");
            } else if (fs::file_size(path, ec) > (16u << 20)) {
                files[name] = text_bytes("<" + std::to_string(fs::file_size(path, ec)) + " bytes>");
            } else {
                files[name] = host::read_file(path);
            }
        }
        return files;
    }
};

// The B16 words with bit 15 cleared, as the encoder writes them.
Bytes without_bit15(Bytes b16) {
    for (size_t i = 0; i < b16.size(); i += 2) b16[i] &= 0x7F;
    return b16;
}

// A 24-bit or 32-bit BMP of RGB rows (top line first), bottom-up or top-down; a 32-bit
// pixel's fourth byte is 0x77, unused as the header has no masks.
Bytes bmp_of(const Bytes &rgb, int width, int height, bool top_down, int bits = 24) {
    const size_t stride = (static_cast<size_t>(width) * (bits / 8) + 3) & ~size_t(3);
    Bytes f(54 + stride * height, 0);
    f[0] = 'B';
    f[1] = 'M';
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(2, static_cast<uint32_t>(f.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(top_down ? -height : height));
    f[26] = 1;
    f[28] = static_cast<uint8_t>(bits);
    const size_t bytes = static_cast<size_t>(bits / 8);
    for (int y = 0; y < height && (bits == 24 || bits == 32) && !rgb.empty(); ++y) {
        uint8_t *row = &f[54 + stride * static_cast<size_t>(top_down ? y : height - 1 - y)];
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            row[bytes * x] = p[2];
            row[bytes * x + 1] = p[1];
            row[bytes * x + 2] = p[0];
            if (bits == 32) row[bytes * x + 3] = 0x77;
        }
    }
    return f;
}

// A PNG of the given colour type (2 RGB, 6 RGBA, 3 palette indices) and bit depth, with
// extra chunks (PLTE, tRNS) before its image data, which is stored uncompressed: enough
// for inputs the tests make up. `pixels` holds the rows as the format stores them.
struct Chunk {
    const char *type;
    Bytes body;
};
Bytes png_of(const Bytes &pixels, int width, int height, int color_type, int depth = 8,
             const std::vector<Chunk> &extra = {}) {
    auto crc32 = [](const uint8_t *p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    auto put32 = [](Bytes &out, uint32_t v) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char *type, const Bytes &body) {
        put32(png, static_cast<uint32_t>(body.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        png.insert(png.end(), typed.begin(), typed.end());
        put32(png, crc32(typed.data(), typed.size()));
    };
    Bytes header;
    put32(header, static_cast<uint32_t>(width));
    put32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(color_type), 0, 0, 0});
    chunk("IHDR", header);
    for (const Chunk &c : extra) chunk(c.type, c.body);
    Bytes raw; // each row: filter byte 0, then the pixels
    const int samples = color_type == 6 ? 4 : color_type == 2 ? 3 : 1;
    const size_t row = static_cast<size_t>(width) * samples * depth / 8;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + y * row, pixels.begin() + (y + 1) * row);
    }
    Bytes z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                           static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    }
    put32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

// The same PNG with one byte of its image data flipped (the chunk's CRC left as it was).
Bytes flipped_in_idat(Bytes png) {
    for (size_t at = 8; at + 8 <= png.size();) {
        const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            png[at + 8 + length / 2] ^= 0x04;
            break;
        }
        at += 12 + length;
    }
    return png;
}

// The same PNG with a header that claims another size (its CRC made to fit).
Bytes claiming_size(Bytes png, uint32_t width, uint32_t height) {
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 12; i < 12 + 4 + 13; ++i) {
        c ^= png[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    c = ~c;
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    return png;
}

const Bytes kReadme = text_bytes("hello\r\n");

TEST_F(RoundTrip, PackThenListAndExtractGivesTheInputsBack) {
    host::make_dir(dir / "in");
    const Bytes picture = host::random_b16(1).bytes;
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    host::write_file(dir / "in/README.TXT", kReadme);
    host::write_file(dir / "in/PIC.B16", picture);
    host::write_file(dir / "in/EMPTY.DAT", Bytes());
    host::write_file(dir / "in/A.BIN", data);

    const Outcome pack = spihost("pack " + (dir / "in") + " -o " + (dir / "bind0.tbl"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.err, dir / "bind0.tbl" + ": 4 entries packed, 287,727 bytes in " + (dir / "bind0.dat") + "\n");

    // Name order, entries side by side from offset 0.
    const Bytes table = host::concat({host::table_record("A       BIN", 0, 1000),
                                      host::table_record("EMPTY   DAT", 1000, 0),
                                      host::table_record("PIC     B16", 1000, 286720),
                                      host::table_record("README  TXT", 287720, 7)});
    EXPECT_EQ(host::read_file(dir / "bind0.tbl"), table);
    EXPECT_EQ(host::read_file(dir / "bind0.dat"), host::concat({data, picture, kReadme}));

    const Outcome list = spihost("list " + (dir / "bind0.tbl") + " --json");
    EXPECT_EQ(list.status, 0) << list.err;
    for (const char *name : {"\"A.BIN\"", "\"EMPTY.DAT\"", "\"PIC.B16\"", "\"README.TXT\""})
        EXPECT_TRUE(contains(list.out, name)) << name << "\n" << list.out;
    const Outcome extract = spihost("extract " + (dir / "bind0.tbl") + " -C " + (dir / "out"));
    EXPECT_EQ(extract.status, 0) << extract.err;
    for (const char *name : {"README.TXT", "PIC.B16", "EMPTY.DAT", "A.BIN"})
        EXPECT_EQ(host::read_file(dir / "out/" + name), host::read_file(dir / "in/" + name)) << name;
}

TEST_F(RoundTrip, PackStoresNamesInCodePage932) {
    // The input file is named in UTF-8, created through a wide name on Windows.
    host::make_dir(dir / "in");
    const std::string kana = "\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.TXT"; // ソフト.TXT
    {
        std::ofstream out(fs::u8path(dir / "in/" + kana), std::ios::binary);
        out.write(reinterpret_cast<const char *>(kReadme.data()), static_cast<std::streamsize>(kReadme.size()));
    }
    const Outcome pack = spihost("pack " + (dir / "in") + " -o " + (dir / "bind0.tbl"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(host::read_file(dir / "bind0.tbl"), host::table_record("\x83\x5C\x83\x74\x83\x67  TXT", 0, 7));
    const Outcome extract = spihost("extract " + (dir / "bind0.tbl") + " -C " + (dir / "out"));
    EXPECT_EQ(extract.status, 0) << extract.err;
    std::ifstream back(fs::u8path(dir / "out/" + kana), std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()), kReadme);
}

TEST_F(RoundTrip, ExtractThenPackWithTheManifestReproducesAGapFreeArchive) {
    // Table order differs from name order; an empty entry, a blank extension, a code page
    // 932 name and one with a byte that is not code page 932 (a lone lead byte) among them.
    const Bytes picture = host::random_b16(2).bytes;
    Bytes all = host::concat({kReadme, picture, text_bytes("zzz"), text_bytes("kana"), text_bytes("odd")});
    write_archive(dir / "bind3.tbl",
                  {{"ZETA    TXT", 0, 7},
                   {"EMPTY      ", 7, 0},
                   {"PIC     B16", 7, 286720},
                   {"ALPHA   BIN", 286727, 3},
                   {"\x83\x5C\x83\x74\x83\x67  TXT", 286730, 4},
                   {"A\x81      BIN", 286734, 3}},
                  all);
    const Outcome list = spihost("list " + (dir / "bind3.tbl") + " --json");
    ASSERT_EQ(list.status, 0) << list.err;
    host::write_file(dir / "bind3.json", list.out);
    const Outcome extract = spihost("extract " + (dir / "bind3.tbl") + " -C " + (dir / "files"));
    ASSERT_EQ(extract.status, 0) << extract.err;
    host::make_dir(dir / "re");
    const Outcome pack =
        spihost("pack " + (dir / "files") + " --manifest " + (dir / "bind3.json") + " -o " + (dir / "re/bind3.tbl"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(host::read_file(dir / "re/bind3.tbl"), host::read_file(dir / "bind3.tbl"));
    EXPECT_EQ(host::read_file(dir / "re/bind3.dat"), host::read_file(dir / "bind3.dat"));
}

TEST_F(RoundTrip, AnArchiveWithGapsAndSharedDataPacksToOneThatListsAndExtractsTheSame) {
    Bytes data = host::concat({text_bytes("...gap..."), kReadme, text_bytes("tail")});
    write_archive(dir / "bind1.tbl", {{"ONE     TXT", 9, 7}, {"SAME    TXT", 9, 7}, {"PART    TXT", 11, 9}}, data);
    const Outcome list = spihost("list " + (dir / "bind1.tbl") + " --json");
    ASSERT_EQ(list.status, 0) << list.err;
    host::write_file(dir / "bind1.json", list.out);
    ASSERT_EQ(spihost("extract " + (dir / "bind1.tbl") + " -C " + (dir / "files")).status, 0);
    host::make_dir(dir / "re");
    const Outcome pack =
        spihost("pack " + (dir / "files") + " --manifest " + (dir / "bind1.json") + " -o " + (dir / "re/bind1.tbl"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(spihost("list " + (dir / "re/bind1.tbl") + " --json").out, list.out);
    ASSERT_EQ(spihost("extract " + (dir / "re/bind1.tbl") + " -C " + (dir / "again")).status, 0);
    for (const char *name : {"ONE.TXT", "SAME.TXT", "PART.TXT"})
        EXPECT_EQ(host::read_file(dir / "again/" + name), host::read_file(dir / "files/" + name)) << name;
    EXPECT_EQ(host::read_file(dir / "files/PART.TXT"), text_bytes("llo\r\ntail"));
}

TEST_F(RoundTrip, ConvertedPicturesEncodeBackToTheirBytes) {
    const Bytes picture = host::random_b16(3).bytes; // bit 15 set in about half the words
    host::write_file(dir / "PIC.B16", picture);
    struct Case {
        const char *options;
        const char *file;
    } cases[] = {{"", "full.png"}, {"--preview", "preview.png"}, {"--format bmp", "full.bmp"}, {"--preview", "preview.bmp"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome convert = spihost("convert " + (dir / "PIC.B16") + " " + c.options + " -o " + (dir / c.file));
        ASSERT_EQ(convert.status, 0) << convert.err;
        const Outcome encode = spihost("encode -q " + (dir / c.file) + " -o " + (dir / "back.b16"));
        EXPECT_EQ(encode.status, 0) << encode.err;
        EXPECT_EQ(encode.err, "") << "a decoded picture needs no rounding and its made-up lines are as decoding gives";
        EXPECT_TRUE(host::read_file(dir / "back.b16") == without_bit15(picture));
        const Outcome dither = spihost("encode --dither " + (dir / c.file) + " -o " + (dir / "dither.b16"));
        EXPECT_EQ(dither.status, 0) << dither.err;
        EXPECT_TRUE(host::read_file(dir / "dither.b16") == without_bit15(picture)) << "no error to spread";
    }
}

// What picture editors export encodes as the 24-bit BMP of the same pixels does: PNG with
// 16-bit channels or grey, and 32-bit BMP.
TEST_F(RoundTrip, EncodeTakesSixteenBitPngsGreyAndThirtyTwoBitBmps) {
    const uint8_t levels[4] = {0, 58, 197, 255};
    Bytes rgb(640 * 224 * 3), grey(640 * 224), deep(640 * 224 * 6);
    for (size_t i = 0; i < 640 * 224; ++i) {
        grey[i] = levels[(i * 7 / 5) % 4];
        for (size_t c = 0; c < 3; ++c) {
            rgb[i * 3 + c] = levels[(i + c * (i / 640)) % 4];
            deep[i * 6 + c * 2] = deep[i * 6 + c * 2 + 1] = rgb[i * 3 + c]; // v * 257: exactly v in 8 bits
        }
    }
    Bytes grey_rgb(640 * 224 * 3);
    for (size_t i = 0; i < grey_rgb.size(); ++i) grey_rgb[i] = grey[i / 3];
    struct Case {
        const char *file;
        Bytes bytes;
        const Bytes *same_as; // the pixels, as a 24-bit BMP
    } cases[] = {
        {"deep.png", png_of(deep, 640, 224, 2, 16), &rgb},
        {"wide.bmp", bmp_of(rgb, 640, 224, false, 32), &rgb},
        {"grey.png", png_of(grey, 640, 224, 0), &grey_rgb},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        host::write_file(dir / "plain.bmp", bmp_of(*c.same_as, 640, 224, false));
        ASSERT_EQ(spihost("encode " + (dir / "plain.bmp") + " -o " + (dir / "plain.b16")).status, 0);
        host::write_file(dir / c.file, c.bytes);
        const Outcome r = spihost("encode -q " + (dir / c.file) + " -o " + (dir / "other.b16"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(host::read_file(dir / "other.b16") == host::read_file(dir / "plain.b16"));
    }
}

TEST_F(RoundTrip, EncodeRoundsToTheNearestLevelAndSaysWhatItDid) {
    // A gradient of every 8-bit value, as a top-down BMP of the preview's size.
    Bytes rgb(640 * 224 * 3);
    for (size_t i = 0; i < 640 * 224; ++i)
        for (size_t c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<uint8_t>((i % 640) * 255 / 639);
    host::write_file(dir / "grad.bmp", bmp_of(rgb, 640, 224, true));
    const Outcome r = spihost("encode " + (dir / "grad.bmp") + " -o " + (dir / "grad.b16"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "have colours B16 cannot hold")) << r.err;
    const Bytes b16 = host::read_file(dir / "grad.b16");
    ASSERT_EQ(b16.size(), 286720u);
    // Value 4 lies between levels 0 (0) and 1 (8); 12 is nearer 16 (level 2) than 8; 250
    // is nearer 247 (level 30) than 255.
    for (const auto &want : std::vector<std::pair<size_t, unsigned>>{{0, 0}, {639, 31}}) {
        const uint16_t word = static_cast<uint16_t>(b16[want.first * 2] << 8 | b16[want.first * 2 + 1]);
        EXPECT_EQ(word, (want.second << 10) | (want.second << 5) | want.second) << want.first;
    }
    for (size_t x = 0; x < 640; ++x) {
        const unsigned value = rgb[x * 3];
        const unsigned level = b16[x * 2 + 1] & 31;
        const unsigned table[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,  90,  99,  107, 115, 123,
                                    132, 140, 148, 156, 165, 173, 181, 189, 197, 206, 214, 222, 230, 239, 247, 255};
        for (unsigned other = 0; other < 32; ++other)
            ASSERT_LE(std::abs(int(table[level]) - int(value)), std::abs(int(table[other]) - int(value))) << value;
    }

    // A full picture whose even lines were edited: encoded from its odd lines, with a note.
    Bytes full(640 * 448 * 3, 0);
    for (size_t x = 0; x < 640; ++x) full[(2 * 640 + x) * 3] = 255; // line 2 red, lines 1 and 3 black
    host::write_file(dir / "full.bmp", bmp_of(full, 640, 448, false));
    const Outcome f = spihost("encode " + (dir / "full.bmp") + " -o " + (dir / "full.b16"));
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(contains(f.err, "1 of the 224 even lines")) << f.err;
    EXPECT_EQ(host::read_file(dir / "full.b16"), Bytes(286720, 0));
}

TEST_F(RoundTrip, AnEditedPictureReplacedInItsArchiveChangesThatAndNothingElse) {
    const Bytes picture = host::random_b16(4).bytes;
    const Bytes other = host::random_b16(5).bytes;
    write_archive(dir / "bind0.tbl",
                  {{"README  TXT", 0, 7}, {"PIC     B16", 7, 286720}, {"OTHER   B16", 286727, 286720}},
                  host::concat({kReadme, picture, other}));
    const Bytes table_before = host::read_file(dir / "bind0.tbl");

    // Extract, view as the full picture, paint a white square over source rows 10-19.
    ASSERT_EQ(spihost("extract " + (dir / "bind0.tbl") + " PIC.B16 -C " + (dir / "work")).status, 0);
    ASSERT_EQ(spihost("convert " + (dir / "work/PIC.B16") + " -o " + (dir / "work/pic.png")).status, 0);
    int width = 0, height = 0;
    Bytes rgb = host::picture_file_rgb(dir / "work/pic.png", &width, &height);
    ASSERT_EQ(height, 448);
    const Bytes before = rgb;
    for (size_t y = 20; y < 40; ++y)
        for (size_t x = 100; x < 120; ++x)
            for (size_t c = 0; c < 3; ++c) rgb[(y * 640 + x) * 3 + c] = 255;
    host::write_file(dir / "work/pic.png", png_of(rgb, 640, 448, 2));
    const Outcome encode = spihost("encode " + (dir / "work/pic.png") + " -o " + (dir / "work/NEW.B16"));
    ASSERT_EQ(encode.status, 0) << encode.err;
    EXPECT_TRUE(contains(encode.err, "even lines")) << "lines 20-38 were painted too: " << encode.err;

    const Outcome replace = spihost("replace " + (dir / "bind0.tbl") + " PIC.B16=" + (dir / "work/NEW.B16"));
    ASSERT_EQ(replace.status, 0) << replace.err;
    // The archive is whole at every moment: new bytes go where the table refers to
    // nothing, here the end, and the old ones stay until no table refers to them.
    EXPECT_TRUE(contains(replace.err, "1 entry replaced (0 in unused space, 1 at the end")) << replace.err;
    EXPECT_EQ(host::read_file(dir / "bind0.tbl"),
              host::concat({host::table_record("README  TXT", 0, 7), host::table_record("PIC     B16", 2 * 286720 + 7, 286720),
                            host::table_record("OTHER   B16", 286727, 286720)}));
    EXPECT_EQ(host::read_file(dir / "bind0.dat").size(), 3 * 286720u + 7);

    host::B16 expected;
    expected.bytes = without_bit15(picture);
    for (size_t s = 10; s < 20; ++s)
        for (size_t x = 100; x < 120; ++x) expected.set(x, s, 0x7FFF);
    expected.bytes = without_bit15(expected.bytes);
    ASSERT_EQ(spihost("extract " + (dir / "bind0.tbl") + " -C " + (dir / "after")).status, 0);
    EXPECT_TRUE(host::read_file(dir / "after/PIC.B16") == expected.bytes);
    EXPECT_TRUE(host::read_file(dir / "after/OTHER.B16") == other);
    EXPECT_EQ(host::read_file(dir / "after/README.TXT"), kReadme);

    // Viewed again: the square is there and every other line and pixel is as before.
    ASSERT_EQ(spihost("convert " + (dir / "after/PIC.B16") + " -o " + (dir / "after/pic.png")).status, 0);
    const Bytes shown = host::picture_file_rgb(dir / "after/pic.png", &width, &height);
    ASSERT_EQ(shown.size(), rgb.size());
    size_t changed = 0;
    for (size_t y = 0; y < 448; ++y)
        for (size_t x = 0; x < 640; ++x) {
            const bool inside = x >= 100 && x < 120 && y >= 20 && y <= 40;
            const size_t at = (y * 640 + x) * 3;
            if (!inside) {
                ASSERT_TRUE(std::equal(&shown[at], &shown[at] + 3, &before[at])) << x << "," << y;
            } else if (y % 2 == 1) {
                ASSERT_EQ(shown[at], 255) << x << "," << y;
            }
            changed += inside && !std::equal(&shown[at], &shown[at] + 3, &before[at]);
        }
    EXPECT_GT(changed, 0u);

    // A larger content goes to the first place no entry uses that holds it (the picture's
    // earlier place); the others keep their offsets.
    host::write_file(dir / "work/LONG.TXT", text_bytes("a longer readme\r\n"));
    const Outcome longer = spihost("replace " + (dir / "bind0.tbl") + " readme.txt=" + (dir / "work/LONG.TXT"));
    ASSERT_EQ(longer.status, 0) << longer.err;
    EXPECT_TRUE(contains(longer.err, "1 entry replaced (1 in unused space, 0 at the end")) << longer.err;
    EXPECT_EQ(host::read_file(dir / "bind0.tbl"),
              host::concat({host::table_record("README  TXT", 7, 17), host::table_record("PIC     B16", 2 * 286720 + 7, 286720),
                            host::table_record("OTHER   B16", 286727, 286720)}));
    const Bytes data = host::read_file(dir / "bind0.dat");
    EXPECT_EQ(data.size(), 3 * 286720u + 7);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 7), kReadme) << "the old place is left as it was";
    EXPECT_EQ(Bytes(data.begin() + 7, data.begin() + 24), text_bytes("a longer readme\r\n"));
    EXPECT_EQ(spihost("verify " + (dir / "bind0.tbl")).status, 0);
}

TEST_F(RoundTrip, ReplaceKeepsSharedDataForTheEntriesThatShareIt) {
    write_archive(dir / "bind2.tbl", {{"A       TXT", 0, 7}, {"B       TXT", 0, 7}}, kReadme);
    host::write_file(dir / "new.txt", text_bytes("bye"));
    const Outcome r = spihost("replace " + (dir / "bind2.tbl") + " @19=" + (dir / "new.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host::read_file(dir / "bind2.tbl"),
              host::concat({host::table_record("A       TXT", 0, 7), host::table_record("B       TXT", 7, 3)}));
    EXPECT_EQ(host::read_file(dir / "bind2.dat"), host::concat({kReadme, text_bytes("bye")}));
}

// Each refusal leaves every file as it was, names its cause, and has a positive control:
// the same command succeeds once only the refused thing is changed.
TEST_F(RoundTrip, HostileInputsAreRefusedWithTheirCauseAndNothingWritten) {
    host::make_dir(dir / "in");
    host::write_file(dir / "in/README.TXT", kReadme);
    write_archive(dir / "bind0.tbl", {{"README  TXT", 0, 7}, {"DUP     TXT", 7, 1}, {"DUP     TXT", 8, 1}},
                  host::concat({kReadme, text_bytes("ab")}));
    host::write_file(dir / "small.txt", text_bytes("small"));
    Bytes preview_rgb(640 * 224 * 3, 90);

    struct Case {
        const char *what;
        std::vector<std::pair<std::string, Bytes>> files; // made for the refused command
        std::string arguments;
        std::string message;
        std::vector<std::pair<std::string, Bytes>> fix; // what the control changes
        std::string fixed_arguments;                    // or the control's arguments
        int status = 1;                                 // 2: an output that is an input
    };
    const std::string in = dir / "in", out = dir / "out.tbl", table = dir / "bind0.tbl";
    const Case cases[] = {
        {"base too long", {{"in/LONGNAME9.TXT", kReadme}}, "pack " + in + " -o " + out,
         "LONGNAME9.TXT: cannot be stored in a table record: its base (before the dot) is longer than 8 bytes",
         {{"in/LONGNAME9.TXT", {}}, {"in/LONGNAM8.TXT", kReadme}}, ""},
        {"extension too long", {{"in/NAME.TEXT", kReadme}}, "pack " + in + " -o " + out,
         "NAME.TEXT: cannot be stored in a table record: its extension (after the dot) is longer than 3 bytes",
         {{"in/NAME.TEXT", {}}}, ""},
        {"space", {{"in/A B.TXT", kReadme}}, "pack " + in + " -o " + out, "contains a space", {{"in/A B.TXT", {}}}, ""},
        {"two dots", {{"in/A.B.TXT", kReadme}}, "pack " + in + " -o " + out, "more than one dot", {{"in/A.B.TXT", {}}}, ""},
        {"no dot", {{"in/NODOT", kReadme}}, "pack " + in + " -o " + out, "NODOT: cannot be stored in a table record: it has no dot",
         {{"in/NODOT", {}}}, ""},
        {"outside code page 932", {{"in/\xC3\xA9.TXT", kReadme}}, "pack " + in + " -o " + out,
         "has a character with no code page 932 form", {{"in/\xC3\xA9.TXT", {}}}, ""},
        {"a file's %HH is its own", {{"in/SALE%20.TXT", kReadme}, {"in/SALE 1.TXT", kReadme}}, "pack " + in + " -o " + out,
         "SALE 1.TXT: cannot be stored in a table record: it contains a space", {{"in/SALE 1.TXT", {}}}, ""},
#if !defined(_WIN32)
        // Names Windows would not keep apart or not write as files, made where they can be.
        {"names alike but for case", {{"in/A.TXT", kReadme}, {"in/a.txt", kReadme}}, "pack " + in + " -o " + out,
         "a.txt: differs only in case from A.TXT", {{"in/a.txt", {}}}, ""},
        {"a device name", {{"in/CON.TXT", kReadme}}, "pack " + in + " -o " + out, "CON.TXT: is a device name on Windows",
         {{"in/CON.TXT", {}}}, ""},
        {"a control byte", {{"in/A\x1B.TXT", kReadme}}, "pack " + in + " -o " + out,
         "A%1B.TXT: cannot be written safely as a file everywhere", {{"in/A\x1B.TXT", {}}}, ""},
        {"a decomposed name", {{"in/E\xCC\x81.TXT", kReadme}}, "pack " + in + " -o " + out,
         "has a character with no code page 932 form: U+0301, a combining mark of a decomposed (NFD) name",
         {{"in/E\xCC\x81.TXT", {}}}, ""},
#endif
        {"pack over its own input", {{"in/bind9.dat", kReadme}}, "pack " + in + " -o " + (dir / "in/../in/bind9.tbl"),
         "is one of the inputs", {}, "pack " + in + " -o " + (dir / "bind9.tbl"), 2},
        {"pack over its manifest", {{"m.tbl", text_bytes("[{\"name\": \"README.TXT\"}]")}},
         "pack " + in + " --manifest " + (dir / "m.tbl") + " -o " + (dir / "m.tbl"), "is the manifest", {},
         "pack " + in + " --manifest " + (dir / "m.tbl") + " -o " + (dir / "m2.tbl"), 2},
        {"replace: unknown name", {}, "replace " + table + " NOPE.TXT=" + (dir / "small.txt"),
         "NOPE.TXT: no entry of that name", {}, "replace " + table + " README.TXT=" + (dir / "small.txt")},
        {"replace: name outside code page 932", {}, "replace " + table + " \xC3\xA9.TXT=" + (dir / "small.txt"),
         "has a character with no code page 932 form", {}, "replace " + table + " README.TXT=" + (dir / "small.txt")},
        {"replace: ambiguous name", {}, "replace " + table + " DUP.TXT=" + (dir / "small.txt"),
         "DUP.TXT: 2 entries have this name (@19, @38)", {}, "replace " + table + " @38=" + (dir / "small.txt")},
        {"replace: no record at that position", {}, "replace " + table + " @20=" + (dir / "small.txt"),
         "@20: no record starts at that position", {}, "replace " + table + " @19=" + (dir / "small.txt")},
        {"replace: position beyond any number", {}, "replace " + table + " @99999999999999999999999=" + (dir / "small.txt"),
         "no record starts at that position", {}, "replace " + table + " @0=" + (dir / "small.txt")},
        {"replace: missing file", {}, "replace " + table + " README.TXT=" + (dir / "none.txt"), "none.txt: no such file",
         {}, "replace " + table + " README.TXT=" + (dir / "small.txt")},
        {"encode: wrong size", {{"odd.bmp", bmp_of(Bytes(640 * 300 * 3), 640, 300, false)}},
         "encode " + (dir / "odd.bmp") + " -o " + (dir / "odd.b16"),
         "is 640 x 300; a B16 picture is encoded from 640 x 224 (the preview) or 640 x 448 (the full picture)",
         {{"odd.bmp", bmp_of(preview_rgb, 640, 224, false)}}, ""},
        {"encode: 16-bit BMP", {{"deep.bmp", bmp_of(Bytes(), 640, 224, false, 16)}},
         "encode " + (dir / "deep.bmp") + " -o " + (dir / "deep.b16"), "is a 16-bit BMP; encode takes 24-bit and 32-bit BMPs",
         {{"deep.bmp", bmp_of(preview_rgb, 640, 224, false, 32)}}, ""},
        {"encode: transparency", {{"alpha.png", png_of(Bytes(640 * 224 * 4, 100), 640, 224, 6)}},
         "encode " + (dir / "alpha.png") + " -o " + (dir / "alpha.b16"),
         "has 143,360 pixels that are not fully opaque; B16 has no transparency",
         {{"alpha.png", png_of(Bytes(640 * 224 * 4, 255), 640, 224, 6)}}, ""},
        {"encode: palette with transparency",
         {{"palette.png", png_of(Bytes(640 * 224, 0), 640, 224, 3, 8, {{"PLTE", {10, 20, 30}}, {"tRNS", {0}}})}},
         "encode " + (dir / "palette.png") + " -o " + (dir / "palette.b16"), "pixels that are not fully opaque",
         {{"palette.png", png_of(Bytes(640 * 224, 0), 640, 224, 3, 8, {{"PLTE", {10, 20, 30}}, {"tRNS", {255}}})}}, ""},
        {"encode: a flipped byte in the image data", {{"flip.png", flipped_in_idat(png_of(preview_rgb, 640, 224, 2))}},
         "encode " + (dir / "flip.png") + " -o " + (dir / "flip.b16"),
         "flip.png: is a damaged PNG picture: the checksum (CRC) of its IDAT chunk does not match the chunk",
         {{"flip.png", png_of(preview_rgb, 640, 224, 2)}}, ""},
        {"encode: a header of 30000 x 30000", {{"huge.png", claiming_size(png_of(preview_rgb, 640, 224, 2), 30000, 30000)}},
         "encode " + (dir / "huge.png") + " -o " + (dir / "huge.b16"),
         "huge.png: is 30000 x 30000; a B16 picture is encoded from 640 x 224 (the preview) or 640 x 448 (the full picture)",
         {{"huge.png", png_of(preview_rgb, 640, 224, 2)}}, ""},
        {"encode: not a picture", {{"notes.png", kReadme}}, "encode " + (dir / "notes.png") + " -o " + (dir / "n.b16"),
         "is neither a PNG nor a BMP picture", {{"notes.png", png_of(Bytes(640 * 224 * 3, 1), 640, 224, 2)}}, ""},
        {"encode into an archive's data file", {{"self.bmp", bmp_of(preview_rgb, 640, 224, false)}},
         "encode " + (dir / "self.bmp") + " -o " + (dir / "bind0.dat"), "so the output ends in .b16", {},
         "encode " + (dir / "self.bmp") + " -o " + (dir / "self.b16"), 2},
        {"encode over its input", {{"self.b16", bmp_of(preview_rgb, 640, 224, false)}},
         "encode " + (dir / "self.b16") + " -o " + (dir / "./self.b16"), "is the picture being encoded", {},
         "encode " + (dir / "self.b16") + " -o " + (dir / "other.b16"), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &f : c.files) host::write_file(dir / f.first, f.second);
        const auto before = snapshot();
        const Outcome r = spihost(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(snapshot(), before) << "nothing written";

        for (const auto &f : c.fix) {
            if (f.second.empty()) {
                std::remove((dir / f.first).c_str());
            } else {
                host::write_file(dir / f.first, f.second);
            }
        }
        const Outcome control = spihost(c.fixed_arguments.empty() ? c.arguments : c.fixed_arguments);
        EXPECT_EQ(control.status, 0) << control.err;
        // Back to the common start for the next case.
        for (const char *made : {"out.tbl", "out.dat", "bind9.tbl", "bind9.dat", "m2.tbl", "m2.dat", "in/bind9.dat"})
            std::remove((dir / made).c_str());
        write_archive(table, {{"README  TXT", 0, 7}, {"DUP     TXT", 7, 1}, {"DUP     TXT", 8, 1}},
                      host::concat({kReadme, text_bytes("ab")}));
    }
}

// A write that fails part-way (here a file-size limit) or a run killed part-way leaves
// the earlier archive as it was; a failed run also leaves nothing else behind.
TEST_F(RoundTrip, AFailedOrInterruptedRunLeavesTheEarlierArchiveIntact) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a shell's file-size limit (ulimit -f), which Windows does not have";
#else
    host::make_dir(dir / "in");
    host::make_dir(dir / "out");
    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    host::write_file(dir / "in/BIG.BIN", big);
    host::write_file(dir / "in/README.TXT", kReadme);
    write_archive(dir / "out/bind0.tbl", {{"OLD     TXT", 0, 7}}, kReadme);
    host::write_file(dir / "new.bin", big);
    const std::string pack = "pack " + (dir / "in") + " -o " + (dir / "out/bind0.tbl");
    const std::string replace = "replace " + (dir / "out/bind0.tbl") + " OLD.TXT=" + (dir / "new.bin");
    const auto before = snapshot();
    for (const std::string &command : {pack, replace}) {
        SCOPED_TRACE(command);
        // 64 blocks of 512 bytes: the data file cannot be written whole.
        const Outcome failed = spihost_limited("trap '' XFSZ; ulimit -f 64; ", command);
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(contains(failed.err, "File too large")) << failed.err;
        EXPECT_EQ(snapshot(), before) << "nothing changed, nothing left behind";

        // Killed: the table is the earlier one; the next run on the archive takes back what
        // the killed one added and left, and the archive is the earlier one byte for byte.
        const Outcome killed = spihost_limited("ulimit -f 64; ", command);
        EXPECT_NE(killed.status, 0);
        EXPECT_EQ(host::read_file(dir / "out/bind0.tbl"), before.at("out/bind0.tbl"));
        const Outcome next = spihost("verify " + (dir / "out/bind0.tbl"));
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(snapshot(), before) << next.err;
    }
    // The control: without the limit both succeed (replace first: pack makes a new archive).
    EXPECT_EQ(spihost(replace).status, 0);
    EXPECT_EQ(spihost(pack).status, 0);
#endif
}

// Files of 4 GiB and more take no disk space here: they are holes.
TEST_F(RoundTrip, SizesAndOffsetsBeyond32BitsAreRefusedBeforeAnythingIsWritten) {
    host::make_dir(dir / "big");
    host::make_dir(dir / "far");
    host::write_file(dir / "far/C.TXT", kReadme);
    if (!host::make_sparse_file(dir / "big/HUGE.BIN", 1ull << 32) ||
        !host::make_sparse_file(dir / "far/A.BIN", 3ull << 30) || !host::make_sparse_file(dir / "far/B.BIN", 3ull << 30))
        GTEST_SKIP() << "this file system cannot hold sparse files of 4 GiB";
    write_archive(dir / "bind0.tbl", {{"README  TXT", 0, 7}}, kReadme);

    struct Case {
        std::string arguments;
        std::string message;
        std::string file;      // made small for the control
    } cases[] = {
        {"pack " + (dir / "big") + " -o " + (dir / "bind1.tbl"),
         "HUGE.BIN: is 4,294,967,296 bytes; an entry holds at most 4 GiB - 1 (4,294,967,295 bytes)", "big/HUGE.BIN"},
        {"pack " + (dir / "far") + " -o " + (dir / "bind1.tbl"),
         "C.TXT: would start at byte 6,442,450,944 of the data file; data offsets must be below 4 GiB", "far/B.BIN"},
        {"replace " + (dir / "bind0.tbl") + " README.TXT=" + (dir / "big/HUGE.BIN"),
         "README.TXT: its new content is 4,294,967,296 bytes", "big/HUGE.BIN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto before = snapshot();
        const Outcome r = spihost(c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
    // The controls: the same commands with the large file made small.
    std::remove((dir / "far/A.BIN").c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        host::write_file(dir / c.file, text_bytes("now small"));
        const Outcome r = spihost(c.arguments);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(RoundTrip, VerifyReportsEachProblemAndPassesOnlyACleanArchive) {
    const Bytes data = host::concat({kReadme, text_bytes("0123456789")});
    struct Case {
        const char *what;
        std::vector<Record> records;
        Bytes extra; // appended to the table
        int status;
        std::string message;
    } cases[] = {
        {"clean", {{"README  TXT", 0, 7}, {"DIGITS  TXT", 7, 10}}, {}, 0, ": 2 entries, no problems"},
        {"inner spaces, only noted", {{"README  TXT", 0, 7}, {"DI GITS TXT", 7, 10}}, {}, 0,
         "note: DIGITS.TXT (@19) is stored with inner spaces or other padding; a rebuilt archive stores it plainly"},
        {"past the end", {{"README  TXT", 0, 7}, {"DIGITS  TXT", 7, 14}}, {}, 1,
         "DIGITS.TXT (@19): 4 of 14 bytes lie past the end of bind0.dat"},
        {"partial record", {{"README  TXT", 0, 7}, {"DIGITS  TXT", 7, 10}}, Bytes(5, 'x'), 1,
         "its last 5 bytes are not a whole 19-byte record"},
        {"unsafe name", {{"README  TXT", 0, 7}, {"..\\EVIL TXT", 7, 10}}, {}, 1, "..\\EVIL.TXT (@19): cannot be written safely"},
        {"device name", {{"README  TXT", 0, 7}, {"COM1    TXT", 7, 10}}, {}, 1, "COM1.TXT (@19): is a device name on Windows"},
        // What an original archive may hold and pack keeps from its manifest: only noted.
        {"duplicate", {{"README  TXT", 0, 7}, {"README  TXT", 7, 10}}, {}, 0,
         "note: README.TXT (@19) has the same name as README.TXT (@0)"},
        {"case", {{"README  TXT", 0, 7}, {"readme  txt", 7, 10}}, {}, 0,
         "note: readme.txt (@19) differs only in case from README.TXT (@0)"},
        {"case in full-width letters", {{"README  TXT", 0, 7}, {"\x82\x60      TXT", 7, 10}, {"\x82\x81      TXT", 17, 0}}, {}, 0,
         "differs only in case from \xEF\xBC\xA1.TXT (@19)"},
        {"a device name in any case", {{"README  TXT", 0, 7}, {"nul     txt", 7, 10}}, {}, 1, "nul.txt (@19): is a device name"},
        {"a control byte", {{"README  TXT", 0, 7}, {"A\x1B      TXT", 7, 10}}, {}, 1, "A%1B.TXT (@19): cannot be written safely"},
        {"a second byte 0x5C is no separator", {{"README  TXT", 0, 7}, {"\x83\x5C     TXT", 7, 10}}, {}, 0, "no problems"},
        {"overlap", {{"README  TXT", 0, 7}, {"DIGITS  TXT", 5, 10}}, {}, 1, "DIGITS.TXT (@19): overlaps README.TXT (@0) in bytes 5 to 6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_archive(dir / "bind0.tbl", c.records, data);
        if (!c.extra.empty()) host::write_file(dir / "bind0.tbl", host::concat({host::read_file(dir / "bind0.tbl"), c.extra}));
        const Outcome r = spihost("verify " + (dir / "bind0.tbl"));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    std::remove((dir / "bind0.dat").c_str());
    const Outcome missing = spihost("verify " + (dir / "bind0.tbl"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "bind0.dat is missing")) << missing.err;
}

TEST_F(RoundTrip, EveryCommandHasHelpAndUsageErrorsExitWithTwo) {
    for (const char *command : {"pack", "replace", "encode", "verify"}) {
        const Outcome r = spihost(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_TRUE(contains(r.out, std::string("usage: spihost ") + command)) << r.out;
    }
    const std::string cases[] = {
        "pack",
        "pack " + dir.path(),
        "pack " + dir.path() + " -o " + (dir / "x.bin"),
        "pack " + dir.path() + " -o " + (dir / "x.tbl") + " --bogus",
        "replace " + (dir / "bind0.tbl"),
        "replace " + (dir / "bind0.tbl") + " NOEQUALS",
        "encode",
        "encode a.png b.png",
        "encode a.png -o",
        "verify",
        "verify --name-encoding latin1 " + (dir / "bind0.tbl"),
    };
    for (const std::string &arguments : cases) {
        SCOPED_TRACE(arguments);
        const Outcome r = spihost(arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "spihost --help")) << r.err;
    }
}

} // namespace

// The modder's flows as a new user tries them, without renaming a file by hand:
// extract -> edit -> encode -> pack --manifest, and extract --convert -> edit -> encode
// -> pack --manifest or replace. The edit always lands, and stale bytes are never packed
// in silence.
TEST_F(RoundTrip, TheModdersFlowsNeedNoRenaming) {
    const Bytes picture = host::random_b16(6).bytes;
    write_archive(dir / "bind0.tbl", {{"README  TXT", 0, 7}, {"PATTERN B16", 7, 286720}},
                  host::concat({kReadme, picture}));
    const Outcome list = spihost("list --json " + (dir / "bind0.tbl"));
    ASSERT_EQ(list.status, 0) << list.err;
    host::write_file(dir / "bind0.json", list.out);
    // The edit: a picture painted over, and the B16 bytes it encodes to.
    const Bytes edit = png_of(Bytes(640 * 224 * 3, 200), 640, 224, 2);
    host::write_file(dir / "edit.png", edit);
    ASSERT_EQ(spihost("encode " + (dir / "edit.png") + " -o " + (dir / "edit.b16")).status, 0);
    const Bytes edited = host::read_file(dir / "edit.b16");
    auto packed_picture = [&](const std::string &table) {
        const Outcome o = spihost("extract -O " + table + " PATTERN.B16");
        return Bytes(o.out.begin(), o.out.end());
    };

    // Extracted as it is: encode writes the picture over PATTERN.B16, as extract spelled it.
    ASSERT_EQ(spihost("extract " + (dir / "bind0.tbl") + " -C " + (dir / "plain")).status, 0);
    host::write_file(dir / "plain/PATTERN.png", edit);
    const Outcome encode = spihost("encode " + (dir / "plain/PATTERN.png"));
    ASSERT_EQ(encode.status, 0) << encode.err;
    EXPECT_TRUE(contains(encode.err, "PATTERN.B16 (preview")) << encode.err;
    const Outcome pack = spihost("pack " + (dir / "plain") + " --manifest " + (dir / "bind0.json") + " -o " +
                                 (dir / "re1/bind0.tbl"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_TRUE(contains(pack.err, "left out: PATTERN.png")) << pack.err;
    EXPECT_TRUE(packed_picture(dir / "re1/bind0.tbl") == edited);

    // Extracted with --convert: the folder holds PATTERN.png, which pack names with the
    // command that makes its B16; after encode, pack and replace both take the edit.
    ASSERT_EQ(spihost("extract --convert " + (dir / "bind0.tbl") + " -C " + (dir / "conv")).status, 0);
    const Outcome unencoded = spihost("pack " + (dir / "conv") + " --manifest " + (dir / "bind0.json") + " -o " +
                                      (dir / "re2/bind0.tbl"));
    EXPECT_EQ(unencoded.status, 1);
    EXPECT_TRUE(contains(unencoded.err, "PATTERN.png is there: encode it first")) << unencoded.err;
    host::write_file(dir / "conv/PATTERN.png", edit);
    ASSERT_EQ(spihost("encode " + (dir / "conv/PATTERN.png")).status, 0);
    const Outcome repack = spihost("pack " + (dir / "conv") + " --manifest " + (dir / "bind0.json") + " -o " +
                                   (dir / "re2/bind0.tbl"));
    ASSERT_EQ(repack.status, 0) << repack.err;
    EXPECT_TRUE(packed_picture(dir / "re2/bind0.tbl") == edited);
    ASSERT_EQ(spihost("replace " + (dir / "bind0.tbl") + " PATTERN.B16=" + (dir / "conv/PATTERN.b16")).status, 0);
    EXPECT_TRUE(packed_picture(dir / "bind0.tbl") == edited);

#if !defined(_WIN32)
    // Where case matters, an older PATTERN.b16 beside the PATTERN.B16 extract wrote is
    // one file too many for the entry: pack names both and packs neither.
    host::write_file(dir / "plain/PATTERN.b16", picture);
    const Outcome stale = spihost("pack " + (dir / "plain") + " --manifest " + (dir / "bind0.json") + " -o " +
                                  (dir / "re3/bind0.tbl"));
    EXPECT_EQ(stale.status, 1);
    EXPECT_TRUE(contains(stale.err, "the folder holds both PATTERN.B16 and PATTERN.b16")) << stale.err;
    EXPECT_FALSE(host::exists(dir / "re3/bind0.tbl"));
#endif
}

// pack makes the folders of its output, names the files a manifest leaves out, and
// refuses a manifest entry without a name with that cause.
TEST_F(RoundTrip, PackNamesWhatItLeavesOutAndMakesItsFolders) {
    host::make_dir(dir / "in");
    for (const char *name : {"A.TXT", "B.TXT", "C.TXT"}) host::write_file(dir / "in" + "/" + name, kReadme);
    host::write_file(dir / "m.json", std::string("[{\"name\": \"A.TXT\", \"stored\": \"412e545854\"}]"));
    host::write_file(dir / "empty.json", std::string("[{\"name\": \"A.TXT\", \"stored\": \"\"}]"));
    const Outcome empty = spihost("pack " + (dir / "in") + " --manifest " + (dir / "empty.json") + " -o " +
                                  (dir / "new/sub/bind0.tbl"));
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(contains(empty.err, "entry 1 has an empty name, which no table record can hold")) << empty.err;
    EXPECT_FALSE(contains(empty.err, "folder")) << empty.err;
    EXPECT_FALSE(host::exists(dir / "new"));
    const Outcome pack = spihost("pack " + (dir / "in") + " --manifest " + (dir / "m.json") + " -o " +
                                 (dir / "new/sub/bind0.tbl"));
    EXPECT_EQ(pack.status, 0) << pack.err;
    EXPECT_TRUE(contains(pack.err, "2 files of " + (dir / "in") + " not in the manifest are left out: B.TXT, C.TXT"))
        << pack.err;
    EXPECT_EQ(host::read_file(dir / "new/sub/bind0.dat"), kReadme);
}

// An entry's new content that is the archive's own file is an output that is an input
// (exit 2, nothing written); a read-only archive stays read-only when replaced.
TEST_F(RoundTrip, ReplaceNeverTakesTheArchivesOwnFilesAndKeepsTheirMode) {
    write_archive(dir / "bind0.tbl", {{"README  TXT", 0, 7}}, kReadme);
    host::write_file(dir / "small.txt", text_bytes("small"));
    for (const char *own : {"bind0.dat", "bind0.tbl"}) {
        const auto before = snapshot();
        const Outcome r = spihost("replace " + (dir / "bind0.tbl") + " README.TXT=" + (dir / own));
        EXPECT_EQ(r.status, 2) << own;
        EXPECT_TRUE(contains(r.err, "which replace rewrites")) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
#if defined(_WIN32)
    EXPECT_EQ(spihost("replace " + (dir / "bind0.tbl") + " README.TXT=" + (dir / "small.txt")).status, 0);
#else
    chmod((dir / "bind0.dat").c_str(), 0444);
    chmod((dir / "bind0.tbl").c_str(), 0440);
    EXPECT_EQ(spihost("replace " + (dir / "bind0.tbl") + " README.TXT=" + (dir / "small.txt")).status, 0);
    struct stat data, table;
    ASSERT_EQ(stat((dir / "bind0.dat").c_str(), &data), 0);
    ASSERT_EQ(stat((dir / "bind0.tbl").c_str(), &table), 0);
    EXPECT_EQ(data.st_mode & 0777, 0444u);
    EXPECT_EQ(table.st_mode & 0777, 0440u);
#endif
    // Past what the table referred to (the archive is whole at every moment); the old
    // bytes stay until no table refers to them.
    EXPECT_EQ(host::read_file(dir / "bind0.dat"), host::concat({kReadme, text_bytes("small")}));
}

// verify -q says only what is wrong: nothing for a clean archive or one with notes only.
TEST_F(RoundTrip, VerifyQuietSaysOnlyWhatIsWrong) {
    const Bytes data = host::concat({kReadme, text_bytes("0123456789")});
    const struct {
        std::vector<Record> records;
        int status;
        const char *quiet_err; // all of standard error with -q
    } cases[] = {
        {{{"README  TXT", 0, 7}}, 0, ""},
        {{{"README  TXT", 0, 7}, {"readme  txt", 7, 10}}, 0, ""},
        {{{"README  TXT", 0, 7}, {"DIGITS  TXT", 7, 14}}, 1,
         ": DIGITS.TXT (@19): 4 of 14 bytes lie past the end of bind0.dat (17 bytes)\n"},
    };
    for (const auto &c : cases) {
        write_archive(dir / "bind0.tbl", c.records, data);
        const Outcome quiet = spihost("verify -q " + (dir / "bind0.tbl"));
        EXPECT_EQ(quiet.status, c.status);
        EXPECT_EQ(quiet.out, "");
        if (*c.quiet_err) {
            EXPECT_TRUE(contains(quiet.err, c.quiet_err)) << quiet.err;
            EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
        } else {
            EXPECT_EQ(quiet.err, "");
        }
        EXPECT_NE(spihost("verify " + (dir / "bind0.tbl")).err, "") << "the control: without -q, a summary";
    }
}

// An original archive may hold names alike but for case. Where the disk ignores case,
// extract writes the second as a_2.txt; pack --manifest finds each entry's own file by
// extract's rule and gives the archive back byte for byte, with a note; verify notes
// the names and passes the archive.
TEST_F(RoundTrip, NamesAlikeButForCaseComeBackByteForByte) {
    write_archive(dir / "bind0.tbl", {{"A       TXT", 0, 7}, {"a       txt", 7, 5}},
                  host::concat({kReadme, text_bytes("lower")}));
    const Outcome list = spihost("list --json " + (dir / "bind0.tbl"));
    host::write_file(dir / "bind0.json", list.out);
    ASSERT_EQ(spihost("extract " + (dir / "bind0.tbl") + " -C " + (dir / "files")).status, 0);
    const Outcome pack = spihost("pack " + (dir / "files") + " --manifest " + (dir / "bind0.json") + " -o " +
                                 (dir / "re/bind0.tbl"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_TRUE(contains(pack.err, "note: a.txt: differs only in case from A.TXT")) << pack.err;
    EXPECT_EQ(host::read_file(dir / "re/bind0.tbl"), host::read_file(dir / "bind0.tbl"));
    EXPECT_EQ(host::read_file(dir / "re/bind0.dat"), host::read_file(dir / "bind0.dat"));
    const Outcome verify = spihost("verify " + (dir / "re/bind0.tbl"));
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(contains(verify.err, "note: a.txt (@19) differs only in case from A.TXT (@0)")) << verify.err;
}
