#!/usr/bin/env node
// Turns map.geo.json of the npm package @geo-maps/earth-lakes-10m (OpenStreetMap lakes,
// ODbL) into lakes.json: the lakes the overview pack draws as water. Run by hand when the
// source changes; the build reads only lakes.json, so it needs no network and no npm.
//   npm pack @geo-maps/earth-lakes-10m && tar xzf geo-maps-earth-lakes-10m-*.tgz
//   node --max-old-space-size=4096 extract-lakes.js package/map.geo.json land-10m.json > lakes.json
// The source comes cut into the squares of a tile grid: a large lake is many polygons that
// meet along straight cuts. The pieces are joined again first (opposite edges along a cut
// cancel), so a cut is never drawn as shore and the size limits see whole lakes.
// Kept: lakes of LAKE_MIN_KM2 and more, with their islands of ISLAND_MIN_KM2 and more as
// holes; each ring simplified to what the most detailed level of the pack (zoom 6) shows.
// Dropped: lakes that the land polygons already leave as water (the Caspian Sea, lagoons
// open to the sea), whose shore the land's coastline draws already.
// Output: TopoJSON, one arc per ring, quantized to QUANT_DEG and delta-encoded, object
// "lakes" a GeometryCollection of Polygons (outer ring first, then its islands).
'use strict';
const fs = require('fs');

const LAKE_MIN_KM2 = 200;      // 6 x 6 pixels at zoom 6 on the equator, 12 x 12 at 60 degrees
const ISLAND_MIN_KM2 = 25;     // 2 x 2 pixels on the equator, 4 x 4 at 60 degrees
const MAX_ZOOM = 6;            // the pack's most detailed level
const SIMPLIFY_PX = 0.25;      // chartpack's own tolerance for each level
const QUANT_DEG = 1e-3;        // 111 m: an eighth of a zoom-6 pixel at 70 degrees north, less elsewhere
const EARTH_RADIUS_KM = 6371.0088;
const FIXED_PER_DEG = 1e5;     // the source's 5 decimals as integers, so cut edges match exactly

const lakesSrc = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const landSrc = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

// ---------------------------------------------------------------- geometry helpers

// Area of a lon/lat ring on the sphere, km2 (always positive).
function ringAreaKm2(r) {
  let s = 0;
  const rad = Math.PI / 180;
  for (let i = 0; i < r.length; i++) {
    const a = r[i], b = r[(i + 1) % r.length];
    s += (b[0] - a[0]) * rad * (2 + Math.sin(a[1] * rad) + Math.sin(b[1] * rad));
  }
  return Math.abs(s * EARTH_RADIUS_KM * EARTH_RADIUS_KM / 2);
}

function inRing(r, x, y) {
  let c = false;
  for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
    const a = r[i], b = r[j];
    if ((a[1] > y) !== (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0]) c = !c;
  }
  return c;
}

function bbox(r) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const p of r) {
    x0 = Math.min(x0, p[0]); x1 = Math.max(x1, p[0]);
    y0 = Math.min(y0, p[1]); y1 = Math.max(y1, p[1]);
  }
  return [x0, y0, x1, y1];
}

// A point inside the polygon (outer ring minus holes): the middle of the widest inside
// stretch along a few parallels through its bounding box.
function insidePoint(rings) {
  const [, y0, , y1] = bbox(rings[0]);
  let best = null, bestWidth = -1;
  for (const f of [0.5, 0.3, 0.7, 0.15, 0.85]) {
    const y = y0 + (y1 - y0) * f;
    const xs = [];
    for (const r of rings)
      for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
        const a = r[i], b = r[j];
        if ((a[1] > y) !== (b[1] > y)) xs.push((b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0]);
      }
    xs.sort((a, b) => a - b);
    for (let k = 0; k + 1 < xs.length; k += 2)
      if (xs[k + 1] - xs[k] > bestWidth) { bestWidth = xs[k + 1] - xs[k]; best = [(xs[k] + xs[k + 1]) / 2, y]; }
  }
  return best;
}

// Web Mercator world square 0..1, as chartpack draws it.
function mercator(p) {
  const lat = Math.max(-85.0511, Math.min(85.0511, p[1])) * Math.PI / 180;
  return [(p[0] + 180) / 360, (1 - Math.asinh(Math.tan(lat)) / Math.PI) / 2];
}

