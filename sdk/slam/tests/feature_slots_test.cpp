// Point and line feature slots of a frame: handle resolution, line slot reuse, the new line's
// defaults, change listeners and the handle hash.

#include "slam/records/Frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using bv::slam::FeatureListenerList;
using bv::slam::FeatureRef;
using bv::slam::FeatureRefHash;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LineDescriptor;
using bv::slam::LineFeature;
using bv::slam::PointFeature;
using bv::slam::Vector3;

// Builds frames and features in memory and checks how handles, slots and listeners work together.
// Adding a line stores it in a slot and returns its handle; a lookup turns the handle back into a
// pointer, or into null when that slot stores a different handle. Slot numbers listed in
// freeLineSlots are taken up by later additions, so an old handle can name a slot that now belongs
// to another line. Setters change the feature first and then call the functions of the shared
// FeatureListenerList, in order, so an exception from one of them leaves the change in place.
FeatureRef handle(FrameId frame, int32_t camera, int32_t detection, int64_t slot)
{
    FeatureRef ref;
    ref.frame = frame;
    ref.camera = camera;
    ref.detection = detection;
    ref.slot = slot;
    return ref;
}

// A frame with id {3, 40}, the identity pose and two point slots.
Frame framewithTwoPoints()
{
    Frame frame;
    frame.id = {3, 40};
    frame.setPose(Pose3d::identity());
    for (int64_t slot = 0; slot < 2; ++slot) {
        PointFeature point;
        // The slot in a handle must equal the position in pointFeatures. Detections start at 10 so
        // that a mix-up of detection and slot shows.
        point.ref = handle(frame.id, 0, static_cast<int32_t>(10 + slot), slot);
        frame.pointFeatures.push_back(point);
    }
    return frame;
}

TEST(FeatureSlots, HandlesResolveOnlyToTheSlotThatStoresThem)
{
    Frame frame = framewithTwoPoints();
    // This is slot 1, with camera 0 and detection 11.
    const FeatureRef stored = frame.pointFeatures[1].ref;
    struct Case {
        std::string name;
        FeatureRef ref;
        bool resolves;
    };
    // Apart from the stored and the unset handle, each case changes a single field of the stored
    // one, so every field is shown to matter by itself. The slot cases lie just past the end,
    // below zero and at the largest 64-bit value.
    const std::vector<Case> cases = {
        {"stored handle", stored, true},
        {"slot index equal to the array size", handle(frame.id, 0, 11, 2), false},
        {"negative slot index", handle(frame.id, 0, 11, -1), false},
        {"far slot index", handle(frame.id, 0, 11, std::numeric_limits<int64_t>::max()), false},
        {"other detection (slot reused)", handle(frame.id, 0, 12, 1), false},
        {"other camera", handle(frame.id, FeatureRef::kFrameCamera, 11, 1), false},
        {"other frame", handle({3, 41}, 0, 11, 1), false},
        {"unset handle", FeatureRef(), false},
    };
    for (const Case& c : cases) {
        const PointFeature* found = frame.pointFeature(c.ref);
        EXPECT_EQ(found != nullptr, c.resolves) << c.name;
        if (c.resolves) {
            // Comparing addresses proves that the lookup returns the stored feature itself, which
            // callers can then modify, and not a copy.
            EXPECT_EQ(found, &frame.pointFeatures[1]) << c.name;
        }
        EXPECT_EQ(frame.lineFeature(c.ref), nullptr) << c.name << " (no line slots)";
    }
}

TEST(FeatureSlots, NewLineHasUnsetParametersNoSamplesAndClearFlags)
{
    Frame frame;
    frame.id = {1, 2};
    // The body sits at (1, 2, 3) in the world: world points move by minus that into the body.
    Pose3d pose = Pose3d::identity();
    // Elements 9 to 11 of the pose hold the translation.
    pose.m[9] = 1.0;
    pose.m[10] = 2.0;
    pose.m[11] = 3.0;
    frame.setPose(pose);
    LineDescriptor descriptor;
    for (size_t i = 0; i < descriptor.size(); ++i)
        descriptor[i] = static_cast<uint8_t>(i);

    // The endpoints are given in world coordinates and stored relative to the body: (1, 2, 4) −
    // (1, 2, 3) = (0, 0, 1) and (2, 2, 3) − (1, 2, 3) = (1, 0, 0).
    const FeatureRef ref = frame.addLineFeature(4, 7, 300, {1.0, 2.0, 4.0}, {2.0, 2.0, 3.0},
                                                &descriptor);

    EXPECT_EQ(ref, handle(frame.id, 4, 7, 0));
    ASSERT_EQ(frame.lineFeatures.size(), 1u);
    EXPECT_EQ(frame.lineFeatureCount, 1);
    const LineFeature* line = frame.lineFeature(ref);
    // A null result has to end the test here, since the checks below dereference the pointer.
    ASSERT_NE(line, nullptr);
    // In memory the kind keeps its full value; 300 would not fit in one byte.
    EXPECT_EQ(line->kind, 300);
    EXPECT_EQ(line->descriptor, descriptor);
    EXPECT_EQ(line->start(), (Vector3{0.0, 0.0, 1.0}));
    EXPECT_EQ(line->end(), (Vector3{1.0, 0.0, 0.0}));
    // The unset value is spelled out as a number, so a changed default fails here.
    EXPECT_EQ(line->segmentParameters()[0], 3.4028234663852886e38);
    EXPECT_EQ(line->segmentParameters()[1], 3.4028234663852886e38);
    EXPECT_EQ(line->samplePointCount(), 0u);
    EXPECT_FALSE(line->extentRefined);
    EXPECT_FALSE(line->flagB);
    EXPECT_EQ(line->valueA, 0);
    EXPECT_EQ(line->valueB, 0);
    EXPECT_EQ(line->listeners, nullptr);

    // Without a descriptor the descriptor bytes are zero; the next line appends slot 1.
    const FeatureRef second = frame.addLineFeature(4, 8, 1, {}, {}, nullptr);
    EXPECT_EQ(second.slot, 1);
    EXPECT_EQ(frame.lineFeature(second)->descriptor, LineDescriptor{});
}

