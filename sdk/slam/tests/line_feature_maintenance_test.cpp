// Line landmarks made from segment depths, re-fitted to their observations, moved off a retired
// keyframe and removed: what reaches the map, the observation index and the World's line list.

#include "line_slam_fixture.h"
#include "slam/records/ImuInterval.h"
#include "slam/window/LocalBaLineComponent.h"
#include "slam/world/LineFeatureMaintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace line_maintenance_test {

using bv::slam::DepthPair;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LineFeature;
using bv::slam::Vector3;
using line_scene::Pixel;

using bv::slam::kNaN;

BVVector3<double> bv3(const Vector3& v)
{
    return {v[0], v[1], v[2]};
}

// Line end points and sample points are stored in the body coordinates of their frame, so values
// held by different frames can be compared only after this step.
Vector3 worldOf(const Frame& frame, const Vector3& body)
{
    const BVVector3<double> w = frame.pose * bv3(body);
    return {w.x, w.y, w.z};
}

void expectNear(const Vector3& a, const Vector3& b, double tolerance, const char* what)
{
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << what << " coordinate " << i;
}

// The image segment of the world segment w0-w1 seen by the frame's camera.
bv::ImageLineSegment seenSegment(const Frame& frame, const Vector3& w0, const Vector3& w1)
{
    // Goes through inversePose, so the frame's pose must be set before the call; a pose changed
    // later leaves the segment as it was seen from the old place.
    const Pixel p = line_scene::project(frame.inversePose * bv3(w0));
    const Pixel q = line_scene::project(frame.inversePose * bv3(w1));
    // The pixels are narrowed to float, so geometry refitted from these segments is compared with
    // millimetre tolerances, not the 1e-9 used for geometry that is only carried between frames.
    return line_slam::segment(float(p.x), float(p.y), float(q.x), float(q.y));
}

bool indexed(const bv::slam::World& world, const FeatureRef& ref)
{
    // Asks the line graph by handle, so it also works for a line whose feature has already been
    // removed.
    std::vector<bv::slam::FeatureMatch> observations;
    world.observationIndex.lineGraph->observationsOfLandmark(ref, observations);
    return !observations.empty();
}

bool listed(const bv::slam::World& world, const FeatureRef& ref)
{
    const auto& list = world.recentLineFeatures;
    return std::find(list.begin(), list.end(), ref) != list.end();
}

// The base LineWorld supplies the world, the config and the helpers keyframe(), observe() and
// feature(). The tests share the three views and change them freely, since the fixture is rebuilt
// for each test.
struct LineMaintenance : ::testing::Test, line_slam::LineWorld {
    // The true world segment and three views of it from a short baseline.
    const Vector3 w0{-0.3, -0.2, 2.0};
    const Vector3 w1{0.3, 0.2, 2.3};
    std::vector<std::shared_ptr<Frame>> views;

    void SetUp() override
    {
        for (uint64_t i = 0; i < 3; ++i) {
            auto frame = keyframe(i + 1);
            // The camera centres are (-0.2, 0, 0), (0, 0.05, 0) and (0.2, 0.1, 0). The pose has to
            // be set before the next line, which projects the true segment through it; that
            // projection becomes segment 0 of the view.
            frame->setPose(line_scene::translation(-0.2 + 0.2 * double(i), 0.05 * double(i), 0.0));
            frame->lineSegments.push_back(seenSegment(*frame, w0, w1));
            views.push_back(frame);
        }
    }

    Vector3 along(double t) const
    {
        // t = 0 gives w0 and t = 1 gives w1; along(0.5) is (0, 0, 2.15). Values between them make
        // stored lines that are shorter than the true segment.
        return {w0[0] + t * (w1[0] - w0[0]), w0[1] + t * (w1[1] - w0[1]),
                w0[2] + t * (w1[2] - w0[2])};
    }

    // A line of views[0] made from its segment 0 with the given world endpoints, observed by every
    // view through its segment 0 (also recorded in the World's line list).
    FeatureRef observedLine(const Vector3& a, const Vector3& b)
    {
        Frame& home = *views[0];
        // The stored ends may differ from what segment 0 shows; the refit tests depend on that
        // gap. Each call adds another line on the same detection, so a test that loops must tell
        // its lines apart by handle.
        const FeatureRef ref = home.addLineFeature(Frame::kFrameCamera, 0, 0, a, b, nullptr);
        for (const auto& view : views)
            observe(*view, ref, 0);
        world.recentLineFeatures.push_back(ref);
        return ref;
    }
};

