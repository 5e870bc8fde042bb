#pragma once

// The toolkit's camera: a rigid world-to-camera transform with pinhole intrinsics.
//
// Conventions, binding for every user:
// - The camera transform T maps world to camera coordinates: x_c = R·x_w + t.
// - Camera frame: x right, y up, looking along −z (a point in front has z_c < 0).
// - Image frame: column u to the right, row v downwards, depth d = −z_c (positive in front).
//   Pixel coordinates are used as they are (no half-pixel offset).
// - Projection P = K·O·F·T maps (x, y, z, 1) to (u·d, v·d, d, 1), with F = diag(1, −1, −1, 1),
//   K = [fx 0 cx 0; 0 fy cy 0; 0 0 1 0; 0 0 0 1] and O the identity, or for an orthographic pose
//   the identity with row 2 replaced by (0, 0, 0, 1).
// - Euler angles (x, y, z) are radians composed as R = Rz(z)·Ry(y)·Rx(x); text forms use degrees.
// - Lengths are in the unit of the world points; intrinsics are in pixels.

#include <ntk/thread/for_each_index.h>
#include <ntk/utils/xml_serializable.h>

#include <opencv2/core/types.hpp>

#include <memory>
#include <utility>

class QString;

namespace cv {
class Mat;
class FileStorage;
class FileNode;
} // namespace cv

namespace ntk {

class Pose3D : public XmlSerializable
{
public:
    // Identity transform, fx = fy = 1, cx = cy = 0, no camera parameters. All four stored
    // matrices are the identity (the projection too) until the first change.
    Pose3D();
    // Copy of `pose` re-oriented so that its y axis turns onto −axis, the rotation made about
    // `center` (world coordinates).
    Pose3D(const Pose3D& pose, const cv::Vec3d& axis, const cv::Point3f& center);
    Pose3D(const Pose3D& other);
    Pose3D& operator=(const Pose3D& other);
    ~Pose3D() override;

    void swap(Pose3D& other);

    // Intrinsics, in pixels.
    double focalX() const { return m_focalX; }
    double focalY() const { return m_focalY; }
    double meanFocal() const { return (m_focalX + m_focalY) / 2.0; }
    double imageCenterX() const { return m_imageCenterX; }
    double imageCenterY() const { return m_imageCenterY; }
    bool hasCameraParams() const { return m_hasCameraParams; }
    bool isOrthographic() const { return m_orthographic; }

    void setCameraParameters(double fx, double fy, double cx, double cy, bool orthographic = false);
    // From a 3x3 camera matrix (any numeric type): fx = M(0,0), fy = M(1,1), cx = M(0,2),
    // cy = M(1,2); perspective.
    void setIntrinsicsFromMat(const cv::Mat& cameraMatrix);
    // Divide / multiply the four intrinsics by `factor` (image pyramids).
    void shrinkIntrinsics(int factor);
    void scaleIntrinsics(int factor);

    // Camera transform. "Before" composes on the world side of T (T := M·T), "After" on the other
    // (T := T·M); M = [Rz(a.z)·Ry(a.y)·Rx(a.x) | t] rotates first, then translates.
    void resetCameraTransform();
    void setCameraTransform(const Pose3D& other);
    // T(i, j) := M(i, j) for every element of a matrix of at most 4x4; other elements stay.
    void setCameraTransformFromMat(const cv::Mat& matrix);
    void applyTransformBefore(const cv::Vec3f& translation, const cv::Vec3f& eulerAngles);
    void applyTransformBefore(const cv::Vec3f& translation, const cv::Mat& rotationMatrix);
    // Rotation given as axis·angle (radians); a zero vector means no rotation.
    void applyTransformBeforeRodrigues(const cv::Vec3f& translation, const cv::Vec3f& rotationVector);
    void applyTransformAfter(const cv::Vec3f& translation, const cv::Vec3f& eulerAngles);
    void applyTransformAfter(const cv::Vec3f& translation, const cv::Mat& rotationMatrix);
    void applyPoseBefore(const Pose3D& other);
    void applyPoseAfter(const Pose3D& other);
    void preRotateHalfTurnAroundX();
    void postRotateHalfTurnAroundX();
    void invert();
    Pose3D inverted() const;

    // From an OpenCV camera (y down, z forward): intrinsics from K, then
    // T := [G·R⁻¹·G | −G·t]·T with G = diag(1, −1, −1). T is not reset first.
    void setFromOpencvCamera(const cv::Mat& K, const cv::Mat& R, const cv::Mat& t);
    // Same with T := [G·R·G | G·t]·T.
    void setFromOpencvCameraDirect(const cv::Mat& K, const cv::Mat& R, const cv::Mat& t);

