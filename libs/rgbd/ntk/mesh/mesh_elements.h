#pragma once

// The element records of a triangle mesh's lists: faces, their texture coordinates and edges.

#include <cstdint>

namespace ntk {

// A triangle: three vertex indices whose order gives the front side by the right-hand rule. A
// face with any negative index is invalid; removal marks a face by setting its first index to -1.
struct Face
{
    int indices[3] = {0, 0, 0};

    Face() = default;
    Face(int i0, int i1, int i2) : indices{i0, i1, i2} {}

    int& operator[](int corner) { return indices[corner]; }
    int operator[](int corner) const { return indices[corner]; }
    bool isValid() const { return indices[0] >= 0 && indices[1] >= 0 && indices[2] >= 0; }
    bool operator==(const Face& other) const
    {
        return indices[0] == other.indices[0] && indices[1] == other.indices[1] && indices[2] == other.indices[2];
    }
    bool operator!=(const Face& other) const { return !(*this == other); }
};

// Texture coordinates of the three corners of one face: u of corners 0, 1, 2, then v of corners
// 0, 1, 2 (not interleaved). v grows upwards in the image, as in the mesh files.
struct FaceTexcoords
{
    float u[3] = {0, 0, 0};
    float v[3] = {0, 0, 0};
};

// An edge between two faces, or the border edge of one face (secondFace = -1).
struct MeshEdge
{
    int firstVertex = -1;  // the smaller vertex index
    int secondVertex = -1; // the larger vertex index
    int firstFace = -1;
    int secondFace = -1;
    float length = 0; // distance between the two vertices, in mesh units
};

} // namespace ntk