TEST_F(LineMaintenance, DepthLinesFollowDepthsMaskAndLimit)
{
    Frame& source = *views[1];
    source.primaryIntrinsics = line_scene::pinhole();
    source.lineSegments = {line_slam::segment(100, 50, 200, 60), line_slam::segment(10, 10, 20, 200),
                           line_slam::segment(50, 50, 60, 150), line_slam::segment(5, 5, 9, 90)};
    // Each segment meets a different rule: 0 is plain, 1 has a NaN depth, 2 ends at depth 6 beyond
    // the limit of 5 set below, and 3 has good depths but is masked out.
    const std::vector<DepthPair> depths = {{2.0, 2.5}, {kNaN, 1.0}, {1.0, 6.0}, {1.0, 1.5}};
    const std::vector<bool> mask = {true, true, true, false};
    auto listeners = std::make_shared<bv::slam::FeatureListenerList>();
    int notified = 0;
    listeners->lineListeners.push_back([&](const FeatureRef&, const bv::slam::FrameId&) { ++notified; });

    struct Case {
        const char* name;
        bool current;
        bool limitCurrent;
        std::vector<int32_t> expected;
    };
    // Segment 2 is the one that varies. From another frame its depth 6 exceeds the limit and it is
    // dropped; from the current frame the limit is waived unless matchingValue17 applies it there
    // too. Segments 1 and 3 are dropped in each case.
    for (const Case& c : {Case{"other frame", false, false, {0}},
                          Case{"current frame", true, false, {0, 2}},
                          Case{"current frame, limited too", true, true, {0}}}) {
        // Without this a chain left by an earlier case could make the source count as current.
        world.imuChains.clear();
        if (c.current) {
            // The chain runs from views[0] to the source, so the source is its newest frame; this
            // is what makes it the current one.
            auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
            chain->start(views[0]->id);
            chain->append(std::make_shared<bv::slam::ImuInterval>(views[0]->id, source.id, 0, 1));
            world.imuChains[0] = chain;
        }
        config.matchingValue17 = c.limitCurrent;
        config.option1197 = 5.0;
        auto target = keyframe(10);
        // The listener list is shared by the cases and its lambda writes to this one counter, so
        // the count starts again here.
        notified = 0;
        std::vector<FeatureRef> added;
        bv::slam::addDepthLineFeatures(config, world, *target, source, 7, depths, listeners, mask,
                                       added);
        ASSERT_EQ(added.size(), c.expected.size()) << c.name;
        EXPECT_EQ(notified, int(c.expected.size())) << c.name;
        for (size_t k = 0; k < added.size(); ++k) {
            const int32_t i = c.expected[k];
            EXPECT_EQ(added[k].camera, Frame::kFrameCamera);
            // The detection is the index in the source's segments, even though the line is stored
            // in the target, which has no such segment of its own.
            EXPECT_EQ(added[k].detection, i) << c.name;
            const LineFeature& line = *target->lineFeature(added[k]);
            EXPECT_EQ(line.kind, 7);
            EXPECT_EQ(line.listeners, listeners);
            const auto& s = source.lineSegments[size_t(i)];
            // The expected end is the segment's pixel taken to its depth in the source and then to
            // the world. Comparing in the world checks that the ends were re-expressed in the
            // target's body.
            const Vector3 start = worldOf(
                source, line_slam::pointAt(s.start.x, s.start.y, depths[size_t(i)].start));
            const Vector3 end =
                worldOf(source, line_slam::pointAt(s.end.x, s.end.y, depths[size_t(i)].end));
            expectNear(worldOf(*target, line.start()), start, 1e-9, c.name);
            expectNear(worldOf(*target, line.end()), end, 1e-9, c.name);
        }
        // Takes the target out of the map so that the next case can create keyframe 10 again.
        world.map.eraseFrame(target->id);
    }
}

