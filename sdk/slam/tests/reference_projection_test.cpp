// Projection of the reference keyframes' landmarks into the live frame: each landmark examined
// once, the view and distance gates, the level ratio rule, established associations left alone,
// the stereo partner check and the similarity correction.

#include "slam/matching/ReferenceProjection.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::LiveAssociation;
using bv::slam::Vector3;

// With depth 4, a lateral offset of 0.8 m lands 500 · 0.8 / 4 = 100 px from the principal point,
// which is where the keypoints at u = 420 and u = 220 below come from.
constexpr float kReferenceFocal = 500.0f;

// Sets the lowest `flips` bits, so the bit distance to the all-zero landmark descriptor is exactly
// `flips`: for 10, byte 0 becomes 0xFF and byte 1 becomes 0x03. The count must not exceed the
// descriptor's bits, since the index has no bound check.
bv::slam::Descriptor referenceDescriptor(int32_t flips)
{
    bv::slam::Descriptor d{};
    for (int32_t i = 0; i < flips; ++i)
        d[size_t(i / 8)] ^= uint8_t(1u << (i % 8));
    return d;
}

std::shared_ptr<Frame> referenceSearchFrame(uint64_t index, int32_t kind = 1)
{
    auto f = bv::slam::makeSharedFrame();
    f->id = {5, index};
    f->cameraKind = kind;
    f->primaryIntrinsics =
        KV::Intrinsics(640, 480, kReferenceFocal, kReferenceFocal, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    // Keypoint octaves index this list, so a test may use octaves 0 to 3. The factor of 2 per
    // level has to agree with the power of two in addLandmark.
    f->levelScales = {1.0, 2.0, 4.0, 8.0};
    f->secondaryFromPrimary = Pose3d::identity();
    // Elements 9 to 11 hold the translation. A point at (0, 0, 4) gets x = -0.1 in the second
    // camera, so it appears 500 · 0.1 / 4 = 12.5 px further left there.
    f->secondaryFromPrimary.m[9] = -0.1;
    f->setPose(Pose3d::identity());
    return f;
}

// Reference keyframes and a live frame at the origin looking along +z.
struct ReferenceRig {
    bv::SparseConfig config;
    // Declared after config because members are initialised in declaration order and the world is
    // built from config.
    std::unique_ptr<bv::slam::World> world = std::make_unique<bv::slam::World>(config);
    std::shared_ptr<Frame> live;
    bv::slam::FeatureRefSet examined;
    // One entry per live keypoint, under the same index. A test may fill entries before run(),
    // which keeps them.
    std::vector<LiveAssociation> table;
    Pose3d correction = Pose3d::identity();
    double scale = 1.0;

    // The kind reaches the live frame only; keyframes keep the default of 1.
    explicit ReferenceRig(int32_t liveKind = 1) : live(referenceSearchFrame(100, liveKind)) {}

    // The index must differ from the live frame's 100 and from those of other keyframes, because
    // it is the part of the id that tells the frames apart.
    std::shared_ptr<Frame> addKeyframe(uint64_t index)
    {
        auto keyframe = referenceSearchFrame(index);
        world->map.insert(keyframe);
        return keyframe;
    }

    // A landmark of `host` with an all-zero descriptor, predicted at `level` from the origin and
    // observed by each of `observers`.
    FeatureRef addLandmark(Frame& host, const Vector3& x, const std::vector<Frame*>& observers,
                           int32_t level = 0, double viewCosine = 1.0)
    {
        const double distance = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        // The number of points already in the host serves as the detection index, so landmarks of
        // one host get distinct ones. It also goes into the upper 32 bits of the observation key,
        // above the camera index.
        const int32_t detection = int32_t(host.pointFeatures.size());
        // At distance 4 and level 1 the last argument is 4 · 2 · 0.99 = 7.92. The 0.99 keeps its
        // ratio to the distance, here 1.98, just below the power of two instead of on the boundary
        // between two levels.
        const FeatureRef ref =
            host.addPointFeature(Frame::kFrameCamera, detection, 0, x, referenceDescriptor(0), x,
                                 0.5, distance * std::pow(2.0, level) * 0.99);
        // A unit vector in the xz plane whose z component is the cosine, for example (0.866, 0,
        // 0.5) for 0.5. It makes the requested angle with the line of sight only for a landmark on
        // the optical axis, as in the cosine test.
        if (viewCosine != 1.0)
            host.pointFeature(ref)->values = {std::sqrt(1.0 - viewCosine * viewCosine), 0.0,
                                              viewCosine};
        // With no observers the landmark exists in its host but has no entry in the observation
        // index.
        for (Frame* observer : observers)
            world->observationIndex.addPointObservation(FeatureMatch::make(
                observer->id, uint32_t(Frame::kFrameCamera) | (uint64_t(detection) << 32), ref, 0,
                0, 0));
        return ref;
    }

    // Keypoints, descriptors and depths are parallel arrays, so all three must grow together. The
    // returned index is also the row in the association table.
    size_t addLiveKeypoint(float u, float v, int32_t octave, int32_t flips)
    {
        bv::slam::KeypointSet& set = live->detectedKeypoints;
        bv::KeyPoint k(u, v, 31.0f, 0.0f, 1.0f);
        k.octave = octave;
        k.levelScale = float(live->levelScales[size_t(octave)]);
        set.keypoints.push_back(k);
        set.descriptors.push_back(referenceDescriptor(flips));
        set.depths.push_back(4.0);
        return set.keypoints.size() - 1;
    }

    bv::slam::ProjectionSearchCounts run(const std::vector<bv::slam::FrameId>& references)
    {
        // The grid is built here and not in the constructor because it has to cover the keypoints
        // the test has added in the meantime.
        live->featureGrid.build(10, 10, {0.0f, 0.0f}, {640.0f, 480.0f},
                                live->detectedKeypoints.keypoints);
        // Growing the table leaves entries set by the test untouched and appends default ones,
        // which count as unassociated.
        table.resize(live->detectedKeypoints.keypoints.size());
        return bv::slam::projectKeyframePointsIntoLiveFrame(config, *world, references, *live,
                                                            correction, scale, examined, table);
    }
};

TEST(ReferenceProjection, LevelRatioRule)
{
    struct Case {
        std::string name;
        int32_t predictedLevel;
        std::vector<std::pair<int32_t, int32_t>> keypoints; // octave, flips
        int64_t expected;
    };
    // The ratio of best to second best distance decides: 80 / 90 = 0.89 is too close, 72 / 90 =
    // 0.8 passes. The third case repeats 80 against 90 with the two on different octaves, where
    // the ratio is not applied. A lone candidate has no second best to be compared with.
    const std::vector<Case> cases = {
        {"a lone candidate passes", 0, {{0, 60}}, 0},
        {"80 against 90 on one level is rejected", 0, {{0, 90}, {0, 80}}, -1},
        {"80 against 90 across levels is accepted", 1, {{1, 90}, {0, 80}}, 1},
        {"72 against 90 on one level is accepted", 0, {{0, 90}, {0, 72}}, 1},
        {"above 100 is rejected", 0, {{0, 101}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceRig rig;
        auto keyframe = rig.addKeyframe(1);
        const FeatureRef ref =
            rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, {keyframe.get()}, c.predictedLevel);
        // Every keypoint sits exactly on the projection of (0, 0, 4), so position cannot favour
        // one; descriptor distance and octave alone decide.
        for (const auto& k : c.keypoints)
            rig.addLiveKeypoint(320.0f, 240.0f, k.first, k.second);
        const bv::slam::ProjectionSearchCounts counts = rig.run({keyframe->id});
        // A landmark counts as examined even if no keypoint is accepted for it.
        EXPECT_EQ(counts.examined, 1);
        EXPECT_EQ(counts.written, c.expected >= 0 ? 1 : 0);
        for (size_t i = 0; i < rig.table.size(); ++i) {
            const LiveAssociation& a = rig.table[i];
            // The losing keypoint must stay unassociated as well, not only the winner be right.
            if (int64_t(i) != c.expected) {
                EXPECT_LT(a.keypointIndex, 0);
                continue;
            }
            EXPECT_EQ(a.keypointIndex, c.expected);
            EXPECT_EQ(a.distance, c.keypoints[i].second);
            EXPECT_TRUE(a.isEstablished());
            EXPECT_EQ(a.match.feature, ref);
            EXPECT_EQ(a.match.frameId, rig.live->id);
            EXPECT_EQ(a.match.cameraIndex, Frame::kFrameCamera);
            EXPECT_EQ(a.match.keypointIndex, int32_t(i));
            EXPECT_EQ(a.match.depthState, FeatureMatch::kDepthFromDepthImage);
        }
    }
}

TEST(ReferenceProjection, ViewingCosineGate)
{
    struct Case {
        double cosine;
        bool visible;
        bool found; // keypoint 10 px away: inside only the widened 12 px window
    };
    // The lower bound is inclusive: 0.5 passes and 0.49 does not. Between 0.998 and 0.999 the
    // search window shrinks, so the keypoint at 10 px is lost although the landmark still counts
    // as visible.
    for (const Case& c : std::vector<Case>{
             {0.5, true, true}, {0.49, false, false}, {0.998, true, true}, {0.999, true, false}}) {
        SCOPED_TRACE(c.cosine);
        ReferenceRig rig;
        auto keyframe = rig.addKeyframe(1);
        const FeatureRef ref =
            rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, {keyframe.get()}, 0, c.cosine);
        rig.addLiveKeypoint(330.0f, 240.0f, 0, 3);
        const bv::slam::ProjectionSearchCounts counts = rig.run({keyframe->id});
        // The projected count rises once the gates are passed, match or no match, which separates
        // the view gate from the window size.
        EXPECT_EQ(keyframe->pointFeature(ref)->projectedCount, c.visible ? 1 : 0);
        EXPECT_EQ(counts.written, c.found ? 1 : 0);
    }
}

TEST(ReferenceProjection, ALandmarkOfSeveralReferencesIsExaminedOnce)
{
    ReferenceRig rig;
    auto first = rig.addKeyframe(1);
    auto second = rig.addKeyframe(2);
    // Stored in the first keyframe but observed by both, so the search reaches it through either
    // reference.
    const FeatureRef shared = rig.addLandmark(*first, {0.0, 0.0, 4.0}, {first.get(), second.get()});
    rig.addLandmark(*second, {0.8, 0.0, 4.0}, {second.get()});
    const FeatureRef seenBefore = rig.addLandmark(*second, {-0.8, 0.0, 4.0}, {second.get()});
    // Keypoint 2 lies exactly on this landmark's projection at u = 220, so nothing but the
    // examined set keeps it from being matched.
    rig.examined.insert(seenBefore);
    rig.addLiveKeypoint(320.0f, 240.0f, 0, 3);
    rig.addLiveKeypoint(420.0f, 240.0f, 0, 3);
    rig.addLiveKeypoint(220.0f, 240.0f, 0, 3);
    // No keyframe has the id {77, 77}; such a reference must be passed over without adding to the
    // counts.
    const bv::slam::ProjectionSearchCounts counts = rig.run({first->id, second->id, {77, 77}});
    EXPECT_EQ(counts.examined, 2);
    EXPECT_EQ(counts.written, 2);
    // Examining the landmark once per reference would give 2 here.
    EXPECT_EQ(first->pointFeature(shared)->projectedCount, 1);
    EXPECT_LT(rig.table[2].keypointIndex, 0);
    // The set is input and output: the landmark inserted above plus the two examined in this run.
    EXPECT_EQ(rig.examined.size(), 3u);
}

TEST(ReferenceProjection, EstablishedAssociationsStayAndProvisionalOnesAreReplaced)
{
    // The value is passed on as the match's provisional flag: 0 makes the association established,
    // 1 makes it replaceable.
    for (const int32_t provisional : {0, 1}) {
        SCOPED_TRACE(provisional);
        ReferenceRig rig;
        auto keyframe = rig.addKeyframe(1);
        const FeatureRef ref = rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, {keyframe.get()});
        // It projects to v = 240 + 500 · 2 / 4 = 490, below the last of 480 rows, and has no
        // observer, so it cannot compete for the keypoint itself.
        const FeatureRef other = rig.addLandmark(*keyframe, {2.0, 2.0, 4.0}, {});
        rig.addLiveKeypoint(320.0f, 240.0f, 0, 3);
        rig.table.resize(1);
        rig.table[0].keypointIndex = 0;
        // Far worse than the 3 bits of the new candidate, so an established entry survives because
        // of its state and not because of a better distance.
        rig.table[0].distance = 50;
        rig.table[0].match = FeatureMatch::make(rig.live->id, 0, other, provisional, 0, 0);
        rig.run({keyframe->id});
        EXPECT_EQ(rig.table[0].match.feature, provisional == 0 ? other : ref);
    }
}

