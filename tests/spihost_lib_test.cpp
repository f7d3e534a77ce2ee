// spihost's rules, each reached directly in spihost_lib with a table of cases: reading a
// command's words, what reaches the terminal, names to stored bytes, the judgement of
// names shared by pack and verify, the 32-bit limits, entry selection, extract's output
// names and the manifest. The end-to-end tests run the same rules through the program.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/bind_writer.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/manifest.h"
#include "tools/spihost/names.h"
#include "tools/spihost/options.h"

namespace {

using namespace spihost;

// The callback given to read_command_words sees only the options the reader leaves to it. It
// returns 1 when it took the option, 0 when the option is not its own, and -1 when a value is
// missing. Both 0 and -1 end in kExitUsage. -q and -v are never passed to it, which is why "seen"
// stays empty for "-vq". A letter that takes a value swallows the rest of its bundle: "-kCout"
// yields -k, then -C with the value "out".
TEST(SpihostOptions, ShortOptionsBundleAndTakeAttachedValuesAsGetoptsDo) {
    struct Case {
        std::vector<std::string> words;
        std::string seen; // each option the command took, with its value
        std::vector<std::string> operands;
        // The shared flags that read_command_words sets on Options itself.
        bool quiet, verbose;
        // kReadOn when reading went on normally; otherwise the exit status the command must end
        // with.
        int status;
    } cases[] = {
        {{"-vq", "a.tbl"}, "", {"a.tbl"}, true, true, kReadOn},
        {{"-Cout", "a.tbl"}, "-C=out;", {"a.tbl"}, false, false, kReadOn},
        {{"-kCout"}, "-k;-C=out;", {}, false, false, kReadOn},
        {{"-qx", "*.TXT", "a.tbl"}, "-x=*.TXT;", {"a.tbl"}, true, false, kReadOn},
        {{"-C", "-dir"}, "-C=-dir;", {}, false, false, kReadOn}, // a separate value may start with '-'
        {{"--", "-vq"}, "", {"-vq"}, false, false, kReadOn},   // after "--", words are operands
        {{"-"}, "", {"-"}, false, false, kReadOn},             // "-" alone is an operand
        {{"-vz"}, "", {}, false, true, kExitUsage},            // an unknown letter in a bundle
        {{"-C"}, "", {}, false, false, kExitUsage},            // a value missing
    };
    for (const Case &c : cases) {
        // No case has empty words; the guard only keeps the trace from indexing an empty vector.
        SCOPED_TRACE(c.words.empty() ? std::string() : c.words[0]);
        Options options;
        std::vector<std::string> operands;
        std::string seen;
        const int status = read_command_words(c.words, "extract", "", &options, &operands,
                                              [&](const std::string &w, Words *words) {
                                                  std::string value;
                                                  // The comma expression appends to seen and then
                                                  // returns 1.
                                                  if (w == "-k") return seen += "-k;", 1;
                                                  if (w != "-C" && w != "-x") return 0;
                                                  // value fails when no word is left after the option,
                                                  // as in the {"-C"} case, and the callback reports
                                                  // that with -1.
                                                  if (!words->value(w, &value)) return -1;
                                                  seen += w + "=" + value + ";";
                                                  return 1;
                                              });
        EXPECT_EQ(status, c.status);
        // After a usage error the other fields are not compared, so the verbose flag of the "-vz"
        // row is never asserted.
        if (status != kReadOn) continue;
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(operands, c.operands);
        EXPECT_EQ(options.quiet, c.quiet);
        EXPECT_EQ(options.verbose, c.verbose);
    }
}

// Control bytes and DEL become %XX, and so does every byte that is not part of a valid UTF-8
// sequence, overlong forms included. The newline ending a message is kept. In "\x95\x5C" only the
// stray continuation byte 0x95 is escaped, while 0x5C stays a backslash.
TEST(SpihostNames, NothingReachesTheTerminalRaw) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"README.TXT", "README.TXT"},
        {"ESC\x1B[31m.TXT", "ESC%1B[31m.TXT"},
        {"DEL\x7F", "DEL%7F"},
        {"line\n", "line\n"},                            // the message's own line end
        {"\xE8\xA1\xA8\xE7\xA4\xBA.B16", "\xE8\xA1\xA8\xE7\xA4\xBA.B16"}, // UTF-8 stays
        {"\x95\x5C.B16", "%95\\.B16"},                   // a byte that is not UTF-8 is escaped
        {"\xC0\xAF", "%C0%AF"},                          // an overlong form too
    };
    for (const auto &c : cases) EXPECT_EQ(escaped_for_terminal(c.text), c.shown) << c.shown;
}

