/*
 * Computes the rotation, shared intrinsics and pixel homographies that align the image rows of two
 * cameras. computeStereoRectification() orders the cameras so that B lies on A's positive x side,
 * lets rectifyCameraPair() work in A's frame, and maps the results back to cameras 0 and 1.
 * Matrices are column-major, so element (r, c) of a 3x3 is at r + 3c. NaN stands for a
 * rectification that was not computed, which isSet() tests. The last two functions are separate
 * helpers, for adjusting a pose and for reading a JSON string.
 */
#include "frames/rectification/StereoRectification.h"

#include "base/options/OptionErrors.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include "base/geometry/Rotations.h"

#include <cmath>
#include <stdexcept>

namespace {

Matrix3d nanMatrix3()
{
    Matrix3d m;
    m.fill(bv::unsetDouble());
    return m;
}

Matrix3d identityMatrix3() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

Matrix3d multiply3x3(const Matrix3d& a, const Matrix3d& b)
{
    Matrix3d out{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                out[r + 3 * c] += a[r + 3 * k] * b[k + 3 * c];
    return out;
}

// The inverse by the adjugate; NaN when the matrix is singular.
Matrix3d inverse3x3(const Matrix3d& m)
{
    auto at = [&](int r, int c) { return m[r + 3 * c]; };
    Matrix3d adj;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Taking the next two rows and columns cyclically builds the cofactor signs in, so no
            // ± factor is needed. Rows are picked by c and columns by r, which gives the transpose
            // that the adjugate requires.
            const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            adj[r + 3 * c] = at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0);
        }
    // Expands along the first row of m, reusing the first column of the adjugate.
    const double det = at(0, 0) * adj[0] + at(0, 1) * adj[1] + at(0, 2) * adj[2];
    // Only an exact zero counts as singular; a nearly singular matrix yields very large entries
    // instead.
    if (det == 0.0)
        return nanMatrix3();
    for (double& v : adj)
        v /= det;
    return adj;
}

Matrix3d upperLeft3x3(const Matrix4d& p)
{
    Matrix3d m;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            m[r + 3 * c] = p[r + 4 * c];
    return m;
}

// The optical centre c = −M⁻¹·p of a projection matrix.
BVVector3<double> opticalCentre(const Matrix4d& p)
{
    // The centre is the point that the projection sends to zero: M · c + p = 0, with p the fourth
    // column at elements 12 to 14.
    const Matrix3d inverse = inverse3x3(upperLeft3x3(p));
    BVVector3<double> c{};
    double* out[3] = {&c.x, &c.y, &c.z};
    for (int r = 0; r < 3; ++r)
        *out[r] = -(inverse[r] * p[12] + inverse[r + 3] * p[13] + inverse[r + 6] * p[14]);
    return c;
}

double norm(const BVVector3<double>& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

} // namespace

StereoRectification::StereoRectification()
    : homography0(nanMatrix3()), homography1(nanMatrix3())
{
}

bool StereoRectification::isSet() const
{
    // One element is enough, because nanMatrix3() fills the whole matrix.
    const bool homographiesSet = !std::isnan(homography0[0]) && !std::isnan(homography1[0]);
    return !rectifiedFromCamera0.hasNaN() && homographiesSet;
}

