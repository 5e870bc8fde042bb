// New map lines between two keyframes: the reprojection cost of a 3-D segment in a view, the
// depth-grid placement of mutual segment matches (its range, its cost bound, the reference
// selector), the masks of observed segments, the whole pair on a synthetic scene of 40
// segments, and the triangulation job's line pairing.

#include "slam/backend/LineCandidates.h"
#include "slam/backend/LineReprojectionCost.h"
#include "slam/backend/PointCandidates.h"
#include "slam/backend/TriangulationJob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace line_triangulation_test {

using bv::ImageLineSegment;
using bv::SegmentSideProfile;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LineCandidate;
using bv::slam::LineMatch;
using bv::slam::lineReprojectionCost;
using bv::slam::Vector3;

// Builds 3-D segments at known depths, projects them into a keyframe and a neighbour, and checks
// that triangulation gets the depths back. Points are placed on the keyframe's pixel rays,
// projected into each view and stored there as image segments with side profiles. The tests then
// climb from the reprojection cost of one segment, through the placement of given matches on the
// depth grid, to matching and placement together and finally the triangulation job. The keyframe
// sits at the identity pose, so its camera coordinates are also world coordinates, and many
// expected values rely on that.
constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;
constexpr float kLineFocal = 500.0f;
constexpr float kCx = 320.0f;
constexpr float kCy = 240.0f;
constexpr double kLineBaseline = 0.3;
constexpr double kYawDegrees = 3.0;
constexpr int kSceneSegments = 40;

// World-from-camera pose turned about the y axis and moved along x. The y row and column keep
// their identity values, so the two views differ only by yaw and a sideways step.
Pose3d cameraPose(double x, double yawDegrees)
{
    const double a = yawDegrees * M_PI / 180.0;
    Pose3d p = Pose3d::identity();
    p.m[0] = std::cos(a);
    p.m[2] = -std::sin(a);
    p.m[6] = std::sin(a);
    p.m[8] = std::cos(a);
    p.m[9] = x;
    return p;
}

// The pose goes in through setPose rather than by writing the field, because projectInto reads the
// frame's inversePose.
std::shared_ptr<Frame> lineView(uint64_t index, const Pose3d& worldFromCamera)
{
    auto f = std::make_shared<Frame>();
    f->id = FrameId{7, index};
    f->cameraKind = 3; // monocular
    f->primaryIntrinsics =
        KV::Intrinsics(640, 480, kLineFocal, kLineFocal, kCx, kCy, 0.f, 0.f, 0.f, 0.f, 0.f);
    f->setPose(worldFromCamera);
    return f;
}

// Inverse of the pinhole projection, in camera coordinates: pixel (370, 240) at depth 2 gives (50
// / 500 · 2, 0, 2) = (0.2, 0, 2). The result is a world point only for a camera at the identity
// pose.
Vector3 rayPoint(float u, float v, double depth)
{
    return {(u - kCx) / kLineFocal * depth, (v - kCy) / kLineFocal * depth, depth};
}

// Takes a world point, while rayPoint returns a camera point; the two undo each other only in the
// keyframe. There is no check of the depth, so callers pass points in front of the view. The
// result is rounded to float, which limits how closely a depth can be recovered.
ImageLineSegment::Point projectInto(const Frame& view, const Vector3& x)
{
    const BVVector3<double> c = view.inversePose * BVVector3<double>{x[0], x[1], x[2]};
    return {float(kLineFocal * c.x / c.z + kCx), float(kLineFocal * c.y / c.z + kCy)};
}

SegmentSideProfile sides(float first, float second)
{
    SegmentSideProfile p{};
    for (int i = 0; i < 3; ++i) {
        p.firstMean[i] = first;
        p.secondMean[i] = second;
        p.firstMatrix[i * 4] = 1.0f;
        p.secondMatrix[i * 4] = 1.0f;
    }
    return p;
}

// The segment owns its own copy of the profile, so the same profile can go to both views.
ImageLineSegment segmentWith(ImageLineSegment::Point a, ImageLineSegment::Point b,
                             const SegmentSideProfile& profile)
{
    ImageLineSegment s(a, b);
    s.sideData = std::make_unique<SegmentSideProfile>(profile);
    return s;
}

// One 3-D segment of a scene: its endpoints on the keyframe's rays through two pixels.
struct SceneLine {
    Vector3 a;
    Vector3 b;
};