TEST(FeatureSlots, ReusedLineSlotDropsTheOldHandleSamplesAndListeners)
{
    Frame frame;
    frame.id = {1, 2};
    frame.setPose(Pose3d::identity());
    frame.addLineFeature(0, 1, 1, {0.0, 0.0, 1.0}, {1.0, 0.0, 1.0}, nullptr);
    // The second line lands in slot 1, behind the first one in slot 0.
    const FeatureRef old = frame.addLineFeature(0, 2, 1, {0.0, 0.0, 2.0}, {1.0, 0.0, 2.0}, nullptr);
    // The reference is to the slot itself, so once the slot is reused it would show the new line.
    // It is not touched after that point.
    LineFeature& oldLine = *frame.lineFeature(old);
    oldLine.samplePoints.assign(5, Vector3{0.0, 0.0, 2.0});
    // The test keeps its own owner of the list. With the slot's copy the use count is 2, and it
    // falls to 1 once the slot lets go.
    auto oldListeners = std::make_shared<FeatureListenerList>();
    oldLine.listeners = oldListeners;
    oldLine.extentRefined = true;

    // Listing the slot does not clear it: the old line's samples, flag and listeners are still
    // there, and the next addition has to replace them.
    frame.freeLineSlots.push_back(1); // the map removed the old line
    const FeatureRef reused = frame.addLineFeature(0, 9, 2, {5.0, 0.0, 0.0}, {6.0, 0.0, 0.0},
                                                   nullptr);

    EXPECT_EQ(reused, handle(frame.id, 0, 9, 1));
    EXPECT_TRUE(frame.freeLineSlots.empty());
    EXPECT_EQ(frame.lineFeatures.size(), 2u);
    // The count goes up with each addition and not with the number of slots: three lines were
    // added, but two slots exist.
    EXPECT_EQ(frame.lineFeatureCount, 3);
    // The old handle names slot 1 too, but with detection 2 where 9 is now stored, so it no longer
    // resolves.
    EXPECT_EQ(frame.lineFeature(old), nullptr);
    const LineFeature* line = frame.lineFeature(reused);
    ASSERT_EQ(line, &frame.lineFeatures[1]);
    EXPECT_EQ(line->samplePointCount(), 0u);
    EXPECT_FALSE(line->extentRefined);
    EXPECT_EQ(line->listeners, nullptr);
    EXPECT_EQ(oldListeners.use_count(), 1); // the slot released the old list
    EXPECT_EQ(line->start(), (Vector3{5.0, 0.0, 0.0}));
}

TEST(FeatureSlots, FreeListEntryOutsideTheSlotsIsNotUsed)
{
    Frame frame;
    frame.id = {1, 2};
    frame.setPose(Pose3d::identity());
    // The frame has no line slots yet, so even 0 is out of range. Using an entry unchecked would
    // index outside the array.
    frame.freeLineSlots = {0, -4, 17}; // none names an existing slot
    const FeatureRef ref = frame.addLineFeature(0, 1, 1, {}, {}, nullptr);
    EXPECT_EQ(ref.slot, 0);
    EXPECT_EQ(frame.lineFeatures.size(), 1u);
    // Entries that cannot be used are dropped from the list, so a later addition does not meet
    // them again.
    EXPECT_TRUE(frame.freeLineSlots.empty());
}

