#pragma once

// The one record the sparse visual-inertial SLAM keeps per processed camera frame. The World takes
// it from its pool, fills images, metadata and the input's motion; feature preparation fills the
// keypoint sets, grid, depths and line segments; tracking sets the pose, velocities and biases;
// keyframes stay alive in the map and gain point and line features. Every stage holds frames by
// shared pointer; a pooled frame's deleter gives it back to its pool.
//
// A frame of one camera or one stereo pair carries its camera data in its own fields (the
// frame-level camera, index kFrameCamera); a frame of a multi-camera rig carries one camera record
// per camera in `cameras`. Copies are member-wise: vectors, keypoint sets, the grid and the
// estimate block's matrices are deep-copied, every shared pointer is shared, and the copy's
// camera records name the copy as their owner. No lock: the World's queue writes a frame, readers
// elsewhere hold a shared pointer that keeps it alive but does not order access.

#include "frames/depth/DepthImageMetadata.h"
#include "slam/records/FrameImageData.h"
#include "slam/records/FrameMotionPrediction.h"

#include <functional>
#include <memory>
#include <vector>

namespace KV {
class MultiCameraColorFrame;
}

namespace bv {
namespace slam {

class Frame;
struct FrameContext;

// Called after every pose change with the frame's shared pointer (empty for a frame that is not
// held by one).
using PoseListener = std::function<void(const std::shared_ptr<Frame>&)>;
using PoseListenerList = std::vector<PoseListener>;

// The fields of a frame, in order, with their defaults. Frame adds the copy rules and operations.
struct FrameFields {
    std::vector<uint64_t> auxValues;
    std::shared_ptr<DepthFrameData> depthFrame; // keypoint and line-endpoint depths come from it
    std::shared_ptr<CameraImage> primaryImage;  // 8-bit grey image of camera 1
    std::shared_ptr<CameraImage> secondaryImage; // camera 2 of a stereo frame
    std::shared_ptr<CameraImage> auxImageA;
    std::shared_ptr<CameraImage> auxImageB;
    std::shared_ptr<void> primaryDetectorCache; // the extractor's working data of camera 1's image
    std::shared_ptr<void> secondaryDetectorCache;
    InputMotion inputMotion;
    Pose3d auxiliaryPoseA;
    Pose3d auxiliaryPoseB;
    std::vector<FrameImageData> cameras; // per-camera records of a multi-camera frame
    int32_t cameraKind = 0;     // frame-level camera: 1, 2 (stereo pair) or 3; 0 unset
    int32_t keyframeStatus = 0; // 0 no, 1 candidate, 2 keyframe, 3 decision withdrawn
    FrameId id;
    ImageMetadata primaryMetadata; // its leading intrinsics are camera 1's
    ImageMetadata secondaryMetadata;
    KV::Intrinsics primaryIntrinsics = unsetIntrinsics();
    KV::Intrinsics secondaryIntrinsics = unsetIntrinsics();
    DepthImageMetadata depthMetadata;
    AuxRecord auxRecord;
    StoredExtrinsics secondaryExtrinsics = kNaNExtrinsics;
    Pose3d secondaryFromPrimary; // camera-1 coordinates into camera-2 coordinates
    Pose3d pose;                 // world from body
    Pose3d inversePose;          // body from world, always the inverse of pose
    Vector3 linearVelocity = kNaNVector3;  // world coordinates, m/s
    Vector3 angularVelocity = kNaNVector3; // body coordinates, rad/s
    ImuBiases imuBiases;
    EstimateBlock estimateBlock;
    Vector3 gravityDirection = kNaNVector3; // unit gravity direction in body coordinates
    int64_t pointFeatureCount = 0;
    int64_t lineFeatureCount = 0;
    bool stateFlagA = false;
    bool stateFlagB = false;
    int32_t windowFactorCount = 0;
    std::vector<PointFeature> pointFeatures;
    std::vector<LineFeature> lineFeatures;
    std::vector<int32_t> freePointSlots; // reused last-in first-out
    std::vector<int32_t> freeLineSlots;
    std::shared_ptr<PoseListenerList> poseListeners;
    KeypointSet detectedKeypoints;
    KeypointSet griddedKeypoints; // the same keypoints in grid order
    FeatureGrid featureGrid;
    std::vector<LineSegment2D> lineSegments; // camera 1
    std::vector<DepthPair> lineSegmentDepths;
    double photometricValue = kNaN;
    std::shared_ptr<void> auxHandle;