TEST(SpihostNames, TypedNamesBecomeStoredBytesOrNameTheCharacterThatCannot) {
    const struct {
        std::string text;
        // Whether %XX in the typed text stands for one byte; false for the name of a real file,
        // where "%20" is kept literally.
        bool escapes;
        bool ok;
        // The stored bytes when the conversion succeeds; otherwise a part of the reason, matched
        // as a substring.
        std::string stored_or_why;
    } cases[] = {
        {"README.TXT", true, true, "README.TXT"},
        {"\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.TXT", true, true, "\x83\x5C\x83\x74\x83\x67.TXT"}, // ソフト
        {"A%1B.TXT", true, true, "A\x1B.TXT"},
        {"SALE%20.TXT", false, true, "SALE%20.TXT"}, // a real file's name: no escapes
        {"\xC3\xA9.TXT", true, false, "has a character with no code page 932 form: U+00E9 (\xC3\xA9)"},
        {"E\xCC\x81.TXT", true, false, "U+0301, a combining mark of a decomposed (NFD) name"},
        {"\xE3\x81\x8B\xE3\x82\x99.TXT", true, false, "U+3099, a combining mark"}, // か + dakuten, as macOS writes
        {"\xFF.TXT", true, false, "is not UTF-8 text (byte %FF)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string stored, why;
        // A failure leaves its cause in why. The cause names the character by code point and UTF-8
        // bytes, and calls a combining mark out as such instead of composing it.
        EXPECT_EQ(display_to_stored(c.text, NameEncoding::cp932, &stored, &why, c.escapes), c.ok);
        if (c.ok) {
            EXPECT_EQ(stored, c.stored_or_why);
        } else {
            EXPECT_NE(why.find(c.stored_or_why), std::string::npos) << why;
        }
    }
}

// pack refuses what verify calls a problem; names alike are what an original archive may
// hold: the judgement tells them apart, and both commands take it from here.
TEST(SpihostNames, OneJudgementOfNamesForPackAndVerify) {
    const struct {
        const char *what;
        std::vector<std::string> names;
        // A hazard is a name unsafe to write on its own. A non-hazard is a clash with an earlier
        // entry, reported at the later index (1), with the earlier name quoted in the rule.
        std::vector<std::pair<size_t, bool>> findings; // entry, hazard
        // Empty when there are no findings.
        const char *rule;                              // of the first finding
    } cases[] = {
        {"plain names", {"README.TXT", "\x83\x5C\x83\x74.TXT", "NAME."}, {}, ""},
        {"empty", {""}, {{0, true}}, "cannot be written safely"},
        {"dots only", {"..."}, {{0, true}}, "cannot be written safely"},
        {"a separator", {"A\\B.TXT"}, {{0, true}}, "cannot be written safely"},
        {"a colon", {"C:X.TXT"}, {{0, true}}, "cannot be written safely"},
        {"a control byte", {"A\x1B.TXT"}, {{0, true}}, "cannot be written safely"},
        {"0x5C as a second byte", {"\x83\x5C.TXT"}, {}, ""},
        {"a device name", {"CON.TXT"}, {{0, true}}, "is a device name on Windows"},
        {"a device name in lower case", {"com1.bin"}, {{0, true}}, "is a device name on Windows"},
        {"not quite a device", {"CONS.TXT", "COM0.TXT", "LPT10.TXT"}, {}, ""},
        {"the same name twice", {"A.TXT", "A.TXT"}, {{1, false}}, "has the same name as A.TXT"},
        {"alike but for case", {"A.TXT", "a.txt"}, {{1, false}}, "differs only in case from A.TXT"},
        {"full-width letters alike", {"\x82\x60.TXT", "\x82\x81.TXT"}, {{1, false}}, "differs only in case"},
        {"Greek letters alike", {"\x83\x9F.TXT", "\x83\xBF.TXT"}, {{1, false}}, "differs only in case"},
        {"Cyrillic letters alike, across the gap at 0x7F", {"\x84\x4F.TXT", "\x84\x80.TXT"}, {{1, false}}, "differs only in case"},
        {"a second byte is no letter", {"\x83\x41.TXT", "\x83\x61.TXT"}, {}, ""}, // ア and ヂ
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument maps an entry index to a name; here it returns the same names that
        // are judged.
        const std::vector<NameFinding> found = judge_names(c.names, [&](size_t i) { return c.names[i]; });
        // ASSERT, so the loop below never indexes past the shorter vector.
        ASSERT_EQ(found.size(), c.findings.size());
        for (size_t k = 0; k < found.size(); ++k) {
            EXPECT_EQ(found[k].index, c.findings[k].first);
            EXPECT_EQ(found[k].hazard, c.findings[k].second);
        }
        // Only the first finding's rule is compared, by substring.
        if (!found.empty()) {
            EXPECT_NE(found[0].rule.find(c.rule), std::string::npos) << found[0].rule;
        }
    }
}

// Each field is checked on its own: the start must be below 2^32 and the size at most 2^32 - 1.
// Their sum may pass 4 GiB, as in the third case, where the sum is 2^33 - 2 and the entry still
// fits.
TEST(SpihostArchiveView, OffsetsAndSizesMustFit32Bits) {
    const uint64_t k4GiB = uint64_t(1) << 32;
    const struct {
        uint64_t start, size;
        const char *breach; // empty: fits
    } cases[] = {
        {0, 0, ""},
        {k4GiB - 1, 1, ""},          // the last byte an offset can name
        {k4GiB - 1, k4GiB - 1, ""},  // the largest entry, from the last offset
        {k4GiB, 0, "would start at byte 4,294,967,296 of the data file; data offsets must be below 4 GiB"},
        {k4GiB, 1, "would start at byte 4,294,967,296"},
        {0, k4GiB, "is 4,294,967,296 bytes; an entry holds at most 4 GiB - 1"},
    };
    for (const auto &c : cases) {
        const std::string breach = field_limit_breach(c.start, c.size);
        // An empty C string is the "fits" case.
        if (!*c.breach) {
            EXPECT_EQ(breach, "") << c.start << " + " << c.size;
        } else {
            EXPECT_NE(breach.find(c.breach), std::string::npos) << breach;
        }
    }
}

// find matches exact names first; only when none match does it take every case-insensitive match.
// Patterns follow the same two steps. "@N" names the record starting at byte N, so only the given
// positions (multiples of 19) hit, and a number too large for any position hits nothing. Typed
// UTF-8 is converted to code page 932 before matching, which lets "ソフト.txt" reach entry 4.
TEST(SpihostArchiveView, WordsSelectEntriesByOneCaseRule) {
    Selection selection({"README.TXT", "DUP.TXT", "dup.txt", "PIC.B16", "\x83\x5C\x83\x74\x83\x67.TXT"},
                        {0, 19, 38, 57, 76}, NameEncoding::cp932);
    const struct {
        std::string word;
        std::vector<size_t> hits;
        const char *why; // when none
    } cases[] = {
        {"README.TXT", {0}, ""},
        {"readme.txt", {0}, ""},          // without regard to case when nothing matches exactly
        {"DUP.TXT", {1}, ""},             // exactly first
        {"Dup.Txt", {1, 2}, ""},          // then every entry alike
        {"*.txt", {2}, ""},               // patterns too: exactly first
        {"*.b16", {3}, ""},               // then without regard to case
        {"@57", {3}, ""},
        {"@58", {}, "no record starts at that position"},
        {"@99999999999999999999999", {}, "no record starts at that position"},
        {"\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.txt", {4}, ""},
        {"NONE.TXT", {}, "no entry of that name in the bind table"},
        {"\xC3\xA9.TXT", {}, "has a character with no code page 932 form: U+00E9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        std::string why;
        EXPECT_EQ(selection.find(c.word, c.word, &why), c.hits);
        if (c.hits.empty()) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    // -x follows the same rule as the names it leaves out.
    selection.select_all();
    selection.exclude("*.txt", "*.txt");
    selection.exclude("pic.b16", "pic.b16");
    EXPECT_EQ(selection.chosen(), (std::vector<size_t>{0, 1, 4}));
}

// A name that is already output gets _2, _3, … before its extension. A suffix that another entry
// owns is skipped: the second D.TXT becomes D_3.TXT because the third entry is D_2.TXT. An empty
// name becomes "@" plus its position, and dots and slashes are escaped.
TEST(SpihostArchiveView, ExtractsOutputNamesAreOneRule) {
    const struct {
        const char *what;
        std::vector<std::string> names;
        bool ignores_case;
        std::vector<std::string> leaves;
    } cases[] = {
        {"distinct", {"A.TXT", "B.TXT"}, false, {"A.TXT", "B.TXT"}},
        {"the same name", {"DUP.TXT", "DUP.TXT"}, false, {"DUP.TXT", "DUP_2.TXT"}},
        {"alike where case is ignored", {"A.TXT", "a.txt"}, true, {"A.TXT", "a_2.txt"}},
        {"apart where it is not", {"A.TXT", "a.txt"}, false, {"A.TXT", "a.txt"}},
        {"an entry's own name is never given to another", {"D.TXT", "D.TXT", "D_2.TXT"}, false,
         {"D.TXT", "D_3.TXT", "D_2.TXT"}},
        {"an empty name", {""}, false, {"@0"}},
        {"dots", {"..", "A/B.TXT"}, false, {"%2E%2E", "A%2FB.TXT"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> positions;
        // Positions step by 19, so the empty name in the "an empty name" case is at 0 and leaves
        // "@0".
        for (size_t i = 0; i < c.names.size(); ++i) positions.push_back(static_cast<uint32_t>(19 * i));
        EXPECT_EQ(extract_leaves(c.names, positions, c.ignores_case), c.leaves);
    }
}

// What list --json writes, pack --manifest reads back: names with quotes and
// backslashes, control bytes and bytes that are not code page 932.
TEST(SpihostManifest, WhatIsWrittenReadsBack) {
    // Each pair holds the name as listed (escaped) and its stored bytes; "%1B" and "%FF" stand for
    // single bytes.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"A\"B.TXT", "A\"B.TXT"}, {"A\\B.TXT", "A\\B.TXT"}, {"ESC%1B.TXT", "ESC\x1B.TXT"}, {"%FF.X", "\xFF.X"}};
    const std::string path = "spihost_lib_test_manifest.json";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < entries.size(); ++i)
        write_manifest_entry(f, i, entries[i].first, entries[i].second, 7, static_cast<uint32_t>(19 * i));
    write_manifest_end(f, entries.size());
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    std::string text;
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
    // The file is removed before any assertion can return early, so no run leaves it behind.
    std::remove(path.c_str());
    // "stored" is hexadecimal of the stored bytes: 'A', '"', 'B' are 41 22 42. Only that prefix is
    // checked, while the name keeps its quote escaped as JSON.
    EXPECT_NE(text.find("{\"name\": \"A\\\"B.TXT\", \"stored\": \"41224"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"name\": \"A\\\\B.TXT\""), std::string::npos) << text;

    std::vector<ManifestEntry> back;
    std::string error;
    // has_stored is set because every written entry carries "stored"; names come back escaped,
    // stored bytes raw.
    ASSERT_TRUE(read_manifest(text, &back, &error)) << error;
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(back[i].name, entries[i].first);
        EXPECT_TRUE(back[i].has_stored);
        EXPECT_EQ(back[i].stored, entries[i].second);
    }
}

// Each failure names its cause. Examples are the byte offset of invalid JSON, a top level that is
// not an array, and entries counted from 1 that lack a string "name". An odd-length hex string and
// a lone surrogate escape are also refused.
TEST(SpihostManifest, WhatIsNotAListingIsRefusedWithItsCause) {
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"[", "is not valid JSON (at byte 1)"},
        {"{\"name\": \"A.TXT\"}", "is not a listing"},
        {"[{\"stored\": \"41\"}]", "entry 1 has no \"name\""},
        {"[{\"name\": \"A.TXT\"}, {\"name\": 7}]", "entry 2 has no \"name\""},
        {"[{\"name\": \"A.TXT\", \"stored\": \"4\"}]", "has a \"stored\" that is not hexadecimal"},
        {"[{\"name\": \"\\ud800\"}]", "is not valid JSON"}, // a lone surrogate
    };
    for (const auto &c : cases) {
        std::vector<ManifestEntry> entries;
        std::string error;
        EXPECT_FALSE(read_manifest(c.text, &entries, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
    std::vector<ManifestEntry> entries;
    std::string error;
    // Unknown members and values of any JSON type are accepted, which shows the refusals above
    // come from the rules they name.
    EXPECT_TRUE(read_manifest("[{\"name\": \"A.TXT\", \"size\": 7, \"extra\": [true, null, -1.5e3]}]", &entries, &error))
        << "the control: other members are left alone; " << error;
}

} // namespace
