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

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;
class DepthFrameData;

namespace bv {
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

    FrameImageData() = default;
    FrameImageData(const FrameImageData&) = default;
    FrameImageData(FrameImageData&& other) noexcept;
    FrameImageData& operator=(const FrameImageData&) = default;
    FrameImageData& operator=(FrameImageData&& other) noexcept;
    ~FrameImageData() = default;
};

} // namespace slam
} // namespace bv
