#pragma once

// A line landmark seen by a row of keyframes and by the live frame, for the line refinement and
// uncertainty tests and benchmark: a known 3-D segment, keyframes side by side looking down z
// (each with a slight yaw) whose segment 0 is its noisy projection, the landmark stored by the
// first keyframe a few centimetres off (optionally with its endpoints reversed), one inlier
// observation per keyframe in the World's index, and the live frame in the live slot with the
// segment's exact projection. Frames can hold the segment in a camera record (index 0) instead
// of their own list, and can be stereo pairs with measured (possibly wrong) segment depths.

#include "line_scene_fixture.h"

#include "base/geometry/Rotations.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace line_refinement_scene {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;

constexpr double kBaseline = 0.08;

struct SceneOptions {
    int32_t keyframes = 6;
    double noise = 0.5;         // pixels, standard deviation of each segment end's coordinates
    double landmarkOffset = 0.05; // metres, the stored landmark's distance from the truth
    bool reversed = false;      // the stored landmark runs from the true end to the true start
    bool records = false;       // segments in camera record 0
    int32_t cameraKind = 1;
    bool depths = false;        // segment depths measured (scaled by depthScale)
    double depthScale = 1.0;
    bool nanEndDepth = false;   // the end's depth unknown
    uint32_t seed = 3;
};

inline Pose3d yawPose(double yaw, double x, double y, double z)
{
    return Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d({0.0, yaw, 0.0})), {x, y, z});
}

inline Eigen::Vector3d transformed(const Pose3d& pose, const Eigen::Vector3d& x)
{
    return Eigen::Map<const Eigen::Matrix3d>(pose.m) * x +
           Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

class LineRefinementScene
{
public:
    explicit LineRefinementScene(const SceneOptions& o = {}) : options(o), world(config)
    {
        std::mt19937 random(o.seed);
        std::normal_distribution<double> noise(0.0, o.noise > 0.0 ? o.noise : 1.0);
        const auto jitter = [&] { return o.noise > 0.0 ? noise(random) : 0.0; };
        for (int32_t i = 0; i < o.keyframes; ++i) {
            const double offset = i - (o.keyframes - 1) / 2.0;
            const Pose3d pose = yawPose(0.02 * offset, 0.12 * offset, 0.03 * (i % 2), 0.0);
            auto frame = makeFrame(FrameId{1, uint64_t(i + 1)}, pose, jitter);
            world.map.insert(frame);
            world.observationIndex.addFrame(frame->id);
            keyframes.push_back(frame);
        }
        Frame& home = *keyframes.front();
        const Eigen::Vector3d shift = o.landmarkOffset * Eigen::Vector3d(0.6, -0.6, 0.53).normalized();
        Eigen::Vector3d a = truthA + shift;
        Eigen::Vector3d b = truthB + shift;
        if (o.reversed)
            std::swap(a, b);
        line = home.addLineFeature(camera(), 0, 0, {a.x(), a.y(), a.z()}, {b.x(), b.y(), b.z()},
                                   nullptr);
        for (const auto& frame : keyframes)
            observe(*frame);

        live = makeFrame(FrameId{1, 100}, yawPose(-0.03, 0.05, -0.06, -0.1), [] { return 0.0; });
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = live;
    }

    int32_t camera() const { return options.records ? 0 : Frame::kFrameCamera; }

    FeatureMatch liveMatch(int32_t outlier = 0) const
    {
        FeatureMatch m;
        m.frameId = live->id;
        m.feature = line;
        m.cameraIndex = camera();
        m.keypointIndex = 0;
        m.outlier = outlier;
        return m;
    }
    // The live slot's (or live record's) inlier and outlier line lists.
    std::vector<FeatureMatch>& inliers()
    {
        return options.records ? live->cameras[0].matchListC : world.liveFrameSlot->matchesC;
    }
    std::vector<FeatureMatch>& outliers()
    {
        return options.records ? live->cameras[0].matchListD : world.liveFrameSlot->matchesD;
    }

    void observe(const Frame& frame, int32_t outlier = 0)
    {
        FeatureMatch o;
        o.frameId = frame.id;
        o.feature = line;
        o.cameraIndex = camera();
        o.keypointIndex = 0;
        o.outlier = outlier;
        world.observationIndex.addLineObservation(o);
    }

    bv::slam::LineFeature& feature() { return *world.map.findLineFeature(line); }
    // The stored endpoints in world coordinates.
    Eigen::Vector3d worldStart() { return stored(feature().start()); }
    Eigen::Vector3d worldEnd() { return stored(feature().end()); }

    SceneOptions options;
    bv::SparseConfig config;
    bv::slam::World world;
    Eigen::Vector3d truthA{-0.25, -0.08, 2.0};
    Eigen::Vector3d truthB{0.3, 0.12, 2.6};
    std::vector<std::shared_ptr<Frame>> keyframes;
    std::shared_ptr<Frame> live;
    FeatureRef line;

private:
    Eigen::Vector3d stored(const bv::slam::Vector3& x)
    {
        return transformed(keyframes.front()->pose, {x[0], x[1], x[2]});
    }

    template <typename Jitter>
    std::shared_ptr<Frame> makeFrame(const FrameId& id, const Pose3d& pose, Jitter jitter)
    {
        auto frame = bv::slam::makeSharedFrame();
        frame->id = id;
        frame->cameraKind = options.cameraKind;
        frame->primaryIntrinsics = line_scene::pinhole();
        frame->secondaryIntrinsics = line_scene::pinhole();
        frame->secondaryFromPrimary = Pose3d::identity();
        frame->secondaryFromPrimary.m[9] = -kBaseline;
        frame->setPose(pose);
        const Pose3d cameraFromWorld = pose.inversed();
        const Eigen::Vector3d ca = transformed(cameraFromWorld, truthA);
        const Eigen::Vector3d cb = transformed(cameraFromWorld, truthB);
        const auto pixel = [&](const Eigen::Vector3d& c) {
            return bv::ImageLineSegment::Point{
                float(line_scene::kFocal * c.x() / c.z() + line_scene::kWidth / 2.0 + jitter()),
                float(line_scene::kFocal * c.y() / c.z() + line_scene::kHeight / 2.0 + jitter())};
        };
        std::vector<bv::ImageLineSegment> segments;
        segments.emplace_back(pixel(ca), pixel(cb));
        bv::slam::DepthPair depth;
        if (options.depths) {
            depth.start = ca.z() * options.depthScale;
            depth.end = options.nanEndDepth ? bv::slam::kNaN : cb.z() * options.depthScale;
        }
        if (!options.records) {
            frame->lineSegments = std::move(segments);
            frame->lineSegmentDepths = {depth};
            return frame;
        }
        Frame::ImageData record;
        record.frameId = id;
        record.cameraIndex = 0;
        record.cameraKind = options.cameraKind;
        record.primaryIntrinsics = frame->primaryIntrinsics;
        record.secondaryIntrinsics = frame->secondaryIntrinsics;
        record.secondaryFromPrimary = frame->secondaryFromPrimary;
        record.bodyFromCamera = Pose3d::identity();
        record.lineSegments = std::move(segments);
        record.lineSegmentDepths = {depth};
        frame->cameras.push_back(std::move(record));
        frame->adoptCameraRecords();
        frame->setPose(pose);
        return frame;
    }
};

} // namespace line_refinement_scene
