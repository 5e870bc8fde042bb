#pragma once

// The public 4x4 single-precision matrix of the capture API and its small vector values: camera
// poses (camera-to-world rigid transforms), extrinsics between sensors, IMU scale matrices and
// OpenGL projection and view matrices. Column-major: row r, column c is m[4c + r], so a rigid
// transform's translation is m[12], m[13], m[14]. The all-NaN matrix marks a missing matrix.
// Angles are radians except in toString; quaternions are (x, y, z, w).

#include <KV/Export.h>

#include <array>
#include <string>

namespace KV {

template <typename T>
struct Vector2 {
    T x, y;
};

template <typename T>
struct Vector3 {
    T x, y, z;
};

struct Vector4 {
    float x, y, z, w;
};

enum Handedness : int { LeftHanded = 0, RightHanded = 1 };

struct KV_EXPORT Matrix4 {
    float m[16];

    // The identity.
    Matrix4();
    explicit Matrix4(const std::array<float, 16>& values);

    float& atRowCol(int row, int column) { return m[row + 4 * column]; }
    const float& atRowCol(int row, int column) const { return m[row + 4 * column]; }

    static Matrix4 identity();
    // Every element the quiet NaN 0xFFC00000.
    static Matrix4 nan();
    bool hasNan() const;
    bool isZero() const;
    // Sum of squared differences at most (1e-5)² times the smaller squared Frobenius norm.
    bool isApprox(const Matrix4& other) const;
    // "R [%.3f %.3f %.3f] T [%.4f %.4f %.4f]": ZYX Euler angles in degrees and the translation.
    std::string toString() const;

    Matrix4 operator*(const Matrix4& rhs) const;
    // The point with an implied w = 1, without perspective division.
    Vector3<float> operator*(const Vector3<float>& p) const;
    Vector4 operator*(const Vector4& v) const;

    Matrix4 transposed() const;
    // The full inverse by cofactors; a singular matrix gives infinities or NaN.
    Matrix4 inversed() const;
    Matrix4 rotationOnly() const;
    Vector3<float> translation() const;
    // T × this: the translation applied after this transform.
    Matrix4 translated(float tx, float ty, float tz) const;
    // diag(sx, sy, sz, 1) × this.
    Matrix4 scaled(float sx, float sy, float sz) const;
    // this × Rz·Ry·Rx of the angles: the rotation applied before this transform.
    Matrix4 rotated(const Vector3<float>& angles) const;
    // this × R(q), q used unnormalised.
    Matrix4 rotated(const Vector4& quaternion) const;

    // The view matrix of a camera at eye looking at target.
    static Matrix4 lookAt(const Vector3<float>& eye, const Vector3<float>& target,
                          const Vector3<float>& up);
    // An OpenGL perspective projection; both handednesses map the near plane to −1 and the far
    // plane to +1 in depth, the left-handed one looking along +z.
    static Matrix4 projection(float fovY, float aspect, float zNear, float zFar,
                              Handedness handedness);

    // (roll, pitch, yaw) with R = Rz(yaw)·Ry(pitch)·Rx(roll).
    Vector3<float> rotationAsZYXEuler() const;
    // The quaternion of the rotation block by the trace method (not normalised).
    Vector4 rotationAsQuaternion() const;
    // Sets this matrix to the rigid transform of a translation and a quaternion (unnormalised).
    void fromExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw);
    // Sets this matrix to the rotation of a rotation vector, zero translation.
    void fromRotationVector(const Vector3<float>& rotationVector);
    // The angle of the relative rotation, in [0, π]; translations are ignored.
    float angleBetweenPoses(const Matrix4& other) const;
    // The rotation vector of the relative rotation (angle in [−π, π]).
    Vector3<float> rvecBetweenPoses(const Matrix4& other) const;
    // The pose a fraction alpha of the way to other (spherical rotation, linear translation).
    Matrix4 interpolateBetweenPoses(double alpha, const Matrix4& other) const;
    // The pose dt seconds ahead under constant linear and angular accelerations (body frame).
    Matrix4 extrapolatePose(const Vector3<float>& velocity, const Vector3<float>& acceleration,
                            const Vector3<float>& angularVelocity,
                            const Vector3<float>& angularAcceleration, double dt) const;
};

static_assert(sizeof(Matrix4) == 64, "KV::Matrix4 is sixteen floats");

} // namespace KV