    // Queries.
    cv::Vec3f cameraTranslation() const;
    cv::Vec3f eulerAngles() const;    // radians
    cv::Vec3f rotationVector() const; // axis·angle, radians
    cv::Point3f transformToCamera(const cv::Point3f& world) const;
    // (u, v, d) of a world point.
    cv::Point3f projectToImage(const cv::Point3f& world) const;
    // World point of image point (u, v) at depth d.
    cv::Point3f unprojectFromImage(const cv::Point2f& pixel, double depth) const;
    // Unit vector in the camera frame along the ray through pixel (row, column).
    cv::Vec3f viewRayAtPixel(int row, int column) const;
    // Cosine of the rotation angle ((trace of the linear block − 1) / 2) and ‖t‖².
    void deviationFromIdentity(double& cosAngle, double& squaredTranslation) const;
    // cosAngle >= minCosine and squaredTranslation < maxSquaredTranslation.
    bool isCloseToIdentity(double minCosine, double maxSquaredTranslation) const;
    // (translation distance, rotation angle in radians) to another pose.
    std::pair<float, float> distanceTo(const Pose3D& other) const;

    cv::Mat cameraTransformMatFloat() const;
    cv::Mat cameraTransformMatDouble() const;
    cv::Mat projectionMatFloat() const;
    cv::Mat invProjectionMatFloat() const;

    // Column-major 4x4 doubles, valid while the pose lives unchanged; for per-pixel loops.
    struct MatrixViews
    {
        const double* cameraTransform;
        const double* invCameraTransform;
        const double* projection;
        const double* invProjection;
    };
    MatrixViews matrixViews() const;

    // Euler angles in degrees, then the translation: six numbers separated by blanks.
    QString toString() const;

    // Per-pixel forms. `mask` (8-bit) may be empty: then every pixel is processed.
    // projectPointImage: points CV_32FC4 (x, y, z, ·) to (u, v, d) in the first three channels of
    // `output` (CV_32FC4, same size, allocated by the caller); masked-out pixels stay untouched.
    void projectPointImage(const cv::Mat& points, const cv::Mat& mask, cv::Mat& output) const;
    // Depth (CV_32FC1, metres) to world points, CV_32FC3 / CV_32FC4, NaN where masked out. For
    // perspective poses. The three-channel form spreads its rows through `bands` when given.
    void unprojectDepthImageToPoints3(const cv::Mat& depth, const cv::Mat& mask, cv::Mat& output,
                                      const vortk::RowBands& bands = {}) const;
    void unprojectDepthImageToPoints4(const cv::Mat& depth, const cv::Mat& mask, cv::Mat& output) const;

    // Storage forms.
    using XmlSerializable::readXmlElement;
    void writeXmlElement(xml::XmlNode& element) const override;
    void readXmlElement(const xml::XmlNode& element) override;
    virtual void writeYaml(cv::FileStorage& storage) const;
    virtual void readYaml(const cv::FileNode& node);
    // Four text lines: fx fy / cx cy / tx ty tz / rx ry rz (degrees). The file replaces the
    // earlier one only once written whole (ntk::FileOutput); false when that failed, the failure
    // ("Could not write `<path>': <reason>", errno's text) logged as an error and set in `error`
    // when given.
    bool saveToAvsFile(const QString& path, QString* error = nullptr) const;
    // Throws "Could not open" followed by the path, and "Could not read camera pose from "
    // followed by the path when the file holds fewer than ten numbers (the pose is then unchanged).
    void loadFromAvsFile(const QString& path);

private:
    struct Impl;
    void computeProjections();

    std::unique_ptr<Impl> m_impl;
    double m_focalX = 1.0;
    double m_focalY = 1.0;
    double m_imageCenterX = 0.0;
    double m_imageCenterY = 0.0;
    bool m_hasCameraParams = false;
    bool m_orthographic = false;
};

// Rows r0, r1, r2 of an orthonormal frame whose second row is the unit direction `n`. The helper
// axis is (1, 0, 0), or (0, 0, 1) when `useZAxis` is set or n is nearly along x.
cv::Matx33f orthonormalFrameFromDirection(const cv::Vec3f& n, bool useZAxis);

// Rotation vector (axis·angle) turning direction a onto direction b. Undefined for parallel or
// opposite directions.
cv::Vec3f rotationVectorBetween(const cv::Vec3f& a, const cv::Vec3f& b);

} // namespace ntk
