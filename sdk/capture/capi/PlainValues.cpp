// The plain functions over scalars, small vectors and 4×4 matrices.

#include <KV/Matrix4.h>
#include <KV/PlainApi.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// This is an absolute tolerance, about 1.19e-7, not one scaled to the operands. Neighbouring
// floats just above 1 are that far apart and still match; from 2 upwards the gap is wider, so only
// identical values do.
constexpr float kEpsilon = FLT_EPSILON;

// The elements are copied in stored order with no transposition, so both types must keep the same
// row and column layout. The result is an independent copy, which is why the functions below never
// alter a matrix passed by value.
KV::Matrix4 matrixOf(const KV_Matrix4& plain)
{
    KV::Matrix4 m;
    std::memcpy(m.m, plain.m, sizeof(m.m));
    return m;
}

KV_Matrix4 plainOf(const KV::Matrix4& m)
{
    KV_Matrix4 plain;
    std::memcpy(plain.m, m.m, sizeof(plain.m));
    return plain;
}

KV::Vector3<float> vectorOf(KV_Vector3f v) { return {v.x, v.y, v.z}; }

KV_Vector3f plainOf(const KV::Vector3<float>& v) { return {v.x, v.y, v.z}; }

KV_Vector4f plainOf(const KV::Vector4& v) { return {v.x, v.y, v.z, v.w}; }

// Any NaN makes the comparison false. Two equal infinities also fail, because their difference is
// NaN.
bool epsilonEquals(float a, float b) { return std::fabs(a - b) <= kEpsilon; }

bool epsilonEqualsOrBothNan(float a, float b)
{
    // Only a NaN on both sides is accepted as a match; a NaN against a number is still unequal.
    // The vector versions apply this per component, so (NaN, 1) matches (NaN, 1) but not (1, NaN).
    return epsilonEquals(a, b) || (std::isnan(a) && std::isnan(b));
}

} // namespace

