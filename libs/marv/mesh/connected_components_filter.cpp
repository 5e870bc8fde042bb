/*
 * Splits the mesh into connected patches, marks the faces of those that are too small, and sweeps
 * out marked faces and NaN vertices afterwards.
 */
#include "connected_components_filter.h"

#include <ntk/mesh/mesh.h>
#include <ntk/mesh/mesh_face_patch.h>

namespace marv {

ConnectedComponentsFilter::ConnectedComponentsFilter() = default;

ConnectedComponentsFilter::~ConnectedComponentsFilter() = default;

void ConnectedComponentsFilter::refine(ntk::Mesh& mesh)
{
    const float ratio = getParameter("connected_components_min_size_ratio", kDefaultMinSizeRatio).toFloat();
    const int minFaces = getParameter("connected_components_min_faces", kDefaultMinFaces).toInt();

    mesh.computeFaceNeighbors();
    mesh.faceLabels.assign(mesh.faces.size(), 0);
    std::vector<ntk::MeshFacePatch> patches;
    mesh.connectedFaceComponents(patches);

    std::size_t largest = 0;
    for (std::size_t i = 1; i < patches.size(); ++i) {
        if (patches[i].faces.size() > patches[largest].faces.size())
            largest = i;
    }
    if (!patches.empty()) {
        const float largestCount = float(patches[largest].faces.size());
        for (std::size_t i = 0; i < patches.size(); ++i) {
            const int count = static_cast<int>(patches[i].faces.size());
            // With a largest part of 200 faces and the default ratio, 20 faces are too few and 21
            // enough. With a largest part of 50 the ratio asks for more than 5, and the minimum of
            // 10 decides.
            const bool keep = i == largest || (float(count) > largestCount * ratio && count >= minFaces);
            if (keep)
                continue;
            // Marking instead of erasing keeps the face indices held by the other patches valid
            // until the loop is done.
            for (int f : patches[i].faces)
                mesh.faces[f][0] = -1;
        }
    }
    mesh.removeInvalidFaces();
    mesh.removeNanVertices();
    // A face that used a NaN vertex now holds a negative index: drop it too.
    mesh.removeInvalidFaces();
}

} // namespace marv
