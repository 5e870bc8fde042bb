#pragma once

// marv::MeshQuadricDecimator: simplifies a triangle mesh to a target face count by repeated edge
// collapse, cheapest quadric error first, holding open boundaries and refusing collapses that
// would turn a face over or change the topology.

#include <marv/mesh/mesh_refiner.h>

#include <memory>
#include <set>
#include <vector>

namespace marv {

struct DecimationState;

// Parameter: "mesh_decimator_target_num_faces" (int, stored as kDefaultTargetFaces by the
// constructor); 0 or less collapses until no acceptable candidate is left. A collapse removes
// two faces inside the mesh, so the result may end one face below the target.
//
// Faces with a negative, out-of-range or repeated vertex index are dropped before anything else.
// The surviving vertex of a collapse keeps its colour, normal and texture coordinate; per-face
// normals are not updated. The working state stays after refine so that sourceFacesOfVertices
// can answer while the refined mesh object lives unchanged.
class MeshQuadricDecimator : public MeshRefiner
{
public:
    static constexpr int kDefaultTargetFaces = 10000;

    MeshQuadricDecimator();
    ~MeshQuadricDecimator() override;

    void refine(ntk::Mesh& mesh) override;

    // Whether a target of `target` faces removes any of a mesh of `faces` faces: one below the
    // count does, and so does 0 or less (collapse while a candidate is left); the count itself or
    // more leaves the mesh as it is.
    static bool decimates(int target, size_t faces) { return target <= 0 || size_t(target) < faces; }

    // For every vertex of the refined mesh, the faces of the input (after the invalid faces were
    // dropped) that touch any input vertex merged into it. Empty before the first refine.
    void sourceFacesOfVertices(std::vector<std::set<int>>& facesOfVertices) const;

    // For every vertex of the refined mesh, the input vertices merged into it, the survivor first.
    const std::vector<std::vector<int>>& mergedVertices() const;

private:
    std::unique_ptr<DecimationState> m_state;
};

} // namespace marv
