// The lookup answers exactly as converting each record's name and handing it to the
// platform's lstrcmpA / lstrcmpiA does (under Wine: the system's own comparisons), for
// every printable-ASCII single-character change of a set of names, on either side of
// the comparison, and for their case variants; names with other bytes are judged the
// same way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/bind_table.h"

namespace {

// Stored names (8 + 3 bytes, space-padded), chosen for their shapes: full base and
// extension, short ones, no extension, a zero inside the base, punctuation that some
// locales sort specially, digits and a byte above 0x7F.
const char *const kStoredNames[] = {
    "README  TXT", "A       B16", "DETAIL  B16", "F00012  DAT", "CO-OP   TXT", "IT'S    DOC",
    "X_Y~Z   !#$", "NOEXT      ", "AB\0CDEF TXT", "MIX.ED  a-b", "ab      \xB2\xDD\xC1",
};

std::vector<uint8_t> record_of(const std::string &stored) {
    std::vector<uint8_t> record(kTableRecordSize, 0);
    for (size_t i = 0; i < kTableNameBytes && i < stored.size(); ++i) record[i] = static_cast<uint8_t>(stored[i]);
    return record;
}

std::string converted(const std::vector<uint8_t> &record) {
    char name[kNameTextSize];
    convert_name(record.data(), name);
    return name;
}

bool system_says_equal(const std::string &a, const std::string &b, bool ignore_case) {
    return (ignore_case ? lstrcmpiA(a.c_str(), b.c_str()) : lstrcmpA(a.c_str(), b.c_str())) == 0;
}

// Every wanted name one printable character away from `name` (changed, inserted or
// removed), and its case variants: each letter's case swapped, all upper, all lower.
std::vector<std::string> neighbours(const std::string &name) {
    std::vector<std::string> out{name};
    for (size_t i = 0; i <= name.size(); ++i) {
        for (int c = 0x20; c <= 0x7E; ++c) {
            if (i < name.size()) {
                std::string changed = name;
                changed[i] = static_cast<char>(c);
                out.push_back(changed);
            }
            std::string inserted = name;
            inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char>(c));
            out.push_back(inserted);
        }
        if (i < name.size()) out.push_back(std::string(name).erase(i, 1));
    }
    std::string upper = name, lower = name;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        if (!letter) continue;
        std::string swapped = name;
        swapped[i] = static_cast<char>(c ^ 0x20);
        out.push_back(swapped);
        upper[i] = static_cast<char>(c & ~0x20);
        lower[i] = static_cast<char>(c | 0x20);
    }
    out.push_back(upper);
    out.push_back(lower);
    return out;
}

struct Mismatch {
    std::string name, wanted;
    bool ignore_case;
};

void expect_agreement(const std::vector<uint8_t> &record, const std::string &wanted, std::vector<Mismatch> *mismatches) {
    for (bool ignore_case : {false, true}) {
        const bool want = system_says_equal(converted(record), wanted, ignore_case);
        const bool got = last_matching_record(record.data(), 1, wanted.c_str(), ignore_case) == 0;
        if (got != want) mismatches->push_back({converted(record), wanted, ignore_case});
    }
}

std::string shown(const std::vector<Mismatch> &mismatches) {
    std::string text;
    for (size_t i = 0; i < mismatches.size() && i < 20; ++i)
        text += "  '" + mismatches[i].name + "' vs '" + mismatches[i].wanted + "'" +
                (mismatches[i].ignore_case ? " ignoring case\n" : "\n");
    return text;
}

// The wanted name varies around each stored name's converted form.
TEST(NameLookup, AgreesWithTheSystemOnWantedNamesOneCharacterAway) {
    std::vector<Mismatch> mismatches;
    size_t matches = 0;
    for (const char *stored : kStoredNames) {
        const std::vector<uint8_t> record = record_of(std::string(stored, kTableNameBytes));
        for (const std::string &wanted : neighbours(converted(record))) {
            expect_agreement(record, wanted, &mismatches);
            matches += last_matching_record(record.data(), 1, wanted.c_str(), true) == 0;
        }
    }
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " disagreements, among them:\n" << shown(mismatches);
    // The variants include the names themselves and their case variants, so the
    // comparison is seen to say "equal" as well as "different".
    EXPECT_GT(matches, 0u);
}

// The stored bytes vary: every position of the record's name takes every printable
// character (and a zero, and a byte above 0x7F), against the unchanged name and its case
// variants.
TEST(NameLookup, AgreesWithTheSystemOnStoredNamesOneCharacterAway) {
    std::vector<Mismatch> mismatches;
    for (const char *stored : kStoredNames) {
        const std::string original(stored, kTableNameBytes);
        const std::string name = converted(record_of(original));
        std::vector<std::string> wanted{name};
        std::string lower = name;
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        wanted.push_back(lower);
        for (size_t i = 0; i < kTableNameBytes; ++i) {
            std::vector<int> bytes{0x00, 0x7F, 0x80, 0xB2, 0xE4, 0xFF};
            for (int c = 0x20; c <= 0x7E; ++c) bytes.push_back(c);
            for (int c : bytes) {
                std::vector<uint8_t> record = record_of(original);
                record[i] = static_cast<uint8_t>(c);
                for (const std::string &w : wanted) expect_agreement(record, w, &mismatches);
                expect_agreement(record, converted(record), &mismatches);
            }
        }
    }
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " disagreements, among them:\n" << shown(mismatches);
}

// Wanted names with bytes outside printable ASCII go to the system whatever the records
// hold; the last of several equal records is the answer.
TEST(NameLookup, WantedNamesWithOtherBytesAndRepeatedRecords) {
    std::vector<uint8_t> records;
    const char *const stored[] = {"README  TXT", "\xB2\xDD      TXT", "readme  txt", "README  TXT", "\x01" "A      TXT"};
    for (const char *s : stored) {
        const std::vector<uint8_t> r = record_of(std::string(s, kTableNameBytes));
        records.insert(records.end(), r.begin(), r.end());
    }
    const size_t n = sizeof stored / sizeof stored[0];
    struct Case {
        const char *wanted;
        bool ignore_case;
    } cases[] = {{"README.TXT", false}, {"readme.txt", false}, {"readme.TXT", true}, {"\xB2\xDD.TXT", false},
                 {"\xB2\xDD.txt", true}, {"\x01" "A.TXT", false}, {"\x01" "a.txt", true}, {"NONE.TXT", true}};
    for (const Case &c : cases) {
        size_t want = n;
        for (size_t i = 0; i < n; ++i)
            if (system_says_equal(converted(record_of(std::string(stored[i], kTableNameBytes))), c.wanted, c.ignore_case))
                want = i;
        EXPECT_EQ(last_matching_record(records.data(), n, c.wanted, c.ignore_case), want)
            << "'" << c.wanted << "'" << (c.ignore_case ? " ignoring case" : "");
    }
}

} // namespace
