#pragma once

// The capture-message payloads that carry matrices: a multi-camera colour frame with a matrix,
// and two values with two matrices. Neither is made by a capture source of the library; the
// message's generic operations (copy, swap, reset, validity) handle them like any payload.

#include <KV/Matrix4.h>
#include <KV/MultiCameraColorFrame.h>

namespace KV {

// A multi-camera colour frame with a matrix. Valid when the frame has at least one camera and
// every camera is valid; the matrix plays no part. Reset leaves the identity and an empty frame
// (other handles sharing the old frame keep it).
struct MultiCameraColorFrameWithMatrix {
    Matrix4 matrix = Matrix4::identity();
    MultiCameraColorFrame frame;

    void reset();
    bool isValid() const;
    // Exchanges matrices and frames; no reference count changes.
    void swap(MultiCameraColorFrameWithMatrix& other) noexcept;
};
inline void swap(MultiCameraColorFrameWithMatrix& a, MultiCameraColorFrameWithMatrix& b) noexcept
{
    a.swap(b);
}

// Two values and two matrices. Valid unless both matrices hold a NaN; the values play no part.
// Reset makes everything the quiet NaN with the sign bit set.
struct MatrixPairWithDoubles {
    double firstValue;
    double secondValue;
    Matrix4 firstMatrix;
    Matrix4 secondMatrix;

    MatrixPairWithDoubles() { reset(); }
    void reset();
    bool isValid() const;
    void swap(MatrixPairWithDoubles& other) noexcept;
};
inline void swap(MatrixPairWithDoubles& a, MatrixPairWithDoubles& b) noexcept { a.swap(b); }

// Every camera valid, and at least one.
bool allCamerasValid(const MultiCameraColorFrame& frame);

} // namespace KV