double distance(const Vector3& p, const Vector3& q)
{
    return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                     (p[2] - q[2]) * (p[2] - q[2]));
}

// The keyframe (world = its camera) and a neighbour 0.3 m to the side, turned by 3 degrees.
struct TwoViews {
    std::shared_ptr<Frame> first = lineView(1, Pose3d::identity());
    std::shared_ptr<Frame> second = lineView(2, cameraPose(kLineBaseline, kYawDegrees));

    // Adds the line to both views' segment lists (both with the same side profile).
    void add(const SceneLine& line, const SegmentSideProfile& profile)
    {
        // Appends to both lists in step, with `a` as start and `b` as end in each, so line i is
        // segment i in both views.
        first->lineSegments.push_back(
            segmentWith(projectInto(*first, line.a), projectInto(*first, line.b), profile));
        second->lineSegments.push_back(
            segmentWith(projectInto(*second, line.a), projectInto(*second, line.b), profile));
    }
};

// The depth grid value k (0.5 + 0.1 k).
double gridDepth(int k) { return 0.5 + 0.1 * k; }

TEST(LineReprojectionCost, SquaredDistancesOrTheFailureCost)
{
    const auto view = lineView(1, Pose3d::identity());
    // A horizontal 3-D segment at depth 2 projecting onto row 240 from column 270 to 370.
    const Vector3 a = rayPoint(270, 240, 2.0);
    const Vector3 b = rayPoint(370, 240, 2.0);
    struct Case {
        std::string name;
        Vector3 a;
        Vector3 b;
        ImageLineSegment observed;
        // Sum of the squared distances of the two observed endpoints from the projected line, or
        // the fixed failure cost.
        double expected;
    };
    // The second case shows that the squares are added, not averaged: rows 243 and 236 against row
    // 240 give 9 + 16 = 25. The last two cases have no usable projected line, one because an
    // endpoint has negative depth, the other because the projected ends nearly coincide.
    const std::vector<Case> cases = {
        {"on the line", a, b, ImageLineSegment({300, 240}, {340, 240}), 0.0},
        {"3 and 4 pixels off", a, b, ImageLineSegment({300, 243}, {340, 236}), 9.0 + 16.0},
        {"an endpoint behind the camera", a, {b[0], b[1], -2.0},
         ImageLineSegment({300, 240}, {340, 240}), bv::slam::kFailedLineReprojectionCost},
        {"projections half a pixel apart", a, rayPoint(270.5f, 240, 2.0),
         ImageLineSegment({300, 240}, {340, 240}), bv::slam::kFailedLineReprojectionCost},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(lineReprojectionCost(c.a, c.b, *view, c.observed), c.expected, 1e-6) << c.name;
}

TEST(LineTriangulation, PlacesMutualPairsOnTheDepthGrid)
{
    TwoViews views;
    struct Case {
        std::string name;
        SceneLine line;
        // A pair counts only if backward[forward[i]] is i again. Case 2 points forward to 2, but
        // entry 2 of the backward list names 3, so nothing is placed.
        int32_t forward;  // match of the first view's segment
        int32_t backward; // match of the second view's segment
        // Depths are tried on the 25 grid values from 0.5 to 2.9 m. Lines at about 3 m settle on
        // the last value and are kept, whereas at 0.1 m even the nearest value, 0.5, reprojects
        // too badly.
        bool placed;
        double depthA; // expected depths of the placed endpoints (keyframe camera)
        double depthB;
    };
    const std::vector<Case> cases = {
        {"grid ends", {rayPoint(200, 150, gridDepth(0)), rayPoint(260, 330, gridDepth(24))}, 0, 0,
         true, gridDepth(0), gridDepth(24)},
        {"grid inside", {rayPoint(400, 120, gridDepth(7)), rayPoint(430, 300, gridDepth(13))}, 1, 1,
         true, gridDepth(7), gridDepth(13)},
        {"one-way: the backward match names another",
         {rayPoint(100, 100, 1.0), rayPoint(90, 300, 1.2)}, 2, 3, false, 0, 0},
        {"no forward match", {rayPoint(500, 100, 1.0), rayPoint(520, 300, 1.2)}, -1, 3, false, 0,
         0},
        {"beyond the grid: nearest depths", {rayPoint(150, 380, 3.0), rayPoint(170, 200, 3.02)}, 4,
         4, true, gridDepth(24), gridDepth(24)},
        {"far too near: every cost reaches the bound",
         {rayPoint(300, 100, 0.1), rayPoint(330, 400, 0.1)}, 5, 5, false, 0, 0},
    };
    std::vector<LineMatch> forward;
    std::vector<LineMatch> backward;
    for (size_t i = 0; i < cases.size(); ++i) {
        // All lines can share one profile because the matches are handed in directly and
        // appearance plays no part here.
        views.add(cases[i].line, sides(50, 60));
        forward.push_back({int32_t(i), cases[i].forward});
        backward.push_back({int32_t(i), cases[i].backward});
    }
    std::vector<LineCandidate> out(3); // emptied first
    const int32_t selector = bv::slam::kFirstViewReference;
    triangulateMatchedLines(*views.first, *views.second, forward, backward, &selector, out);

    // Walks through the output alongside the cases: placed candidates are expected in the order of
    // the first view's segments. The comparison with out.size() at the end catches surplus ones.
    size_t next = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (!c.placed) {
            // The output has no entry for a line that was not placed, so its index must not occur
            // anywhere.
            for (const LineCandidate& candidate : out)
                EXPECT_NE(candidate.firstSegment, int32_t(i)) << c.name;
            continue;
        }
        ASSERT_LT(next, out.size()) << c.name;
        const LineCandidate& candidate = out[next++];
        EXPECT_EQ(candidate.firstSegment, int32_t(i)) << c.name;
        EXPECT_EQ(candidate.secondSegment, c.forward) << c.name;
        EXPECT_EQ(candidate.firstFrame, views.first->id);
        EXPECT_EQ(candidate.secondFrame, views.second->id);
        EXPECT_EQ(candidate.firstCamera, kFrameCamera);
        EXPECT_EQ(candidate.secondCamera, kFrameCamera);
        const ImageLineSegment& s = views.first->lineSegments[i];
        // Uses the stored float endpoints rather than the case's 3-D points, since the candidate
        // lies on the rays through those pixels. For the line beyond the grid the original points
        // would be wrong anyway.
        const Vector3 expectedA = rayPoint(s.start.x, s.start.y, c.depthA);
        const Vector3 expectedB = rayPoint(s.end.x, s.end.y, c.depthB);
        EXPECT_LT(distance(candidate.worldStart, expectedA), 1e-6) << c.name;
        EXPECT_LT(distance(candidate.worldEnd, expectedB), 1e-6) << c.name;
        // The keyframe is the world here, so its camera coordinates are the world's.
        EXPECT_LT(distance(candidate.cameraStart, expectedA), 1e-6) << c.name;
        EXPECT_LT(distance(candidate.cameraEnd, expectedB), 1e-6) << c.name;
    }
    EXPECT_EQ(next, out.size());
}

