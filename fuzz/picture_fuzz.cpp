// The picture plug-in on pictures, sizes, offsets, flags and cancel points made from the
// input: IsSupported by pointer and by handle, GetPicture and GetPreview from memory and
// from a file. Every decode that succeeds must give exactly the blocks of the decoding
// algorithm carried out step by step; every call must leave only the blocks it reports.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/spi_abi.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_support.h"
#include "picture/b16_format.h"
#include "tests/host/reference_b16.h"

namespace {

constexpr size_t kPicture = kB16SourceSize;

struct Cancel {
    int at = 0; // 1-based report that cancels; 0 never
    int reports = 0;
};

int32_t SPI_CALL on_progress(int32_t, int32_t, spi_user user_value) {
    Cancel *c = reinterpret_cast<Cancel *>(user_value);
    return ++c->reports == c->at ? 1 : 0;
}

std::vector<uint8_t> block_bytes(HLOCAL block) {
    const uint8_t *p = static_cast<const uint8_t *>(LocalLock(block));
    if (!p) fuzz::fail("a handed-out block cannot be locked");
    std::vector<uint8_t> bytes(p, p + LocalSize(block));
    LocalUnlock(block);
    LocalFree(block);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::sandbox();
    FuzzedDataProvider in(data, size);
    const bool full = in.ConsumeBool();
    const bool from_file = in.ConsumeBool();
    const size_t picture_size = in.ConsumeIntegralInRange<int>(0, 7) ? kPicture : in.ConsumeIntegralInRange<size_t>(0, kPicture + 2);
    const spi_offset offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<spi_offset>(0, 3) : static_cast<spi_offset>(in.ConsumeIntegral<int32_t>());
    const spi_flags extra_flags = in.ConsumeBool() ? 0 : (in.ConsumeIntegral<spi_flags>() & ~spi_flags(SPI_FLAG_MEMORY_INPUT));
    Cancel cancel;
    cancel.at = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string name = in.ConsumeRandomLengthString(12);
    const std::vector<uint8_t> seed = in.ConsumeRemainingBytes<uint8_t>();

    // The picture: the input's bytes repeated to the size chosen, with the low byte of each
    // row's first word marked by the row's number, so that no two rows are alike however
    // short the input: a row put in the wrong place cannot go unseen.
    std::vector<uint8_t> picture(picture_size, 0);
    for (size_t i = 0; i < picture_size && !seed.empty(); ++i) picture[i] = seed[i % seed.size()];
    for (size_t row = 0; row * kB16SourceRow + 1 < picture_size; ++row)
        picture[row * kB16SourceRow + 1] ^= static_cast<uint8_t>(row);
    fuzz::write_file("pic.b16", picture.data(), picture.size());

    // IsSupported, by pointer to the first bytes and by handle.
    std::vector<uint8_t> first(2048, 0);
    std::copy_n(picture.begin(), std::min(first.size(), picture.size()), first.begin());
    const int32_t by_pointer = IsSupported(name.c_str(), reinterpret_cast<spi_source>(first.data()));
    const int fd = open("pic.b16", O_RDONLY);
    const int32_t by_handle = IsSupported(name.c_str(), static_cast<spi_source>(fd));
    const off_t moved = lseek(fd, 0, SEEK_CUR);
    close(fd);
    if ((by_pointer != 0 && by_pointer != 1) || (by_handle != 0 && by_handle != 1)) fuzz::fail("IsSupported answered other than 0 or 1");
    if (by_handle && !by_pointer) fuzz::fail("a handle was accepted where the name was not");
    if (moved != static_cast<off_t>(std::min<size_t>(2048, picture_size))) fuzz::fail("IsSupported read other than 2,048 bytes");
    fuzz::expect_holdings(0, "IsSupported");

    HLOCAL header = nullptr, pixels = nullptr;
    const char *source = from_file ? "pic.b16" : reinterpret_cast<const char *>(picture.data());
    const spi_offset arg = from_file ? offset : static_cast<spi_offset>(picture_size);
    const spi_flags flags = from_file ? extra_flags : (extra_flags | SPI_FLAG_MEMORY_INPUT);
    const spi_result r = (full ? GetPicture : GetPreview)(source, arg, flags, &header, &pixels, on_progress,
                                                          reinterpret_cast<spi_user>(&cancel));
    // The size decides first; then a full decode reports twice and a preview once, and
    // the report that cancels is the last.
    const int reports = full ? 2 : 1;
    const bool cancelled = cancel.at != 0 && cancel.at <= reports;
    const spi_result want_code = picture_size != kPicture ? SPI_NOT_SUPPORTED : cancelled ? SPI_CANCELLED : SPI_OK;
    if (r != want_code) fuzz::fail("decode answered " + std::to_string(r) + ", want " + std::to_string(want_code));
    const int want_reports = picture_size != kPicture ? 0 : cancelled ? cancel.at : reports;
    if (cancel.reports != want_reports) fuzz::fail("progress reported " + std::to_string(cancel.reports) + " times");
    if (r != SPI_OK) {
        if (header || pixels) fuzz::fail("a failed decode handed out a block");
        fuzz::expect_holdings(0, "a failed decode");
        return 0;
    }
    fuzz::expect_holdings(2, "a decode");

    // What the decoder read into the front of the block: from the offset on, zero after.
    std::vector<uint8_t> front(kPicture, 0);
    const uint64_t start = from_file ? static_cast<uint32_t>(offset) : 0;
    if (start < kPicture) std::copy(picture.begin() + static_cast<std::ptrdiff_t>(start), picture.end(), front.begin());
    const host::Decoded want = host::reference_decode(front, full);
    if (block_bytes(header) != want.header) fuzz::fail("header block differs");
    if (block_bytes(pixels) != want.pixels) fuzz::fail("pixel block differs");
    fuzz::expect_holdings(0, "freeing a decode");
    return 0;
}
