/* topojson.cpp - a small JSON reader for TopoJSON and the stitching of arcs into rings.
 *
 * The reader walks the text once with a cursor and keeps only what a land topology needs:
 * the transform, the arcs (decoded at once: delta sums times scale plus translate) and the
 * geometries with their nested arc indices. Anything else is skipped as a JSON value. A
 * negative arc index ~i names arc i walked backwards; consecutive arcs of a ring share their
 * joining point, which is kept once. */
#include "topojson.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Nested arrays of arc indices: a leaf list holds ints, an inner list holds lists. */
struct ArcTree {
    std::vector<long> ints;
    std::vector<ArcTree> lists;
};

struct Geometry {
    std::string type;
    ArcTree arcs;
    std::vector<Geometry> geometries;
};

struct Reader {
    const char *p;
    const char *end;
    std::string err;

    void ws()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            p++;
    }
    bool peek(char c)
    {
        ws();
        return p < end && *p == c;
    }
    bool expect(char c)
    {
        ws();
        if (p < end && *p == c) {
            p++;
            return true;
        }
        err = std::string("expected '") + c + "'";
        return false;
    }
    bool string(std::string &out)
    {
        if (!expect('"'))
            return false;
        out.clear();
        while (p < end && *p != '"') {
            if (*p == '\\') {
                p++;
                if (p >= end)
                    break;
                char c = *p++;
                switch (c) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': /* names in a topology are ASCII; keep the escape as it is */
                    out += "\\u";
                    break;
                default: out += c; break;
                }
            } else {
                out += *p++;
            }
        }
        if (p >= end) {
            err = "unterminated string";
            return false;
        }
        p++;
        return true;
    }
    bool number(double &out)
    {
        ws();
        char *stop = nullptr;
        out = strtod(p, &stop);
        if (stop == p || stop > end) {
            err = "expected a number";
            return false;
        }
        p = stop;
        return true;
    }
    /* Skips one value of any kind. */
    bool skip(int depth = 0)
    {
        if (depth > 64) {
            err = "nested too deeply";
            return false;
        }
        ws();
        if (p >= end) {
            err = "unexpected end";
            return false;
        }
        if (*p == '"') {
            std::string s;
            return string(s);
        }
        if (*p == '{' || *p == '[') {
            char close = *p == '{' ? '}' : ']';
            bool object = *p == '{';
            p++;
            if (peek(close)) {
                p++;
                return true;
            }
            for (;;) {
                if (object) {
                    std::string key;
                    if (!string(key) || !expect(':'))
                        return false;
                }
                if (!skip(depth + 1))
                    return false;
                if (peek(',')) {
                    p++;
                    continue;
                }
                return expect(close);
            }
        }
        if (*p == '-' || (*p >= '0' && *p <= '9')) {
            double d;
            return number(d);
        }
        for (const char *word : {"true", "false", "null"}) {
            size_t n = strlen(word);
            if ((size_t)(end - p) >= n && memcmp(p, word, n) == 0) {
                p += n;
                return true;
            }
        }
        err = "unexpected character";
        return false;
    }
    /* Calls member(key) for every member of an object; member reads the value. */
    template <class F> bool object(F member)
    {
        if (!expect('{'))
            return false;
        if (peek('}')) {
            p++;
            return true;
        }
        for (;;) {
            std::string key;
            if (!string(key) || !expect(':') || !member(key))
                return false;
            if (peek(',')) {
                p++;
                continue;
            }
            return expect('}');
        }
    }
    /* Calls item() for every element of an array; item reads the value. */
    template <class F> bool array(F item)
    {
        if (!expect('['))
            return false;
        if (peek(']')) {
            p++;
            return true;
        }
        for (;;) {
            if (!item())
                return false;
            if (peek(',')) {
                p++;
                continue;
            }
            return expect(']');
        }
    }
    bool numbers(std::vector<double> &out)
    {
        out.clear();
        return array([&] {
            double d;
            if (!number(d))
                return false;
            out.push_back(d);
            return true;
        });
    }
    bool arcTree(ArcTree &t, int depth = 0)
    {
        if (depth > 8) {
            err = "arc indices nested too deeply";
            return false;
        }
        return array([&] {
            if (peek('[')) {
                t.lists.emplace_back();
                return arcTree(t.lists.back(), depth + 1);
            }
            double d;
            if (!number(d))
                return false;
            t.ints.push_back((long)d);
            return true;
        });
    }
    bool geometry(Geometry &g, int depth = 0)
    {
        if (depth > 8) {
            err = "geometry collections nested too deeply";
            return false;
        }
        return object([&](const std::string &key) {
            if (key == "type")
                return string(g.type);
            if (key == "arcs")
                return arcTree(g.arcs);
            if (key == "geometries")
                return array([&] {
                    g.geometries.emplace_back();
                    return geometry(g.geometries.back(), depth + 1);
                });
            return skip();
        });
    }
};

