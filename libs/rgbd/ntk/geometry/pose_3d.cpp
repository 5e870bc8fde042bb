/*
 * Keeps a camera pose as a world-to-camera matrix plus intrinsics, and uses it to project points
 * to pixels and to turn depth pixels back into world points. The camera transform and the
 * intrinsics are the independent state; the inverse transform, the projection and its inverse are
 * derived from them by computeProjections, so code that changes an input must call it before
 * anything is read. Camera space has y up and looks along -z, while image rows grow downwards and
 * depth is positive, and the flip between the two is part of the projection. Rotations are read
 * back through rotationPart, which removes drift first. Whole depth images go row by row through
 * vector loops that finish in a scalar loop.
 */
#include "pose_3d.h"

#include <ntk/utils/debug.h>

#include <opencv2/core.hpp>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ntk {

// The stored matrices, column-major doubles.
struct Pose3D::Impl
{
    // World to camera. The other three matrices are caches computed from this one and the
    // intrinsics.
    Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
    // Built by transposing the rotation, so it is the true inverse only while the linear block of
    // cameraTransform is orthonormal.
    Eigen::Matrix4d invCameraTransform = Eigen::Matrix4d::Identity();
    // In perspective mode it takes a world point to (u * depth, v * depth, depth, 1), with u the
    // column and v the row.
    Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
    // Takes (u * depth, v * depth, depth, 1) back to the world point in perspective mode.
    Eigen::Matrix4d invProjection = Eigen::Matrix4d::Identity();
};