TEST(FeatureSlots, ChangesRunTheirKindsListenersInOrderWithRefAndFrameId)
{
    std::vector<std::string> calls;
    auto registry = std::make_shared<FeatureListenerList>();
    // The registry's frame id differs from the {1, 1} in the handles below. The logged 9 shows
    // that listeners receive the registry's id.
    registry->frameId = {4, 9};
    // Makes a listener that logs its tag, the detection and the second word of the frame id, for
    // example "A:5@9". The tag is copied into the listener while the log is held by reference, so
    // the log must outlive the registry.
    const auto record = [&calls](const std::string& tag) {
        return [&calls, tag](const FeatureRef& ref, const FrameId& frameId) {
            calls.push_back(tag + ":" + std::to_string(ref.detection) + "@" +
                            std::to_string(frameId.w1));
        };
    };
    registry->pointListeners = {record("A"), record("B")};
    registry->lineListeners = {record("L")};

    PointFeature point;
    point.ref = handle({1, 1}, 0, 5, 0);
    point.listeners = registry;
    point.setPosition({1.0, 2.0, 3.0});
    EXPECT_EQ(point.position(), (Vector3{1.0, 2.0, 3.0}));
    // A point change leaves the line listeners alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"A:5@9", "B:5@9"}));

    calls.clear();
    LineFeature line(1, handle({1, 1}, 0, 6, 0), {}, {}, nullptr);
    line.listeners = registry;
    line.setEndpoints({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
    line.setSegmentParameters(0.25, 0.75);
    EXPECT_EQ(line.segmentParameters()[0], 0.25);
    EXPECT_EQ(line.segmentParameters()[1], 0.75);
    // Each of the two setters notifies once, hence two equal entries.
    EXPECT_EQ(calls, (std::vector<std::string>{"L:6@9", "L:6@9"}));

    // A feature without a registry changes silently.
    PointFeature silent;
    silent.setPosition({0.0, 0.0, 0.0});
    EXPECT_EQ(silent.position(), (Vector3{0.0, 0.0, 0.0}));
}

TEST(FeatureSlots, EmptyOrThrowingListenerStopsTheNotification)
{
    std::vector<int> calls;
    auto registry = std::make_shared<FeatureListenerList>();
    registry->pointListeners.push_back([&calls](const FeatureRef&, const FrameId&) {
        calls.push_back(1);
    });
    // A null entry becomes an empty std::function, and calling one throws std::bad_function_call.
    registry->pointListeners.push_back(nullptr);
    registry->pointListeners.push_back([&calls](const FeatureRef&, const FrameId&) {
        calls.push_back(3);
    });
    PointFeature point;
    point.listeners = registry;
    EXPECT_THROW(point.setPosition({1.0, 2.0, 3.0}), std::bad_function_call);
    // The first listener ran before the exception, and the third was not reached.
    EXPECT_EQ(calls, std::vector<int>{1});
    EXPECT_EQ(point.position(), (Vector3{1.0, 2.0, 3.0})); // the change itself was made

    calls.clear();
    // The throwing listener stands first, so the one behind it must not log anything.
    registry->lineListeners.push_back([](const FeatureRef&, const FrameId&) {
        throw std::runtime_error("listener failed");
    });
    registry->lineListeners.push_back([&calls](const FeatureRef&, const FrameId&) {
        calls.push_back(2);
    });
    LineFeature line;
    line.listeners = registry;
    EXPECT_THROW(line.setSegmentParameters(1.0, 2.0), std::runtime_error);
    EXPECT_TRUE(calls.empty());
    // The new parameters remain although the setter threw.
    EXPECT_EQ(line.segmentParameters()[0], 1.0);
}

TEST(FeatureSlots, HandleHashPairsFrameCameraAndDetection)
{
    constexpr uint64_t kAllOnes = ~uint64_t(0);
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        FeatureRef ref;
        uint64_t hash;
    };
    // Expected values worked out by hand in wrapping 64-bit arithmetic.
    const std::vector<Case> cases = {
        {handle({1, 2}, 3, 4, 0), 852},
        {handle({0, 0}, -2, 1, 0), 2},             // camera sign-extended
        {handle({5, 6}, -1, -3, 9), 2853},         // the slot takes no part
        {handle({7, 9}, 17765, 5, 0), 12465492328535695ull},
        {handle({kAllOnes, kAllOnes}, kMax, kMax, -1), 13835058048839712768ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FeatureRefHash()(c.ref), c.hash) << c.ref.camera << "/" << c.ref.detection;

    // Equal hashes must not merge handles: the set also compares the slot, so slots 9 and 10 of
    // the same detection remain two entries.
    std::unordered_set<FeatureRef, FeatureRefHash> set;
    for (const Case& c : cases)
        set.insert(c.ref);
    set.insert(handle({5, 6}, -1, -3, 10)); // same hash, other slot: a distinct handle
    EXPECT_EQ(set.size(), cases.size() + 1);
    EXPECT_EQ(set.count(handle({0, 0}, -2, 1, 0)), 1u);
}

} // namespace
