/*
 * Builds a replay tracker of the requested kind, hands it to a TrackerWrapper together with a
 * recording fake factory, and runs depth frames through the wrapper. Tests steer the inner tracker
 * through the rig's raw pointers and compare the collected FrameOutput values. The wrapper keeps
 * its state between calls, so frames should be given in time order.
 */
#pragma once

// A tracker wrapper around a replay tracker (plain, sparse or keyframe-tracking) built with the
// recording fakes, and the frame times the wrapper tests use.

#include "kvtrack/WrapperFakes.h"

#include "frames/depth/DepthFrameData.h"
#include "kvtest/ImuFixture.h"
#include "kvtrack/ReplayTracker.h"
#include "tracking/composite/TrackerWrapper.h"

#include <functional>
#include <memory>
#include <vector>

namespace wrappertest {

constexpr double kWrapperFrameStep = 1.0 / 30.0;
// Frame 0 is at 100.3 s and frame 3 at 100.4 s.
inline double frameAt(int index) { return 100.3 + kWrapperFrameStep * index; }

enum class InnerKind { Dense, Sparse, Keyframe };

// What one tracked frame gave.
struct FrameOutput {
    double time = NAN;
    bool result = false;
    Pose3f pose;
    int32_t status = -1;
    bv::TrackerStatusDetails details;
};

// The wrapper owns the tracker; inner, sparse and keyframe merely point into it and must not be
// used once wrapper is reset. sparse and keyframe stay null for the other kinds. factory is
// declared before wrapper and therefore outlives it on destruction.
struct WrapperRig {
    FakeFactory factory;
    kvtest::ReplayTracker* inner = nullptr;
    SparseReplayTracker* sparse = nullptr;
    KeyframeReplayTracker* keyframe = nullptr;
    std::unique_ptr<bv::TrackerWrapper> wrapper;

    WrapperRig(InnerKind kind, const bv::TrackerWrapperOptions& options,
        kvtest::ReplayScript script = kvtest::ReplayScript(),
        const kvtest::ImuFixture& fixture = kvtest::movingFixture(),
        const std::function<void(WrapperRig&)>& beforeWrapping = nullptr)
    {
        std::unique_ptr<kvtest::ReplayTracker> tracker;
        if (kind == InnerKind::Sparse) {
            auto s = std::make_unique<SparseReplayTracker>(fixture, script);
            sparse = s.get();
            tracker = std::move(s);
        } else if (kind == InnerKind::Keyframe) {
            auto k = std::make_unique<KeyframeReplayTracker>(fixture, script);
            keyframe = k.get();
            tracker = std::move(k);
        } else {
            tracker = std::make_unique<kvtest::ReplayTracker>(fixture, script);
        }
        inner = tracker.get();
        // At this point inner is set and wrapper is still null, so the callback can prepare the
        // tracker before the wrapper's constructor receives it.
        if (beforeWrapping)
            beforeWrapping(*this);
        wrapper = std::make_unique<bv::TrackerWrapper>(std::move(tracker), options, factory.record());
    }

    FrameOutput track(double time)
    {
        auto depth = kvtest::replayDepthFrame(time);
        FrameOutput out;
        out.time = time;
        // Status and details are read straight after the call, as the next frame replaces them.
        out.result = wrapper->trackFrames(depth.get(), nullptr, out.pose);
        out.status = wrapper->lastStatus();
        out.details = wrapper->lastStatusDetails();
        return out;
    }

    // Use first to continue a sequence: trackFrames(5) followed by trackFrames(5, 5) covers frames
    // 0 to 9 without a gap.
    std::vector<FrameOutput> trackFrames(int count, int first = 0)
    {
        std::vector<FrameOutput> outputs;
        for (int i = first; i < first + count; ++i)
            outputs.push_back(track(frameAt(i)));
        return outputs;
    }
};

// Options with only the post-tracking filter.
inline bv::TrackerWrapperOptions filterOptions()
{
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = true;
    return options;
}

} // namespace wrappertest