TEST(LineTriangulation, SecondViewAsReferenceUsesItsRaysAndIds)
{
    TwoViews views;
    views.add({rayPoint(200, 150, 1.3), rayPoint(260, 330, 2.1)}, sides(50, 60));
    // One list serves as both directions, because 0 to 0 is its own inverse.
    const std::vector<LineMatch> matches{{0, 0}};
    std::vector<LineCandidate> out;
    const int32_t selector = bv::slam::kSecondViewReference;
    triangulateMatchedLines(*views.first, *views.second, matches, matches, &selector, out);
    ASSERT_EQ(out.size(), 1u);
    const LineCandidate& c = out[0];
    // In a candidate, "first" means the reference view, so the ids are swapped relative to the
    // argument order.
    EXPECT_EQ(c.firstFrame, views.second->id);
    EXPECT_EQ(c.secondFrame, views.first->id);
    // Endpoints on the second view's rays through its segment's ends, at grid depths there.
    const ImageLineSegment& s = views.second->lineSegments[0];
    const ImageLineSegment::Point ps = projectInto(*views.second, c.worldStart);
    const ImageLineSegment::Point pe = projectInto(*views.second, c.worldEnd);
    EXPECT_NEAR(ps.x, s.start.x, 1e-3);
    EXPECT_NEAR(ps.y, s.start.y, 1e-3);
    EXPECT_NEAR(pe.x, s.end.x, 1e-3);
    EXPECT_NEAR(pe.y, s.end.y, 1e-3);
    for (const Vector3& p : {c.cameraStart, c.cameraEnd}) {
        // Recovers the grid index k from the depth: 1.3 m gives (1.3 - 0.5) / 0.1 = 8. The true
        // depths in the second camera need not be grid values, so the test asks only for a whole
        // number, not for a certain one.
        const double step = (p[2] - 0.5) / 0.1;
        EXPECT_NEAR(step, std::round(step), 1e-6);
    }
    const Vector3& a = c.worldStart;
    // Brings the world endpoint back into the second camera, which ties worldStart to cameraStart
    // through the pose.
    const BVVector3<double> inCamera = views.second->inversePose * BVVector3<double>{a[0], a[1], a[2]};
    EXPECT_NEAR(inCamera.z, c.cameraStart[2], 1e-9);
    const ImageLineSegment& firstSegment = views.first->lineSegments[0];
    // The endpoints lie on the second view's own rays, so its share is close to zero and the sum
    // mainly measures the fit in the first view.
    EXPECT_LT(lineReprojectionCost(a, c.worldEnd, *views.first, firstSegment) +
                  lineReprojectionCost(a, c.worldEnd, *views.second, s),
              bv::slam::kLineCandidateMaxCost);
}