    // Further members read by the World's stages, after the members above.
    std::vector<double> levelScales;
    int32_t trackingStatus = 0; // 0 uninitialised, 1 initial, 2 tracking, 3 lost
    Pose3d poseBeforeRefinement;
    bool hasPosePrior = false;
    bool poseLocked = false;
    // Body-from-camera extrinsics of the rig's cameras, and the index of the selected camera in
    // them (-1 none): the camera whose pose a camera-kind-1 frame reports.
    std::vector<StoredExtrinsics> cameraExtrinsics;
    int8_t selectedCamera = -1;
    // The camera images the working images (primaryImage, secondaryImage) were taken from.
    std::shared_ptr<CameraImage> primarySourceImage;
    std::shared_ptr<CameraImage> secondarySourceImage;
    // The local bundle adjustment: the pose graph holds such a frame fixed; the frame keeps its
    // observations when its covisibility group is dropped; runs of the local window in which the
    // frame was free.
    bool poseGraphFixed = false;
    bool keepObservations = false;
    int32_t localBaCount = 0;
    // The pose came from outside the tracker (a known-pose source), not from tracking.
    bool hasExternalPose = false;
    // The keyframe must stay in the map: keyframe culling and retirement skip it.
    bool cullingProtected = false;
    // The World's frame context, once the frame has taken it (shared by every frame).
    std::shared_ptr<FrameContext> context;
    // The pose after the window-refinement step refined it (poseBeforeRefinement: before).
    Pose3d poseAfterRefinement;
    // The front end assigned the frame's pose itself (the keyframe decision withdraws such a
    // frame once it stops qualifying, even when it is in the map).
    bool frontEndPoseSet = false;
};

class Frame : public FrameFields, public std::enable_shared_from_this<Frame>
{
public:
    using ImageData = FrameImageData;
    // Camera index of the frame-level camera.
    static constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;

    // The fields' defaults (value-initialised, as a defaulted constructor would give them),
    // compiled in Frame.cpp only.
    Frame();
    Frame(const Frame& other);
    Frame(Frame&& other) noexcept;
    Frame& operator=(const Frame& other);
    Frame& operator=(Frame&& other) noexcept;
    // Defined in Frame.cpp, so that the fields' destructors compile there only.
    ~Frame();

    // Sets pose and its inverse, each camera record's world pose (pose · bodyFromCamera) and its
    // inverse, then runs the pose listeners (notifyChanged). Every move of a frame goes through
    // here, so the derived poses never go stale.
    void setPose(const Pose3d& worldFromBody);
    // Calls the frame listeners of the context, in list order, with the frame's id; nothing
    // without a context. An empty listener throws std::bad_function_call after those before it
    // have run (FrameContextNotification.cpp).
    void notifyContextListeners() const;
    // Sets the body velocity (world coordinates) and gives every camera record the same velocity:
    // that of the point sensorPose places relative to the body, velocity + (R·ω) × (R·c) with c
    // the translation of sensorPose's inverse. Callers pass the IMU-from-colour-camera extrinsic.
    void setLinearVelocity(const Vector3& velocity, const Pose3d& sensorPose);
    // The inverse of sensorVelocityInWorld: given the world velocity of the sensor sensorPose
    // places on the body, sets the body velocity to velocity − (R·ω) × (R·p) (p the translation of
    // sensorPose's inverse, ω the body angular velocity) and gives every camera record the
    // sensor velocity unchanged. A sensor at the body origin (p zero) adds no term; elsewhere an
    // unset angular velocity makes the body velocity NaN.
    void setLinearVelocityFromCamera(const Vector3& velocity, const Pose3d& sensorPose);