TEST_F(LineMaintenance, RefitRestoresTheExtentSeenByThreeViews)
{
    // The stored line covers only the middle of the true segment; its detection runs reversed in
    // the second case, and the stored endpoints follow the detection's direction.
    for (bool reversed : {false, true}) {
        // Only the home view's segment is turned round. The other two still run from w0 to w1, so
        // the expected swap shows that the home detection alone decides the order.
        if (reversed)
            views[0]->lineSegments[0] = views[0]->lineSegments[0].reversed();
        const FeatureRef ref = observedLine(along(0.3), along(0.6));
        LineFeature& line = feature(ref);
        // The last two arguments are the errors checked against the flagging threshold; at zero
        // the line is refitted and not queued, as the last check confirms.
        ASSERT_TRUE(bv::slam::refitLineFeatureExtent(config, world, line, *views[0], along(0.3),
                                                     along(0.6), 0.0, 0.0));
        EXPECT_TRUE(line.extentRefined);
        // The stored line spans 0.3 to 0.6 of the segment, yet the result reaches both true ends:
        // the extent comes from the observations, while the end points passed in supply the line.
        expectNear(worldOf(*views[0], line.start()), reversed ? w1 : w0, 2e-3, "start");
        expectNear(worldOf(*views[0], line.end()), reversed ? w0 : w1, 2e-3, "end");
        EXPECT_TRUE(world.map.pendingLines().empty());
    }
}

TEST_F(LineMaintenance, RefitFlagsLargeErrorsByTheChosenThreshold)
{
    struct Case {
        int32_t mode;
        double e1;
        double e2;
        bool flagged;
    };
    // The rows bracket each mode's threshold: between 0.0005 and 0.002 in mode 1, between 0.05 and
    // 0.2 in mode 0. Either error alone is enough, e1 in the first row and e2 in the last. The
    // refit itself succeeds in each row.
    for (const Case& c : {Case{1, 0.002, 0.0, true}, Case{1, 0.0, 0.0005, false},
                          Case{0, 0.002, 0.05, false}, Case{0, 0.0, 0.2, true}}) {
        config.featuresValue2 = c.mode;
        world.map.clearPendingLines();
        const FeatureRef ref = observedLine(along(0.2), along(0.7));
        ASSERT_TRUE(bv::slam::refitLineFeatureExtent(config, world, feature(ref), *views[0],
                                                     along(0.2), along(0.7), c.e1, c.e2));
        EXPECT_EQ(world.map.pendingLines().count(ref), c.flagged ? 1u : 0u)
            << "mode " << c.mode << " errors " << c.e1 << ", " << c.e2;
    }
}

TEST_F(LineMaintenance, FailedRefitRemovesTheLine)
{
    // An observation that sees a single point of the line (both ends on one pixel) defines no
    // extent.
    const bv::ImageLineSegment s = seenSegment(*views[0], along(0.5), along(0.5));
    // The start pixel is used for both ends, which makes the segment exactly zero long. It becomes
    // segment 1, the index used for both the line and its observation below.
    views[0]->lineSegments.push_back(line_slam::segment(s.start.x, s.start.y, s.start.x, s.start.y));
    const FeatureRef point = views[0]->addLineFeature(Frame::kFrameCamera, 1, 0, along(0.2),
                                                      along(0.7), nullptr);
    observe(*views[0], point, 1);
    world.recentLineFeatures = {point};
    // A failed refit deletes the feature, so the reference passed in must not be used afterwards.
    // The checks below go by handle for that reason.
    EXPECT_FALSE(bv::slam::refitLineFeatureExtent(config, world, feature(point), *views[0],
                                                  along(0.2), along(0.7), 0, 0));
    EXPECT_EQ(world.map.findLineFeature(point), nullptr);
    EXPECT_FALSE(indexed(world, point));
    EXPECT_FALSE(listed(world, point));
}

TEST_F(LineMaintenance, RefitWithoutTheLinesOwnObservationChangesNothing)
{
    Frame& home = *views[0];
    const FeatureRef ref = home.addLineFeature(Frame::kFrameCamera, 0, 0, along(0.3), along(0.6),
                                               nullptr);
    // Two accepted observations exist, but neither is from the home frame. That is a different
    // outcome from a failed refit: the call returns false and the line stays.
    observe(*views[1], ref, 0);
    observe(*views[2], ref, 0);
    // The home frame's observation is rejected (status 1): it does not count either.
    bv::slam::FeatureMatch rejected;
    rejected.frameId = home.id;
    rejected.feature = ref;
    rejected.cameraIndex = Frame::kFrameCamera;
    rejected.keypointIndex = 0;
    rejected.outlier = 1;
    world.observationIndex.addLineObservation(rejected);
    const Vector3 start = feature(ref).start();
    // Errors of 1.0 lie above the thresholds of both modes, so the empty pending list below shows
    // that the call stops before it would queue the line.
    EXPECT_FALSE(bv::slam::refitLineFeatureExtent(config, world, feature(ref), home, along(0.3),
                                                  along(0.6), 1.0, 1.0));
    EXPECT_FALSE(feature(ref).extentRefined);
    // Compared exactly, since an untouched end point has to keep the very same bits.
    EXPECT_EQ(feature(ref).start(), start);
    EXPECT_TRUE(indexed(world, ref));
    EXPECT_TRUE(world.map.pendingLines().empty());
}