TEST(LineTriangulation, IndicesOutsideTheListsThrow)
{
    TwoViews views;
    views.add({rayPoint(200, 150, 1.3), rayPoint(260, 330, 2.1)}, sides(50, 60));
    const int32_t selector = 0;
    std::vector<LineCandidate> out;
    const std::vector<LineMatch> one{{0, 0}};
    // The forward match names segment 1, but the backward list has a single entry, so looking up
    // the return match already fails.
    EXPECT_THROW(
        triangulateMatchedLines(*views.first, *views.second, {{0, 1}}, one, &selector, out),
        std::out_of_range);
    // Mutual pairs naming a segment beyond the first view's list, then beyond the second's.
    EXPECT_THROW(triangulateMatchedLines(*views.first, *views.second, {{0, -1}, {1, 0}}, {{0, 1}},
                                         &selector, out),
                 std::out_of_range);
    // Here 0 and 1 name each other, so the pair passes the mutual check and fails only when
    // segment 1 of the second view is fetched.
    EXPECT_THROW(triangulateMatchedLines(*views.first, *views.second, {{0, 1}}, {{0, -1}, {1, 0}},
                                         &selector, out),
                 std::out_of_range);
    FeatureMatch observation;
    observation.cameraIndex = kFrameCamera;
    // One past the last segment, and negative: -1 is not accepted as "no segment" in an
    // observation.
    for (const int32_t index : {1, -1}) {
        observation.keypointIndex = index;
        EXPECT_THROW(bv::slam::markObservedLines(*views.first, {observation}), std::out_of_range);
    }
    // The index is still -1 from the loop, so the absence of a throw shows that the camera is
    // compared before the index is used. The mask has one entry per segment of the view.
    observation.cameraIndex = 0; // another camera's observation is not the frame's
    EXPECT_EQ(bv::slam::markObservedLines(*views.first, {observation}), std::vector<bool>{false});
}

// 40 segments on the keyframe's rays at grid depths from 1.5 to 2.9 m, in directions 35 to 145
// degrees from the baseline; the neighbour lists them in reverse order.
TwoViews sceneOfForty()
{
    TwoViews views;
    std::vector<SceneLine> lines;
    std::vector<SegmentSideProfile> profiles;
    for (int k = 0; k < kSceneSegments; ++k) {
        // The multipliers scatter angle and position over the lines without random numbers. 97 has
        // no common factor with 111, so the 40 angles all differ.
        const double angle = (35.0 + double((k * 97) % 111)) * M_PI / 180.0;
        const double cx = 90.0 + double((k * 53) % 460);
        const double cy = 80.0 + double((k * 37) % 320);
        // With centres at columns 90 to 549 and rows 80 to 399, a half length of 70 pixels keeps
        // every segment inside the keyframe's 640x480 image.
        const double halfLength = 70.0;
        const float u0 = float(cx - halfLength * std::cos(angle));
        const float v0 = float(cy - halfLength * std::sin(angle));
        const float u1 = float(cx + halfLength * std::cos(angle));
        const float v1 = float(cy + halfLength * std::sin(angle));
        // The two ends get different grid indices for many lines, so these are slanted in depth: k
        // = 1 takes indices 11 and 17, that is 1.6 and 2.2 m.
        lines.push_back({rayPoint(u0, v0, gridDepth(10 + k % 15)),
                         rayPoint(u1, v1, gridDepth(10 + (k * 7) % 15))});
        // Consecutive lines differ by just 5 and 4 grey levels, so neighbours in this sequence
        // look alike and geometry has to help tell them apart.
        profiles.push_back(sides(20.0f + 5.0f * float(k), 230.0f - 4.0f * float(k)));
    }
    for (int k = 0; k < kSceneSegments; ++k) {
        views.first->lineSegments.push_back(
            segmentWith(projectInto(*views.first, lines[size_t(k)].a),
                        projectInto(*views.first, lines[size_t(k)].b), profiles[size_t(k)]));
    }
    // Line k becomes segment 39 - k of the neighbour, so mixing up the indices of the two views
    // cannot go unnoticed.
    for (int k = kSceneSegments - 1; k >= 0; --k) {
        views.second->lineSegments.push_back(
            segmentWith(projectInto(*views.second, lines[size_t(k)].a),
                        projectInto(*views.second, lines[size_t(k)].b), profiles[size_t(k)]));
    }
    return views;
}

