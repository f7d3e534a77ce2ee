// B16 pictures for the benchmarks, made up the same way on every run, as varied as the
// title's pictures: photo-like (smooth shapes, fine texture and sensor noise), art-like
// (flat areas with outlines), smooth gradients (diagonal, horizontal, vertical, radial),
// ordered and error-diffusion dithering, a text window over flat art, tiled pixel art,
// scanned line art, and random words (the worst case for any compressor).
#ifndef BENCH_SAMPLE_PICTURES_H
#define BENCH_SAMPLE_PICTURES_H

#include <stdint.h>

#include <vector>

namespace bench {

struct SamplePicture {
    const char *name;
    std::vector<uint8_t> (*make)(); // the 286,720 bytes of the B16 picture
};

// photo, art, gradient, random, horizontal, vertical, radial, ordered, diffused, text,
// pixelart, lineart.
const std::vector<SamplePicture> &sample_pictures();

} // namespace bench

#endif
