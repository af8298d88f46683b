/* pngpal.h - writes palette PNG files (colour type 3) with zlib.
 *
 * The overview tiles have a handful of colours (sea, land, coast and their anti-aliasing
 * blends), so an indexed image at 1, 2 or 4 bits a pixel is several times smaller than the
 * ARGB file cairo writes. Tested through the built pack (tests/packs_test.cpp). */
#pragma once

#include <cstdint>
#include <vector>

struct PngColour {
    uint8_t r, g, b;
};

/* Encodes a width x height image of palette indices (one byte a pixel, row by row) with the
 * palette's colours (1 to 256). The bit depth is the smallest of 1, 2, 4 and 8 that holds
 * every index; no filter, zlib level 9. Returns 0 and the file's bytes in png, or -1 when an
 * index lies outside the palette or zlib fails. */
int pngEncodePalette(const uint8_t *index, int width, int height, const std::vector<PngColour> &palette,
                     std::vector<uint8_t> &png);
