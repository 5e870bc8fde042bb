// The window a window problem works on: covisibility windows around a keyframe, time windows
// along the IMU interval chains, the fixed frames around the window and the frames that share
// its landmarks, on a scripted World.

#include "slam/records/SparseConfig.h"
#include "slam/window/WindowFrameSelection.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::WindowSelectionSettings;
using bv::slam::World;
using Ids = std::vector<FrameId>;

constexpr int32_t kCovisibility = WindowSelectionSettings::kCovisibilityWindow;
constexpr int32_t kTime = WindowSelectionSettings::kChainTimeWindow;
constexpr int32_t kTimeCovisible = WindowSelectionSettings::kChainTimeCovisibleWindow;
// As a request it leaves the choice of anchor to the selection: the current keyframe for
// covisibility windows, (2, 1) for the time windows of this World.
const FrameId kNone;

FrameId id(uint64_t session, uint64_t index) { return FrameId{session, index}; }

// A chain through the frames of one session, first to last.
std::shared_ptr<ImuIntervalChain> chainThrough(uint64_t session, uint64_t frames)
{
    // The chain has to be started before intervals are appended, and each interval begins at the
    // frame where the last one ended. Four frames give three intervals, covering 0 to 3 seconds.
    auto chain = std::make_shared<ImuIntervalChain>();
    chain->start(id(session, 0));
    for (uint64_t f = 1; f < frames; ++f)
        chain->append(std::make_shared<ImuInterval>(id(session, f - 1), id(session, f),
                                                    static_cast<double>(f - 1),
                                                    static_cast<double>(f)));
    return chain;
}

// The slot tells the landmarks apart. Their common host (9, 9) appears in no link, chain or
// observation, so it cannot slip into an expected list.
FeatureRef landmark(int64_t slot)
{
    FeatureRef ref;
    ref.frame = id(9, 9);
    ref.camera = FeatureRef::kFrameCamera;
    ref.detection = static_cast<int32_t>(slot);
    ref.slot = slot;
    return ref;
}

// Records the observation only, leaving the covisibility tables as scripted.
void observe(World& world, const FrameId& frame, const FeatureRef& ref)
{
    FeatureMatch o;
    o.frameId = frame;
    o.feature = ref;
    o.cameraIndex = FeatureRef::kFrameCamera;
    o.keypointIndex = 0;
    world.observationIndex.pointGraph->add(o);
}