extern "C" {

bool KV_epsilonEquals(float a, float b) { return epsilonEquals(a, b); }

bool KV_epsilonEqualsOrBothNan(float a, float b) { return epsilonEqualsOrBothNan(a, b); }

bool KV_Vector2f_epsilonEquals(KV_Vector2f a, KV_Vector2f b)
{
    return epsilonEquals(a.x, b.x) && epsilonEquals(a.y, b.y);
}

bool KV_Vector3f_epsilonEquals(KV_Vector3f a, KV_Vector3f b)
{
    return epsilonEquals(a.x, b.x) && epsilonEquals(a.y, b.y) && epsilonEquals(a.z, b.z);
}

bool KV_Vector4f_epsilonEquals(KV_Vector4f a, KV_Vector4f b)
{
    return epsilonEquals(a.x, b.x) && epsilonEquals(a.y, b.y) && epsilonEquals(a.z, b.z) &&
           epsilonEquals(a.w, b.w);
}

bool KV_Vector2f_epsilonEqualsOrBothNan(KV_Vector2f a, KV_Vector2f b)
{
    return epsilonEqualsOrBothNan(a.x, b.x) && epsilonEqualsOrBothNan(a.y, b.y);
}

bool KV_Vector3f_epsilonEqualsOrBothNan(KV_Vector3f a, KV_Vector3f b)
{
    return epsilonEqualsOrBothNan(a.x, b.x) && epsilonEqualsOrBothNan(a.y, b.y) &&
           epsilonEqualsOrBothNan(a.z, b.z);
}

bool KV_Vector4f_epsilonEqualsOrBothNan(KV_Vector4f a, KV_Vector4f b)
{
    return epsilonEqualsOrBothNan(a.x, b.x) && epsilonEqualsOrBothNan(a.y, b.y) &&
           epsilonEqualsOrBothNan(a.z, b.z) && epsilonEqualsOrBothNan(a.w, b.w);
}

KV_Vector2f KV_Vector2f_lerp(KV_Vector2f a, KV_Vector2f b, float t)
{
    // Below 1 stays, anything else (NaN included) is 1; then anything not above 0 is 0.
    float clamped = t < 1.0f ? t : 1.0f;
    clamped = clamped > 0.0f ? clamped : 0.0f;
    // For finite inputs the two weights give exactly a at 0 and exactly b at 1. With a.x = 2, b.x
    // = 6 and t = 0.25 this is 1.5 + 1.5 = 3; t = 1.5 is clamped to 1 and gives 6. An infinite
    // component with weight 0 turns into NaN.
    return {a.x * (1.0f - clamped) + b.x * clamped, a.y * (1.0f - clamped) + b.y * clamped};
}

KV_Vector3f KV_Vector3f_add(KV_Vector3f a, KV_Vector3f b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

KV_Vector3f KV_Vector3f_sub(KV_Vector3f a, KV_Vector3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

KV_Vector3f KV_Vector3f_scale(KV_Vector3f v, float s) { return {v.x * s, v.y * s, v.z * s}; }

KV_Vector3f KV_Vector3f_neg(KV_Vector3f v) { return {-v.x, -v.y, -v.z}; }

float KV_Vector3f_dot(KV_Vector3f a, KV_Vector3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

KV_Vector3f KV_Vector3f_cross(KV_Vector3f a, KV_Vector3f b)
{
    // The operand order sets the sign: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1), and swapping them
    // gives (0, 0, -1).
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float KV_Vector3f_length(KV_Vector3f v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

KV_Vector3f KV_Vector3f_normalized(KV_Vector3f v)
{
    // For (3, 0, 4) the length is 5 and the result is about (0.6, 0, 0.8). A zero vector has an
    // infinite inverse, and zero times infinity makes all three components NaN, so callers that
    // may pass one should test the length first.
    const float inverse = 1.0f / KV_Vector3f_length(v);
    return {v.x * inverse, v.y * inverse, v.z * inverse};
}

float KV_Matrix4_getRowCol(KV_Matrix4 m, int row, int col) { return matrixOf(m).atRowCol(row, col); }

void KV_Matrix4_setRowCol(KV_Matrix4* m, int row, int col, float value)
{
    // The matrix goes through the class type and back so that atRowCol alone decides where an
    // element is stored. Only the chosen element changes; m must not be null, and row and col are
    // not range-checked here.
    KV::Matrix4 matrix = matrixOf(*m);
    matrix.atRowCol(row, col) = value;
    *m = plainOf(matrix);
}

KV_Matrix4 KV_Matrix4_inversed(KV_Matrix4 m) { return plainOf(matrixOf(m).inversed()); }

KV_Matrix4 KV_Matrix4_transposed(KV_Matrix4 m) { return plainOf(matrixOf(m).transposed()); }

KV_Matrix4 KV_Matrix4_rotationOnly(KV_Matrix4 m) { return plainOf(matrixOf(m).rotationOnly()); }

bool KV_Matrix4_isApprox(KV_Matrix4 a, KV_Matrix4 b) { return matrixOf(a).isApprox(matrixOf(b)); }

bool KV_Matrix4_isZero(KV_Matrix4 m) { return matrixOf(m).isZero(); }

// The product is a times b in that order; matrix multiplication does not commute, so swapping the
// arguments changes the result.
KV_Matrix4 KV_Matrix4_mat4_mul(KV_Matrix4 a, KV_Matrix4 b) { return plainOf(matrixOf(a) * matrixOf(b)); }

KV_Vector3f KV_Matrix4_vec3_mul(KV_Matrix4 m, KV_Vector3f point)
{
    // This picks the three-component operator of the class. A caller who needs to set w, or to see
    // the resulting one, has to use KV_Matrix4_vec4_mul.
    return plainOf(matrixOf(m) * vectorOf(point));
}

KV_Vector4f KV_Matrix4_vec4_mul(KV_Matrix4 m, KV_Vector4f vector)
{
    return plainOf(matrixOf(m) * KV::Vector4{vector.x, vector.y, vector.z, vector.w});
}

KV_Matrix4 KV_Matrix4_rotated_euler(KV_Matrix4 m, KV_Vector3f angles)
{
    // The argument type selects the overload of rotated: a Vector3 is taken as angles, while the
    // Vector4 in the next function is taken as a quaternion.
    return plainOf(matrixOf(m).rotated(vectorOf(angles)));
}

KV_Matrix4 KV_Matrix4_rotated_quat(KV_Matrix4 m, KV_Vector4f q)
{
    return plainOf(matrixOf(m).rotated(KV::Vector4{q.x, q.y, q.z, q.w}));
}

KV_Vector4f KV_Matrix4_rotationAsQuaternion(KV_Matrix4 m)
{
    return plainOf(matrixOf(m).rotationAsQuaternion());
}

KV_Vector3f KV_Matrix4_rotationAsZYXEuler(KV_Matrix4 m)
{
    return plainOf(matrixOf(m).rotationAsZYXEuler());
}

KV_Vector3f KV_Matrix4_translation(KV_Matrix4 m) { return plainOf(matrixOf(m).translation()); }

KV_Matrix4 KV_Matrix4_scaled(KV_Matrix4 m, float sx, float sy, float sz)
{
    return plainOf(matrixOf(m).scaled(sx, sy, sz));
}

KV_Matrix4 KV_Matrix4_translated(KV_Matrix4 m, float tx, float ty, float tz)
{
    return plainOf(matrixOf(m).translated(tx, ty, tz));
}

// The setters replace the whole matrix and read nothing from it, so out may be uninitialised but
// must not be null.
void KV_Matrix4_setIdentity(KV_Matrix4* out) { *out = plainOf(KV::Matrix4::identity()); }

void KV_Matrix4_setNan(KV_Matrix4* out) { *out = plainOf(KV::Matrix4::nan()); }

void KV_Matrix4_setLookAt(KV_Vector3f eye, KV_Vector3f target, KV_Vector3f up, KV_Matrix4* out)
{
    *out = plainOf(KV::Matrix4::lookAt(vectorOf(eye), vectorOf(target), vectorOf(up)));
}

// The handedness is cast to the enum without a check, so it has to be one of the values
// KV::Handedness defines.
void KV_Matrix4_setProjection(float fovY, float aspect, float zNear, float zFar, int handedness,
                              KV_Matrix4* out)
{
    *out = plainOf(KV::Matrix4::projection(fovY, aspect, zNear, zFar,
                                           static_cast<KV::Handedness>(handedness)));
}

} // extern "C"
