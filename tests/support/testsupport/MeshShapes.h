#pragma once

// Generated triangle meshes with known geometry for the mesh tests and benchmarks.

#include <ntk/mesh/mesh.h>

#include <map>
#include <utility>

namespace testsupport {

// A closed latitude-longitude sphere: `rings` bands from pole to pole, `segments` around, one
// vertex per pole, outward faces (2 · segments · (rings − 1) of them). Vertices get a colour
// each when `colored` (a smooth function of the position).
ntk::Mesh uvSphere(float radius, const cv::Point3f& centre, int rings, int segments, bool colored = false);

// A flat square grid in the plane z = 0, `cells` × `cells` cells of `cellSize`, two faces per
// cell, facing +z.
ntk::Mesh flatGrid(int cells, float cellSize);

// An open tube around the y axis from `y0` to `y1`, faces pointing outwards (or inwards with
// `inward`), `segments` around and `rows` along.
ntk::Mesh tube(float radius, float y0, float y1, int segments, int rows, bool inward = false);

// How many faces use each undirected edge.
std::map<std::pair<int, int>, int> edgeFaceCounts(const ntk::Mesh& mesh);

// The largest number of faces on one edge (0 without faces).
int maxFacesPerEdge(const ntk::Mesh& mesh);

} // namespace testsupport
