// Encoding pictures as B16: each 8-bit channel goes to the nearest level of the level
// table, so the table's own values come back exactly; bit 15 is written as zero. Used by
// the tools that write B16 pictures, never by the plug-in.
#ifndef PICTURE_B16_ENCODER_H
#define PICTURE_B16_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "picture/b16_format.h"

// The 5-bit level whose intensity in kLevelTable is nearest to `value` (the higher one
// when two are equally near).
unsigned b16_nearest_level(uint8_t value);

// Encodes 224 rows of 640 pixels, red-green-blue, three bytes each, the rows `stride`
// bytes apart, top row first, into the kB16SourceSize bytes of a B16 picture. With
// `dither`, each channel's rounding error is spread to the pixels not yet encoded
// (Floyd-Steinberg weights), which keeps gradients free of bands; a picture made only of
// table values is still encoded exactly, since it has no error to spread.
void b16_encode(const uint8_t *rgb, size_t stride, bool dither, uint8_t *out);

#endif