namespace {

// Below this, the first column of the rotation is taken as degenerate (gimbal lock) when
// extracting Euler angles: 2^-49.
constexpr double kGimbalThreshold = 1.7763568394002505e-15;
// Squared norm of a quaternion's vector part below which its rotation angle is taken as zero.
constexpr double kNoRotationSquaredNorm = 1e-24;
// |helper · n| above which the x axis is too close to n to build a frame from.
constexpr float kFrameHelperAlignment = 0.95f;

// Angles are in radians, stored as x, y, z.
Eigen::Matrix3d rotationFromEuler(const cv::Vec3f& angles)
{
    // The x rotation acts first, then y, then z, and eulerAngles relies on this order. With (pi/2,
    // 0, pi/2) the y axis goes to z and stays there; in the reverse order it would end at -x.
    return (Eigen::AngleAxisd(angles[2], Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(angles[1], Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(angles[0], Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// The result rotates a point first and then adds the translation, which is therefore not rotated.
Eigen::Matrix4d rigidMotion(const Eigen::Matrix3d& rotation, const cv::Vec3f& translation)
{
    Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
    motion.topLeftCorner<3, 3>() = rotation;
    motion(0, 3) = translation[0];
    motion(1, 3) = translation[1];
    motion(2, 3) = translation[2];
    return motion;
}

// Accepts any single-channel element type, because the values are converted to double before
// at<double> reads them.
Eigen::Matrix3d matrix3FromMat(const cv::Mat& matrix)
{
    CV_Assert(matrix.rows == 3 && matrix.cols == 3 && matrix.channels() == 1);
    cv::Mat asDouble;
    matrix.convertTo(asDouble, CV_64F);
    Eigen::Matrix3d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            result(r, c) = asDouble.at<double>(r, c);
    return result;
}

// Takes a 3x1 or a 1x3 matrix; the reshape makes both a column before conversion.
cv::Vec3d vector3FromMat(const cv::Mat& vector)
{
    CV_Assert(vector.total() == 3 && vector.channels() == 1);
    cv::Mat asDouble;
    vector.reshape(1, 3).convertTo(asDouble, CV_64F);
    return cv::Vec3d(asDouble.at<double>(0), asDouble.at<double>(1), asDouble.at<double>(2));
}

// The orthonormal polar factor of the linear block, with det = +1.
Eigen::Matrix3d rotationPart(const Eigen::Matrix4d& transform)
{
    const Eigen::Matrix3d linear = transform.topLeftCorner<3, 3>();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    Eigen::Matrix3d rotation = u * svd.matrixV().transpose();
    // A negative determinant means the factor is a reflection, which has no quaternion or Euler
    // angles. Negating one column of u changes the sign and leaves the columns orthonormal.
    if (rotation.determinant() < 0.0) {
        u.col(0) = -u.col(0);
        rotation = u * svd.matrixV().transpose();
    }
    return rotation;
}

// Copies element by element because Eigen stores columns first and cv::Mat rows first. The result
// owns its data and does not follow later changes of the pose.
cv::Mat toMat(const Eigen::Matrix4d& matrix, int type)
{
    cv::Mat result(4, 4, CV_64F);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            result.at<double>(r, c) = matrix(r, c);
    if (type == CV_64F)
        return result;
    cv::Mat converted;
    result.convertTo(converted, type);
    return converted;
}

// An empty mask lets every pixel through. The element type is not tested here, so callers run
// checkMask once before their loops.
bool maskAllows(const cv::Mat& mask, int row, int column)
{
    return mask.empty() || mask.at<uchar>(row, column) != 0;
}

void checkMask(const cv::Mat& mask, const cv::Size& size)
{
    CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.size() == size));
}

} // namespace

Pose3D::Pose3D() : m_impl(new Impl) {}

// Copies the matrices into a new Impl, so the two poses share nothing, and takes the derived ones
// as they are without recomputing. A new member has to be added here, in operator= and in swap.
Pose3D::Pose3D(const Pose3D& other)
    : m_impl(new Impl(*other.m_impl)),
      m_focalX(other.m_focalX),
      m_focalY(other.m_focalY),
      m_imageCenterX(other.m_imageCenterX),
      m_imageCenterY(other.m_imageCenterY),
      m_hasCameraParams(other.m_hasCameraParams),
      m_orthographic(other.m_orthographic)
{
}

// Starts from a copy of `pose` and turns its camera space about `center`, which is given in the
// camera coordinates of `pose`. The rotation takes the y axis onto -axis, so an axis of (0, -1, 0)
// leaves the pose as it was.
Pose3D::Pose3D(const Pose3D& pose, const cv::Vec3d& axis, const cv::Point3f& center) : Pose3D(pose)
{
    const cv::Vec3f direction = cv::normalize(cv::Vec3f(-axis));
    const cv::Matx33f frame = orthonormalFrameFromDirection(direction, false);
    // Columns r0, r1, r2: maps the y axis onto the direction.
    cv::Mat rotation(3, 3, CV_64F);
    // The frame holds its vectors as rows; swapping the indices makes them columns, so that the
    // rotation times (0, 1, 0) is the direction.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation.at<double>(r, c) = frame(c, r);
    const cv::Vec3f centre(center.x, center.y, center.z);
    // The three steps give p -> R * (p - centre) + centre, which keeps the centre fixed. Each step
    // multiplies on the left, so they take effect in the order written.
    applyTransformBefore(-centre, cv::Vec3f(0, 0, 0));
    applyTransformBefore(cv::Vec3f(0, 0, 0), rotation);
    applyTransformBefore(centre, cv::Vec3f(0, 0, 0));
}

// Writes into the existing Impl, so pointers handed out earlier by matrixViews stay valid and show
// the new values.
Pose3D& Pose3D::operator=(const Pose3D& other)
{
    if (this == &other)
        return *this;
    *m_impl = *other.m_impl;
    m_focalX = other.m_focalX;
    m_focalY = other.m_focalY;
    m_imageCenterX = other.m_imageCenterX;
    m_imageCenterY = other.m_imageCenterY;
    m_hasCameraParams = other.m_hasCameraParams;
    m_orthographic = other.m_orthographic;
    return *this;
}

Pose3D::~Pose3D() = default;

// Exchanges the Impl pointers without copying a matrix, so pointers from matrixViews go with their
// matrices to the other pose.
void Pose3D::swap(Pose3D& other)
{
    std::swap(m_impl, other.m_impl);
    std::swap(m_focalX, other.m_focalX);
    std::swap(m_focalY, other.m_focalY);
    std::swap(m_imageCenterX, other.m_imageCenterX);
    std::swap(m_imageCenterY, other.m_imageCenterY);
    std::swap(m_hasCameraParams, other.m_hasCameraParams);
    std::swap(m_orthographic, other.m_orthographic);
}

// Rebuilds the three derived matrices. With focal lengths 500 and centre (320, 240), the camera
// point (0.5, 0.25, -2) flips to (0.5, -0.25, 2) and becomes (890, 355, 2), which is pixel (445,
// 177.5) at depth 2.
void Pose3D::computeProjections()
{
    Impl& d = *m_impl;
    const Eigen::Matrix3d linear = d.cameraTransform.topLeftCorner<3, 3>();
    d.invCameraTransform.setIdentity();
    d.invCameraTransform.topLeftCorner<3, 3>() = linear.transpose();
    // The inverse of p -> R * p + t is p -> R^T * p - R^T * t.
    d.invCameraTransform.topRightCorner<3, 1>() =
        -linear.transpose() * d.cameraTransform.topRightCorner<3, 1>();

    Eigen::Matrix4d orthographic = Eigen::Matrix4d::Identity();
    // Replaces the third coordinate by 1, so the image centre is added unscaled and the pixel does
    // not depend on depth.
    if (m_orthographic) {
        orthographic(2, 2) = 0.0;
        orthographic(2, 3) = 1.0;
    }
    // Turns y-up, looking along -z, into y-down with positive depth in front of the camera.
    Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
    flip(1, 1) = -1.0;
    flip(2, 2) = -1.0;
    Eigen::Matrix4d intrinsics = Eigen::Matrix4d::Identity();
    intrinsics(0, 0) = m_focalX;
    intrinsics(1, 1) = m_focalY;
    intrinsics(0, 2) = m_imageCenterX;
    intrinsics(1, 2) = m_imageCenterY;

    // Read from right to left: world to camera, flip, optional loss of depth, then focal lengths
    // and centre.
    d.projection = intrinsics * orthographic * flip * d.cameraTransform;
    // In orthographic mode the last two rows of the projection are equal, so no inverse exists;
    // unprojectFromImage takes another path for that mode. In perspective mode both focal lengths
    // must be nonzero.
    d.invProjection = d.projection.inverse();
}

void Pose3D::setCameraParameters(double fx, double fy, double cx, double cy, bool orthographic)
{
    m_focalX = fx;
    m_focalY = fy;
    m_imageCenterX = cx;
    m_imageCenterY = cy;
    m_orthographic = orthographic;
    m_hasCameraParams = true;
    computeProjections();
}

// Reads only the focal lengths and the centre, so a skew entry is ignored, and puts the pose in
// perspective mode.
void Pose3D::setIntrinsicsFromMat(const cv::Mat& cameraMatrix)
{
    const Eigen::Matrix3d k = matrix3FromMat(cameraMatrix);
    setCameraParameters(k(0, 0), k(1, 1), k(0, 2), k(1, 2), false);
}

// For an image reduced by `factor`, which must not be 0: a focal length of 600 and a centre of 320
// become 300 and 160 for factor 2. The camera transform is untouched.
void Pose3D::shrinkIntrinsics(int factor)
{
    m_focalX /= factor;
    m_focalY /= factor;
    m_imageCenterX /= factor;
    m_imageCenterY /= factor;
    computeProjections();
}

void Pose3D::scaleIntrinsics(int factor)
{
    m_focalX *= factor;
    m_focalY *= factor;
    m_imageCenterX *= factor;
    m_imageCenterY *= factor;
    computeProjections();
}

void Pose3D::resetCameraTransform()
{
    m_impl->cameraTransform.setIdentity();
    computeProjections();
}

// Takes only the transform; the intrinsics and the projection mode of this pose stay.
void Pose3D::setCameraTransform(const Pose3D& other)
{
    m_impl->cameraTransform = other.m_impl->cameraTransform;
    computeProjections();
}

// A matrix smaller than 4x4 overwrites just the top-left entries: a 3x4 one keeps the current last
// row, and a 3x3 one also keeps the translation. The linear block should be a rotation, since
// computeProjections inverts it by transposing.
void Pose3D::setCameraTransformFromMat(const cv::Mat& matrix)
{
    CV_Assert(matrix.dims <= 2 && matrix.rows <= 4 && matrix.cols <= 4 && matrix.channels() == 1);
    cv::Mat asDouble;
    matrix.convertTo(asDouble, CV_64F);
    for (int r = 0; r < asDouble.rows; ++r)
        for (int c = 0; c < asDouble.cols; ++c)
            m_impl->cameraTransform(r, c) = asDouble.at<double>(r, c);
    computeProjections();
}

// Multiplies on the left, so the motion acts on camera coordinates, after the existing transform.
void Pose3D::applyTransformBefore(const cv::Vec3f& translation, const cv::Vec3f& eulerAngles)
{
    m_impl->cameraTransform = rigidMotion(rotationFromEuler(eulerAngles), translation) *
                              m_impl->cameraTransform;
    computeProjections();
}

void Pose3D::applyTransformBefore(const cv::Vec3f& translation, const cv::Mat& rotationMatrix)
{
    m_impl->cameraTransform = rigidMotion(matrix3FromMat(rotationMatrix), translation) *
                              m_impl->cameraTransform;
    computeProjections();
}

// The vector's direction is the rotation axis and its length the angle in radians.
void Pose3D::applyTransformBeforeRodrigues(const cv::Vec3f& translation,
                                           const cv::Vec3f& rotationVector)
{
    const double angle = cv::norm(rotationVector);
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // A zero vector has no axis, and dividing by its length would give NaN; the rotation then
    // stays the identity.
    if (angle > 0.0) {
        const Eigen::Vector3d axis(rotationVector[0] / angle, rotationVector[1] / angle,
                                   rotationVector[2] / angle);
        rotation = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    }
    m_impl->cameraTransform = rigidMotion(rotation, translation) * m_impl->cameraTransform;
    computeProjections();
}

// Multiplies on the right, so the motion acts on world points before the existing transform does.
void Pose3D::applyTransformAfter(const cv::Vec3f& translation, const cv::Vec3f& eulerAngles)
{
    m_impl->cameraTransform =
        m_impl->cameraTransform * rigidMotion(rotationFromEuler(eulerAngles), translation);
    computeProjections();
}

void Pose3D::applyTransformAfter(const cv::Vec3f& translation, const cv::Mat& rotationMatrix)
{
    m_impl->cameraTransform =
        m_impl->cameraTransform * rigidMotion(matrix3FromMat(rotationMatrix), translation);
    computeProjections();
}

// The other pose's motion passes through float Euler angles, which drops any drift from a pure
// rotation but rounds to float precision. Its intrinsics are not used. Both values are computed
// before this pose changes, so a pose may be applied to itself.
void Pose3D::applyPoseBefore(const Pose3D& other)
{
    applyTransformBefore(other.cameraTranslation(), other.eulerAngles());
}

void Pose3D::applyPoseAfter(const Pose3D& other)
{
    applyTransformAfter(other.cameraTranslation(), other.eulerAngles());
}

// Negates y and z of the camera coordinates. Pi is rounded to float, so the sine terms come out
// near 1e-7 rather than 0.
void Pose3D::preRotateHalfTurnAroundX()
{
    applyTransformBefore(cv::Vec3f(0, 0, 0), cv::Vec3f(static_cast<float>(M_PI), 0, 0));
}

void Pose3D::postRotateHalfTurnAroundX()
{
    applyTransformAfter(cv::Vec3f(0, 0, 0), cv::Vec3f(static_cast<float>(M_PI), 0, 0));
}

// Swaps the roles of world and camera and keeps the intrinsics; computeProjections then derives
// the new inverse from the new transform.
void Pose3D::invert()
{
    m_impl->cameraTransform = Eigen::Matrix4d(m_impl->invCameraTransform);
    computeProjections();
}

Pose3D Pose3D::inverted() const
{
    Pose3D result(*this);
    result.invert();
    return result;
}

namespace {

// Converts between OpenCV's camera axes (y down, z forward) and the ones used here (y up, z
// backward). It is its own inverse, so F * R * F expresses a rotation R in the other axes.
const Eigen::Matrix3d kFlipYZ = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

cv::Mat toCvMat3(const Eigen::Matrix3d& matrix)
{
    cv::Mat result(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            result.at<double>(r, c) = matrix(r, c);
    return result;
}

cv::Vec3f toVec3f(const Eigen::Vector3d& v)
{
    return cv::Vec3f(static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z()));
}

} // namespace

void Pose3D::setFromOpencvCamera(const cv::Mat& K, const cv::Mat& R, const cv::Mat& t)
{
    setIntrinsicsFromMat(K);
    const Eigen::Matrix3d rotation = matrix3FromMat(R);
    const cv::Vec3d translation = vector3FromMat(t);
    const Eigen::Matrix3d inverse = rotation.partialPivLu().inverse();
    const Eigen::Vector3d shifted = -(kFlipYZ * Eigen::Vector3d(translation[0], translation[1],
                                                                translation[2]));
    applyTransformBefore(toVec3f(shifted), toCvMat3(kFlipYZ * inverse * kFlipYZ));
}

// Takes R and t as OpenCV's world-to-camera motion. With F the axis flip, F * (R * F * p + t)
// gives the rotation F * R * F and the translation F * t. The motion is multiplied onto the
// current transform, so the pose must start from the identity to hold this motion alone.
void Pose3D::setFromOpencvCameraDirect(const cv::Mat& K, const cv::Mat& R, const cv::Mat& t)
{
    setIntrinsicsFromMat(K);
    const Eigen::Matrix3d rotation = matrix3FromMat(R);
    const cv::Vec3d translation = vector3FromMat(t);
    const Eigen::Vector3d shifted =
        kFlipYZ * Eigen::Vector3d(translation[0], translation[1], translation[2]);
    applyTransformBefore(toVec3f(shifted), toCvMat3(kFlipYZ * rotation * kFlipYZ));
}

cv::Vec3f Pose3D::cameraTranslation() const
{
    return toVec3f(m_impl->cameraTransform.topRightCorner<3, 1>());
}

cv::Vec3f Pose3D::eulerAngles() const
{
    const Eigen::Matrix3d r = rotationPart(m_impl->cameraTransform);
    // For Rz * Ry * Rx this is |cos y|. Being non-negative, it confines y to -pi/2..pi/2.
    const double s = std::sqrt(r(0, 0) * r(0, 0) + r(1, 0) * r(1, 0));
    double x, y, z;
    if (s > kGimbalThreshold) {
        x = std::atan2(r(2, 1), r(2, 2));
        y = std::atan2(-r(2, 0), s);
        z = std::atan2(r(1, 0), r(0, 0));
    } else {
        // At y = +-pi/2 the x and z rotations share one axis and only their combination is
        // defined, so z is set to 0 and x takes all of it.
        x = std::atan2(-r(1, 2), r(1, 1));
        y = std::atan2(-r(2, 0), s);
        z = 0.0;
    }
    return cv::Vec3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
}

// Axis times angle in radians, the form that applyTransformBeforeRodrigues accepts.
cv::Vec3f Pose3D::rotationVector() const
{
    const Eigen::Quaterniond q(rotationPart(m_impl->cameraTransform));
    const double squaredNorm = q.vec().squaredNorm();
    // Avoids dividing by a vanishing length: the vector part has length sin(angle / 2), so this
    // catches angles under about 2e-12.
    if (squaredNorm < kNoRotationSquaredNorm)
        return cv::Vec3f(0, 0, 0);
    // Rounding can push w slightly past 1, where acos would return NaN.
    const double angle = 2.0 * std::acos(std::clamp(q.w(), -1.0, 1.0));
    return toVec3f(q.vec() / std::sqrt(squaredNorm) * angle);
}

// Points in front of the camera come out with negative z.
cv::Point3f Pose3D::transformToCamera(const cv::Point3f& world) const
{
    const Eigen::Vector4d p = m_impl->cameraTransform * Eigen::Vector4d(world.x, world.y, world.z, 1.0);
    return cv::Point3f(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
}

// Returns column, row and depth. In perspective mode depth is the divisor: it is negative behind
// the camera, and a depth of 0 gives no finite pixel.
cv::Point3f Pose3D::projectToImage(const cv::Point3f& world) const
{
    const Eigen::Vector4d p(world.x, world.y, world.z, 1.0);
    const Eigen::Vector4d q = m_impl->projection * p;
    if (!m_orthographic)
        return cv::Point3f(static_cast<float>(q.x() / q.z()), static_cast<float>(q.y() / q.z()),
                           static_cast<float>(q.z()));
    // The orthographic projection has dropped depth, so it is taken from the z row of the camera
    // transform, negated to be positive in front.
    const double depth = -(m_impl->cameraTransform.row(2).dot(p));
    return cv::Point3f(static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(depth));
}

// The inverse of projectToImage: `pixel` is (column, row) and `depth` the distance along the
// viewing axis, not along the ray.
cv::Point3f Pose3D::unprojectFromImage(const cv::Point2f& pixel, double depth) const
{
    Eigen::Vector4d world;
    if (!m_orthographic) {
        world = m_impl->invProjection * Eigen::Vector4d(pixel.x * depth, pixel.y * depth, depth, 1.0);
    } else {
        // Undoes intrinsics and flip by hand; without a perspective divide, x and y are not scaled
        // by depth.
        const Eigen::Vector4d camera((pixel.x - m_imageCenterX) / m_focalX,
                                     -(pixel.y - m_imageCenterY) / m_focalY, -depth, 1.0);
        world = m_impl->invCameraTransform * camera;
    }
    return cv::Point3f(static_cast<float>(world.x()), static_cast<float>(world.y()),
                       static_cast<float>(world.z()));
}

// A unit vector in camera space, not turned into the world. The arguments are row first, and the
// pixel at the image centre gives (0, 0, -1).
cv::Vec3f Pose3D::viewRayAtPixel(int row, int column) const
{
    const Eigen::Vector3d ray((column - m_imageCenterX) / m_focalX,
                              (m_imageCenterY - row) / m_focalY, -1.0);
    return toVec3f(ray.normalized());
}

// The trace of a rotation is 1 + 2 * cos(angle): a turn of 60 degrees has trace 2 and gives 0.5.
// The linear block is used as stored, without rotationPart.
void Pose3D::deviationFromIdentity(double& cosAngle, double& squaredTranslation) const
{
    const Eigen::Matrix4d& t = m_impl->cameraTransform;
    cosAngle = (t(0, 0) + t(1, 1) + t(2, 2) - 1.0) / 2.0;
    squaredTranslation = t.topRightCorner<3, 1>().squaredNorm();
}

// The limits are a cosine and a squared length, so a tolerance of 0.1 is passed as 0.01. The
// translation limit is strict, and 0 accepts nothing.
bool Pose3D::isCloseToIdentity(double minCosine, double maxSquaredTranslation) const
{
    double cosAngle = 0.0;
    double squaredTranslation = 0.0;
    deviationFromIdentity(cosAngle, squaredTranslation);
    return cosAngle >= minCosine && squaredTranslation < maxSquaredTranslation;
}

// Returns the distance between the translation columns, then the angle between the rotations in
// radians, from 0 to pi.
std::pair<float, float> Pose3D::distanceTo(const Pose3D& other) const
{
    const Eigen::Quaterniond q1(rotationPart(m_impl->cameraTransform));
    const Eigen::Quaterniond q2(rotationPart(other.m_impl->cameraTransform));
    // q and -q are the same rotation, so the sign is dropped. Rotations 90 degrees apart give
    // 0.7071, and 2 * acos of it is 1.5708.
    const double c = std::abs(q1.coeffs().dot(q2.coeffs()));
    // Rounding can bring the dot product of equal rotations above 1, outside the domain of acos.
    const double angle = c >= 1.0 ? 0.0 : 2.0 * std::acos(c);
    const cv::Vec3f delta = cameraTranslation() - other.cameraTranslation();
    return {static_cast<float>(cv::norm(delta)), static_cast<float>(angle)};
}

cv::Mat Pose3D::cameraTransformMatFloat() const { return toMat(m_impl->cameraTransform, CV_32F); }
cv::Mat Pose3D::cameraTransformMatDouble() const { return toMat(m_impl->cameraTransform, CV_64F); }
cv::Mat Pose3D::projectionMatFloat() const { return toMat(m_impl->projection, CV_32F); }
cv::Mat Pose3D::invProjectionMatFloat() const { return toMat(m_impl->invProjection, CV_32F); }

// Pointers to the pose's own column-major doubles, without a copy. They must not outlive the pose,
// and their contents change with it.
Pose3D::MatrixViews Pose3D::matrixViews() const
{
    return {m_impl->cameraTransform.data(), m_impl->invCameraTransform.data(),
            m_impl->projection.data(), m_impl->invProjection.data()};
}

// `output` must already have the size and type of `points`. Masked-out pixels and the fourth
// channel keep whatever it held before.
void Pose3D::projectPointImage(const cv::Mat& points, const cv::Mat& mask, cv::Mat& output) const
{
    CV_Assert(points.type() == CV_32FC4 && output.type() == CV_32FC4 && output.size() == points.size());
    checkMask(mask, points.size());
    const double* p = m_impl->projection.data(); // column-major: p[row + 4 * column]
    for (int r = 0; r < points.rows; ++r) {
        const cv::Vec4f* in = points.ptr<cv::Vec4f>(r);
        cv::Vec4f* out = output.ptr<cv::Vec4f>(r);
        for (int c = 0; c < points.cols; ++c) {
            if (!maskAllows(mask, r, c))
                continue;
            const double x = in[c][0], y = in[c][1], z = in[c][2];
            const double u = p[0] * x + p[4] * y + p[8] * z + p[12];
            const double v = p[1] * x + p[5] * y + p[9] * z + p[13];
            const double w = p[2] * x + p[6] * y + p[10] * z + p[14];
            out[c][0] = static_cast<float>(u / w);
            out[c][1] = static_cast<float>(v / w);
            out[c][2] = static_cast<float>(w);
        }
    }
}

namespace {

// Depth row r back-projected with the inverse projection `inv` (column-major 4 × 4).
#if defined(__x86_64__)
// Four pixels at a time in double lanes, in the operations of unprojectRow's loops; returns the
// first column left.
__attribute__((target("avx2"))) int unprojectRowFourLanes(const double* inv, const float* in, float* out,
                                                          int r, int cols)
{
    // Needs a CPU with AVX2, which the caller tests at run time; the target attribute lets this
    // function use it whatever the build flags. Products and sums stay separate and in the scalar
    // order, because fusing or regrouping them would change the rounding.
    const __m256d row = _mm256_set1_pd(double(r));
    __m256d m[12];
    for (int k = 0; k < 3; ++k) {
        m[4 * k] = _mm256_set1_pd(inv[k]);
        // m[4 * k + j] is row k, column j of the inverse, held at inv[k + 4 * j]: m[6] is inv[9].
        m[4 * k + 1] = _mm256_set1_pd(inv[k + 4]);
        m[4 * k + 2] = _mm256_set1_pd(inv[k + 8]);
        m[4 * k + 3] = _mm256_set1_pd(inv[k + 12]);
    }
    const __m256d step = _mm256_setr_pd(0, 1, 2, 3);
    int c = 0;
    for (; c + 4 <= cols; c += 4) {
        const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(in + c));
        const __m256d x = _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(double(c)), step), d);
        const __m256d y = _mm256_mul_pd(row, d);
        alignas(16) float o[3][4];
        for (int k = 0; k < 3; ++k) {
            const __m256d sum = _mm256_add_pd(
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m[4 * k], x), _mm256_mul_pd(m[4 * k + 1], y)),
                              _mm256_mul_pd(m[4 * k + 2], d)),
                m[4 * k + 3]);
            _mm_store_ps(o[k], _mm256_cvtpd_ps(sum));
        }
        // o is grouped by coordinate while the output is x, y, z per pixel. For c = 4 and l = 1,
        // pixel 5 goes to out[15..17].
        float* first = out + 3 * c;
        for (int l = 0; l < 4; ++l) {
            first[3 * l] = o[0][l];
            first[3 * l + 1] = o[1][l];
            first[3 * l + 2] = o[2][l];
        }
    }
    return c;
}

