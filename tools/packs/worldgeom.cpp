/* worldgeom.cpp - land and lake rings in web Mercator: unwrapping at the 180th meridian, closing rings
 * around a pole, Douglas-Peucker simplification and Sutherland-Hodgman clipping that keep
 * every segment's coastline mark.
 *
 * The source (Natural Earth through world-atlas) cuts land at the 180th meridian and writes
 * points on it with either sign: the ring of Eurasia starts at "-180, 65.07", walks west
 * from 179.9 and comes back along the meridian. Unwrapping makes every ring continuous in
 * longitude; a ring may then lie partly or wholly beyond +-180 and is drawn once per world
 * copy it reaches. Antarctica's ring winds once around the world without any edge along the
 * pole: it is closed here down to the pole, which the Mercator limit clamps to the bottom
 * edge. */
#include "worldgeom.h"

#include <algorithm>
#include <cmath>

const double WORLD_LAT_LIMIT = atan(sinh(M_PI)) * 180.0 / M_PI;

/* Points closer to the meridian than this are on it: quantized "180" comes out as
 * 179.99999999999997 or the like. */
static const double MERIDIAN_EPS_DEG = 1e-7;

void PlaneRing::bounds()
{
    minX = minY = INFINITY;
    maxX = maxY = -INFINITY;
    for (const PlanePoint &p : pt) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
}

static double clampLat(double lat)
{
    return std::max(-WORLD_LAT_LIMIT, std::min(WORLD_LAT_LIMIT, lat));
}

PlanePoint worldFromGeo(double lon, double lat)
{
    double phi = clampLat(lat) * M_PI / 180.0;
    return {(lon + 180.0) / 360.0, (1.0 - asinh(tan(phi)) / M_PI) / 2.0};
}

static bool onMeridian(double lon)
{
    return fabs(fabs(lon) - 180.0) < MERIDIAN_EPS_DEG;
}

/* 1 when the segment a-b may be stroked: not a cut along the 180th meridian, not a stretch
 * wholly beyond the Mercator limit (where it would lie along the world's edge). */
static uint8_t isCoast(const GeoPoint &a, const GeoPoint &b)
{
    if (onMeridian(a.lon) && onMeridian(b.lon))
        return 0;
    if (a.lat >= WORLD_LAT_LIMIT && b.lat >= WORLD_LAT_LIMIT)
        return 0;
    if (a.lat <= -WORLD_LAT_LIMIT && b.lat <= -WORLD_LAT_LIMIT)
        return 0;
    return 1;
}

static double wrapDelta(double d)
{
    while (d > 180.0)
        d -= 360.0;
    while (d <= -180.0)
        d += 360.0;
    return d;
}

/* Area inside a world-square ring, whatever its direction. */
static double ringArea(const std::vector<PlanePoint> &pt)
{
    double s = 0;
    for (size_t i = 0, j = pt.size() - 1; i < pt.size(); j = i++)
        s += (pt[j].x - pt[i].x) * (pt[j].y + pt[i].y);
    return fabs(s) / 2;
}