// Used for the fixed frames, whose order the cases leave open.
Ids sorted(Ids ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Sessions 1 (frames 0-3) and 2 (frames 0-2) with IMU chains; the smallest chain end is (1, 3).
// Table 0 links the keyframe (1, 2) with (1, 1) ×6, (1, 0) ×2, (1, 3) ×1; (2, 1) with (1, 3) ×10,
// (7, 0) ×5, (2, 0) ×4, (7, 1) ×3; (6, 1) with (6, 0) ×2 only. Table 1 links (1, 2) with (8, 0).
// A landmark is seen from (2, 2) and (9, 0), another from (2, 1) and (7, 0).
class LocalWindowSelection : public ::testing::Test
{
protected:
    // Declared before the World, which is constructed from it; members are initialised in
    // declaration order.
    bv::SparseConfig config;
    World world{config};

    void SetUp() override
    {
        world.imuChains[1] = chainThrough(1, 4);
        world.imuChains[2] = chainThrough(2, 3);
        link(0, id(1, 2), id(1, 1), 6);
        link(0, id(1, 2), id(1, 0), 2);
        link(0, id(1, 2), id(1, 3), 1);
        link(0, id(2, 1), id(1, 3), 10);
        link(0, id(2, 1), id(7, 0), 5);
        link(0, id(2, 1), id(2, 0), 4);
        link(0, id(2, 1), id(7, 1), 3);
        link(0, id(6, 1), id(6, 0), 2);
        link(1, id(1, 2), id(8, 0), 2);
        observe(world, id(2, 2), landmark(0));
        observe(world, id(9, 0), landmark(0));
        observe(world, id(2, 1), landmark(1));
        observe(world, id(7, 0), landmark(1));
        // The only frame put into the map. The others exist just as ids in chains, tables and
        // observations, which is enough for them to be selected.
        auto keyframe = bv::slam::makeSharedFrame();
        keyframe->id = id(1, 2);
        keyframe->setPose(Pose3d::identity());
        ASSERT_TRUE(world.map.insert(keyframe));
        world.lastKeyframeId = keyframe->id;
    }

    // Each addEdge call raises the weight by one, so the call count is the covisibility that the
    // ordering and the minimum are measured against.
    void link(int table, const FrameId& a, const FrameId& b, int weight)
    {
        for (int i = 0; i < weight; ++i)
            world.observationIndex.table(table).addEdge(a, b);
    }
};

TEST_F(LocalWindowSelection, WindowFixedFramesAndAnchorByKind)
{
    struct Case {
        const char* name;
        int32_t kind;
        int32_t cameraSetup;
        int32_t windowSize;
        int32_t minimumCovisibility;
        bool fixSharing;
        FrameId request;
        bool expected;
        Ids window;
        // Compared after sorting, while the window must match in order as well.
        Ids fixed; // sorted
        FrameId anchor;
        // Cases that omit this last value get true; only the second case turns it off.
        bool smallestChainEndLeaves = true;
    };
    // Covisible frames come by falling weight with the anchor last, and the window size counts the
    // anchor. Minimum 4 around (2, 1) keeps (7, 0) with 5 and (2, 0) with 4 and drops (7, 1) with
    // 3; (1, 3) has weight 10 but leaves as the smallest chain end. Dropped neighbours turn up
    // among the fixed frames. With setup 2 the window comes from table 1, yet the fixed frames
    // still include table 0 neighbours.
    const Case cases[] = {
        {"covisibility around the current keyframe; the chains' smallest end leaves the window",
         kCovisibility, 1, 10, 1, false, kNone, true,
         {id(1, 1), id(1, 0), id(1, 2)}, {id(1, 3)}, id(1, 2)},
        {"the chains' smallest end kept in the window: its own neighbour is fixed instead",
         kCovisibility, 1, 10, 1, false, kNone, true,
         {id(1, 1), id(1, 0), id(1, 3), id(1, 2)}, {id(2, 1)}, id(1, 2), false},
        {"setup 3 reads table 0 as well; window size 2 keeps one covisible frame",
         kCovisibility, 3, 2, 1, false, kNone, true,
         {id(1, 1), id(1, 2)}, {id(1, 0), id(1, 3)}, id(1, 2)},
        {"setup 2 reads table 1", kCovisibility, 2, 10, 1, false, kNone, true,
         {id(8, 0), id(1, 2)}, {id(1, 0), id(1, 1), id(1, 3)}, id(1, 2)},
        {"a requested anchor; the minimum covisibility drops weaker frames",
         kCovisibility, 1, 10, 4, false, id(2, 1), true,
         {id(7, 0), id(2, 0), id(2, 1)}, {id(1, 3), id(7, 1)}, id(2, 1)},
        {"no frame outside the window: the smallest window frame is fixed",
         kCovisibility, 1, 10, 0, false, id(6, 1), true, {id(6, 1)}, {id(6, 0)}, id(6, 1)},
        {"time window: largest key first, intervals newest first, other chains' ends",
         kTime, 1, 10, 0, false, kNone, true,
         {id(2, 1), id(2, 0), id(2, 2), id(1, 2), id(1, 1), id(1, 0)},
         {id(1, 3), id(7, 0), id(7, 1)}, id(2, 1)},
        {"time window of 3: the frame past the size is fixed and the walk stops",
         kTime, 1, 3, 0, false, kNone, true,
         {id(2, 1), id(2, 0), id(2, 2)}, {id(1, 2), id(1, 3), id(7, 0), id(7, 1)}, id(2, 1)},
        {"time window of 1", kTime, 1, 1, 0, false, kNone, true,
         {id(2, 1)}, {id(1, 3), id(2, 0), id(7, 0), id(7, 1)}, id(2, 1)},
        {"covisible frames replace the tail, skipping window and fixed frames",
         kTimeCovisible, 1, 10, 0, false, kNone, true,
         {id(2, 1), id(2, 0), id(2, 2), id(1, 2), id(7, 1), id(7, 0)},
         {id(1, 0), id(1, 1), id(1, 3)}, id(2, 1)},
        {"frames sharing a landmark become fixed once", kTime, 1, 10, 0, true, kNone, true,
         {id(2, 1), id(2, 0), id(2, 2), id(1, 2), id(1, 1), id(1, 0)},
         {id(1, 3), id(7, 0), id(7, 1), id(9, 0)}, id(2, 1)},
        {"an unknown kind selects nothing", 5, 1, 10, 0, false, id(1, 2), false, {}, {}, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The config lives through the whole loop, so each case sets the camera setup again, while
        // the settings start from their defaults every time.
        config.cameraSetup() = c.cameraSetup;
        WindowSelectionSettings settings;
        settings.selectionKind = c.kind;
        settings.windowSize = c.windowSize;
        settings.minimumCovisibility = c.minimumCovisibility;
        settings.fixLandmarkSharingFrames = c.fixSharing;
        settings.smallestChainEndLeaves = c.smallestChainEndLeaves;
        // Filled beforehand with ids that occur nowhere in the World, so a result that was
        // appended to or left untouched shows up. This matters most for the unknown kind, which
        // must empty both lists and reset the anchor even though a frame was requested.
        Ids window = {id(5, 5)};
        Ids fixed = {id(5, 6)};
        FrameId anchor = id(5, 7);
        EXPECT_EQ(bv::slam::selectLocalBaWindow(config, settings, world, c.request, window, fixed,
                                                anchor),
                  c.expected);
        EXPECT_EQ(window, c.window);
        EXPECT_EQ(sorted(fixed), c.fixed);
        EXPECT_EQ(anchor, c.anchor);
    }
}

TEST_F(LocalWindowSelection, NothingToSelectGivesNoWindow)
{
    WindowSelectionSettings settings;
    settings.windowSize = 10;
    Ids window, fixed;
    FrameId anchor;

    // A covisibility window without a request and without a current keyframe the World holds.
    world.lastKeyframeId = id(4, 4);
    EXPECT_FALSE(bv::slam::selectLocalBaWindow(config, settings, world, kNone, window, fixed,
                                               anchor));
    EXPECT_TRUE(window.empty());
    EXPECT_TRUE(fixed.empty());

    // A window made only of the chains' smallest end: a session-0 chain that ends at its start.
    auto single = std::make_shared<ImuIntervalChain>();
    // Session 0 sorts before session 1, so (0, 5) replaces (1, 3) as the smallest chain end. It is
    // the requested anchor and the window's only frame, and removing it leaves nothing.
    ASSERT_TRUE(single->start(id(0, 5)));
    world.imuChains[0] = single;
    EXPECT_FALSE(bv::slam::selectLocalBaWindow(config, settings, world, id(0, 5), window, fixed,
                                               anchor));
    EXPECT_TRUE(window.empty());
    // The anchor is written although the call fails, so the return value, not the anchor, tells
    // whether there is a window.
    EXPECT_EQ(anchor, id(0, 5));

    // Time windows without chains.
    world.imuChains.clear();
    // The anchor still holds (0, 5) from the call above, so finding it invalid shows that these
    // kinds reset it.
    for (int32_t kind : {kTime, kTimeCovisible}) {
        settings.selectionKind = kind;
        EXPECT_FALSE(bv::slam::selectLocalBaWindow(config, settings, world, kNone, window, fixed,
                                                   anchor));
        EXPECT_TRUE(window.empty());
        EXPECT_TRUE(fixed.empty());
        EXPECT_FALSE(anchor.isValid());
    }
}

TEST_F(LocalWindowSelection, FramesObservingTheSameLandmarks)
{
    // Frame (2, 2) now shares landmarks 0 and 2 with (9, 0) and landmark 3 with (3, 0).
    observe(world, id(2, 2), landmark(2));
    observe(world, id(9, 0), landmark(2));
    observe(world, id(2, 2), landmark(3));
    observe(world, id(3, 0), landmark(3));
    // (9, 0) is listed once despite two shared landmarks, the frame asked about is left out, and
    // the ids come in ascending order.
    EXPECT_EQ(world.framesObservingSameLandmarks(id(2, 2)), (Ids{id(3, 0), id(9, 0)}));
    EXPECT_EQ(world.framesObservingSameLandmarks(id(9, 0)), (Ids{id(2, 2)}));
    EXPECT_EQ(world.framesObservingSameLandmarks(id(7, 0)), (Ids{id(2, 1)}));
    // A frame without observations gives an empty list.
    EXPECT_TRUE(world.framesObservingSameLandmarks(id(4, 0)).empty());
}

} // namespace