#endif

// Each loop continues at the column where the previous one stopped. With 11 columns and AVX2, the
// first takes 0 to 7, the pair loop 8 and 9, and the scalar loop 10.
void unprojectRow(const double* inv, const float* in, float* out, int r, int cols)
{
    int c = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        c = unprojectRowFourLanes(inv, in, out, r, cols);
#endif
#if defined(__SSE2__)
    // Two pixels at a time in double lanes, in the operations of the loop below.
    const __m128d row = _mm_set1_pd(double(r));
    __m128d m[12];
    for (int k = 0; k < 3; ++k) {
        m[4 * k] = _mm_set1_pd(inv[k]);
        m[4 * k + 1] = _mm_set1_pd(inv[k + 4]);
        m[4 * k + 2] = _mm_set1_pd(inv[k + 8]);
        m[4 * k + 3] = _mm_set1_pd(inv[k + 12]);
    }
    for (; c + 2 <= cols; c += 2) {
        // Two floats in the low half; a row may start anywhere, so no 8-byte load of them.
        const __m128d d = _mm_cvtps_pd(_mm_setr_ps(in[c], in[c + 1], 0.0f, 0.0f));
        const __m128d x = _mm_mul_pd(_mm_setr_pd(double(c), double(c + 1)), d);
        const __m128d y = _mm_mul_pd(row, d);
        alignas(16) float o[3][4];
        for (int k = 0; k < 3; ++k) {
            const __m128d sum = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(m[4 * k], x), _mm_mul_pd(m[4 * k + 1], y)),
                           _mm_mul_pd(m[4 * k + 2], d)),
                m[4 * k + 3]);
            _mm_store_ps(o[k], _mm_cvtpd_ps(sum));
        }
        float* first = out + 3 * c;
        first[0] = o[0][0];
        first[1] = o[1][0];
        first[2] = o[2][0];
        first[3] = o[0][1];
        first[4] = o[1][1];
        first[5] = o[2][1];
    }