TEST(LineTriangulation, RecoversTheLinesOfATwoViewScene)
{
    const TwoViews views = sceneOfForty();
    const int32_t selector = 0;
    std::vector<LineCandidate> out;
    // No observations means no masks, and NaN as the median depth does not trigger the baseline
    // check that is tested at the end.
    bv::slam::createLineCandidates(&selector, *views.first, *views.second, {}, {}, bv::slam::kNaN,
                                   out);
    ASSERT_EQ(out.size(), size_t(kSceneSegments));
    for (int k = 0; k < kSceneSegments; ++k) {
        const LineCandidate& c = out[size_t(k)];
        EXPECT_EQ(c.firstSegment, k);
        EXPECT_EQ(c.secondSegment, kSceneSegments - 1 - k);
        const ImageLineSegment& s = views.first->lineSegments[size_t(k)];
        const Vector3 a = rayPoint(s.start.x, s.start.y, gridDepth(10 + k % 15));
        const Vector3 b = rayPoint(s.end.x, s.end.y, gridDepth(10 + (k * 7) % 15));
        EXPECT_LT(distance(c.worldStart, a), 1e-4) << k;
        EXPECT_LT(distance(c.worldEnd, b), 1e-4) << k;
        // Within a pixel in both views.
        EXPECT_LT(lineReprojectionCost(c.worldStart, c.worldEnd, *views.first, s), 1.0) << k;
        EXPECT_LT(lineReprojectionCost(c.worldStart, c.worldEnd, *views.second,
                                       views.second->lineSegments[size_t(c.secondSegment)]),
                  1.0)
            << k;
    }

    // Observed segments are left out: keyframe segment 5, neighbour segment 32 (keyframe's 7).
    FeatureMatch firstSeen;
    firstSeen.cameraIndex = kFrameCamera;
    firstSeen.keypointIndex = 5;
    FeatureMatch secondSeen = firstSeen;
    secondSeen.keypointIndex = kSceneSegments - 1 - 7;
    std::vector<LineCandidate> masked;
    bv::slam::createLineCandidates(&selector, *views.first, *views.second, {firstSeen},
                                   {secondSeen}, bv::slam::kNaN, masked);
    EXPECT_EQ(masked.size(), size_t(kSceneSegments - 2));
    for (const LineCandidate& c : masked) {
        EXPECT_NE(c.firstSegment, 5);
        EXPECT_NE(c.firstSegment, 7);
    }

    // A baseline below 1 % of the median depth gives nothing; the output keeps what it held.
    std::vector<LineCandidate> kept(1);
    // 1 % of 40 m is 0.4 m, more than the baseline of 0.3 m. The call returns before it touches
    // its output, unlike triangulateMatchedLines, which empties it.
    bv::slam::createLineCandidates(&selector, *views.first, *views.second, {}, {}, 40.0, kept);
    EXPECT_EQ(kept.size(), 1u);
}

