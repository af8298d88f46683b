/* tilerender.h - draws one 256-pixel overview tile with cairo and turns it into a palette PNG.
 *
 * Sea, land filled even-odd, lakes filled even-odd over it in the sea's colour, and the
 * coastline of both stroked only along segments marked as coast.
 * The anti-aliased result is mapped onto a fixed palette of the three colours and their
 * blends; the PNG carries only the entries the tile uses. Safe to call from several threads
 * at once (each call has its own surface). Tested through the built pack. */
#pragma once

#include "pngpal.h"
#include "worldgeom.h"

#include <vector>

extern const int TILE_SIZE_PX;

/* The fixed palette: entry 0 sea, 1 land, 2 coast, then blends. */
const std::vector<PngColour> &tilePalette();

/* Renders the rings (pixels of the tile's zoom level, already clipped to the tile) of the
 * tile whose north-west corner is at (originX, originY) pixels, and encodes it. lineWidth is
 * the coastline's width in pixels. Returns 0 and the PNG in png, or -1. */
int tileRender(const std::vector<PlaneRing> &rings, double originX, double originY, double lineWidth,
               std::vector<uint8_t> &png);