#endif
    for (; c < cols; ++c) {
        const double d = in[c];
        // Multiplying column and row by depth undoes the perspective divide. A depth of 0 gives
        // the translation of the inverse, which is the camera centre, not NaN; a NaN depth stays
        // NaN.
        const double x = c * d, y = r * d;
        float* o = out + 3 * c;
        for (int k = 0; k < 3; ++k)
            o[k] = static_cast<float>(inv[k] * x + inv[k + 4] * y + inv[k + 8] * d + inv[k + 12]);
    }
}

// Fills `output` (CV_32FC<channels>) with inverse-projected depth pixels.
template <int Channels>
void unprojectDepthImage(const double* inv, const cv::Mat& depth, const cv::Mat& mask, cv::Mat& output,
                         const vortk::RowBands& bands)
{
    CV_Assert(depth.type() == CV_32FC1);
    checkMask(mask, depth.size());
    // Allocated once, before the bands write their rows into it. `output` must not be the same Mat
    // as `depth` or `mask`, since creating it anew would drop their data.
    output.create(depth.size(), CV_MAKETYPE(CV_32F, Channels));
    vortk::runRowBands(bands, depth.rows, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const float* in = depth.ptr<float>(r);
            float* out = output.ptr<float>(r);
            // unprojectRow writes three floats per pixel and knows no mask, so other cases use the
            // loop below.
            if (Channels == 3 && mask.empty()) {
                unprojectRow(inv, in, out, r, depth.cols);
                continue;
            }
            for (int c = 0; c < depth.cols; ++c) {
                float* o = out + c * Channels;
                if (!maskAllows(mask, r, c)) {
                    // NaN marks masked-out pixels, so they cannot be taken for points.
                    for (int k = 0; k < Channels; ++k)
                        o[k] = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
                const double d = in[c];
                const double x = c * d, y = r * d;
                for (int k = 0; k < Channels; ++k)
                    o[k] = static_cast<float>(inv[k] * x + inv[k + 4] * y + inv[k + 8] * d + inv[k + 12]);
            }
        }
    });
}

} // namespace

