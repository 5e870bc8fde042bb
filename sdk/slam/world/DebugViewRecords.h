#pragma once

// The four debug views of the sparse SLAM world: the live frame ("liveFrame"), its matches
// ("liveMatches"), the sparse map ("Sparse Map") and the tracker state ("Sparse State"). They are
// plain data a drawing pass turns into pictures: colours, point layers, meshes and small tables.
// Each view kind offers create (with a title), a deep copy, reset (a fresh view keeping only the
// title) and destroy. Every hash table starts with load factor 1.0 and 8 buckets.

#include "slam/records/FrameId.h"

#include "features/keypoints/KeyPoint.h"
#include "frames/mesh/BigMesh.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Red, green, blue, alpha.
using ViewColor = std::array<float, 4>;

// The GL state of the flat-coloured point program a shaded layer draws with, held by value. Only
// a drawing pass with a GL context compiles it; a copy starts uncompiled and compiles its own, so
// no two layers ever share (and release) one program.
struct FlatColorPointShader {
    uint32_t program = 0;
    bool compiled = false;
    uint32_t vertexBuffer = 0;
    int32_t imageDimensionsLocation = 0; // "_u_imageDimensions_"
    int32_t colorLocation = 0;           // "_u_color_"

    FlatColorPointShader() = default;
    FlatColorPointShader(const FlatColorPointShader&) {}
    FlatColorPointShader& operator=(const FlatColorPointShader&) { return *this; }
};

struct PointLayer {
    std::vector<KeyPoint> points; // image pixels
    ViewColor color{};
    double pointSize = 0.0;
};

struct ShadedPointLayer {
    static constexpr double kFreshPointSize = 1.5;

    std::vector<KeyPoint> points;
    ViewColor color{0.0f, 1.0f, 0.0f, 1.0f};
    double pointSize = kFreshPointSize;
    std::vector<uint64_t> indices;
    FlatColorPointShader shader;
};

struct MatchLayer {
    std::vector<KeyPoint> points;
    ViewColor color{};
    double pointSize = 0.0;
    std::vector<std::vector<uint64_t>> indexLists;
    FlatColorPointShader shader;
};

template <typename Value>
using LayerTable = std::unordered_map<int32_t, Value>;

struct LiveFrameView {
    ViewColor colorA{1.0f, 0.5f, 0.0f, 1.0f}; // orange
    ViewColor colorB{1.0f, 0.0f, 1.0f, 1.0f}; // magenta
    ViewColor colorC{0.0f, 0.0f, 1.0f, 1.0f}; // blue
    ViewColor colorD{1.0f, 0.0f, 0.0f, 1.0f}; // red
    ViewColor colorE{0.0f, 1.0f, 0.0f, 1.0f}; // green
    LayerTable<PointLayer> layersA;
    LayerTable<PointLayer> layersB;
    LayerTable<PointLayer> layersC;
    LayerTable<PointLayer> layersD;
    LayerTable<PointLayer> layersE;
    LayerTable<ShadedPointLayer> shadedLayers;
    std::string title;

    explicit LiveFrameView(std::string viewTitle);
};

struct LiveMatchesView {
    ShadedPointLayer layer; // the view's own layer
    LayerTable<MatchLayer> matchLayers;
    std::string title;

    explicit LiveMatchesView(std::string viewTitle);
};

// Two 32-bit values a map table keeps per key.
using ValuePair = std::array<int32_t, 2>;

// The sparse map as meshes and tables for display: the point and line boxes go into the chunk
// lists (meshLists 0 and 1), each box indexed by its feature as {first vertex, chunk}
// (featureTableA points, featureTableB lines). Every mesh list starts with one empty mesh.
struct SparseMapDrawing {
    static constexpr size_t kPointChunks = 0;
    static constexpr size_t kLineChunks = 1;

    std::array<BigMesh, 6> meshes;
    std::array<std::vector<BigMesh>, 4> meshLists;
    std::unordered_map<FeatureRef, ValuePair, FeatureRefHash> featureTableA;
    std::unordered_map<FeatureRef, ValuePair, FeatureRefHash> featureTableB;
    std::unordered_map<FrameId, ValuePair, FrameIdHash> frameTable;
    std::unordered_map<FrameId, std::unordered_map<FrameId, ValuePair, FrameIdHash>, FrameIdHash>
        framePairTable;

    SparseMapDrawing();

    // Draws, redraws or hides the box of a point (line) feature of the World's map
    // (SparseMapMesh.cpp); the chunk index used.
    int32_t updatePointBox(const FeatureRef& ref, const World& world, const SparseConfig& config);
    int32_t updateLineBox(const FeatureRef& ref, const World& world, const SparseConfig& config);
};

struct SparseMapView {
    std::string title;
    SparseMapDrawing drawing;

    explicit SparseMapView(std::string viewTitle) : title(std::move(viewTitle)) {}
};

struct SparseStateView {
    std::string title;
    uint64_t state = 0;

    explicit SparseStateView(std::string viewTitle) : title(std::move(viewTitle)) {}
};

// The four operations of every view kind.
template <typename View>
std::unique_ptr<View> createView(const std::string& title)
{
    return std::make_unique<View>(title);
}

// A deep copy: every vector, table, mesh and title; shaders start uncompiled.
template <typename View>
std::unique_ptr<View> copyView(const View& source)
{
    return std::make_unique<View>(source);
}

// Replaces a held view by a fresh one with the same title (built before the old one goes, so a
// failure leaves the old view); an empty pointer stays empty.
template <typename View>
void resetView(std::unique_ptr<View>& view)
{
    if (!view)
        return;
    std::unique_ptr<View> fresh = std::make_unique<View>(view->title);
    view.swap(fresh);
}

template <typename View>
void destroyView(std::unique_ptr<View>& view)
{
    view.reset();
}

} // namespace slam
} // namespace bv