// Yields K·R in the upper left 3x3 and K·t in the fourth column. The pose must map world points
// into the camera. Only focal lengths and principal point enter, so the pixels it describes are
// free of distortion.
Matrix4d projectionMatrix(const Pose3d& pose, const KV::Intrinsics& k)
{
    Matrix4d camera{};
    camera[0] = k.fx;
    camera[5] = k.fy;
    camera[8] = k.cx;
    camera[9] = k.cy;
    camera[10] = 1.0;
    camera[15] = 1.0;
    Matrix4d rigid{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            rigid[r + 4 * c] = pose.r(r, c);
    rigid[12] = pose.m[9];
    rigid[13] = pose.m[10];
    rigid[14] = pose.m[11];
    rigid[15] = 1.0;
    return multiply4x4(camera, rigid);
}

Matrix4d multiply4x4(const Matrix4d& a, const Matrix4d& b)
{
    Matrix4d out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                out[r + 4 * c] += a[r + 4 * k] * b[k + 4 * c];
    return out;
}

// Uses A's frame as the world, so A projects with the identity and B with the inverse of its pose
// in A. On false, pair is left untouched.
bool rectifyCameraPair(const KV::Intrinsics& a, const KV::Intrinsics& b, const Pose3d& bInA,
                       RectifiedPair& pair)
{
    const Matrix4d projectionA = projectionMatrix(Pose3d::identity(), a);
    const Matrix4d projectionB = projectionMatrix(bInA.inversed(), b);
    const BVVector3<double> centreA = opticalCentre(projectionA);
    const BVVector3<double> centreB = opticalCentre(projectionB);

    const BVVector3<double> baseline{centreB.x - centreA.x, centreB.y - centreA.y,
                                     centreB.z - centreA.z};
    const double baselineLength = norm(baseline);
    // The negated comparison also catches NaN, which a singular camera matrix brings in through
    // inverse3x3().
    if (!(baselineLength > 0.0) || !std::isfinite(baselineLength))
        return false;
    const BVVector3<double> e1{baseline.x / baselineLength, baseline.y / baselineLength,
                              baseline.z / baselineLength};
    // A's optical axis (0, 0, 1) × e1.
    BVVector3<double> e2{-e1.y, e1.x, 0.0};
    const double e2Length = norm(e2);
    if (!(e2Length > 0.0))
        return false; // the baseline runs along A's optical axis: no rectification exists
    e2 = {e2.x / e2Length, e2.y / e2Length, 0.0};
    // e1, e2 and e3 become the x, y and z axes of both rectified cameras. With B at (0.1, 0, 0),
    // e1 = (1, 0, 0), e2 = (0, 1, 0) and e3 = (0, 0, 1), so nothing turns. With B at (−0.1, 0, 0),
    // e1 and e2 flip sign and the images would turn by 180°, which is why the caller puts B on the
    // positive x side.
    BVVector3<double> e3{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z,
                         e1.x * e2.y - e1.y * e2.x};
    const double e3Length = norm(e3);
    e3 = {e3.x / e3Length, e3.y / e3Length, e3.z / e3Length};

    BVMatrix3<double> rotation;
    const BVVector3<double> rows[3] = {e1, e2, e3};
    // With the axes as rows, the matrix takes coordinates from A's frame into the rectified one.
    for (int r = 0; r < 3; ++r) {
        rotation(r, 0) = rows[r].x;
        rotation(r, 1) = rows[r].y;
        rotation(r, 2) = rows[r].z;
    }
    auto rectifiedFrom = [&](const BVVector3<double>& centre) {
        // t = −R · centre moves the camera's optical centre to the origin.
        const BVVector3<double> t{
            -(rotation(0, 0) * centre.x + rotation(0, 1) * centre.y + rotation(0, 2) * centre.z),
            -(rotation(1, 0) * centre.x + rotation(1, 1) * centre.y + rotation(1, 2) * centre.z),
            -(rotation(2, 0) * centre.x + rotation(2, 1) * centre.y + rotation(2, 2) * centre.z)};
        return Pose3d::fromRotationAndTranslation(rotation, t);
    };

    // Both cameras get the same intrinsics, since different fy or cy would put a point on
    // different rows. Focal lengths of 500 and 510 become 505. The image size is A's.
    KV::Intrinsics rectified = KV::Intrinsics::Zero();
    rectified.width = a.width;
    rectified.height = a.height;
    rectified.fx = (a.fx + b.fx) / 2;
    rectified.fy = (a.fy + b.fy) / 2;
    rectified.cx = (a.cx + b.cx) / 2;
    rectified.cy = (a.cy + b.cy) / 2;

    pair.intrinsics = rectified;
    pair.rectifiedFromA = rectifiedFrom(centreA);
    pair.rectifiedBFromA = rectifiedFrom(centreB);
    // rectifiedBFromA expects points in A's frame; bInA brings B's points there first.
    pair.rectifiedFromB = pair.rectifiedBFromA * bInA;
    // Each homography is K'·R·(K·R₀)⁻¹, which takes an original pixel back to its ray and projects
    // that ray into the rectified image. Both factors must start from A's frame, hence
    // rectifiedBFromA for B and not rectifiedFromB.
    pair.homographyA = multiply3x3(upperLeft3x3(projectionMatrix(pair.rectifiedFromA, rectified)),
                                   inverse3x3(upperLeft3x3(projectionA)));
    pair.homographyB = multiply3x3(upperLeft3x3(projectionMatrix(pair.rectifiedBFromA, rectified)),
                                   inverse3x3(upperLeft3x3(projectionB)));
    return true;
}

Pose3f poseFromCameraExtrinsics(const KV::Extrinsics& e)
{
    return Pose3f::fromTranslationAndQuaternion({e.getTx(), e.getTy(), e.getTz()},
                                                {e.getQx(), e.getQy(), e.getQz(), e.getQw()});
}

KV::Extrinsics cameraExtrinsicsFromPose(const Pose3f& pose)
{
    KV::Extrinsics e;
    // A pose with NaN gives default-constructed extrinsics, and no quaternion is computed from it.
    if (pose.hasNaN())
        return e;
    const BVVector4<float> q = quaternionFromRotationMatrix3f(pose.rotation());
    e.setExtrinsics(pose.m[9], pose.m[10], pose.m[11], q.x, q.y, q.z, q.w);
    return e;
}

// Reads extrinsics[1] as the pose of camera 1 in camera 0's frame; extrinsics[0] is not read. If
// the pair cannot be rectified, the result is a default-constructed one and nothing is published.
StereoRectification computeStereoRectification(const std::vector<KV::Intrinsics>& intrinsics,
                                               const std::vector<KV::Extrinsics>& extrinsics,
                                               bool publish)
{
    StereoRectification result;
    // With fewer than two cameras there is nothing to align: the transforms are identities, the
    // intrinsics pass through, and publish has no effect.
    if (intrinsics.size() < 2) {
        result.rectifiedFromCamera0 = Pose3d::identity();
        result.homography0 = identityMatrix3();
        result.homography1 = identityMatrix3();
        if (!intrinsics.empty())
            result.rectifiedIntrinsics = intrinsics[0];
        result.rectifiedExtrinsics.resize(extrinsics.size());
        return result;
    }
    if (extrinsics.size() < 2)
        throw std::out_of_range("stereo rectification needs the extrinsics of two cameras");

    const Pose3f camera1 = poseFromCameraExtrinsics(extrinsics[1]);
    // B must lie on A's positive x side; otherwise camera 1 is the left camera.
    const bool swapped = !(camera1.m[9] >= 0.0f);
    // The negated test above also swaps on a NaN x, which rectifyCameraPair() then rejects. With
    // camera 1 at x = −0.06 and no rotation, camera 1 becomes A and camera 0 lies at +0.06 in its
    // frame.
    const std::size_t indexA = swapped ? 1 : 0;
    const std::size_t indexB = swapped ? 0 : 1;
    const Pose3d bInA = swapped ? camera1.inversed().toPose3d() : camera1.toPose3d();

    RectifiedPair pair;
    if (!rectifyCameraPair(intrinsics[indexA], intrinsics[indexB], bInA, pair))
        return StereoRectification();

    result.homography0 = swapped ? pair.homographyB : pair.homographyA;
    result.homography1 = swapped ? pair.homographyA : pair.homographyB;
    result.rectifiedIntrinsics = pair.intrinsics;
    result.rectifiedFromCamera0 = swapped ? pair.rectifiedFromB : pair.rectifiedFromA;
    result.rectifiedFromCamera1 = swapped ? pair.rectifiedFromA : pair.rectifiedFromB;

    // Rectified poses: both rectified cameras share one rotation, so camera 1 sits at the signed
    // baseline along x; further cameras are placed by camera 0's rectifying transform.
    const Pose3d t0 = swapped ? pair.rectifiedBFromA : pair.rectifiedFromA;
    const Pose3d t1 = swapped ? pair.rectifiedFromA : pair.rectifiedBFromA;
    result.rectifiedExtrinsics.resize(intrinsics.size());
    result.rectifiedExtrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    // t0 and t1 both start from A's frame, so it cancels out and leaves camera 1's pose in
    // rectified camera 0. Without rotation, camera 1 at x = 0.1 gives t1 a translation of −0.1 and
    // the result +0.1; at x = −0.1 the swap makes the result −0.1.
    result.rectifiedExtrinsics[1] = cameraExtrinsicsFromPose((t0 * t1.inversed()).toFloat());
    const Pose3f rectified0 = result.rectifiedFromCamera0.toFloat();
    // The checked access throws when there are fewer extrinsics than intrinsics. As this runs
    // before the publishing step, the registry is then left unchanged.
    for (std::size_t i = 2; i < intrinsics.size(); ++i)
        result.rectifiedExtrinsics[i] =
            cameraExtrinsicsFromPose(rectified0 * poseFromCameraExtrinsics(extrinsics.at(i)));

    if (publish)
        DeviceCalibrationRegistry::instance().refineLatest(result.rectifiedFromCamera0);
    return result;
}

// The array holds three Euler angles followed by a translation; items after the sixth are ignored.
// The adjustment multiplies from the left, so it acts in the frame that pose maps into. The
// product is formed in double and rounded to float once.
Pose3f applyPoseAdjustment(const kvjson::Json& adjustment, const Pose3f& pose)
{
    const kvjson::Json::array& values = adjustment.arrayItems();
    double v[6];
    for (std::size_t i = 0; i < 6; ++i)
        v[i] = values.at(i).numberValue();
    const BVMatrix3<double> r = rotationMatrixFromEulerAngles3d({v[0], v[1], v[2]});
    const Pose3d adjust = Pose3d::fromRotationAndTranslation(r, {v[3], v[4], v[5]});
    return (adjust * pose.toPose3d()).toFloat();
}

namespace bv {

std::string jsonRequiredString(const kvjson::Json& object, const std::string& key,
                               const kvjson::Json& fallback)
{
    const kvjson::Json& value = object[key];
    // A missing key and an explicit null are treated alike and lead to the fallback. A value of
    // another type is reported as invalid even when a fallback exists.
    if (!value.isNull()) {
        if (!value.isString())
            throwOptionInvalidValue(key, "");
        return value.stringValue();
    }
    if (fallback.isNull())
        throwOptionMissingValue(key);
    // A fallback that is neither null nor a string yields an empty string.
    return fallback.isString() ? fallback.stringValue() : std::string();
}

} // namespace bv
