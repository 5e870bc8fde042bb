// The status work at the end of every frame call of the engine core: the tracker's status is
// published and the prediction-quality window gets its entry also when tracking ends by an
// exception, and a multi-camera frame, which carries no frame time, files an untracked frame at
// its colour image's time.

#include "ScriptedEngineBackend.h"

#include "xr/engine/PontraEngineCore.h"

#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

using xrenginetest::ScriptedTracker;

// A tracker whose frames end by an exception.
class ThrowingTracker : public ScriptedTracker
{
public:
    bool trackFrames(const DepthFrameData*, const std::shared_ptr<ColorFrameData>&, Pose3f&) override
    {
        throw std::runtime_error("the frame broke the tracker");
    }
    bool trackMultiCamera(const bv::MultiCameraColorFrame&, Pose3f&) override
    {
        throw std::runtime_error("the frame broke the tracker");
    }
};

class ThrowingBackend : public bv::EngineBackend
{
public:
    bv::Tracker* activeTracker() const override { return &tracker; }
    mutable ThrowingTracker tracker;
};

// A core in the given core mode on a back end that throws from its frames; its status starts
// marked so that a published sample shows.
struct ThrowingCore {
    explicit ThrowingCore(int32_t mode)
    {
        core.setup.backendKind = mode;
        auto owned = std::make_unique<ThrowingBackend>();
        backend = owned.get();
        core.state().trackingBackend = std::move(owned);
        core.state().backendKind = 1;
        PE::TrackerStatusSnapshot marked;
        marked.trackerAccuracy = 77;
        core.state().setStatus(marked);
        backend->tracker.level = 3;
        backend->tracker.block.flag0 = true; // lost
    }
    PE::PontraEngineCore core;
    ThrowingBackend* backend = nullptr;
};

TEST(EngineCoreFrameStatus, AFrameThatThrowsStillPublishesItsStatus)
{
    struct Case {
        const char* name;
        int32_t mode;
        bool rgbd;
    };
    for (const Case& c : {Case{"rgbd", 7, true}, Case{"multi-camera", 9, false}}) {
        SCOPED_TRACE(c.name);
        ThrowingCore tc(c.mode);
        Pose3f pose;
        if (c.rgbd)
            EXPECT_THROW(tc.core.provideRgbdFrame(std::make_shared<DepthFrameData>(),
                                                  xrenginetest::colourFrame(64, 2.5), pose),
                         std::runtime_error);
        else
            EXPECT_THROW(tc.core.provideMultiCameraColorFrame(xrenginetest::multiCameraFrame(2.5), pose),
                         std::runtime_error);
        const PE::TrackerStatusSnapshot status = tc.core.lastTrackerStatus();
        EXPECT_EQ(status.trackerAccuracy, 3);
        EXPECT_EQ(status.motionInitialised, 1);
        EXPECT_TRUE(status.statusBlock.flag0);
        EXPECT_EQ(status.statusBlock, tc.core.trackerStatusBlock());
        // Lost: the window files an untracked frame, at the colour image's time (the depth frame
        // here has no time of its own, the multi-camera frame never gives one).
        const TrackingSampleLog& window = tc.core.state().trackedWindow;
        EXPECT_TRUE(window.samples.empty());
        ASSERT_EQ(window.untrackedTimes.size(), 1u);
        EXPECT_DOUBLE_EQ(window.untrackedTimes[0], 2.5);
        std::unique_lock<std::mutex> frame(tc.core.state().frameLock, std::try_to_lock);
        EXPECT_TRUE(frame.owns_lock()) << "the frame lock was released on the way out";
    }
}

} // namespace