void worldPrepare(const std::vector<GeoRing> &geo, std::vector<PlaneRing> &world, const std::vector<int> *polygonOf)
{
    size_t firstNew = world.size();
    std::vector<double> water; /* per lake: its shore less its islands, each ring counted once */
    for (size_t g = 0; g < geo.size(); g++) {
        const GeoRing &src = geo[g];
        size_t n = src.size();
        if (n < 3)
            continue;
        std::vector<double> lon(n);
        double meanLat = 0;
        lon[0] = src[0].lon;
        for (size_t i = 1; i < n; i++)
            lon[i] = lon[i - 1] + wrapDelta(src[i].lon - src[i - 1].lon);
        for (size_t i = 0; i < n; i++)
            meanLat += src[i].lat;
        meanLat /= (double)n;
        /* How far the closing segment brings the ring round: 0, or one world east or west. */
        double closeLon = lon[n - 1] + wrapDelta(src[0].lon - src[n - 1].lon);
        double winding = closeLon - lon[0];

        PlaneRing ring;
        if (polygonOf) {
            ring.lake = true;
            ring.lakeNo = (*polygonOf)[g];
            ring.island = g > 0 && (*polygonOf)[g - 1] == ring.lakeNo;
        }
        ring.pt.reserve(n + 3);
        ring.coast.reserve(n + 3);
        for (size_t i = 0; i < n; i++) {
            ring.pt.push_back(worldFromGeo(lon[i], src[i].lat));
            ring.coast.push_back(isCoast(src[i], src[(i + 1) % n]));
        }
        if (fabs(winding) > 180.0) {
            /* Around a pole: come back to the start point one world over, go to the pole
             * there, along it back to the start's longitude and up to the start. */
            double pole = meanLat < 0 ? -90.0 : 90.0;
            ring.pt.push_back(worldFromGeo(closeLon, src[0].lat));
            ring.coast.push_back(0);
            ring.pt.push_back(worldFromGeo(closeLon, pole));
            ring.coast.push_back(0);
            ring.pt.push_back(worldFromGeo(lon[0], pole));
            ring.coast.push_back(0);
        }
        ring.bounds();
        ring.area = ringArea(ring.pt);
        if (ring.lake) {
            if ((size_t)ring.lakeNo >= water.size())
                water.resize((size_t)ring.lakeNo + 1, 0.0);
            water[(size_t)ring.lakeNo] += ring.island ? -ring.area : ring.area;
        }
        /* The world square is 0..1 wide; a copy shifted by a whole world is drawn where it
         * overlaps the square with some width (touching its edge is not enough). */
        for (int shift = -1; shift <= 1; shift++) {
            if (ring.minX + shift >= 1.0 || ring.maxX + shift <= 0.0)
                continue;
            PlaneRing copy = ring;
            for (PlanePoint &p : copy.pt)
                p.x += shift;
            copy.bounds();
            world.push_back(std::move(copy));
            ring.repeat = true; /* the next copy, if any, repeats this one */
        }
    }
    for (size_t i = firstNew; i < world.size(); i++)
        if (world[i].lake)
            world[i].water = water[(size_t)world[i].lakeNo];
}

/* ---------------------------------------------------------------- simplification */

static double segmentDistance(const PlanePoint &p, const PlanePoint &a, const PlanePoint &b)
{
    double dx = b.x - a.x, dy = b.y - a.y;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::max(0.0, std::min(1.0, t));
    double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return sqrt(ex * ex + ey * ey);
}

/* Marks the points to keep between the cyclic indices from and to (both kept). */
static void simplifyRun(const std::vector<PlanePoint> &pt, size_t from, size_t to, double tol,
                        std::vector<uint8_t> &keep)
{
    size_t n = pt.size();
    size_t len = (to + n - from) % n; /* segments in the run; 0 means the whole ring */
    if (len == 0)
        len = n;
    std::vector<std::pair<size_t, size_t>> stack; /* offsets from 'from' */
    stack.push_back({0, len});
    keep[from] = 1;
    keep[to % n] = 1;
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        if (b <= a + 1)
            continue;
        const PlanePoint &pa = pt[(from + a) % n], &pb = pt[(from + b) % n];
        double worst = -1;
        size_t worstAt = a;
        for (size_t k = a + 1; k < b; k++) {
            double d = segmentDistance(pt[(from + k) % n], pa, pb);
            if (d > worst) {
                worst = d;
                worstAt = k;
            }
        }
        if (worst > tol) {
            keep[(from + worstAt) % n] = 1;
            stack.push_back({a, worstAt});
            stack.push_back({worstAt, b});
        }
    }
}

/* Length of a closed ring after dropping the points that move it by less than tol. */
static double ringLength(const std::vector<PlanePoint> &pt, double tol)
{
    size_t n = pt.size(), far = 0;
    double best = -1;
    for (size_t i = 1; i < n; i++) {
        double d = hypot(pt[i].x - pt[0].x, pt[i].y - pt[0].y);
        if (d > best) {
            best = d;
            far = i;
        }
    }
    std::vector<uint8_t> keep(n, 0);
    simplifyRun(pt, 0, far, tol, keep);
    simplifyRun(pt, far, 0, tol, keep);
    double s = 0;
    size_t first = n, last = n;
    for (size_t i = 0; i < n; i++) {
        if (!keep[i])
            continue;
        if (last != n)
            s += hypot(pt[i].x - pt[last].x, pt[i].y - pt[last].y);
        else
            first = i;
        last = i;
    }
    return s + hypot(pt[first].x - pt[last].x, pt[first].y - pt[last].y);
}

