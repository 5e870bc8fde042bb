#pragma once

// The sparse map as plain geometry for the library's clients: keyframe poses, the world positions
// of the point features, the world segments of the line features, and a mesh that draws each
// point feature as a small box and each established line feature as a thin box along it. The
// sparse tracker runs these as tasks on the World's queue; they take no lock.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameId.h"

#include <array>
#include <vector>

namespace bv {

class BigMesh;
struct SparseConfig;

namespace slam {

class World;

// Edge length of a point box, of a grey point box, and width of a line box (metres).
constexpr float kPointBoxSize = 0.01f;
constexpr float kGreyPointBoxSize = 0.05f;
constexpr double kLineBoxWidth = 0.01;

using MapPoint = std::array<float, 3>;
using MapLine = std::array<float, 6>; // first endpoint x, y, z, then the second

// Appends the pose (world from body, as floats) of every keyframe, in the map's table order.
void exportKeyframePoses(const World& world, std::vector<Pose3f>& poses);

// Replaces the list by the world position of every point feature whose frame the map holds (freed
// slots are left out); refs, when given, is replaced by their handles at the same indexes.
void exportMapPoints(const World& world, std::vector<MapPoint>& points,
                     std::vector<FeatureRef>* refs = nullptr);

// The same for the line features' world endpoints; with establishedOnly only the lines that pass
// isLineFeatureEstablished.
void exportMapLines(const World& world, const SparseConfig& config, bool establishedOnly,
                    std::vector<MapLine>& lines, std::vector<FeatureRef>* refs = nullptr);

// Appends to `mesh` a box per live point feature (red when born from depth, green when
// triangulated through camera 0 or the frame's own camera, black otherwise; grey from the
// keypoint's image pixel and wider with greyMapPointColours) and a box along each established
// line feature, coloured from its frame and segment index; points first, then lines.
void buildMapMesh(const World& world, const SparseConfig& config, BigMesh& mesh);

} // namespace slam
} // namespace bv
