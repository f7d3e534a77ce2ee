// A deflate encoder for sparse bytes: long runs of zero with a few other values between
// them, as the filtered rows of smooth pictures (gradients, flat shading) are. Such
// pictures repeat a pattern of values a few rows apart, far behind many nearer runs of
// zero that look the same up close; a general encoder's hash chains fill with those runs
// and give up before they reach the pattern. This one indexes only the places where a
// value other than zero is in sight, measures each run of zero at once, and looks for a
// match where the run ends, so its search reaches far back in little time.
#ifndef TOOLS_SPIHOST_SPARSE_DEFLATE_H
#define TOOLS_SPIHOST_SPARSE_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace spihost {

// The raw deflate stream (no zlib header or check) of `size` bytes at `in`, its last block
// marked as the last. Any bytes make a valid stream; it is only small for sparse ones.
// Empty when memory runs out.
std::vector<uint8_t> deflate_sparse(const uint8_t *in, size_t size);

// One part of such a stream, for parts made side by side and then joined: the bytes from
// `from` to `to`, whose matches may reach back into the 32 KiB before `from` (the part
// before it, which the decoder will have produced). The last part ends as the stream
// above; any other ends with an empty stored block on a byte boundary, so that the next
// part's stream can simply follow it.
std::vector<uint8_t> deflate_sparse_part(const uint8_t *in, size_t from, size_t to, bool last);

} // namespace spihost

#endif