void worldScale(const std::vector<PlaneRing> &world, int z, double tolerancePx, const LakeLimits &lakes,
                std::vector<PlaneRing> &out)
{
    double size = 256.0 * (double)(1u << z);
    double minLake = lakes.minAreaPx2 / (size * size);
    size_t first = out.size();
    for (const PlaneRing &src : world) {
        if (src.lake && (src.water < minLake || (src.island && src.area < minLake)))
            continue;
        size_t n = src.pt.size();
        PlaneRing scaled;
        scaled.pt.resize(n);
        for (size_t i = 0; i < n; i++)
            scaled.pt[i] = {src.pt[i].x * size, src.pt[i].y * size};
        std::vector<uint8_t> keep(n, 0);
        std::vector<size_t> anchors;
        for (size_t i = 0; i < n; i++)
            if (src.coast[i] != src.coast[(i + n - 1) % n])
                anchors.push_back(i);
        if (anchors.empty()) {
            /* One kind all round: anchor at the first point and the point farthest from it. */
            size_t far = 0;
            double best = -1;
            for (size_t i = 1; i < n; i++) {
                double dx = scaled.pt[i].x - scaled.pt[0].x, dy = scaled.pt[i].y - scaled.pt[0].y;
                if (dx * dx + dy * dy > best) {
                    best = dx * dx + dy * dy;
                    far = i;
                }
            }
            anchors.push_back(0);
            if (far != 0)
                anchors.push_back(far);
        }
        for (size_t k = 0; k < anchors.size(); k++)
            simplifyRun(scaled.pt, anchors[k], anchors[(k + 1) % anchors.size()], tolerancePx, keep);
        PlaneRing ring;
        ring.lake = src.lake;
        ring.lakeNo = src.lakeNo;
        ring.island = src.island;
        ring.water = src.water;
        ring.area = src.area;
        ring.repeat = src.repeat;
        for (size_t i = 0; i < n; i++) {
            if (!keep[i])
                continue;
            ring.pt.push_back(scaled.pt[i]);
            ring.coast.push_back(src.coast[i]); /* a kept point starts a segment of its run */
        }
        if (ring.pt.size() < 3)
            continue;
        ring.bounds();
        out.push_back(std::move(ring));
    }

    /* The lakes' shore lines as this level shows them (the shore and the islands kept, their
     * wiggles smaller than the stroke smoothed away), each ring once whatever its copies, and
     * the mean width of the open water between them. */
    std::vector<double> shore;
    for (size_t i = first; i < out.size(); i++) {
        const PlaneRing &r = out[i];
        if (!r.lake)
            continue;
        if ((size_t)r.lakeNo >= shore.size())
            shore.resize((size_t)r.lakeNo + 1, 0.0);
        if (!r.repeat)
            shore[(size_t)r.lakeNo] += ringLength(r.pt, lakes.outlinePx);
    }
    for (size_t i = first; i < out.size(); i++) {
        if (!out[i].lake)
            continue;
        double line = shore[(size_t)out[i].lakeNo];
        out[i].widthPx = line > 0 ? 2.0 * out[i].water * size * size / line : 0.0;
    }
    out.erase(std::remove_if(out.begin() + (std::ptrdiff_t)first, out.end(),
                             [&lakes](const PlaneRing &r) { return r.lake && r.widthPx < lakes.minWidthPx; }),
              out.end());
}

/* ---------------------------------------------------------------- clipping */

/* One Sutherland-Hodgman pass against the half-plane where inside(p) holds. A vertex carries
 * the mark of the segment leaving it: a segment cut at the boundary keeps its mark up to the
 * cut, and the way along the boundary to the next entry is artificial. */