TEST_F(LineMaintenance, MovedLineKeepsItsWorldGeometry)
{
    // The new poses do not touch the segments projected in SetUp, which therefore no longer agree
    // with the line. Ends that still match within 1e-9 must have been carried through the poses
    // and not refitted from detections.
    views[1]->setPose(line_scene::rotationY(0.1, 0.2, 0.05, 0.0));
    views[2]->setPose(line_scene::rotationY(-0.1, 0.3, 0.0, 0.1));
    const FeatureRef ref = observedLine(along(0.1), along(0.9));
    LineFeature& old = feature(ref);
    old.setSegmentParameters(0.25, 0.75);
    old.valueA = 4;
    old.valueB = 9;
    old.samplePoints = {{0.1, 0.2, 2.0}, {-0.1, 0.0, 2.1}};
    // World positions are taken before the move, because the move removes the old line and leaves
    // the reference old unusable.
    const std::vector<Vector3> samplesWorld = {worldOf(*views[0], old.samplePoints[0]),
                                               worldOf(*views[0], old.samplePoints[1])};
    const Vector3 startWorld = worldOf(*views[0], old.start());
    const Vector3 endWorld = worldOf(*views[0], old.end());
    // The line was created without listeners; the moved line is expected to take the World's list,
    // so the list has to be in place before the call.
    world.lineListeners = std::make_shared<bv::slam::FeatureListenerList>();
    int notified = 0;
    world.lineListeners->lineListeners.push_back([&](const FeatureRef&, const bv::slam::FrameId&) { ++notified; });

    bv::slam::LineHandleRemap remap;
    // The third argument names the frame being given up, which may not become the new anchor.
    // Either of the other two views is accepted below.
    const FeatureRef moved = bv::slam::reanchorLineFeature(world, ref, views[0]->id, remap);
    const std::shared_ptr<Frame> anchor = world.map.findFrameShared(moved.frame);
    ASSERT_TRUE(anchor);
    ASSERT_NE(anchor, views[0]);
    // The remap leads from the old handle to the new one, so that holders of old handles can
    // follow the move.
    EXPECT_EQ(remap.at(ref), moved);
    const LineFeature& line = feature(moved);
    expectNear(worldOf(*anchor, line.start()), startWorld, 1e-9, "start");
    expectNear(worldOf(*anchor, line.end()), endWorld, 1e-9, "end");
    ASSERT_EQ(line.samplePoints.size(), 2u);
    expectNear(worldOf(*anchor, line.samplePoints[0]), samplesWorld[0], 1e-9, "sample 0");
    expectNear(worldOf(*anchor, line.samplePoints[1]), samplesWorld[1], 1e-9, "sample 1");
    EXPECT_EQ(line.segmentParameters()[0], 0.25);
    EXPECT_EQ(line.segmentParameters()[1], 0.75);
    EXPECT_EQ(line.valueA, 4);
    EXPECT_EQ(line.valueB, 9);
    EXPECT_EQ(line.listeners, world.lineListeners);
    EXPECT_GE(notified, 1);
    EXPECT_NE(line.descriptor, bv::slam::LineDescriptor{}); // the new anchor's side profile

    // The old line is gone; the new one holds the two remaining observations and is listed.
    EXPECT_EQ(world.map.findLineFeature(ref), nullptr);
    EXPECT_FALSE(indexed(world, ref));
    EXPECT_FALSE(listed(world, ref));
    EXPECT_TRUE(listed(world, moved));
    std::vector<bv::slam::FeatureMatch> observations;
    world.observationIndex.lineGraph->observationsOfLandmark(moved, observations);
    // Three views observed the line; the one by views[0] goes with the frame it came from, and the
    // others are rewritten to carry the new handle.
    ASSERT_EQ(observations.size(), 2u);
    for (const auto& o : observations) {
        EXPECT_NE(o.frameId, views[0]->id);
        EXPECT_EQ(o.feature, moved);
    }
}

