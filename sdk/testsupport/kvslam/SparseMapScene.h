#pragma once

// A synthetic sparse map for the SLAM's matching tests and benchmarks: a World holding posed
// keyframes with keypoints, descriptors and point landmarks entered in the observation index, and
// a live frame at a known pose whose keypoints observe the visible landmarks (positions within a
// fraction of a pixel, descriptors a few bits apart) among distractors: some beside true
// keypoints with descriptors a few tens of bits from the landmark's, the rest random. The truth
// of every live keypoint is kept. Deterministic for a seed.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kvslam {

struct SparseMapOptions {
    int32_t landmarkCount = 500;
    int32_t keyframeCount = 3;
    int32_t width = 640;
    int32_t height = 480;
    float focal = 520.0f; // pixels, fx = fy
    int32_t levels = 8;
    double scaleFactor = 1.2;
    // Highest pyramid level a landmark is made on (keeps search windows small).
    int32_t maxLandmarkLevel = 3;
    double distractorShare = 0.3; // distractors per true live keypoint
    int32_t maxBitFlips = 10;     // live descriptors differ from the landmark's by at most this
    double liveObservedShare = 1.0; // share of the landmarks in view that get a live keypoint
    bool secondCamera = false;    // the live frame is a stereo pair (camera kind 2)
    double baseline = 0.08;       // metres
    uint32_t seed = 7;
    // The live frame's pose: yaw and pitch (degrees, R = Ry(yaw)·Rx(pitch)) and position (metres).
    // The map depends on the seed alone, so scenes that differ only here share their map.
    double liveYaw = 1.5;
    double livePitch = -1.0;
    std::array<double, 3> livePosition = {0.05, -0.03, 0.15};
    uint64_t liveIndex = 100; // second word of the live frame's id
};

class SparseMapScene
{
public:
    explicit SparseMapScene(const SparseMapOptions& options = {});
    ~SparseMapScene();
    SparseMapScene(const SparseMapScene&) = delete;
    SparseMapScene& operator=(const SparseMapScene&) = delete;

    SparseMapOptions options;
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    std::vector<bv::slam::FrameId> keyframeIds;
    std::shared_ptr<bv::slam::Frame> live;
    // Per live keypoint: the landmark it observes; an unset reference for a distractor.
    std::vector<bv::slam::FeatureRef> truth;
    // The landmarks with a keypoint in the live frame.
    std::vector<bv::slam::FeatureRef> visibleLandmarks;

    // The world position of a landmark of the scene.
    bv::slam::Vector3 worldPoint(const bv::slam::FeatureRef& landmark) const;
    // The live frame's intrinsics as a row-major 3x3 camera matrix.
    std::vector<double> cameraMatrix() const;
    // Puts the live frame into a fresh live slot tracked against the map, with point landmarks
    // only, the first search by the reference keyframe's descriptors, the keyframe observing the
    // most landmarks as the reference keyframe and the newest keyframe as the last one.
    void setUpLiveTracking();

private:
    std::unordered_map<bv::slam::FeatureRef, bv::slam::Vector3, bv::slam::FeatureRefHash> m_points;
};

// The pyramid scales 1, f, f², ... of `levels` levels.
std::vector<double> levelScales(int32_t levels, double factor);

} // namespace kvslam
