// The engine back-end base: without a tracker it ignores IMU events and the preprocessing record;
// with one it forwards them; destroying a back end through the interface releases its tracker
// once; and the sparse tracker is found behind a wrapper or in a multi-tracker.

#include "engine/backend/EngineBackend.h"

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/session/DeviceMotionEvent.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "tracking/composite/MultiTracker.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

#include <KV/CaptureSessionSample.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Kept outside the tracker so that the numbers, above all the destructions, can still be read once
// the tracker is gone.
struct Counts {
    int gyro = 0;
    int accel = 0;
    int motion = 0;
    int destroyed = 0;
};

// Holds the counters by reference, so they must outlive the tracker: even its destructor writes to
// them.
class CountingTracker : public bv::Tracker
{
public:
    explicit CountingTracker(Counts& counts) : m_counts(counts) {}
    ~CountingTracker() override { ++m_counts.destroyed; }
    void handleGyroscopeEvent(const KV::GyroscopeEvent&) override { ++m_counts.gyro; }
    void handleAccelerometerEvent(const KV::AccelerometerEvent&) override { ++m_counts.accel; }
    void handleDeviceMotionEvent(const bv::DeviceMotionEvent&) override { ++m_counts.motion; }
    // The width serves as a mark: finding 640 in a record proves that the request reached this
    // tracker.
    void describeCapabilities(PreprocessorConfig& config) override { config.maxImageWidth = 640; }

private:
    Counts& m_counts;
};

// The least back end: one optional tracker it owns.
class OwningBackend : public bv::EngineBackend
{
public:
    explicit OwningBackend(std::unique_ptr<bv::Tracker> tracker = nullptr) : m_tracker(std::move(tracker)) {}
    // Returns a borrowed pointer, null when the back end was built without a tracker; ownership
    // stays with the member.
    bv::Tracker* activeTracker() const override { return m_tracker.get(); }

private:
    std::unique_ptr<bv::Tracker> m_tracker;
};

// Works on the base class, so the events take the path under test. One call raises each counter of
// a reached tracker by exactly one.
void sendOneOfEach(bv::EngineBackend& backend)
{
    backend.handleGyroscopeEvent(KV::GyroscopeEvent());
    backend.handleAccelerometerEvent(KV::AccelerometerEvent());
    backend.handleDeviceMotionEvent(bv::DeviceMotionEvent());
}

// The filter after tracking is switched off, since these tests need the wrapper only as a layer
// around the inner tracker.
std::unique_ptr<bv::TrackerWrapper> wrapped(std::unique_ptr<bv::Tracker> inner)
{
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = false;
    return std::make_unique<bv::TrackerWrapper>(std::move(inner), options, bv::WrapperFilterFactory());
}

// The selector returns the member that is already active, so it never asks for a switch. The third
// member is optional and null by default.
std::unique_ptr<bv::MultiTracker> multi(std::unique_ptr<bv::Tracker> reference, std::unique_ptr<bv::Tracker> secondary,
                                        std::unique_ptr<bv::Tracker> tertiary = nullptr)
{
    return std::make_unique<bv::MultiTracker>(
        std::move(reference), std::move(secondary), [](const bv::MultiTracker::State& s) { return s.active; }, false,
        false, false, std::move(tertiary));
}

} // namespace

TEST(EngineBackend, WithoutATrackerNothingIsForwarded)
{
    OwningBackend backend;
    EXPECT_EQ(backend.activeTracker(), nullptr);
    sendOneOfEach(backend);
    // Comparing with a fresh record instead of fixed numbers keeps the test valid when the
    // defaults change.
    const PreprocessorConfig defaults;
    PreprocessorConfig config;
    backend.configurePreprocessorPipeline(config);
    EXPECT_EQ(config.maxImageWidth, defaults.maxImageWidth);
    EXPECT_EQ(config.implementationKind, defaults.implementationKind);
    EXPECT_EQ(backend.sparseTracker(), nullptr);
    EXPECT_EQ(backend.sparseTrackerOrMember(), nullptr);
}

