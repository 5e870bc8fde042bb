#pragma once

// The record of one camera of a multi-camera SLAM frame: its images, metadata, pose in the body
// and in the world, keypoint sets, grid, line segments and the match lists of that camera.
// Copies deep-copy the values, vectors, keypoint sets and grid, share the image and cache handles
// and copy `owner` unchanged (the frame's own copy re-points it). A moved-from record has empty
// vectors and null handles.

#include "base/geometry/Pose3.h"
#include "frames/images/ImageMetadata.h"
#include "features/grid/FeatureGrid.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameParts.h"
#include "slam/records/KeypointSet.h"
#include "slam/geometry/CameraProjection.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;
class DepthFrameData;

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;

// Unset intrinsics of a frame record: size 0, the nine parameters NaN.
KV::Intrinsics unsetIntrinsics();

struct FrameImageData {
    // Role of the frame's reference camera: the frame's reference camera is the last record with it.
    static constexpr int32_t kReferenceRole = 0;
    static constexpr int32_t kDefaultRole = 1;

    int32_t cameraRole = kDefaultRole;
    int32_t cameraKind = 0; // 1, 2 (stereo pair) or 3 for a usable record
    FrameId frameId;        // the frame the record belongs to
    int32_t cameraIndex = -1; // index of the camera in the rig
    ImageMetadata primaryMetadata;   // its leading intrinsics are used for depth mapping
    ImageMetadata secondaryMetadata;
    KV::Intrinsics primaryIntrinsics = unsetIntrinsics();
    KV::Intrinsics secondaryIntrinsics = unsetIntrinsics();
    std::shared_ptr<CameraImage> primaryImage; // grey images of the pair's cameras
    std::shared_ptr<CameraImage> secondaryImage;
    std::shared_ptr<CameraImage> auxImageA;
    std::shared_ptr<CameraImage> auxImageB;
    std::shared_ptr<DepthFrameData> depthFrame;
    std::shared_ptr<void> primaryDetectorCache; // handed to the keypoint extractor with each image
    std::shared_ptr<void> secondaryDetectorCache;
    StoredExtrinsics secondaryExtrinsics = kNaNExtrinsics;
    Pose3d secondaryFromPrimary; // first-camera coordinates into second-camera coordinates
    Pose3d bodyFromCamera;       // the camera's pose in the frame's body coordinates
    std::vector<FeatureMatch> matchListA;
    std::vector<FeatureMatch> matchListB;
    int32_t matchCountersAB[2] = {0, 0};
    std::vector<FeatureMatch> matchListC;
    std::vector<FeatureMatch> matchListD;
    int32_t matchCountersCD[2] = {0, 0};
    AuxRecord auxRecord;
    Vector3 linearVelocity = kNaNVector3; // the camera's velocity in world coordinates, m/s
    double photometricValue = kNaN;
    Frame* owner = nullptr;   // the frame holding this record
    Pose3d cameraPose;        // world from camera: the owner's pose composed with bodyFromCamera
    Pose3d inverseCameraPose; // camera from world
    Vector3 gravityDirection = kNaNVector3; // the owner's gravity direction in this camera
    KeypointSet detectedKeypoints;
    KeypointSet griddedKeypoints;
    std::vector<LineSegment2D> lineSegments;
    std::vector<DepthPair> lineSegmentDepths;
    FeatureGrid featureGrid;
    std::shared_ptr<void> auxHandle;
    // The camera images the working images were taken from.
    std::shared_ptr<CameraImage> primarySourceImage;
    std::shared_ptr<CameraImage> secondarySourceImage;

    // The defaults, copies and destructor are the member-wise ones, defined in FrameImageData.cpp
    // so that they compile there only (the two metadata records are value-initialised, as a
    // defaulted constructor would leave them).
    FrameImageData();
    FrameImageData(const FrameImageData&);
    FrameImageData(FrameImageData&& other) noexcept;
    FrameImageData& operator=(const FrameImageData&);
    FrameImageData& operator=(FrameImageData&& other) noexcept;
    ~FrameImageData();

