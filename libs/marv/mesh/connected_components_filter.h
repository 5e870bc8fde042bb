#pragma once

// marv::ConnectedComponentsFilter: removes the small loose parts of a model (specks, floating
// bits of background) and keeps its main body.

#include <marv/mesh/mesh_refiner.h>

namespace marv {

// Parameters, read at every refine:
//   "connected_components_min_size_ratio" (float, 0.1): a part must have more faces than this
//       fraction of the largest part's face count,
//   "connected_components_min_faces" (int, 10): and at least this many faces.
// Parts are vertex-connected face components; the largest (the earliest among equal ones) always
// stays. Faces of dropped parts go; their vertices stay, unused. NaN vertices are dropped with
// the faces that used them. Every remaining face is
// labelled 0 afterwards, earlier labels are lost.
class ConnectedComponentsFilter : public MeshRefiner
{
public:
    static constexpr float kDefaultMinSizeRatio = 0.1f;
    static constexpr int kDefaultMinFaces = 10;

    ConnectedComponentsFilter();
    ~ConnectedComponentsFilter() override;

    void refine(ntk::Mesh& mesh) override;
};

} // namespace marv
