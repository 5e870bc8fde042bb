// Point candidates between two views: the branch each match takes (two rays, stereo depth of
// either view, rejection by parallax or by a point on an image plane), the reference selector,
// the baseline rule of each camera kind, the ratio bound of the matcher settings, the masks of
// observed keypoints, and the whole pair on a noise-free two-view scene.

#include "two_view_scene.h"

#include "slam/backend/PointCandidates.h"
#include "slam/backend/TwoViewTriangulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace point_candidates_test {

using bv::slam::Descriptor;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::KeypointPairMatch;
using bv::slam::PointCandidate;
using bv::slam::Vector3;

constexpr float kCandidateFocal = 500.0f;
constexpr double kStereoBaseline = 0.1;
const Vector3 kPoint{0.3, -0.2, 5.0};

Pose3d cameraAt(double x, double y, double z)
{
    Pose3d p = Pose3d::identity();
    p.m[9] = x;
    p.m[10] = y;
    p.m[11] = z;
    return p;
}

std::shared_ptr<Frame> view(uint64_t index, const Pose3d& worldFromCamera, int32_t kind)
{
    auto f = bv::slam::makeSharedFrame();
    f->id = FrameId{1, index};
    f->cameraKind = kind;
    f->primaryIntrinsics =
        KV::Intrinsics(640, 480, kCandidateFocal, kCandidateFocal, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    f->secondaryIntrinsics = f->primaryIntrinsics;
    f->secondaryFromPrimary = cameraAt(-kStereoBaseline, 0, 0);
    f->levelScales = {1.0, 1.2, 1.44, 1.728};
    f->setPose(worldFromCamera);
    return f;
}

// A keypoint whose ray has the given normalised coordinates (with a stereo partner at depth
// `stereoDepth` when it is a number).
void addKeypoint(Frame& f, double nx, double ny, double stereoDepth = bv::slam::kNaN,
                 const Descriptor& d = Descriptor{})
{
    bv::KeyPoint k(float(320.0 + kCandidateFocal * nx), float(240.0 + kCandidateFocal * ny), 31.0f, 0.0f, 1.0f);
    k.octave = 0;
    k.levelScale = 1.0f;
    f.detectedKeypoints.keypoints.push_back(k);
    f.detectedKeypoints.descriptors.push_back(d);
    f.detectedKeypoints.depths.push_back(stereoDepth);
    bv::KeyPoint partner;
    if (!std::isnan(stereoDepth)) {
        partner = k;
        partner.x = float(k.x - kCandidateFocal * kStereoBaseline / stereoDepth);
    }
    f.detectedKeypoints.secondaryKeypoints.push_back(partner);
}

// The normalised coordinates of a world point seen from a view.
std::array<double, 2> seen(const Frame& f, const Vector3& x)
{
    const BVVector3<double> c = f.inversePose * BVVector3<double>{x[0], x[1], x[2]};
    return {c.x / c.z, c.y / c.z};
}

double distance(const Vector3& a, const Vector3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

std::vector<PointCandidate> triangulateOne(const Frame& a, const Frame& b, int32_t selector = 0)
{
    const bv::SparseConfig config;
    std::vector<PointCandidate> out;
    bv::slam::triangulateMatchedKeypoints(a, b, a, {KeypointPairMatch{0, 0, 0}}, config,
                                          &selector, out);
    return out;
}

TEST(PointCandidates, EachMatchTakesItsBranch)
{
    struct Case {
        const char* name;
        Pose3d first, second;
        int32_t firstKind, secondKind;
        // Keypoint rays: towards the point, or (when set) parallel to the other view's ray.
        bool firstParallel, secondParallel;
        double firstDepth, secondDepth; // stereo depths, NaN for none
        int32_t kind;                   // expected candidate kind, 0 for none
    };
    const double nan = bv::slam::kNaN;
    const Case cases[] = {
        {"monocular, wide enough", cameraAt(0, 0, 0), cameraAt(0.5, 0, 0), 3, 3, false, false, nan,
         nan, PointCandidate::kFromTwoRays},
        {"monocular, parallax cosine above the bound", cameraAt(0, 0, 0), cameraAt(0.001, 0, 0), 3,
         3, false, false, nan, nan, 0},
        {"first view's stereo sees wider", cameraAt(0, 0, 0), cameraAt(0.02, 0, 0), 2, 3, false,
         false, 5.0, nan, PointCandidate::kFromStereoDepth},
        {"second view's stereo sees wider", cameraAt(0.02, 0, 0), cameraAt(0, 0, 0), 3, 2, false,
         false, nan, 5.0, PointCandidate::kFromStereoDepth},
        {"stereo narrower than the two views", cameraAt(0, 0, 0), cameraAt(1.0, 0, 0), 2, 3, false,
         false, 5.0, nan, PointCandidate::kFromTwoRays},
        {"stereo depth 0 puts the point on the first image plane", cameraAt(0, 0, 0),
         cameraAt(0.02, 0, 0), 2, 3, false, false, 0.0, nan, 0},
        {"point on the second image plane", cameraAt(0, 0, 0), cameraAt(-0.7, -0.2, 5.0), 2, 3,
         false, true, 5.0, nan, 0},
        {"point on the first image plane", cameraAt(-0.7, -0.2, 5.0), cameraAt(0, 0, 0), 3, 2, true,
         false, nan, 5.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = view(1, c.first, c.firstKind);
        auto b = view(2, c.second, c.secondKind);
        const auto ra = seen(*a, kPoint), rb = seen(*b, kPoint);
        // A parallel ray: the other view's world ray expressed in this (unrotated) camera.
        const auto na = c.firstParallel ? rb : ra;
        const auto nb = c.secondParallel ? ra : rb;
        addKeypoint(*a, na[0], na[1], c.firstDepth);
        addKeypoint(*b, nb[0], nb[1], c.secondDepth);
        const std::vector<PointCandidate> out = triangulateOne(*a, *b);
        if (c.kind == 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, c.kind);
        EXPECT_LT(distance(out[0].worldPoint, kPoint), 1e-4);
    }
}

TEST(PointCandidates, ReferenceSelectorNamesTheHostView)
{
    auto a = view(1, cameraAt(0, 0, 0), 3);
    auto b = view(2, cameraAt(0.5, 0.1, 0), 3);
    const auto ra = seen(*a, kPoint), rb = seen(*b, kPoint);
    addKeypoint(*a, ra[0], ra[1]);
    addKeypoint(*a, ra[0], ra[1]);
    b->detectedKeypoints.keypoints.push_back({}); // keypoint 0 of b unused
    b->detectedKeypoints.descriptors.push_back({});
    addKeypoint(*b, rb[0], rb[1]);
    b->detectedKeypoints.keypoints[1].octave = 2;
    b->detectedKeypoints.keypoints[1].levelScale = 1.44f;
    a->detectedKeypoints.keypoints[1].octave = 2;
    a->detectedKeypoints.keypoints[1].levelScale = 1.44f;

    const bv::SparseConfig config;
    for (int32_t selector : {0, 1}) {
        SCOPED_TRACE(selector);
        std::vector<PointCandidate> out;
        bv::slam::triangulateMatchedKeypoints(*a, *b, *a, {KeypointPairMatch{1, 1, 0}}, config,
                                              &selector, out);
        ASSERT_EQ(out.size(), 1u);
        const PointCandidate& c = out[0];
        const Frame& host = selector == 0 ? *a : *b;
        const Frame& other = selector == 0 ? *b : *a;
        EXPECT_EQ(c.firstFrame, host.id);
        EXPECT_EQ(c.secondFrame, other.id);
        EXPECT_EQ(c.firstCamera, FeatureRef::kFrameCamera);
        EXPECT_EQ(c.firstKeypoint, 1);
        const BVVector3<double> inHost =
            host.inversePose * BVVector3<double>{kPoint[0], kPoint[1], kPoint[2]};
        EXPECT_NEAR(c.cameraPoint[0], inHost.x, 1e-4);
        EXPECT_NEAR(c.cameraPoint[2], inHost.z, 1e-4);
        const BVVector3<double> centre = host.pose.translation();
        const double hostDistance = distance(kPoint, {centre.x, centre.y, centre.z});
        EXPECT_NEAR(c.maxDistance, hostDistance * 1.44, 1e-3);
        EXPECT_NEAR(c.minDistance, c.maxDistance / 1.728, 1e-3);
    }
}

TEST(PointCandidates, BaselineRuleFollowsTheSecondCameraKind)
{
    const double nan = bv::slam::kNaN;
    struct Case {
        int32_t kind;
        double secondX; // second centre; the first is at the origin
        double medianDepth;
        bool passes;
    };
    const Case cases[] = {
        {1, 0.0, 5.0, true},  // no depth model: never too short
        {2, 0.0, nan, false}, // shorter than the stereo baseline
        {2, 0.1, nan, true},  // exactly the stereo baseline
        {3, 0.0, 5.0, false},
        {3, 0.06, 5.0, true}, // above 1 % of the median depth
        {3, 0.0, nan, true},  // no median depth
        {0, 0.0, 5.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SCOPED_TRACE(c.secondX);
        auto a = view(1, cameraAt(0, 0, 0), c.kind);
        auto b = view(2, cameraAt(c.secondX, 0, 0), c.kind);
        EXPECT_EQ(bv::slam::hasTriangulationBaseline(*a, *b, c.medianDepth), c.passes);
        std::vector<PointCandidate> out;
        const int32_t selector = 0;
        const uint64_t matches = bv::slam::createPointCandidates(bv::SparseConfig(), &selector, *a,
                                                                 *b, *a, {}, {}, c.medianDepth, out);
        if (!c.passes) {
            EXPECT_EQ(matches, 0u);
        }
    }
}

TEST(PointCandidates, DefaultRatioBoundNeverRejects)
{
    // One keypoint of a; two keypoints of b on its epipolar line, 5 and 6 bits away.
    Descriptor d{};
    d[0] = 0x1F; // the 5-bit one differs in these bits
    Descriptor six{};
    six[1] = 0x3F;
    const Vector3 farther{0.48, -0.32, 8.0}; // on a's ray through kPoint
    struct Case {
        float ratio;
        uint64_t matches;
    };
    const bv::SparseConfig defaults;
    ASSERT_EQ(bv::slam::triangulationMatchParams(defaults).ratio,
              std::numeric_limits<float>::max());
    for (const Case& c : {Case{defaults.triangulationMaxDistanceRatio(), 1}, Case{0.8f, 0}}) {
        SCOPED_TRACE(c.ratio);
        auto a = view(1, cameraAt(0, 0, 0), 3);
        auto b = view(2, cameraAt(0.5, 0, 0), 3);
        const auto ra = seen(*a, kPoint);
        addKeypoint(*a, ra[0], ra[1], bv::slam::kNaN, Descriptor{});
        const auto near = seen(*b, kPoint), far = seen(*b, farther);
        addKeypoint(*b, near[0], near[1], bv::slam::kNaN, d);
        addKeypoint(*b, far[0], far[1], bv::slam::kNaN, six);
        bv::SparseConfig config;
        config.triangulationMaxDistanceRatio() = c.ratio;
        std::vector<PointCandidate> out;
        const int32_t selector = 0;
        EXPECT_EQ(bv::slam::createPointCandidates(config, &selector, *a, *b, *a, {}, {}, bv::slam::kNaN,
                                                  out),
                  c.matches);
        EXPECT_EQ(out.size(), c.matches);
    }
}

TEST(PointCandidates, ObservedKeypointsAreMaskedByCamera)
{
    auto a = view(1, cameraAt(0, 0, 0), 3);
    for (int i = 0; i < 3; ++i)
        addKeypoint(*a, 0.0, 0.0);
    FeatureMatch own, other, outside;
    own.cameraIndex = FeatureRef::kFrameCamera;
    own.keypointIndex = 1;
    other.cameraIndex = 0; // a camera record's, not the frame's
    other.keypointIndex = 2;
    EXPECT_EQ(bv::slam::markObservedKeypoints(*a, {own, other}),
              (bv::slam::KeypointExclusion{false, true, false}));
    outside.cameraIndex = FeatureRef::kFrameCamera;
    outside.keypointIndex = 3;
    EXPECT_THROW(bv::slam::markObservedKeypoints(*a, {outside}), std::out_of_range);
}

TEST(PointCandidates, LevelScaleErrorsAreRangeErrors)
{
    auto a = view(1, cameraAt(0, 0, 0), 3);
    auto b = view(2, cameraAt(0.5, 0, 0), 3);
    const auto ra = seen(*a, kPoint), rb = seen(*b, kPoint);
    addKeypoint(*a, ra[0], ra[1]);
    addKeypoint(*b, rb[0], rb[1]);
    ASSERT_EQ(triangulateOne(*a, *b).size(), 1u);

    a->detectedKeypoints.keypoints[0].octave = 4; // past the four level scales
    EXPECT_THROW(triangulateOne(*a, *b), std::out_of_range);
    a->detectedKeypoints.keypoints[0].octave = 0;
    a->levelScales = {1.0}; // no step between levels
    EXPECT_THROW(triangulateOne(*a, *b), std::out_of_range);
    // Without a match nothing is read.
    std::vector<PointCandidate> out;
    const int32_t selector = 0;
    EXPECT_NO_THROW(bv::slam::triangulateMatchedKeypoints(*a, *b, *a, {}, bv::SparseConfig(),
                                                          &selector, out));
}

TEST(PointCandidates, NoiseFreeSceneGivesItsPoints)
{
    two_view_test::TwoViewOptions options;
    options.pointCount = 400;
    two_view_test::TwoViewScene scene(options);
    scene.a->id = FrameId{1, 1};
    scene.b->id = FrameId{1, 2};
    scene.a->cameraKind = scene.b->cameraKind = 3;
    scene.a->levelScales = {1.0, 1.2, 1.44, 1.728, 2.0736};
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        bv::SparseConfig config;
        config.triangulationSearchMode() = mode;
        std::vector<PointCandidate> out;
        const int32_t selector = 0;
        const uint64_t matches = bv::slam::createPointCandidates(
            config, &selector, *scene.a, *scene.b, *scene.a, {}, {}, bv::slam::kNaN, out);
        size_t correct = 0;
        for (const PointCandidate& c : out) {
            const int32_t truth = scene.truthA[size_t(c.firstKeypoint)];
            if (truth < 0 || truth != scene.truthB[size_t(c.secondKeypoint)])
                continue;
            const auto& x = scene.points[size_t(truth)];
            if (distance(c.worldPoint, {x[0], x[1], x[2]}) < 1e-3)
                ++correct;
        }
        // Every match of a noise-free scene survives the geometric tests and lands on its point.
        EXPECT_EQ(out.size(), matches);
        EXPECT_GE(correct, size_t(0.99 * double(out.size())));
        EXPECT_GT(correct, 0u);
    }
    // A second-view keypoint stays reserved for the first query that ranks it best, so the
    // strategies that offer many candidates per query lose points in a crowded image; the
    // descriptor index offers few and finds nearly all.
    bv::SparseConfig indexed;
    indexed.triangulationSearchMode() = 2;
    std::vector<PointCandidate> out;
    const int32_t selector = 0;
    bv::slam::createPointCandidates(indexed, &selector, *scene.a, *scene.b, *scene.a, {}, {},
                                    bv::slam::kNaN, out);
    EXPECT_GE(out.size(), size_t(0.9 * options.pointCount));
}

} // namespace point_candidates_test