struct Topology {
    bool quantized = false;
    double scale[2] = {1, 1};
    double translate[2] = {0, 0};
    std::vector<std::vector<GeoPoint>> arcs;
    std::vector<std::pair<std::string, Geometry>> objects;
};

bool readArcs(Reader &r, Topology &topo)
{
    /* Positions are read raw here and decoded once the transform is known (it may follow). */
    return r.array([&] {
        topo.arcs.emplace_back();
        std::vector<GeoPoint> &arc = topo.arcs.back();
        return r.array([&] {
            std::vector<double> pos;
            if (!r.numbers(pos))
                return false;
            if (pos.size() < 2) {
                r.err = "arc position with fewer than two numbers";
                return false;
            }
            arc.push_back({pos[0], pos[1]});
            return true;
        });
    });
}

bool readTopology(Reader &r, Topology &topo)
{
    return r.object([&](const std::string &key) {
        if (key == "transform")
            return r.object([&](const std::string &k) {
                std::vector<double> v;
                if (k != "scale" && k != "translate")
                    return r.skip();
                if (!r.numbers(v))
                    return false;
                if (v.size() != 2) {
                    r.err = "transform needs two numbers";
                    return false;
                }
                double *dst = k == "scale" ? topo.scale : topo.translate;
                dst[0] = v[0];
                dst[1] = v[1];
                topo.quantized = true;
                return true;
            });
        if (key == "arcs")
            return readArcs(r, topo);
        if (key == "objects")
            return r.object([&](const std::string &name) {
                topo.objects.emplace_back(name, Geometry());
                return r.geometry(topo.objects.back().second);
            });
        return r.skip();
    });
}

void decodeArcs(Topology &topo)
{
    for (std::vector<GeoPoint> &arc : topo.arcs) {
        double x = 0, y = 0;
        for (GeoPoint &pt : arc) {
            if (topo.quantized) {
                x += pt.lon;
                y += pt.lat;
                pt.lon = x * topo.scale[0] + topo.translate[0];
                pt.lat = y * topo.scale[1] + topo.translate[1];
            }
        }
    }
}

bool stitchRing(const Topology &topo, const std::vector<long> &indices, GeoRing &ring, std::string &err)
{
    ring.clear();
    for (long index : indices) {
        long arcNo = index < 0 ? ~index : index;
        if (arcNo < 0 || (size_t)arcNo >= topo.arcs.size()) {
            err = "arc index " + std::to_string(index) + " out of range";
            return false;
        }
        const std::vector<GeoPoint> &arc = topo.arcs[arcNo];
        size_t n = arc.size();
        for (size_t i = 0; i < n; i++) {
            const GeoPoint &pt = index < 0 ? arc[n - 1 - i] : arc[i];
            if (i == 0 && !ring.empty())
                continue; /* the joining point, already there as the last arc's end */
            ring.push_back(pt);
        }
    }
    if (ring.size() > 1 && ring.front().lon == ring.back().lon && ring.front().lat == ring.back().lat)
        ring.pop_back();
    return true;
}

/* Appends the rings of g to rings and, with polygonOf, their polygon numbers (counting on from
 * the last number there, so a polygon left without rings takes no number). */
bool collectRings(const Topology &topo, const Geometry &g, std::vector<GeoRing> &rings, std::string &err,
                  std::vector<int> *polygonOf)
{
    std::vector<const ArcTree *> polygons;
    if (g.type == "Polygon") {
        polygons.push_back(&g.arcs);
    } else if (g.type == "MultiPolygon") {
        for (const ArcTree &polygon : g.arcs.lists)
            polygons.push_back(&polygon);
    } else if (g.type == "GeometryCollection") {
        for (const Geometry &member : g.geometries)
            if (!collectRings(topo, member, rings, err, polygonOf))
                return false;
    }
    for (const ArcTree *polygon : polygons) {
        int number = polygonOf && !polygonOf->empty() ? polygonOf->back() + 1 : 0;
        for (const ArcTree &ringArcs : polygon->lists) {
            GeoRing ring;
            if (!stitchRing(topo, ringArcs.ints, ring, err))
                return false;
            if (ring.size() < 3)
                continue;
            rings.push_back(std::move(ring));
            if (polygonOf)
                polygonOf->push_back(number);
        }
    }
    return true;
}

} // namespace

int topoReadRings(const std::string &text, const std::string &objectName, std::vector<GeoRing> &rings,
                  std::string &err, std::vector<int> *polygonOf)
{
    Reader r{text.c_str(), text.c_str() + text.size(), std::string()};
    Topology topo;
    if (!readTopology(r, topo)) {
        err = r.err + " (near byte " + std::to_string(r.p - text.c_str()) + ")";
        return -1;
    }
    decodeArcs(topo);
    bool found = false;
    for (const auto &object : topo.objects) {
        if (!objectName.empty() && object.first != objectName)
            continue;
        found = true;
        if (!collectRings(topo, object.second, rings, err, polygonOf))
            return -1;
    }
    if (!found) {
        err = "no object named \"" + objectName + "\"";
        return -1;
    }
    return 0;
}
