#pragma once

// Small plain value types of the library's geometry: vectors, quaternions and column-major
// matrices. They are aggregates without behaviour; `BVVector3<float> v{}` is all zeros.

// Three components: a point, a direction, Euler angles (x, y, z) or a rotation vector.
template <typename T>
struct BVVector3 {
    T x, y, z;
};

// Four components. Holding a rotation it is a quaternion with the vector part in x, y, z and the
// scalar part in w.
template <typename T>
struct BVVector4 {
    T x, y, z, w;
};

// A 3x3 matrix stored column by column: element (row r, column c) is m[r + 3c].
template <typename T>
struct BVMatrix3 {
    T m[9];

    T& operator()(int row, int column) { return m[row + 3 * column]; }
    const T& operator()(int row, int column) const { return m[row + 3 * column]; }
};

// A 4x4 matrix stored column by column: element (row r, column c) is m[r + 4c]. As a rigid
// transform: rotation in the upper-left 3x3 block, translation in the fourth column, bottom row
// (0, 0, 0, 1).
template <typename T>
struct BVMatrix4 {
    T m[16];

    T& operator()(int row, int column) { return m[row + 4 * column]; }
    const T& operator()(int row, int column) const { return m[row + 4 * column]; }
};
