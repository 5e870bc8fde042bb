#pragma once

// One connected patch of faces that share a label, with the faces and vertices on its border
// and those of its neighbours: what the component filter, the plane cut, inpainting and
// texturing walk.

#include <set>
#include <vector>

namespace ntk {

struct MeshFacePatch
{
    int label = 0;                     // the label shared by all faces of the patch
    std::vector<int> faces;            // breadth-first from the patch's first face
    std::vector<int> borderFaces;      // patch faces with a neighbour of another label
    std::vector<int> neighborFaces;    // faces of another label next to the patch
    std::set<int> vertices;            // vertices of `faces`
    std::set<int> borderVertices;      // vertices ∩ neighborVertices
    std::set<int> neighborVertices;    // vertices of `neighborFaces`
};

} // namespace ntk
