#pragma once

// A small World of keyframes for the line matchers' tests: every frame uses the same pinhole
// camera; line landmarks are 3-D segments at a known depth with a side profile, and frames get
// image segments (with side profiles) where those landmarks project.

#include "line_scene_fixture.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cstring>
#include <memory>
#include <vector>

namespace line_slam {

using bv::ImageLineSegment;
using bv::SegmentSideProfile;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::Vector3;

constexpr double kDepth = 2.0;
constexpr float kFirstSide = 80.0f;
constexpr float kSecondSide = 170.0f;

inline SegmentSideProfile sides(float first, float second)
{
    SegmentSideProfile p{};
    for (int i = 0; i < 3; ++i) {
        p.firstMean[i] = first;
        p.secondMean[i] = second;
        p.firstMatrix[4 * i] = 1.0f;
        p.secondMatrix[4 * i] = 1.0f;
    }
    return p;
}

// A segment between two pixels carrying the side profile.
inline ImageLineSegment segment(float x0, float y0, float x1, float y1,
                                const SegmentSideProfile& profile = sides(kFirstSide, kSecondSide))
{
    ImageLineSegment s({x0, y0}, {x1, y1});
    s.sideData = std::make_unique<SegmentSideProfile>(profile);
    return s;
}

// The camera point at kDepth (or `depth`) that projects to pixel (x, y) of the pinhole camera.
inline Vector3 pointAt(double x, double y, double depth = kDepth)
{
    return {(x - line_scene::kWidth / 2.0) / line_scene::kFocal * depth,
            (y - line_scene::kHeight / 2.0) / line_scene::kFocal * depth, depth};
}

class LineWorld
{
public:
    LineWorld() : world(config) {}

    // A keyframe of the map at the identity pose with these segments of its own.
    std::shared_ptr<Frame> keyframe(uint64_t index, std::vector<ImageLineSegment> segments = {})
    {
        auto frame = bv::slam::makeSharedFrame();
        frame->id = FrameId{1, index};
        frame->cameraKind = 1;
        frame->primaryIntrinsics = line_scene::pinhole();
        frame->setPose(Pose3d::identity());
        frame->lineSegments = std::move(segments);
        world.map.insert(frame);
        world.observationIndex.addFrame(frame->id);
        return frame;
    }

    // A line landmark of `home` (made from its own segment `detection`) between two pixels at
    // kDepth, with a side profile.
    FeatureRef line(Frame& home, int32_t detection, float x0, float y0, float x1, float y1,
                    const SegmentSideProfile& profile = sides(kFirstSide, kSecondSide))
    {
        bv::slam::LineDescriptor descriptor;
        std::memcpy(descriptor.data(), &profile, sizeof(profile));
        return home.addLineFeature(Frame::kFrameCamera, detection, 0, pointAt(x0, y0),
                                   pointAt(x1, y1), &descriptor);
    }

    // Records that `frame` observes `landmark` with its segment `segment`.
    FeatureMatch observe(const Frame& frame, const FeatureRef& landmark, int32_t segment,
                         int32_t camera = Frame::kFrameCamera, int32_t provisional = 0)
    {
        FeatureMatch o;
        o.frameId = frame.id;
        o.feature = landmark;
        o.cameraIndex = camera;
        o.keypointIndex = segment;
        o.provisional = provisional;
        world.observationIndex.addLineObservation(o);
        return o;
    }

    bv::slam::LineFeature& feature(const FeatureRef& ref) { return *world.map.findLineFeature(ref); }

    bv::SparseConfig config;
    bv::slam::World world;
};

} // namespace line_slam
