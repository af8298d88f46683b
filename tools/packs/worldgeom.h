/* worldgeom.h - land and lake rings in web Mercator: the 180th meridian, the poles,
 * simplification and the cut into tiles.
 *
 * Every segment of a ring carries a mark: coastline (stroked) or artificial (filled but never
 * stroked). Artificial are the cuts of the source data along the 180th meridian, the edges
 * that close a ring around a pole (Antarctica), stretches beyond the Mercator limit, and the
 * edges that clipping to a tile adds. Tested through the built pack (tests/packs_test.cpp). */
#pragma once

#include "topojson.h"

#include <cstdint>
#include <functional>
#include <vector>

/* Latitude limit of the square web Mercator world: atan(sinh(pi)), about 85.0511 degrees. */
extern const double WORLD_LAT_LIMIT;

struct PlanePoint {
    double x, y;
};

struct PlaneRing {
    std::vector<PlanePoint> pt;
    std::vector<uint8_t> coast; /* coast[i]: segment pt[i] -> pt[(i+1) % n] is coastline (1) or artificial (0) */
    bool lake = false;          /* a lake's shore or an island's in it: drawn as water over the land */
    int lakeNo = -1;            /* lake rings: the lake's number, the same for its shore, its islands and copies */
    bool island = false;        /* lake rings: an island in the lake rather than its shore */
    double water = 0;           /* lake rings: the lake's open water (shore less islands), world square units */
    double area = 0;            /* lake rings: the area inside this ring, world square units */
    double widthPx = 0;         /* lake rings after worldScale: the mean width of the lake's open water, px */
    bool repeat = false;        /* a further copy of the ring, one world east or west of the first */
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    void bounds();
};

/* Longitude/latitude in degrees to the world square 0..1 (x east from 180 W, y south from the
 * north edge), latitude clamped to WORLD_LAT_LIMIT. */
PlanePoint worldFromGeo(double lon, double lat);

/* Turns source rings into world-square rings (0..1), appended to world: longitudes unwrapped
 * along each ring, rings that wind once around the world closed over the nearer pole, and
 * each ring repeated one world to the east or west where it reaches over the 180th meridian.
 * Without polygonOf the rings are land. With it they are lake rings, polygonOf[i] the lake of
 * geo[i] (as topoReadRings gives it: the first ring of a lake is its shore, the others are its
 * islands); each gets its lake's number, its own area and its lake's open water. */
void worldPrepare(const std::vector<GeoRing> &geo, std::vector<PlaneRing> &world,
                  const std::vector<int> *polygonOf = nullptr);

/* Which lakes a level draws: those whose open water covers minAreaPx2 square pixels of the
 * level and is on average minWidthPx wide (twice its area over the length of the shore line
 * around it: the shore and its islands, taken to outlinePx). Islands need minAreaPx2 too. */
struct LakeLimits {
    double minAreaPx2; /* square pixels of the level */
    double minWidthPx; /* pixels of the level */
    double outlinePx;  /* pixels: the tolerance of the outline the shore line is measured on */
};

/* Scales world rings to pixels of zoom level z (256 << z pixels a side) and drops points
 * that move the outline by less than tolerancePx (Douglas-Peucker within each run of equal
 * marks, so a coastline never takes over part of an artificial edge). Left out are rings that
 * shrink below three points and the lake rings below the limits of lakes; the others keep
 * their marks, and lake rings get their lake's widthPx at this level. */
void worldScale(const std::vector<PlaneRing> &world, int z, double tolerancePx, const LakeLimits &lakes,
                std::vector<PlaneRing> &out);

/* Clips a ring to the rectangle; the edges added along the rectangle are artificial, the
 * ring's lake mark is kept. Returns
 * false (out untouched) when nothing of the ring remains. */
bool worldClip(const PlaneRing &in, double x0, double y0, double x1, double y1, PlaneRing &out);

/* Cuts the rings of zoom level z (pixels) into its 256-pixel tiles, each clipped to the tile
 * widened by marginPx, and calls tile(x, y, rings) for every tile, in no particular order,
 * on the calling thread. */
void worldTiles(const std::vector<PlaneRing> &rings, int z, double marginPx,
                const std::function<void(int x, int y, std::vector<PlaneRing> &rings)> &tile);