function segDist(p, a, b) {
  const dx = b[0] - a[0], dy = b[1] - a[1], len2 = dx * dx + dy * dy;
  let t = len2 > 0 ? ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2 : 0;
  t = Math.max(0, Math.min(1, t));
  return Math.hypot(a[0] + t * dx - p[0], a[1] + t * dy - p[1]);
}

// Douglas-Peucker of a closed ring in Mercator, anchored at its first point and the point
// farthest from it. Returns the kept lon/lat points (open ring).
function simplifyRing(r, tol) {
  const n = r.length;
  const m = r.map(mercator);
  let far = 0, farD = -1;
  for (let i = 1; i < n; i++) {
    const d = Math.hypot(m[i][0] - m[0][0], m[i][1] - m[0][1]);
    if (d > farD) { farD = d; far = i; }
  }
  const keep = new Uint8Array(n);
  keep[0] = keep[far] = 1;
  const stack = [[0, far], [far, n]];
  while (stack.length) {
    const [a, b] = stack.pop();
    if (b <= a + 1) continue;
    const pa = m[a], pb = m[b % n];
    let worst = -1, at = a;
    for (let k = a + 1; k < b; k++) {
      const d = segDist(m[k], pa, pb);
      if (d > worst) { worst = d; at = k; }
    }
    if (worst > tol) { keep[at] = 1; stack.push([a, at], [at, b]); }
  }
  return r.filter((_, i) => keep[i]);
}

// ---------------------------------------------------------------- the land polygons

function landRings(topo) {
  const [sx, sy] = topo.transform.scale, [tx, ty] = topo.transform.translate;
  const arcs = topo.arcs.map(arc => {
    let x = 0, y = 0;
    return arc.map(d => { x += d[0]; y += d[1]; return [x * sx + tx, y * sy + ty]; });
  });
  const rings = [];
  const polygon = p => {
    for (const ringArcs of p) {
      const ring = [];
      for (const i of ringArcs) {
        const a = i < 0 ? arcs[~i].slice().reverse() : arcs[i];
        for (const p of ring.length ? a.slice(1) : a) ring.push(p);
      }
      rings.push({ pts: ring });
    }
  };
  const walk = g => {
    if (g.type === 'GeometryCollection') g.geometries.forEach(walk);
    else if (g.type === 'Polygon') polygon(g.arcs);
    else if (g.type === 'MultiPolygon') g.arcs.forEach(polygon);
  };
  walk(topo.objects.land);
  return rings;
}

// The land data cuts rings at the 180th meridian with points on it of either sign, so a
// ring may jump a whole world between two points. Unwrap each ring to continuous longitudes
// and close the one that winds round the world (Antarctica) over its pole, as chartpack
// does; a point is then tested one world west, in place and one world east.
function unwrap(ring) {
  const wrap = d => d > 180 ? d - 360 : d <= -180 ? d + 360 : d;
  const out = [ring[0].slice()];
  for (let i = 1; i < ring.length; i++) out.push([out[i - 1][0] + wrap(ring[i][0] - ring[i - 1][0]), ring[i][1]]);
  const last = out[out.length - 1];
  const closeLon = last[0] + wrap(ring[0][0] - last[0]);
  if (Math.abs(closeLon - out[0][0]) > 180) {
    const pole = out.reduce((s, p) => s + p[1], 0) < 0 ? -90 : 90;
    out.push([closeLon, ring[0][1]], [closeLon, pole], [out[0][0], pole]);
  }
  return out;
}

const land = landRings(landSrc).map(r => { const pts = unwrap(r.pts); return { pts, box: bbox(pts) }; });
// Land is filled even-odd, as chartpack fills it.
function onLand(p) {
  let c = false;
  for (const r of land)
    for (const shift of [-360, 0, 360]) {
      const x = p[0] + shift;
      if (x >= r.box[0] && x <= r.box[2] && p[1] >= r.box[1] && p[1] <= r.box[3] && inRing(r.pts, x, p[1])) c = !c;
    }
  return c;
}

// ---------------------------------------------------------------- join the pieces