TEST(LineTriangulation, JobPairsEachKeyframeSegmentWithTheFirstNeighbourOnly)
{
    const TwoViews near = sceneOfForty();
    // An exact copy under another id would give the same 40 pairs again, so a second set of lines
    // would show at once.
    auto farther = std::make_shared<Frame>(*near.second);
    farther->id = FrameId{7, 3};

    bv::slam::TriangulationJob job;
    job.config.triangulatePoints = false;
    job.config.triangulateLines = true;
    job.keyframe = near.first;
    job.neighbours = std::make_shared<std::vector<std::shared_ptr<Frame>>>(
        std::vector<std::shared_ptr<Frame>>{near.second, farther});
    job.cameras = {kFrameCamera};
    job.keyframePointObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.keyframeLineObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.neighbourPointObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    job.neighbourLineObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    (*job.neighbourLineObservations)[near.second->id];
    (*job.neighbourLineObservations)[farther->id];

    const auto result = job();
    // 40 and not 80: the pairs made with the first neighbour are added to
    // keyframeLineObservations, and those entries mask the segments for the next neighbour. The
    // order of the neighbours therefore matters.
    ASSERT_EQ(result->lines.size(), size_t(kSceneSegments));
    for (const LineCandidate& c : result->lines)
        EXPECT_EQ(c.secondFrame, near.second->id);
    EXPECT_TRUE(result->points.empty());
    ASSERT_EQ(job.keyframeLineObservations->size(), size_t(kSceneSegments));
    EXPECT_EQ(job.keyframeLineObservations->front().frameId, near.first->id);
    // The entries are pending: they name frame and segment, but the landmark does not exist yet,
    // so the reference stays at its default.
    EXPECT_EQ(job.keyframeLineObservations->front().feature, FeatureRef());

    job.neighbourLineObservations->erase(farther->id);
    // Drops the pending entries of the first run, which would otherwise mask all keyframe
    // segments. The job then meets a neighbour without an entry in the map, which is an error; an
    // entry with an empty list is not.
    job.keyframeLineObservations->clear();
    EXPECT_THROW(job(), std::out_of_range);
}

// Moves a frame's segments into camera record 0 (same pose) and gives it an empty record 1.
void intoCameraRecords(Frame& f)
{
    bv::slam::FrameImageData record;
    record.frameId = f.id;
    record.cameraIndex = 0;
    record.cameraKind = f.cameraKind;
    record.primaryIntrinsics = f.primaryIntrinsics;
    record.bodyFromCamera = Pose3d::identity();
    record.lineSegments = f.lineSegments;
    // Copied before the segments are cleared, so record 1 has the same camera model and pose and
    // differs only in its index and its empty list.
    bv::slam::FrameImageData empty = record;
    empty.cameraIndex = 1;
    empty.lineSegments.clear();
    f.cameras = {record, empty};
    // With the frame's own list empty, lines can come only from record 0. The copy into the record
    // has to happen before this.
    f.lineSegments.clear();
    f.adoptCameraRecords();
    // Sets the unchanged pose once more now that the records are in place, so that it is applied
    // to a frame that has them.
    f.setPose(f.pose);
}

TEST(LineTriangulation, JobPairsCameraRecordsThatHoldSegments)
{
    const TwoViews views = sceneOfForty();
    intoCameraRecords(*views.first);
    intoCameraRecords(*views.second);

    bv::slam::TriangulationJob job;
    job.config.triangulatePoints = false;
    job.config.triangulateLines = true;
    job.keyframe = views.first;
    job.neighbours = std::make_shared<std::vector<std::shared_ptr<Frame>>>(
        std::vector<std::shared_ptr<Frame>>{views.second});
    // The empty camera comes first, so the test also shows that it does not end the run before
    // camera 0 is reached.
    job.cameras = {1, 0}; // camera 1 holds no segments: nothing, and no error
    job.keyframePointObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.keyframeLineObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.neighbourPointObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    job.neighbourLineObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    (*job.neighbourLineObservations)[views.second->id];

    const auto result = job();
    ASSERT_EQ(result->lines.size(), size_t(kSceneSegments));
    for (const LineCandidate& c : result->lines) {
        EXPECT_EQ(c.firstCamera, 0);
        EXPECT_EQ(c.secondCamera, 0);
        EXPECT_EQ(c.firstFrame, views.first->id);
        EXPECT_EQ(c.secondSegment, kSceneSegments - 1 - c.firstSegment);
    }
    // Pending entries must carry the record's index and not kFrameCamera, because masks count only
    // observations of the same camera.
    for (const FeatureMatch& pending : *job.keyframeLineObservations)
        EXPECT_EQ(pending.cameraIndex, 0);
}

} // namespace line_triangulation_test