TEST_F(LineMaintenance, LinesWithNowhereToGoAreRemoved)
{
    // One observation only.
    Frame& home = *views[0];
    const FeatureRef single = home.addLineFeature(Frame::kFrameCamera, 0, 0, along(0.1),
                                                  along(0.9), nullptr);
    observe(home, single, 0);
    // Two observations: one by the frame being dropped, one by a frame gone from the map.
    const FeatureRef stranded = home.addLineFeature(Frame::kFrameCamera, 0, 0, along(0.1),
                                                    along(0.9), nullptr);
    observe(home, stranded, 0);
    observe(*views[2], stranded, 0);
    // Erased only after its observation was recorded, so the line still had a second observer when
    // it was observed. The shared pointer in views keeps the frame object itself alive.
    world.map.eraseFrame(views[2]->id);
    world.recentLineFeatures = {single, stranded};
    bv::slam::LineHandleRemap remap;
    for (const FeatureRef& ref : {single, stranded}) {
        // An empty handle reports that the line was removed, and no remap entry is made, so a
        // holder of the old handle finds no replacement.
        EXPECT_EQ(bv::slam::reanchorLineFeature(world, ref, home.id, remap), FeatureRef{});
        EXPECT_EQ(world.map.findLineFeature(ref), nullptr);
        EXPECT_FALSE(indexed(world, ref));
        EXPECT_FALSE(listed(world, ref));
    }
    EXPECT_TRUE(remap.empty());
}