template <class Inside, class Cross>
static void clipPass(const PlaneRing &in, PlaneRing &out, Inside inside, Cross cross)
{
    out.pt.clear();
    out.coast.clear();
    size_t n = in.pt.size();
    for (size_t i = 0; i < n; i++) {
        const PlanePoint &p = in.pt[i], &q = in.pt[(i + 1) % n];
        uint8_t mark = in.coast[i];
        bool pin = inside(p), qin = inside(q);
        if (pin) {
            out.pt.push_back(p);
            out.coast.push_back(mark);
            if (!qin) {
                out.pt.push_back(cross(p, q));
                out.coast.push_back(0);
            }
        } else if (qin) {
            out.pt.push_back(cross(p, q));
            out.coast.push_back(mark);
        }
    }
}

bool worldClip(const PlaneRing &in, double x0, double y0, double x1, double y1, PlaneRing &out)
{
    PlaneRing a, b;
    auto atX = [](double x) {
        return [x](const PlanePoint &p, const PlanePoint &q) {
            double t = (x - p.x) / (q.x - p.x);
            return PlanePoint{x, p.y + t * (q.y - p.y)};
        };
    };
    auto atY = [](double y) {
        return [y](const PlanePoint &p, const PlanePoint &q) {
            double t = (y - p.y) / (q.y - p.y);
            return PlanePoint{p.x + t * (q.x - p.x), y};
        };
    };
    clipPass(in, a, [x0](const PlanePoint &p) { return p.x >= x0; }, atX(x0));
    if (a.pt.size() < 3)
        return false;
    clipPass(a, b, [x1](const PlanePoint &p) { return p.x <= x1; }, atX(x1));
    if (b.pt.size() < 3)
        return false;
    clipPass(b, a, [y0](const PlanePoint &p) { return p.y >= y0; }, atY(y0));
    if (a.pt.size() < 3)
        return false;
    clipPass(a, b, [y1](const PlanePoint &p) { return p.y <= y1; }, atY(y1));
    if (b.pt.size() < 3)
        return false;
    b.bounds();
    b.lake = in.lake;
    out = std::move(b);
    return true;
}

/* Splits the rings of one square of the pyramid into its four quarters down to tile size. */
static void tilesBelow(const std::vector<PlaneRing> &rings, int depth, int z, int x, int y, double margin,
                       const std::function<void(int, int, std::vector<PlaneRing> &)> &tile)
{
    int span = 1 << (z - depth); /* tiles a side of this square */
    if (span == 1) {
        std::vector<PlaneRing> own = rings;
        tile(x, y, own);
        return;
    }
    int half = span / 2;
    for (int q = 0; q < 4; q++) {
        int cx = x + (q & 1) * half, cy = y + (q >> 1) * half;
        double x0 = cx * 256.0 - margin, y0 = cy * 256.0 - margin;
        double x1 = (cx + half) * 256.0 + margin, y1 = (cy + half) * 256.0 + margin;
        std::vector<PlaneRing> part;
        for (const PlaneRing &r : rings) {
            if (r.maxX < x0 || r.minX > x1 || r.maxY < y0 || r.minY > y1)
                continue;
            if (r.minX >= x0 && r.maxX <= x1 && r.minY >= y0 && r.maxY <= y1) {
                part.push_back(r);
                continue;
            }
            PlaneRing cut;
            if (worldClip(r, x0, y0, x1, y1, cut))
                part.push_back(std::move(cut));
        }
        tilesBelow(part, depth + 1, z, cx, cy, margin, tile);
    }
}

void worldTiles(const std::vector<PlaneRing> &rings, int z, double marginPx,
                const std::function<void(int x, int y, std::vector<PlaneRing> &rings)> &tile)
{
    double size = 256.0 * (double)(1u << z);
    std::vector<PlaneRing> top;
    for (const PlaneRing &r : rings) {
        PlaneRing cut;
        if (worldClip(r, -marginPx, -marginPx, size + marginPx, size + marginPx, cut))
            top.push_back(std::move(cut));
    }
    tilesBelow(top, 0, z, 0, 0, marginPx, tile);
}