    // R · angularVelocity: the angular velocity in world coordinates.
    Vector3 angularVelocityInWorld() const;
    // The world velocity of a point rigidly attached to the body: linearVelocity +
    // (R·ω) × (R·p), p the translation of sensorPose's inverse (the lever arm in the body).
    Vector3 sensorVelocityInWorld(const Pose3d& sensorPose) const;

    // The pose of the selected camera: pose times the rigid pose built (in floats) from its
    // extrinsics (translation, unit quaternion). Unset (NaN) when the selected index has none.
    Pose3d cameraPoseFromExtrinsics() const;
    // The rigid pose of the selected camera's extrinsics (body from camera); unset when none.
    Pose3f selectedCameraExtrinsics() const;
    // The camera kind that decides which pose the frame reports: that of its first camera record,
    // or its own when it has none.
    int32_t leadingCameraKind() const;

    // kFrameCamera without camera records, else the last record whose role is the reference
    // role (-1 when none).
    int32_t referenceCameraIndex() const;
    // Detected keypoints of a camera: kFrameCamera gives the frame's own; any other index
    // outside `cameras` throws std::out_of_range.
    KeypointSet& detectedKeypointsOfCamera(int32_t camera);

    // The point or line slot a handle names, null when the handle does not resolve: its slot index
    // lies outside the slot array or the slot stores another handle (freed and reused).
    PointFeature* pointFeature(const FeatureRef& ref);
    const PointFeature* pointFeature(const FeatureRef& ref) const;
    LineFeature* lineFeature(const FeatureRef& ref);
    const LineFeature* lineFeature(const FeatureRef& ref) const;
    // Adds a line feature made from detection `detection` of camera `camera` with endpoints given
    // in world coordinates (stored in body coordinates, through inversePose). Reuses the most
    // recently freed line slot, or appends one; counts the line and returns its handle.
    FeatureRef addLineFeature(int32_t camera, int32_t detection, int32_t kind,
                              const Vector3& startWorld, const Vector3& endWorld,
                              const LineDescriptor* descriptor);

    // Adds a map point made from keypoint `detection` of camera `camera`: its position is the
    // world point in body coordinates (through inversePose), its normal the unit viewing ray, and
    // it keeps status, descriptor and distance range; the counters start at 0 and it has no
    // listeners. Reuses the most recently freed point slot, or appends one; counts the point and
    // returns its handle.
    FeatureRef addPointFeature(int32_t camera, int32_t detection, int32_t status,
                               const Vector3& worldPoint, const std::array<uint8_t, 32>& descriptor,
                               const Vector3& viewingRay, double minDistance, double maxDistance);

    // Frees the slot a reference names when it resolves: the live count drops by one, the slot's
    // listeners run with its reference, the slot becomes the empty feature (unset reference, no
    // listeners; a line gets zero endpoints and unset segment parameters) and its index joins
    // the free list. A reference that does not resolve changes nothing.
    void removePointFeature(const FeatureRef& ref);
    void removeLineFeature(const FeatureRef& ref);
    // Runs the pose listeners (the frame's change listeners) in list order with the frame's
    // shared pointer; an empty listener raises std::bad_function_call.
    void notifyChanged();

    // Points every camera record's owner at this frame.
    void adoptCameraRecords();

    // Frees the memory of a frame that has left the live window (FrameRelease.cpp): the feature
    // grids, every camera record's match lists, the point and line features with their free
    // lists, and, unless keepKeypoints, every keypoint set; with dropImageData also the camera
    // records themselves. Pose, ids and state stay.
    void releaseData(bool dropImageData, bool keepKeypoints);
    // The projections of FrameImageData, for the frame-level camera (FrameProjection.cpp).
    bool projectSegmentClipped(Vector3& p1, Vector3& p2, PixelPoint& pixel1,
                               PixelPoint& pixel2) const;
    bool projectToSecondCamera(const Vector3& point, PixelPoint& pixel) const;
    int32_t pointDepthState(size_t keypoint) const;
    int32_t lineDepthState(size_t segment) const;
    // The pyramid level at which the point is expected to be seen from `distance` metres:
    // ceil(log(maxDistance / distance) / log(levelScales[1])), at least 0 (also for NaN) and at
    // most the last level; 0 with a single level. std::out_of_range without levels.
    int32_t predictScaleLevel(const PointFeature& point, double distance) const;

