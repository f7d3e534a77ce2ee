// Name conversion, the lookup and the data-path rule on their own, each held to its rule
// written out step by step. Every input is a run of table records, so the lookup's
// eight-records-at-a-time scan and its tail both run, with records built to match the
// wanted name closely as well as from raw bytes.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxRecords = 40;

// The 11 stored bytes of a record that converts to something near `wanted`: its text up
// to the last dot as the base, the rest as the extension, each cut to its field and padded
// with spaces; some letters' case flipped and some spaces moved in by `in`.
void near_name(FuzzedDataProvider &in, const std::string &wanted, uint8_t *stored) {
    std::memset(stored, ' ', kTableNameBytes);
    const size_t dot = wanted.rfind('.');
    const std::string base = wanted.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : wanted.substr(dot + 1);
    const size_t base_at = in.ConsumeIntegralInRange<size_t>(0, 2);
    for (size_t i = 0; i < base.size() && base_at + i < kRecordBaseBytes; ++i) stored[base_at + i] = base[i];
    for (size_t i = 0; i < ext.size() && i < kRecordExtensionBytes; ++i) stored[kRecordExtension + i] = ext[i];
    const uint16_t flips = in.ConsumeIntegral<uint16_t>();
    for (size_t i = 0; i < kTableNameBytes; ++i)
        if ((flips >> i) & 1) {
            const unsigned char c = stored[i];
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') stored[i] = static_cast<uint8_t>(c ^ 0x20);
        }
}

// Walks back from the terminator comparing the rest with ".tbl"; the first byte is never
// compared. Empty when there is no data path.
std::string data_path_step_by_step(const std::string &table) {
    for (size_t p = table.size(); p > 0; --p)
        if (lstrcmpiA(table.c_str() + p, ".tbl") == 0) return table.substr(0, p) + ".dat";
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool ignore_case = in.ConsumeBool();
    const std::string wanted = in.ConsumeRandomLengthString(16);
    const size_t count = in.ConsumeIntegralInRange<size_t>(1, kMaxRecords);
    std::vector<uint8_t> records(count * kTableRecordSize, 0);
    for (size_t r = 0; r < count; ++r) {
        uint8_t *record = &records[r * kTableRecordSize];
        if (in.ConsumeBool()) {
            near_name(in, wanted, record);
        } else {
            const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(kTableNameBytes);
            std::copy(bytes.begin(), bytes.end(), record);
        }
    }
    const std::string table_path = in.ConsumeRemainingBytesAsString();

    // Conversion of every record, and the lookup against converting and comparing each.
    size_t want_match = count;
    for (size_t r = 0; r < count; ++r) {
        const uint8_t *stored = &records[r * kTableRecordSize];
        char out[kNameTextSize + 8];
        std::memset(out, 0x7E, sizeof out);
        const size_t length = convert_name(stored, out);
        const std::string want = fuzz::converted_step_by_step(stored);
        if (std::string(out) != want || length != want.size())
            fuzz::fail("convert_name gave '" + std::string(out) + "', want '" + want + "'");
        for (size_t i = length + 1; i < sizeof out; ++i)
            if (out[i] != 0x7E) fuzz::fail("convert_name wrote past the terminator");
        // A name taken for a file must stay inside the folder it is appended to: here only
        // '/' separates, and "." and ".." name folders.
        const bool leaves_folder = want.empty() || want == "." || want == ".." || want.find('/') != std::string::npos;
        if (is_safe_file_name(out) == leaves_folder) fuzz::fail("is_safe_file_name misjudged '" + want + "'");
        const int differs = ignore_case ? lstrcmpiA(want.c_str(), wanted.c_str()) : lstrcmpA(want.c_str(), wanted.c_str());
        if (differs == 0) want_match = r;
    }
    const size_t got_match = last_matching_record(records.data(), count, wanted.c_str(), ignore_case);
    if (got_match != want_match)
        fuzz::fail("the lookup picked record " + std::to_string(got_match) + " of " + std::to_string(count) + ", want " +
                   std::to_string(want_match));

    // The data path: as the walk says, and only when it fits in MAX_PATH.
    char path[MAX_PATH + 8];
    std::memset(path, 0x7E, sizeof path);
    const std::string expected = data_path_step_by_step(table_path.c_str()); // up to a zero byte, as a C string
    const int found = data_path_for(table_path.c_str(), path);
    if (expected.empty() || expected.size() + 1 > MAX_PATH) {
        if (found) fuzz::fail("a data path where there should be none");
        for (size_t i = 0; i < sizeof path; ++i)
            if (path[i] != 0x7E) fuzz::fail("data_path_for wrote without a data path");
    } else {
        if (!found || std::string(path) != expected) fuzz::fail("data path differs: " + expected);
        for (size_t i = expected.size() + 1; i < sizeof path; ++i)
            if (path[i] != 0x7E) fuzz::fail("data_path_for wrote past the path");
    }
    return 0;
}
