#pragma once

// Finds the dominant planes of an organised point image (one 3-D point per depth pixel, NaN x
// where there is no depth) by best-first region growing over square cells: the flattest cells
// seed planes, and each plane grows into neighbouring cells, taking the pixels close to it and
// refitting itself as it goes. The gravity-based initial pose picks its support plane among the
// result. Plain functions of their arguments: no state is kept between calls.

#include <array>
#include <cstdint>
#include <vector>

struct PointImage;

struct PlaneSegmenterConfig
{
    std::int32_t cellSize = 20;        // side of a square cell, pixels
    std::int32_t minPlanePixels = 400; // smaller planes are dropped
    // Largest point-to-plane distance (metres) for a pixel to join a plane; its square bounds a
    // seed cell's residual.
    double distanceThreshold = 0.01;
    // Depth noise σ(z) = noiseQuadratic·z² + noiseLinear·z + noiseConstant (metres); all zero
    // selects the plain distance.
    double noiseQuadratic = 0.0075;
    double noiseLinear = 0.0;
    double noiseConstant = 0.0;
    // The central window, in cells, whose planes are reported as central.
    std::int32_t windowCellsX = 8;
    std::int32_t windowCellsY = 6;
};

struct PlaneSegmentation
{
    static constexpr std::uint8_t kNoPlane = 255;

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> labels;                // width × height plane indices, kNoPlane
    std::vector<std::array<float, 4>> planes;        // n, d of n·p + d = 0, with n.z <= 0
    std::vector<std::int32_t> pixelCounts;           // parallel to planes
    std::vector<std::int32_t> centralPlanes;         // indices of planes in the central window
};

struct PlaneSegmenterFlags
{
    bool restrictToWindow = false; // seeds and growth only inside the central window
    bool centreSeedOnly = false;   // only the centre cell may seed
    bool extended = false;         // up to 8 planes, all reported as central
};

// Segments points into out (cleared first).
void segmentPlanes(const PlaneSegmenterConfig& config, const PointImage& points,
                   PlaneSegmentation& out, const PlaneSegmenterFlags& flags = {});
// The same, where a pixel also needs |plane normal · pixel normal| > 0.3 to join when normals (a
// point image of unit normals of the same size) is given.
void segmentPlanesWithNormals(const PlaneSegmenterConfig& config, const PointImage& points,
                              const PointImage* normals, PlaneSegmentation& out,
                              const PlaneSegmenterFlags& flags = {});
