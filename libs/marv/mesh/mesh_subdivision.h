#pragma once

// marv::MeshSubdivision: splits the longest edges of a triangle mesh at their midpoints until no
// edge is longer than a given length (or a face budget is reached), remembering which input
// face every result face was cut from.

#include <map>

namespace ntk {
class Mesh;
}

namespace marv {

// Not a refiner: the caller fills the settings and calls the functor. Only the vertex positions
// grow: colours, normals and texture coordinates get no entries for the new vertices, and
// per-face labels, texture coordinates and normals are not compacted; callers rebuild what they
// need from faceOrigins. Every face must be valid on entry.
class MeshSubdivision
{
public:
    virtual ~MeshSubdivision();

    virtual void operator()(ntk::Mesh& mesh);

    // After a run: result face index -> input face index, one entry per result face.
    std::map<int, int> faceOrigins;
    // Edges strictly longer than this are split (metres).
    float maxEdgeLength = 0.003f;
    // When false and the mesh has one label per face, only edges next to a face with a label
    // >= 0 are chosen at the start.
    bool splitAllEdges = true;
    // The run stops once the live faces reach this count; 0 or less: no budget.
    int faceBudget = -1;
};

} // namespace marv
