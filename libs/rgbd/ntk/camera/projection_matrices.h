#pragma once

// A camera pose's projection matrices in the column-major layout of graphics APIs.

namespace ntk {

class Pose3D;

// Two 4x4 single-precision matrices, element (row, col) at index col * 4 + row.
struct ColumnMajorProjection
{
    float unprojection[16]; // inverse projection: (u*d, v*d, d, 1) -> world
    float projection[16];   // world -> (u*d, v*d, d, 1)
};

ColumnMajorProjection projectionMatricesColumnMajor(const Pose3D& pose);

} // namespace ntk
