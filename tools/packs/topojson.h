/* topojson.h - reads the land polygons of a TopoJSON file into rings of longitude/latitude.
 *
 * Understands what the overview chart needs: a Topology with optional "transform" (quantized,
 * delta-encoded arcs) or absolute arcs, and objects of type Polygon, MultiPolygon and
 * GeometryCollection. Every ring of every polygon comes out as its own list of points, the
 * closing point dropped; the caller fills them even-odd, so holes need no mark of their own.
 * Other geometry types are skipped. Tested through the built pack (tests/packs_test.cpp). */
#pragma once

#include <string>
#include <vector>

struct GeoPoint {
    double lon; // degrees east, as stored (-180..180; points on the 180th meridian may carry either sign)
    double lat; // degrees north
};

typedef std::vector<GeoPoint> GeoRing;

/* Reads every ring of every polygon of the object named objectName (every object when it is
 * empty) from the TopoJSON text. Returns 0 and fills rings, or -1 with a reason in err. With
 * polygonOf, each ring's polygon is appended there too: polygons are numbered from 0 in the
 * order read, and a polygon's first ring is its outer ring. */
int topoReadRings(const std::string &text, const std::string &objectName, std::vector<GeoRing> &rings,
                  std::string &err, std::vector<int> *polygonOf = nullptr);
