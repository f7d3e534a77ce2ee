// B16 pictures for the benchmarks, made up the same way on every run: photo-like (smooth
// shapes, fine texture and noise), art-like (flat areas with outlines), gradients, and
// random words (the worst case for any compressor).
#ifndef BENCH_SAMPLE_PICTURES_H
#define BENCH_SAMPLE_PICTURES_H

#include <stdint.h>

#include <vector>

namespace bench {

struct SamplePicture {
    const char *name;
    std::vector<uint8_t> (*make)(); // the 286,720 bytes of the B16 picture
};

// photo, art, gradient, random.
const std::vector<SamplePicture> &sample_pictures();

} // namespace bench

#endif
