// spihost's own deflate encoder on any bytes: what it writes must be one whole raw deflate
// stream, nothing after its last block, that zlib inflates to exactly the bytes given.

#include <string.h>
#include <zlib.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/spihost/sparse_deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> stream = spihost::deflate_sparse(data, size);
    if (stream.empty()) fuzz::fail("no stream");
    std::vector<uint8_t> back(size + 1);
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) fuzz::fail("zlib would not start");
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    const int ret = inflate(&z, Z_FINISH);
    const std::string why = z.msg ? z.msg : "";
    const size_t produced = z.total_out, left = z.avail_in;
    inflateEnd(&z);
    if (ret != Z_STREAM_END) fuzz::fail("not one whole deflate stream: " + why);
    if (left != 0) fuzz::fail("bytes after the last block");
    if (produced != size || memcmp(back.data(), data, size) != 0) fuzz::fail("inflates to other bytes");
    return 0;
}