// The window's write-back of one line: the window's infinite line through A and B is refitted
// to every accepted observation of the line, clipped at depth 0.1 in the anchor's camera,
// ordered like the anchor's own detection and stored with one notice to the listeners; a large
// segment parameter queues the line for re-estimation; a failed refit removes the line (the
// removal tells the listener); a line whose own observation was rejected keeps its end points.
TEST_F(LineMaintenance, WindowWriteBackRefitsClipsOrdersQueuesOrRemoves)
{
    // A line receding from the anchor: the views behind it see it from 0.5 m behind the anchor's
    // camera on, the anchor itself from depth 0.8 on.
    const auto receding = [](double z) { return Vector3{0.4, 0.15, z}; };
    // The anchor is at the origin, so a point's z is its depth there. The frames behind stand at z
    // = -1 and z = -0.8, and see the line's near end, z = -0.5, at depths 0.5 and 0.3.
    auto anchor = keyframe(11);
    anchor->setPose(line_scene::translation(0.0, 0.0, 0.0));
    std::vector<std::shared_ptr<Frame>> behind;
    for (uint64_t i = 0; i < 2; ++i) {
        auto frame = keyframe(12 + i);
        frame->setPose(line_scene::translation(0.2 * double(i), 0.1 * double(i), -1.0 + 0.2 * double(i)));
        frame->lineSegments.push_back(seenSegment(*frame, receding(-0.5), receding(3.0)));
        behind.push_back(frame);
    }
    // The anchor's own segment starts at 0.8, yet the expected start is 0.1: the extent joins what
    // the observers see, from -0.5 on, and is then cut at the clipping depth.
    anchor->lineSegments.push_back(seenSegment(*anchor, receding(0.8), receding(3.0)));
    // A segment of views[0] that sees one point of the fixture's line.
    const bv::ImageLineSegment dot = seenSegment(*views[0], along(0.5), along(0.5));
    views[0]->lineSegments.push_back(line_slam::segment(dot.start.x, dot.start.y, dot.start.x, dot.start.y));

    // The scene picks the home frame and the observations: all three views, the anchor with the
    // frames behind it, the single-point segment alone, or the other views with the home frame's
    // own observation rejected.
    enum class Scene { Fixture, Receding, Dot, OwnRejected };
    struct Case {
        const char* name;
        Scene scene;
        double a;  // window end points along the scene's line
        double b;
        double g;  // segment parameters
        double h;
        bool refitted;
        bool removed;
        Vector3 start; // expected world end points when refitted
        Vector3 end;
        bool queued;
    };
    // In the reversed row the window runs from 0.6 to 0.3 and the result is still w0 to w1. The
    // last row has parameters of 5 like the queued row but is not queued, since only a refitted
    // line reaches that step.
    const Case cases[] = {
        {"refit moves the end points", Scene::Fixture, 0.3, 0.6, 0.0, 0.0, true, false, w0, w1, false},
        {"reversed window end points ordered", Scene::Fixture, 0.6, 0.3, 0.0, 0.0, true, false, w0, w1,
         false},
        {"clipped at depth 0.1", Scene::Receding, 1.0, 2.0, 0.0, 0.0, true, false, receding(0.1),
         receding(3.0), false},
        {"over-long segment queued", Scene::Fixture, 0.3, 0.6, 5.0, 0.0, true, false, w0, w1, true},
        {"failed refit removes the line", Scene::Dot, 0.2, 0.7, 0.0, 0.0, false, true, {}, {}, false},
        {"own observation rejected keeps the line", Scene::OwnRejected, 0.3, 0.6, 5.0, 5.0, false, false,
         {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.map.clearPendingLines();
        Frame& home = c.scene == Scene::Receding ? *anchor : *views[0];
        const auto at = [&](double t) { return c.scene == Scene::Receding ? receding(t) : along(t); };
        // On views[0], segment 0 is the true segment and segment 1 the dot appended above; the
        // anchor has only segment 0.
        const int32_t segment = c.scene == Scene::Dot ? 1 : 0;
        const Vector3 a = at(c.a);
        const Vector3 b = at(c.b);
        const FeatureRef ref = home.addLineFeature(Frame::kFrameCamera, segment, 0, a, b, nullptr);
        if (c.scene == Scene::Receding) {
            observe(home, ref, 0);
            for (const auto& view : behind)
                observe(*view, ref, 0);
        } else if (c.scene == Scene::Dot) {
            observe(home, ref, 1);
        } else {
            // Starting at 1 leaves out the home frame, whose observation is then added by hand
            // with a non-zero outlier status.
            for (size_t v = c.scene == Scene::OwnRejected ? 1 : 0; v < views.size(); ++v)
                observe(*views[v], ref, 0);
            if (c.scene == Scene::OwnRejected) {
                bv::slam::FeatureMatch rejected;
                rejected.frameId = home.id;
                rejected.feature = ref;
                rejected.cameraIndex = Frame::kFrameCamera;
                rejected.keypointIndex = 0;
                rejected.outlier = 1;
                world.observationIndex.addLineObservation(rejected);
            }
        }
        world.recentLineFeatures.push_back(ref);
        // This reference is good only until the write-back removes the line, so the removed case
        // looks things up by handle and leaves the loop pass early.
        LineFeature& line = feature(ref);
        // Counted per case: the lines of earlier cases keep their listeners.
        const auto notices = std::make_shared<std::vector<FeatureRef>>();
        // The listener holds its own share of notices, because the line and its list live on in
        // the frame after this pass of the loop ends.
        line.listeners = std::make_shared<bv::slam::FeatureListenerList>();
        line.listeners->lineListeners.push_back(
            [notices](const FeatureRef& changed, const FrameId&) { notices->push_back(changed); });
        const Vector3 storedStart = line.start();

        // The window's end points in world coordinates, as the component holds them.
        const double wa[3] = {a[0], a[1], a[2]};
        const double wb[3] = {b[0], b[1], b[2]};
        // False covers two outcomes, a line that was removed and one that was kept as it was; only
        // a lookup in the map tells them apart.
        EXPECT_EQ(bv::slam::updateLineFeatureFromWindow(config, world, line, home, wa, wb, c.g, c.h),
                  c.refitted);
        if (c.removed) {
            EXPECT_EQ(world.map.findLineFeature(ref), nullptr);
            EXPECT_FALSE(indexed(world, ref));
            EXPECT_FALSE(listed(world, ref));
            // The removal is the listener's one notice.
            EXPECT_EQ(*notices, std::vector<FeatureRef>{ref});
            continue;
        }
        ASSERT_NE(world.map.findLineFeature(ref), nullptr);
        // The segment parameters are stored even when no refit took place: the
        // rejected-observation row ends with 5 and 5 although its end points stay.
        EXPECT_EQ(line.segmentParameters()[0], c.g);
        EXPECT_EQ(line.segmentParameters()[1], c.h);
        EXPECT_EQ(line.extentRefined, c.refitted);
        EXPECT_EQ(world.map.pendingLines().count(ref), c.queued ? 1u : 0u);
        if (!c.refitted) {
            EXPECT_EQ(line.start(), storedStart);
            EXPECT_TRUE(notices->empty());
            continue;
        }
        // Exactly one notice, although end points, parameters and order may all change in the same
        // call.
        EXPECT_EQ(*notices, std::vector<FeatureRef>{ref});
        expectNear(worldOf(home, line.start()), c.start, 3e-3, "start");
        expectNear(worldOf(home, line.end()), c.end, 3e-3, "end");
    }
}

} // namespace line_maintenance_test