    // Other names of the members above.
    Pose3d& worldFromBody() { return pose; }
    const Pose3d& worldFromBody() const { return pose; }
    const Pose3d& bodyFromWorld() const { return inversePose; }
    std::vector<ImageData>& imageData() { return cameras; }
    const std::vector<ImageData>& imageData() const { return cameras; }
    FrameId& frameId() { return id; }
    const FrameId& frameId() const { return id; }
    Vector3& gravity() { return gravityDirection; }
    KeypointSet& keypoints() { return detectedKeypoints; }
    const KeypointSet& keypoints() const { return detectedKeypoints; }

    // Recycling (FrameReset.cpp). The empty state of a new frame, keeping the storage of its
    // vectors; the input motion and the two auxiliary poses keep their values, and `cameras`
    // keeps its length with every record reset (FrameImageData::reset).
    void reset();
    // The pool's hook (PooledHandle, leaseFrame): the same as reset.
    void emptyForReuse() { reset(); }

    // Set-up from camera images (FrameSetup.cpp); each starts from reset(). The working image
    // is workingImageOf the given image, the auxiliary image auxiliaryImageOf it; metadata and
    // intrinsics (distortion cleared) are the working image's. A null image throws
    // std::invalid_argument.
    //
    // One image: camera kind 3 (no depth).
    void setFromImage(const FrameId& frameId, const std::shared_ptr<CameraImage>& image);
    // A stereo pair: camera kind 2; secondaryExtrinsics and secondaryFromPrimary are the
    // inverse of the second image's body-from-camera extrinsics.
    void setFromStereoImages(const FrameId& frameId, const std::shared_ptr<CameraImage>& first,
                             const std::shared_ptr<CameraImage>& second);
    // A rig: the frame is the stereo pair of cameras 0 and 1, with one camera record per camera:
    // record 0 the same pair (identity bodyFromCamera), record 1 a default record (camera 1
    // belongs to record 0's pair), records 2 and up single-image records. Throws
    // std::invalid_argument for a frame of fewer than two cameras or a camera without payload.
    void setFromMultiCameraFrame(const FrameId& frameId, const KV::MultiCameraColorFrame& rig);
    // Lets go of image data: mode 0 nothing; mode 2 every image; mode 1 keeps the first working
    // image, as a private copy unless its source image is retained. With includeCameras every
    // camera record releases its images with the same mode. Another mode throws
    // std::invalid_argument.
    void releaseImages(int32_t mode, bool includeCameras);

    // Queries and setters (FrameQueries.cpp).
    //
    // The last camera record of a stereo pair (kind 2); -1 when none.
    int32_t lastStereoCameraIndex() const;
    // Sets the body's gravity direction and each record's, expressed in that camera (R^T g, R
    // the rotation of its bodyFromCamera).
    void setGravityInBody(const Vector3& gravityInBody);

    // FrameImageData::gatherGridKeypoints for the frame-level camera (GridKeypoints.cpp).
    void gatherGridKeypoints(FeatureGrid::Corner& minCorner, FeatureGrid::Corner& maxCorner);
};

// The prepared working image of a camera image: its derived prepared image (finished first),
// else its second derived image, else the image itself. Null for a null image.
std::shared_ptr<CameraImage> workingImageOf(const std::shared_ptr<CameraImage>& image);
// The derived auxiliary image of a camera image; null when it has no derived images.
std::shared_ptr<CameraImage> auxiliaryImageOf(const std::shared_ptr<CameraImage>& image);
// The device calibration slot of an image source code: 0 -> 0, 3 -> 3, 6 -> 5, 4 -> -1 (no
// slot), any other code -> 2.
int32_t calibrationSlotForImageSource(int32_t sourceCode);

// A new default frame held by a shared pointer (object and count in one allocation).
std::shared_ptr<Frame> makeSharedFrame();

} // namespace slam
} // namespace bv
