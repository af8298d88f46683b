/* tilerender.cpp - cairo drawing of an overview tile and its reduction to a palette. */
#include "tilerender.h"

#include <cairo.h>

#include <unordered_map>

const int TILE_SIZE_PX = 256;

/* Day colours of the overview: pale blue sea, buff land, dark brown-grey coastline. */
static const PngColour SEA = {0xbd, 0xd9, 0xee};
static const PngColour LAND = {0xf3, 0xe7, 0xc4};
static const PngColour COAST = {0x6b, 0x5e, 0x4c};
/* Blend steps between each pair of colours: 3 + 3 * 3 = 12 entries, a 4-bit tile; more steps
 * look no better and compress worse. */
static const int BLEND_STEPS = 3;

static PngColour mix(PngColour a, PngColour b, double t)
{
    auto m = [t](uint8_t x, uint8_t y) { return (uint8_t)(x + (y - x) * t + 0.5); };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

const std::vector<PngColour> &tilePalette()
{
    static const std::vector<PngColour> palette = [] {
        std::vector<PngColour> p = {SEA, LAND, COAST};
        const PngColour pairs[3][2] = {{SEA, LAND}, {SEA, COAST}, {LAND, COAST}};
        for (const auto &pair : pairs)
            for (int s = 1; s <= BLEND_STEPS; s++)
                p.push_back(mix(pair[0], pair[1], (double)s / (BLEND_STEPS + 1)));
        return p;
    }();
    return palette;
}

static uint8_t nearest(uint32_t rgb, const std::vector<PngColour> &palette)
{
    int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    int best = 0, bestDist = 1 << 30;
    for (size_t i = 0; i < palette.size(); i++) {
        int dr = r - palette[i].r, dg = g - palette[i].g, db = b - palette[i].b;
        int d = dr * dr + dg * dg + db * db;
        if (d < bestDist) {
            bestDist = d;
            best = (int)i;
        }
    }
    return (uint8_t)best;
}

static void setColour(cairo_t *cr, PngColour c)
{
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

/* Fills the rings with the given lake mark even-odd in one colour. */
static void fillRings(cairo_t *cr, const std::vector<PlaneRing> &rings, bool lake, PngColour colour)
{
    for (const PlaneRing &ring : rings) {
        if (ring.lake != lake)
            continue;
        cairo_move_to(cr, ring.pt[0].x, ring.pt[0].y);
        for (size_t i = 1; i < ring.pt.size(); i++)
            cairo_line_to(cr, ring.pt[i].x, ring.pt[i].y);
        cairo_close_path(cr);
    }
    setColour(cr, colour);
    cairo_fill(cr);
}

/* The coastline of one ring as subpaths: each run of coast segments is one open line, a ring
 * that is coast all round one closed line (so its start gets a proper join). */
static void coastPath(cairo_t *cr, const PlaneRing &ring)
{
    size_t n = ring.pt.size();
    size_t start = n;
    for (size_t i = 0; i < n; i++)
        if (!ring.coast[i]) {
            start = i;
            break;
        }
    if (start == n) {
        cairo_move_to(cr, ring.pt[0].x, ring.pt[0].y);
        for (size_t i = 1; i < n; i++)
            cairo_line_to(cr, ring.pt[i].x, ring.pt[i].y);
        cairo_close_path(cr);
        return;
    }
    /* Walk once round from an artificial segment, so no run is split at index 0. */
    bool drawing = false;
    for (size_t k = 1; k <= n; k++) {
        size_t i = (start + k) % n;
        if (ring.coast[i]) {
            if (!drawing)
                cairo_move_to(cr, ring.pt[i].x, ring.pt[i].y);
            drawing = true;
            const PlanePoint &q = ring.pt[(i + 1) % n];
            cairo_line_to(cr, q.x, q.y);
        } else {
            drawing = false;
        }
    }
}

int tileRender(const std::vector<PlaneRing> &rings, double originX, double originY, double lineWidth,
               std::vector<uint8_t> &png)
{
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, TILE_SIZE_PX, TILE_SIZE_PX);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return -1;
    }
    cairo_t *cr = cairo_create(surface);
    setColour(cr, SEA);
    cairo_paint(cr);
    cairo_translate(cr, -originX, -originY);

    /* Land first, then the lakes over it in the sea's colour: the land polygons run across
     * the lakes, and a lake's islands (its inner rings) keep the land beneath them. */
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    fillRings(cr, rings, false, LAND);
    fillRings(cr, rings, true, SEA);

    for (const PlaneRing &ring : rings)
        coastPath(cr, ring);
    cairo_set_line_width(cr, lineWidth);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setColour(cr, COAST);
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    const std::vector<PngColour> &palette = tilePalette();
    const unsigned char *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    std::vector<uint8_t> index((size_t)TILE_SIZE_PX * TILE_SIZE_PX);
    std::unordered_map<uint32_t, uint8_t> seen;
    bool used[256] = {false};
    /* Most pixels repeat their left neighbour (open sea, inland): check that before the map. */
    uint32_t lastRgb = 0xffffffff;
    uint8_t lastIndex = 0;
    for (int y = 0; y < TILE_SIZE_PX; y++) {
        const uint32_t *row = (const uint32_t *)(data + (size_t)y * stride);
        for (int x = 0; x < TILE_SIZE_PX; x++) {
            uint32_t rgb = row[x] & 0xffffff;
            if (rgb != lastRgb) {
                auto it = seen.find(rgb);
                lastIndex = it != seen.end() ? it->second : (seen[rgb] = nearest(rgb, palette));
                lastRgb = rgb;
                used[lastIndex] = true;
            }
            index[(size_t)y * TILE_SIZE_PX + x] = lastIndex;
        }
    }
    cairo_surface_destroy(surface);

    /* Only the entries in use, in palette order, so a sea tile is a 1-bit image. */
    std::vector<PngColour> own;
    uint8_t remap[256] = {0};
    for (size_t i = 0; i < palette.size(); i++)
        if (used[i]) {
            remap[i] = (uint8_t)own.size();
            own.push_back(palette[i]);
        }
    for (uint8_t &k : index)
        k = remap[k];
    return pngEncodePalette(index.data(), TILE_SIZE_PX, TILE_SIZE_PX, own, png);
}