TEST(EngineBackend, ForwardsToTheTrackerAndReleasesItOnce)
{
    Counts counts;
    {
        // Held by a pointer to the base, so the end of the block destroys the back end through the
        // interface. The counters live outside the block and are read after it.
        std::unique_ptr<bv::EngineBackend> backend =
            std::make_unique<OwningBackend>(std::make_unique<CountingTracker>(counts));
        sendOneOfEach(*backend);
        sendOneOfEach(*backend);
        PreprocessorConfig config;
        backend->configurePreprocessorPipeline(config);
        EXPECT_EQ(config.maxImageWidth, 640);
        EXPECT_EQ(backend->sparseTracker(), nullptr); // another kind of tracker
        EXPECT_EQ(counts.destroyed, 0);
    }
    // Two rounds of events give two of each kind; a larger number would mean that an event was
    // forwarded more than once.
    EXPECT_EQ(counts.gyro, 2);
    EXPECT_EQ(counts.accel, 2);
    EXPECT_EQ(counts.motion, 2);
    // Exactly one destruction rules out both a leaked tracker and one released twice.
    EXPECT_EQ(counts.destroyed, 1);
}

TEST(EngineBackend, FindsTheSparseTrackerBehindWrappersAndMultiTrackers)
{
    bv::SparseConfig config;
    // Declared before the objects that own counting trackers. Locals are destroyed in reverse
    // order, so the counters are still there when those trackers count their destruction.
    Counts counts;
    auto sparse = std::make_unique<bv::SparseTracker>(config, nullptr);
    // The address is taken before ownership moves on. Moving the unique_ptr does not move the
    // tracker, so the pointer stays good for comparison as long as the owner lives.
    bv::SparseTracker* target = sparse.get();

    // Itself, inside a wrapper, as the reference of a multi-tracker, and that inside a wrapper.
    EXPECT_EQ(bv::EngineBackend::sparseTrackerOf(target), target);
    auto wrapper = wrapped(std::move(sparse));
    EXPECT_EQ(bv::EngineBackend::sparseTrackerOf(wrapper.get()), target);

    auto reference = std::make_unique<bv::SparseTracker>(config, nullptr);
    bv::SparseTracker* referenceTarget = reference.get();
    // Two layers lie above the sparse tracker here, a wrapper and then a multi-tracker, so the
    // lookup has to go on through both.
    auto referenced = wrapped(multi(std::move(reference), std::make_unique<CountingTracker>(counts)));
    OwningBackend backend(std::move(referenced));
    EXPECT_EQ(backend.sparseTracker(), referenceTarget);
    // The wider lookup gives the same answer when the narrow one already succeeds.
    EXPECT_EQ(backend.sparseTrackerOrMember(), referenceTarget);

    // A sparse secondary or tertiary member is found only by the wider lookup.
    auto secondary = std::make_unique<bv::SparseTracker>(config, nullptr);
    bv::SparseTracker* secondaryTarget = secondary.get();
    OwningBackend memberBackend(multi(std::make_unique<CountingTracker>(counts), std::move(secondary)));
    // Only the reference member counts for the narrow lookup, and here that is a counting tracker.
    EXPECT_EQ(memberBackend.sparseTracker(), nullptr);
    EXPECT_EQ(memberBackend.sparseTrackerOrMember(), secondaryTarget);

    auto tertiary = std::make_unique<bv::SparseTracker>(config, nullptr);
    bv::SparseTracker* tertiaryTarget = tertiary.get();
    auto third = wrapped(multi(std::make_unique<CountingTracker>(counts), std::make_unique<CountingTracker>(counts),
                               std::move(tertiary)));
    // The static forms take any tracker, so no back end is needed. The wrapper on the outside
    // shows that the wider lookup also passes through one before it looks at the members.
    EXPECT_EQ(bv::EngineBackend::sparseTrackerOrMemberOf(third.get()), tertiaryTarget);
    EXPECT_EQ(bv::EngineBackend::sparseTrackerOf(third.get()), nullptr);
}

TEST(EngineBackend, AMultiTrackerAsksEachMemberForItsPreprocessing)
{
    // The members amend one record in turn: the counting member's width, the sparse member's
    // feature stage.
    bv::SparseConfig config;
    Counts counts;
    // The sparse tracker is only the secondary member, so its settings appear in the record only
    // if members other than the reference are asked too.
    OwningBackend backend(
        wrapped(multi(std::make_unique<CountingTracker>(counts), std::make_unique<bv::SparseTracker>(config, nullptr))));
    PreprocessorConfig record;
    // Both fields start with values other than the expected ones, so true and 0 can only have been
    // written by the call.
    record.gpuFeatureStage = false;
    record.implementationKind = 3;
    backend.configurePreprocessorPipeline(record);
    // The width set by the reference member has to survive what the secondary member changes
    // afterwards.
    EXPECT_EQ(record.maxImageWidth, 640);
    EXPECT_TRUE(record.gpuFeatureStage);
    EXPECT_EQ(record.implementationKind, 0);
}