void Pose3D::unprojectDepthImageToPoints3(const cv::Mat& depth, const cv::Mat& mask, cv::Mat& output,
                                          const vortk::RowBands& bands) const
{
    unprojectDepthImage<3>(m_impl->invProjection.data(), depth, mask, output, bands);
}

// The fourth channel is the last row of the inverse applied to the pixel, which is 1 for finite
// depth while the camera transform ends in the row 0, 0, 0, 1.
void Pose3D::unprojectDepthImageToPoints4(const cv::Mat& depth, const cv::Mat& mask, cv::Mat& output) const
{
    unprojectDepthImage<4>(m_impl->invProjection.data(), depth, mask, output, {});
}

// Returns rows r0, n, r2 with r0 x n = r2, a right-handed frame. `n` must have unit length, as it
// is copied unchanged. For n = (0, 1, 0) without useZAxis, r2 is z and r0 is x, giving the
// identity.
cv::Matx33f orthonormalFrameFromDirection(const cv::Vec3f& n, bool useZAxis)
{
    cv::Vec3f r0, r2;
    const cv::Vec3f xAxis(1, 0, 0);
    // The cross product with the x axis shrinks to nothing as n nears it, so z is the helper
    // there. A caller that sets useZAxis must not pass an n along z.
    if (useZAxis || std::abs(xAxis.dot(n)) > kFrameHelperAlignment) {
        const cv::Vec3f zAxis(0, 0, 1);
        r0 = cv::normalize(n.cross(zAxis));
        r2 = cv::normalize(r0.cross(n));
    } else {
        r2 = cv::normalize(xAxis.cross(n));
        r0 = cv::normalize(n.cross(r2));
    }
    return cv::Matx33f(r0[0], r0[1], r0[2], n[0], n[1], n[2], r2[0], r2[1], r2[2]);
}

// The cross product gives the axis that turns a towards b, and lengths do not matter: (2, 0, 0)
// and (0, 3, 0) give (0, 0, 1.5708).
cv::Vec3f rotationVectorBetween(const cv::Vec3f& a, const cv::Vec3f& b)
{
    const cv::Vec3f na = cv::normalize(a);
    const cv::Vec3f nb = cv::normalize(b);
    const float angle = std::acos(std::clamp(na.dot(nb), -1.0f, 1.0f));
    return cv::normalize(na.cross(nb)) * angle;
}

} // namespace ntk