TEST(ReferenceProjection, DistanceRangeAndDepthGates)
{
    struct Case {
        std::string name;
        Vector3 x;
        double maxDistanceFactor; // of the landmark's distance
        bool distanceCheck;
        bool visible;
    };
    const std::vector<Case> cases = {
        {"inside the range", {0, 0, 4}, 1.0, true, true},
        {"beyond 1.2 x maximum", {0, 0, 4}, 0.8, true, false},
        {"beyond, without the check", {0, 0, 4}, 0.8, false, true},
        {"behind the camera", {0, 0, -4}, 1.0, true, false},
        {"outside the image", {4, 0, 4}, 1.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceRig rig;
        rig.config.projectionDistanceCheck = c.distanceCheck;
        auto keyframe = rig.addKeyframe(1);
        const FeatureRef ref = rig.addLandmark(*keyframe, c.x, {keyframe.get()});
        bv::slam::PointFeature& point = *keyframe->pointFeature(ref);
        // With a factor of 0.8 the maximum is 3.2 and the limit 1.2 · 3.2 = 3.84, which a landmark
        // at distance 4 exceeds.
        point.valueB = 4.0 * c.maxDistanceFactor;
        point.values = {c.x[0] / 4.0, 0.0, c.x[2] / 4.0};
        rig.addLiveKeypoint(320.0f, 240.0f, 0, 3);
        rig.run({keyframe->id});
        EXPECT_EQ(point.projectedCount, c.visible ? 1 : 0);
    }
}

TEST(ReferenceProjection, StereoPartnersMustLieNearTheDisparityOfTheDepth)
{
    // Depth 4, baseline 0.1 m, f = 500: the partner is expected at u = 320 - 12.5, within 7.5 px.
    struct Case {
        float partnerU;
        bool written;
    };
    // The partners lie 0, 7 and 8 px from the expected 307.5, so the last two enclose the 7.5 px
    // limit.
    for (const Case& c : std::vector<Case>{{307.5f, true}, {300.5f, true}, {299.5f, false}}) {
        SCOPED_TRACE(c.partnerU);
        // Kind 2 gives the live frame a second camera, which brings in the partner check; the
        // other tests run with kind 1 and no partners.
        ReferenceRig rig(2);
        auto keyframe = rig.addKeyframe(1);
        rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, {keyframe.get()});
        rig.addLiveKeypoint(320.0f, 240.0f, 0, 3);
        bv::KeyPoint partner(c.partnerU, 240.0f, 31.0f, 0.0f, 1.0f);
        // Partners are stored under the index of their primary keypoint, so this one belongs to
        // keypoint 0.
        rig.live->detectedKeypoints.secondaryKeypoints = {partner};
        EXPECT_EQ(rig.run({keyframe->id}).written, c.written ? 1 : 0);
    }
}

TEST(ReferenceProjection, TheSimilarityCorrectionMovesLandmarksBeforeProjection)
{
    ReferenceRig rig;
    auto keyframe = rig.addKeyframe(1);
    // Stored at (0.25, 0, 2): scaled by 2 and shifted 0.5 m left it lies at (0, 0, 4).
    const FeatureRef ref = rig.addLandmark(*keyframe, {0.25, 0.0, 2.0}, {keyframe.get()});
    bv::slam::PointFeature& point = *keyframe->pointFeature(ref);
    // addLandmark derived range and direction from the stored position, about 2 m away. They are
    // replaced by those of the corrected position, 4 m straight ahead.
    point.valueB = 4.0;
    point.values = {0.0, 0.0, 1.0};
    // Scale comes before translation: 2 · 0.25 - 0.5 = 0. The reverse order would give x = -0.5
    // and u = 257.5, far from the keypoint at 320.
    rig.scale = 2.0;
    rig.correction.m[9] = -0.5;
    rig.addLiveKeypoint(320.0f, 240.0f, 0, 3);
    EXPECT_EQ(rig.run({keyframe->id}).written, 1);
    EXPECT_EQ(rig.table[0].match.feature, ref);
}

} // namespace
