/* pngpal.cpp - palette PNG writer: signature, IHDR, PLTE, one IDAT, IEND; each chunk is its
 * big-endian length, type, data and the CRC-32 of type and data (zlib's crc32 is the PNG one). */
#include "pngpal.h"

#include <zlib.h>

static void put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back((uint8_t)(v >> 24));
    out.push_back((uint8_t)(v >> 16));
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

static void chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t len)
{
    put32(out, (uint32_t)len);
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + len);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, (uInt)(out.size() - start));
    put32(out, (uint32_t)crc);
}

int pngEncodePalette(const uint8_t *index, int width, int height, const std::vector<PngColour> &palette,
                     std::vector<uint8_t> &png)
{
    if (width <= 0 || height <= 0 || palette.empty() || palette.size() > 256)
        return -1;
    size_t pixels = (size_t)width * (size_t)height;
    for (size_t i = 0; i < pixels; i++)
        if (index[i] >= palette.size())
            return -1;
    int depth = palette.size() <= 2 ? 1 : palette.size() <= 4 ? 2 : palette.size() <= 16 ? 4 : 8;
    size_t rowBytes = ((size_t)width * depth + 7) / 8;

    /* Rows with filter type 0 in front; pixels packed from the high bits down. */
    std::vector<uint8_t> raw((rowBytes + 1) * (size_t)height, 0);
    for (int y = 0; y < height; y++) {
        uint8_t *row = &raw[(rowBytes + 1) * (size_t)y];
        row[0] = 0;
        const uint8_t *src = index + (size_t)y * (size_t)width;
        uint8_t *dst = row + 1;
        int shift = 8 - depth;
        for (int x = 0; x < width; x++) {
            *dst |= (uint8_t)(src[x] << shift);
            shift -= depth;
            if (shift < 0) {
                shift = 8 - depth;
                dst++;
            }
        }
    }
    uLongf packedLen = compressBound((uLong)raw.size());
    std::vector<uint8_t> packed(packedLen);
    if (compress2(packed.data(), &packedLen, raw.data(), (uLong)raw.size(), 9) != Z_OK)
        return -1;

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.assign(signature, signature + 8);
    uint8_t ihdr[13];
    uint32_t w = (uint32_t)width, h = (uint32_t)height;
    for (int i = 0; i < 4; i++) {
        ihdr[i] = (uint8_t)(w >> (24 - 8 * i));
        ihdr[4 + i] = (uint8_t)(h >> (24 - 8 * i));
    }
    ihdr[8] = (uint8_t)depth;
    ihdr[9] = 3;  /* indexed colour */
    ihdr[10] = 0; /* deflate */
    ihdr[11] = 0; /* adaptive filtering (each row says its filter) */
    ihdr[12] = 0; /* not interlaced */
    chunk(png, "IHDR", ihdr, sizeof ihdr);
    std::vector<uint8_t> plte;
    for (const PngColour &c : palette) {
        plte.push_back(c.r);
        plte.push_back(c.g);
        plte.push_back(c.b);
    }
    chunk(png, "PLTE", plte.data(), plte.size());
    chunk(png, "IDAT", packed.data(), packedLen);
    chunk(png, "IEND", nullptr, 0);
    return 0;
}