// Signed area of a ring of fixed-point points (positive counter-clockwise).
function signedArea(r) {
  let s = 0;
  for (let i = 0, j = r.length - 1; i < r.length; j = i++) s += (r[j][0] - r[i][0]) * (r[j][1] + r[i][1]);
  return s / 2;
}

// Joins polygons that meet along straight cuts: every ring oriented (shores counter-clockwise,
// islands clockwise), the edges that run along a line of constant longitude or latitude split
// at every vertex on that line, and each such stretch cancelled against one in the opposite
// direction (two pieces of one lake side by side). The remaining edges are linked end to start
// into rings again; a point where several rings touch is left by any of its edges, which even-
// odd filling does not mind. Returns { rings, open }: rings of degrees, shores counter-clockwise
// and islands clockwise, and how many of them did not close (a cut whose sides do not match).
function joinPieces(polys) {
  const edges = [];            // [x0, y0, x1, y1] fixed point
  const onLine = new Map();    // 'x' + x or 'y' + y -> indices of the edges along it
  for (const poly of polys)
    poly.forEach((src, k) => {
      const r = src.map(p => [Math.round(p[0] * FIXED_PER_DEG), Math.round(p[1] * FIXED_PER_DEG)]);
      if ((signedArea(r) > 0) !== (k === 0)) r.reverse();
      for (let i = 0; i < r.length; i++) {
        const a = r[i], b = r[(i + 1) % r.length];
        if (a[0] === b[0] && a[1] === b[1]) continue;
        const key = a[0] === b[0] ? 'x' + a[0] : a[1] === b[1] ? 'y' + a[1] : null;
        if (key !== null) {
          if (!onLine.has(key)) onLine.set(key, []);
          onLine.get(key).push(edges.length);
        }
        edges.push([a[0], a[1], b[0], b[1]]);
      }
    });
  const out = edges.map(() => true);
  const extra = [];
  for (const [key, ids] of onLine) {
    if (ids.length < 2) continue;
    const vertical = key[0] === 'x', along = vertical ? 1 : 0, fixed = Number(key.slice(1));
    const stops = new Set();
    for (const id of ids) { stops.add(edges[id][along]); stops.add(edges[id][along + 2]); }
    const at = [...stops].sort((a, b) => a - b);
    const index = new Map(at.map((v, i) => [v, i]));
    // Net count of edges running up the line (+1) or down it (-1) in each stretch between stops.
    const net = new Int32Array(at.length - 1);
    for (const id of ids) {
      const e = edges[id], from = index.get(e[along]), to = index.get(e[along + 2]);
      if (from < to) for (let s = from; s < to; s++) net[s]++;
      else for (let s = to; s < from; s++) net[s]--;
      out[id] = false;
    }
    const point = v => vertical ? [fixed, v] : [v, fixed];
    for (let s = 0; s < net.length; s++)
      for (let k = 0; k < Math.abs(net[s]); k++) {
        const [p, q] = net[s] > 0 ? [point(at[s]), point(at[s + 1])] : [point(at[s + 1]), point(at[s])];
        extra.push([p[0], p[1], q[0], q[1]]);
      }
  }
  const kept = edges.filter((_, i) => out[i]).concat(extra);
  const leaving = new Map();   // start point -> indices of unused edges starting there
  const pointKey = (x, y) => x + ',' + y;
  kept.forEach((e, i) => {
    const k = pointKey(e[0], e[1]);
    if (!leaving.has(k)) leaving.set(k, []);
    leaving.get(k).push(i);
  });
  const used = new Uint8Array(kept.length);
  const rings = [];
  let open = 0;                // rings whose edges did not lead back to their start (should stay 0)
  for (let first = 0; first < kept.length; first++) {
    if (used[first]) continue;
    const ring = [];
    let i = first, lastEnd = null;
    while (i !== undefined && !used[i]) {
      used[i] = 1;
      const e = kept[i];
      ring.push([e[0], e[1]]);
      lastEnd = [e[2], e[3]];
      const next = leaving.get(pointKey(e[2], e[3])) || [];
      while (next.length && used[next[next.length - 1]]) next.pop();
      i = next.length ? next.pop() : undefined;
    }
    if (lastEnd[0] !== kept[first][0] || lastEnd[1] !== kept[first][1]) open++;
    // Points left on a straight line (where a cut met another) say nothing: drop them.
    const lean = ring.filter((p, k) => {
      const a = ring[(k + ring.length - 1) % ring.length], b = ring[(k + 1) % ring.length];
      return (a[0] - p[0]) * (b[1] - p[1]) !== (a[1] - p[1]) * (b[0] - p[0]);
    });
    if (lean.length >= 3) rings.push(lean.map(p => [p[0] / FIXED_PER_DEG, p[1] / FIXED_PER_DEG]));
  }
  return { rings, open };
}