    // Projection into this camera (FrameProjection.cpp; the frame has the same operations for its
    // frame-level camera). Points are in this camera's coordinates, metres.
    //
    // The segment p1, p2 clipped at the camera plane and projected with distortion through the
    // first camera: false when neither end lies in front (z > 0). An end at z <= 0 moves to the
    // midpoint of the two ends until it lies in front (a NaN depth counts as in front); when a
    // bounded number of halvings does not get there (an infinite or NaN depth), the segment is
    // not visible (false, pixels untouched). Otherwise both pixels are written and the result
    // tells whether one of them lies in [0, width] x [0, height].
    bool projectSegmentClipped(Vector3& p1, Vector3& p2, PixelPoint& pixel1,
                               PixelPoint& pixel2) const;
    // The pinhole pixel (no distortion) of the point in the second camera of a stereo pair
    // (camera kind 2), through secondFromPrimary; false, pixel untouched, for another kind or a
    // point not in front of the second camera.
    bool projectToSecondCamera(const Vector3& point, PixelPoint& pixel) const;
    // The depth state of a keypoint's observation (FeatureMatch::kNoDepth when the camera kind is
    // 3 or the keypoint has no depth, kDepthFromStereoOrMesh for a stereo pair,
    // kDepthFromDepthImage otherwise). A keypoint beyond the depth list has no depth; outside
    // camera kind 3, an index past both the keypoints and the depths throws std::out_of_range.
    int32_t pointDepthState(size_t keypoint) const;
    // The depth state of a line segment's observation: FeatureMatch::kNoDepth for camera kinds 2
    // and 3 or when either endpoint depth is NaN (a segment beyond the depth list has none),
    // kDepthFromDepthImage otherwise. Outside kinds 2 and 3, an index past both the segments and
    // their depths throws std::out_of_range.
    int32_t lineDepthState(size_t segment) const;

    // Recycling (FrameReset.cpp): the empty record, except that the camera kind, frame id,
    // index, bodyFromCamera, auxRecord, linearVelocity and both camera poses stay; vectors keep
    // their storage.
    void reset();
    // Set-up from camera images (FrameSetup.cpp), as for a frame: one image (kind 3), with
    // bodyFromCamera from its extrinsics; a stereo pair (kind 2). The role is not touched. A
    // null image throws std::invalid_argument.
    void setFromImage(const std::shared_ptr<CameraImage>& image, const FrameId& id, int32_t index);
    void setFromStereoImages(const std::shared_ptr<CameraImage>& first,
                             const std::shared_ptr<CameraImage>& second, const FrameId& id,
                             int32_t index);
    // Mode 0 nothing; mode 2 every image; mode 1 keeps the first working image (a private copy
    // unless its source is retained; a stereo record also its second, as a copy) and the first
    // auxiliary image. Another mode throws std::invalid_argument.
    void releaseImages(int32_t mode);

    // After detection (GridKeypoints.cpp): griddedKeypoints gets a copy of the detected keypoints
    // as detected (raw pixels, same order), the detected keypoints are undistorted in place, and
    // the grid rectangle is (0, 0)-(width, height) of the raw camera-1 intrinsics, undistorted
    // like the keypoints (only those two corners). A camera without Brown-Conrady distortion
    // (k1, k2, k3, p1, p2 exactly 0) keeps its positions. Undistortion goes through the
    // metadata's Kannala-Brandt model into the pinhole intrinsics when that model is valid, else
    // through the raw intrinsics; the second camera of a stereo pair likewise with its own.
    void gatherGridKeypoints(FeatureGrid::Corner& minCorner, FeatureGrid::Corner& maxCorner);

    // Camera-by-camera tracking (CameraTrackingState.cpp): the role word tells whether this
    // camera's pose was tracked (kReferenceRole) or not (kDefaultRole). The camera counts as
    // tracked when its pose has no NaN and it keeps at least minTrackedPoints point matches of
    // which at least five are not flagged; the role is set from that and the outcome returned.
    bool updatePoseUnset(const SparseConfig& config);
    bool isPoseTracked() const { return cameraRole == kReferenceRole; }
};

} // namespace slam
} // namespace bv