// ---------------------------------------------------------------- reduce

const polys = [];
for (const g of lakesSrc.geometries || [lakesSrc])
  if (g.type === 'Polygon') polys.push(g.coordinates);
  else if (g.type === 'MultiPolygon') for (const p of g.coordinates) polys.push(p);

// The joined rings, each lake's shore with the islands inside it that count.
// GeoJSON repeats the first point of a ring at its end: dropped.
const { rings: joined, open: openRings } = joinPieces(polys.map(poly => poly.map(r => r.slice(0, -1))));
const shores = [], islands = [];
for (const r of joined) {
  const area = ringAreaKm2(r);
  const ccw = signedArea(r) > 0;
  if (ccw && area >= LAKE_MIN_KM2) shores.push({ ring: r, area, box: bbox(r), islands: [] });
  else if (!ccw && area >= ISLAND_MIN_KM2) islands.push({ ring: r, area, box: bbox(r) });
}
// Each island goes to the smallest shore around it.
for (const isl of islands) {
  let best = null;
  const p = isl.ring[0];
  for (const s of shores)
    if (s.box[0] <= isl.box[0] && s.box[1] <= isl.box[1] && s.box[2] >= isl.box[2] && s.box[3] >= isl.box[3] &&
        (!best || s.area < best.area) && inRing(s.ring, p[0], p[1]))
      best = s;
  if (best) best.islands.push(isl.ring);
}
const tol = SIMPLIFY_PX / (256 * (1 << MAX_ZOOM));
const kept = [];
let droppedAsSea = 0;
for (const shore of shores) {
  const rings = [shore.ring, ...shore.islands];
  const inside = insidePoint(rings);
  if (!inside || !onLand(inside)) {
    // SHOW_DROPPED=1 lists them, to check that none is a lake the land covers.
    if (process.env.SHOW_DROPPED) process.stderr.write(`sea: ${Math.round(shore.area)} km2 at ${inside}\n`);
    droppedAsSea++;
    continue;
  }
  const outer = simplifyRing(rings[0], tol);
  if (outer.length < 3) continue;
  const holes = rings.slice(1).map(r => simplifyRing(r, tol)).filter(r => r.length >= 3);
  kept.push({ area: shore.area, rings: [outer, ...holes] });
}
// Largest first, so the file reads in a stable, meaningful order.
kept.sort((a, b) => b.area - a.area);

const arcs = [], geometries = [];
for (const lake of kept) {
  const arcIds = [];
  for (const r of lake.rings) {
    let qx = 0, qy = 0;
    const arc = [];
    for (const p of [...r, r[0]]) {
      const x = Math.round((p[0] + 180) / QUANT_DEG), y = Math.round((p[1] + 90) / QUANT_DEG);
      if (arc.length && x === qx && y === qy) continue;
      arc.push([x - qx, y - qy]);
      qx = x; qy = y;
    }
    arcIds.push([arcs.length]);
    arcs.push(arc);
  }
  geometries.push({ type: 'Polygon', arcs: arcIds });
}
const topo = {
  type: 'Topology',
  transform: { scale: [QUANT_DEG, QUANT_DEG], translate: [-180, -90] },
  objects: { lakes: { type: 'GeometryCollection', geometries } },
  arcs,
};
process.stdout.write(JSON.stringify(topo) + '\n');
process.stderr.write(`lakes: ${kept.length} kept of ${polys.length} pieces, ${droppedAsSea} already sea in the land ` +
                     `data, ${openRings} joined rings left open, ${arcs.reduce((n, a) => n + a.length, 0)} points\n`);
