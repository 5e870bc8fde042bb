// The three epipolar strategies on two synthetic views of known points with distractors: true
// pairs only, agreement between strategies, triangulation back to the points, the rotation
// filter, the camera-record twins and the indexed strategy on pools of several sizes.

#include "two_view_scene.h"

#include "base/threads/ThreadPool.h"
#include "features/matching/HammingDistance.h"
#include "slam/geometry/CameraPair.h"
#include "slam/geometry/TwoViewMatrices.h"
#include "slam/matching/EpipolarMatching.h"

#include <cpuaffinity/ScopedCpuAffinity.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>

namespace {

using bv::slam::Frame;
using two_view_test::TwoViewOptions;
using two_view_test::TwoViewScene;
using two_view_test::kFocal;
using two_view_test::kHeight;
using two_view_test::kWidth;
using two_view_test::recordOf;
using bv::slam::KeypointMatchParams;
using bv::slam::KeypointPairMatch;

using PairSet = std::set<std::pair<uint64_t, uint64_t>>;

KeypointMatchParams sceneParams()
{
    KeypointMatchParams p;
    // Half width of the search band in pixels, before scaling: exhaustiveByHand keeps a candidate
    // whose distance to the epipolar line is below levelScale * bandFactor, so at a levelScale of
    // 1 the band reaches just under 2 pixels to each side.
    p.bandFactor = 2.0f;
    // Counted in bits out of the 256 of a 32-byte descriptor. True pairs differ by at most 10, so
    // this limit never decides against them.
    p.distanceLimit = 50;
    // The best distance divided by the second best must stay below this: a best of 10 passes
    // beside a second of 13 (0.77) and fails beside a second of 12 (0.83).
    p.ratio = 0.8f;
    p.neighbourCount = 4;
    return p;
}

// Reduces matches to query and index for comparisons as sets. Cost, order and repeats are lost, so
// tests that care about those use expectSameMatches instead.
PairSet pairsOf(const std::vector<KeypointPairMatch>& matches)
{
    PairSet s;
    for (const KeypointPairMatch& m : matches)
        s.insert({m.query, m.index});
    return s;
}

// One pair for each scene point, which is the right count only when nothing is excluded and both
// views show every point.
size_t truePairCount(const TwoViewScene& scene)
{
    return scene.points.size();
}

// Checks matches against the scene's labels: truthA and truthB give for each keypoint the position
// of its point in scene.points, or a negative number for a distractor. It does not check that all
// pairs were found, so callers compare counts themselves.
void expectOnlyTruePairs(const TwoViewScene& scene, const std::vector<KeypointPairMatch>& matches)
{
    for (const KeypointPairMatch& m : matches) {
        // Fatal because the lines below use both numbers as subscripts. In a helper, ASSERT leaves
        // only the helper, and the calling test goes on.
        ASSERT_LT(m.query, scene.truthA.size());
        ASSERT_LT(m.index, scene.truthB.size());
        // Needed beside the equality below, which two distractors carrying the same negative label
        // would satisfy.
        EXPECT_GE(scene.truthA[m.query], 0) << "distractor matched";
        EXPECT_EQ(scene.truthA[m.query], scene.truthB[m.index]);
        // Much tighter than the distanceLimit of 50: it is the largest difference the scene puts
        // between the two descriptors of one point.
        EXPECT_LE(m.cost, 10u);
    }
}

// Builds the 3x4 matrix K[R|t] that takes a world point to pixels, in the form
// cv::triangulatePoints expects. It has to start from the inverse pose, since the pose itself maps
// the other way.
cv::Matx34d projectionMatrix(const Frame& f)
{
    const Pose3d& p = f.inversePose; // camera from world
    cv::Matx34d rt;
    for (int r = 0; r < 3; ++r) {
        // The pose is stored column by column, three numbers each, with the translation as the
        // fourth column: row 1, column 2 of the rotation is m[7], and the translation of row 1 is
        // m[10].
        for (int c = 0; c < 3; ++c)
            rt(r, c) = p.m[size_t(c * 3 + r)];
        rt(r, 3) = p.m[size_t(9 + r)];
    }
    // Both views share one focal length and have the principal point at the image centre.
    // Triangulation lands on the scene points only while this agrees with how the scene projects
    // them.
    const cv::Matx33d k(kFocal, 0.0, kWidth / 2.0, 0.0, kFocal, kHeight / 2.0, 0.0, 0.0, 1.0);
    return k * rt;
}

TEST(EpipolarMatchingScene, EachStrategyFindsTheTruePairsOnly)
{
    const TwoViewScene scene;
    const KeypointMatchParams params = sceneParams();
    std::vector<KeypointPairMatch> exhaustive, grid, indexed;
    // The two empty lists mean that no keypoint is excluded on either side.
    ASSERT_TRUE(bv::slam::matchEpipolarExhaustive(params, *scene.a, *scene.b, {}, {}, exhaustive));
    ASSERT_TRUE(bv::slam::matchEpipolarGrid(params, *scene.a, *scene.b, {}, {}, grid));
    ASSERT_TRUE(bv::slam::matchEpipolarIndexed(params, *scene.a, *scene.b, {}, {}, indexed));
    expectOnlyTruePairs(scene, exhaustive);
    expectOnlyTruePairs(scene, grid);
    expectOnlyTruePairs(scene, indexed);
    // Exact projections and descriptors ≤ 10 bits apart: every point is found by the
    // exhaustive and grid strategies; the index misses a few.
    EXPECT_EQ(exhaustive.size(), truePairCount(scene));
    // With the exhaustive count fixed above, equality of the sets carries completeness over to the
    // grid strategy.
    EXPECT_EQ(pairsOf(grid), pairsOf(exhaustive));
    // The indexed search may miss pairs but must not invent any, so it is held to a subset of the
    // exhaustive result plus a minimum count.
    const PairSet all = pairsOf(exhaustive);
    for (const auto& pair : pairsOf(indexed))
        EXPECT_TRUE(all.count(pair));
    // Multiplying before dividing keeps the integer floor at 80 percent: 300 points ask for 240
    // matches, whereas 8 / 10 taken first would be 0.
    EXPECT_GE(indexed.size(), truePairCount(scene) * 8 / 10);
    // Output in query order.
    EXPECT_TRUE(std::is_sorted(exhaustive.begin(), exhaustive.end(),
                               [](const KeypointPairMatch& x, const KeypointPairMatch& y) {
                                   return x.query < y.query;
                               }));
}

TEST(EpipolarMatchingScene, TriangulatedPairsLandOnTheirPoints)
{
    const TwoViewScene scene;
    std::vector<KeypointPairMatch> matches;
    ASSERT_TRUE(bv::slam::matchEpipolarGrid(sceneParams(), *scene.a, *scene.b, {}, {}, matches));
    // One column for each match, x in row 0 and y in row 1, with column n of both matrices
    // belonging to matches[n]. The results come back in the same column order.
    cv::Mat first(2, int(matches.size()), CV_64F), second(2, int(matches.size()), CV_64F);
    for (size_t n = 0; n < matches.size(); ++n) {
        const bv::KeyPoint& ka = scene.a->detectedKeypoints.keypoints[matches[n].query];
        const bv::KeyPoint& kb = scene.b->detectedKeypoints.keypoints[matches[n].index];
        first.at<double>(0, int(n)) = ka.x;
        first.at<double>(1, int(n)) = ka.y;
        second.at<double>(0, int(n)) = kb.x;
        second.at<double>(1, int(n)) = kb.y;
    }
    cv::Mat homogeneous;
    cv::triangulatePoints(projectionMatrix(*scene.a), projectionMatrix(*scene.b), first, second,
                          homogeneous);
    // at<double> below reads raw elements and needs a CV_64F matrix, so the type is fixed here
    // whatever triangulatePoints produced.
    homogeneous.convertTo(homogeneous, CV_64F);
    for (size_t n = 0; n < matches.size(); ++n) {
        // The label is used as a subscript, so the query must not be a distractor;
        // EachStrategyFindsTheTruePairsOnly checks that for the same default scene and parameters.
        const auto& truth = scene.points[size_t(scene.truthA[matches[n].query])];
        // The points are homogeneous and defined only up to scale, so each axis is divided by the
        // fourth component: (2, 4, 10, 2) stands for the point (1, 2, 5).
        const double w = homogeneous.at<double>(3, int(n));
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(homogeneous.at<double>(axis, int(n)) / w, truth[size_t(axis)], 1e-3);
    }
}

TEST(EpipolarMatchingScene, RotationCheckKeepsTheDominantBins)
{
    TwoViewOptions options;
    // Both bin numbers fit bins 30 degrees wide: 30 / 30 = 1 and 210 / 30 = 7. The two groups
    // therefore fall well apart, and the small one cannot pass for a neighbour of the large one.
    options.rotation = 30.0f;       // bin 1 for the consistent pairs
    options.oddRotationShare = 0.03; // these turn by 210 degrees: bin 7
    options.randomOrientation = false;
    const TwoViewScene scene(options);
    KeypointMatchParams params = sceneParams();
    std::vector<KeypointPairMatch> unfiltered, filtered;
    ASSERT_TRUE(bv::slam::matchEpipolarExhaustive(params, *scene.a, *scene.b, {}, {}, unfiltered));
    // The only difference between the two runs, so whatever disappears was removed by the rotation
    // filter.
    params.checkRotation = true;
    ASSERT_TRUE(bv::slam::matchEpipolarExhaustive(params, *scene.a, *scene.b, {}, {}, filtered));
    // Built from the unfiltered matches and the scene's own record of oddly turned points. The
    // filter must drop exactly those, and losing a consistent pair fails the test too.
    PairSet expected;
    for (const KeypointPairMatch& m : unfiltered)
        if (!scene.oddRotation[size_t(scene.truthA[m.query])])
            expected.insert({m.query, m.index});
    // Without at least one odd pair among the unfiltered matches, a filter that did nothing would
    // pass the comparison below.
    ASSERT_LT(expected.size(), unfiltered.size());
    EXPECT_EQ(pairsOf(filtered), expected);
}

TEST(EpipolarMatchingScene, ExcludedKeypointsAreLeftOut)
{
    const TwoViewScene scene;
    const KeypointMatchParams params = sceneParams();
    // One flag for each keypoint, in keypoint order. The strides of 2 and 3 differ so that pairs
    // lose the first keypoint, the second, both or neither.
    std::vector<bool> excludedA(scene.truthA.size(), false), excludedB(scene.truthB.size(), false);
    for (size_t i = 0; i < excludedA.size(); i += 2)
        excludedA[i] = true;
    for (size_t j = 0; j < excludedB.size(); j += 3)
        excludedB[j] = true;
    std::vector<KeypointPairMatch> matches;
    ASSERT_TRUE(bv::slam::matchEpipolarGrid(params, *scene.a, *scene.b, excludedA, excludedB,
                                            matches));
    // Counts the points whose keypoints are both still allowed. A point excluded in one view only
    // must yield no match at all, not a match to some other keypoint.
    size_t expected = 0;
    for (size_t i = 0; i < excludedA.size(); ++i) {
        if (excludedA[i] || scene.truthA[i] < 0)
            continue;
        // Finds the keypoint of b that shows the same point. This relies on every labelled point
        // of a having a keypoint in b, because the result is used as a subscript at once.
        const auto j = std::find(scene.truthB.begin(), scene.truthB.end(), scene.truthA[i]);
        expected += excludedB[size_t(j - scene.truthB.begin())] ? 0 : 1;
    }
    for (const KeypointPairMatch& m : matches) {
        EXPECT_FALSE(excludedA[m.query]);
        EXPECT_FALSE(excludedB[m.index]);
    }
    expectOnlyTruePairs(scene, matches);
    EXPECT_EQ(matches.size(), expected);
    // No count is asked of the indexed strategy, which may miss pairs; only the exclusions and the
    // truth of its matches are checked.
    std::vector<KeypointPairMatch> indexed;
    ASSERT_TRUE(bv::slam::matchEpipolarIndexed(params, *scene.a, *scene.b, excludedA, excludedB,
                                               indexed));
    for (const KeypointPairMatch& m : indexed)
        EXPECT_FALSE(excludedA[m.query] || excludedB[m.index]);
    expectOnlyTruePairs(scene, indexed);
}

TEST(EpipolarMatchingScene, CameraRecordsMatchLikeTheirFrames)
{
    TwoViewOptions options;
    options.pointCount = 300;
    const TwoViewScene scene(options);
    const Frame::ImageData ra = recordOf(*scene.a), rb = recordOf(*scene.b);
    KeypointMatchParams params = sceneParams();
    // Switched on so that the comparison also covers the orientations the records carry, not just
    // positions and descriptors.
    params.checkRotation = true;
    std::vector<KeypointPairMatch> fromFrames, fromRecords;
    using Matcher = bool (*)(const KeypointMatchParams&, const Frame&, const Frame&,
                             const std::vector<bool>&, const std::vector<bool>&,
                             std::vector<KeypointPairMatch>&);
    using RecordMatcher = bool (*)(const KeypointMatchParams&, const Frame::ImageData&,
                                   const Frame::ImageData&, const std::vector<bool>&,
                                   const std::vector<bool>&, std::vector<KeypointPairMatch>&);
    // The strategy names are overloaded, and the pointer types in this array pick the frame
    // version and the record version. Default arguments are not part of a function pointer's type,
    // so each strategy needs overloads with exactly these six parameters; an optional pool added
    // to them would stop this from compiling.
    const std::pair<Matcher, RecordMatcher> twins[] = {
        {bv::slam::matchEpipolarExhaustive, bv::slam::matchEpipolarExhaustive},
        {bv::slam::matchEpipolarGrid, bv::slam::matchEpipolarGrid},
        {bv::slam::matchEpipolarIndexed, bv::slam::matchEpipolarIndexed}};
    for (const auto& twin : twins) {
        ASSERT_TRUE(twin.first(params, *scene.a, *scene.b, {}, {}, fromFrames));
        ASSERT_TRUE(twin.second(params, ra, rb, {}, {}, fromRecords));
        // Fatal, since the loop below subscripts both lists up to the length of the first.
        ASSERT_EQ(fromFrames.size(), fromRecords.size());
        for (size_t n = 0; n < fromFrames.size(); ++n) {
            EXPECT_EQ(fromFrames[n].query, fromRecords[n].query);
            EXPECT_EQ(fromFrames[n].index, fromRecords[n].index);
            EXPECT_EQ(fromFrames[n].cost, fromRecords[n].cost);
        }
    }
}

// Every fifth keypoint of the first view and every fourth of the second (from the second) excluded.
void excludeEveryFewKeypoints(const TwoViewScene& scene, std::vector<bool>& excludedA,
                              std::vector<bool>& excludedB)
{
    // assign clears whatever the vectors held, so they can be reused between calls.
    excludedA.assign(scene.truthA.size(), false);
    excludedB.assign(scene.truthB.size(), false);
    for (size_t i = 0; i < excludedA.size(); i += 5)
        excludedA[i] = true;
    // Marks 1, 5, 9 and so on in b, against 0, 5, 10 in a. Some pairs thus lose one side and
    // others lose the other.
    for (size_t j = 1; j < excludedB.size(); j += 4)
        excludedB[j] = true;
}

// Loose limits that keep many candidates a query, for comparing the searches run on one CPU and
// on several.
KeypointMatchParams crowdedBandParams(float bandFactor)
{
    KeypointMatchParams params = sceneParams();
    // At 40 the band is twenty times as wide as in sceneParams, which fills it with keypoints that
    // have nothing to do with the query.
    params.bandFactor = bandFactor;
    params.distanceLimit = 120;
    // A best of 90 beside a second of 100 passes here and would fail the 0.8 of sceneParams, so
    // close rankings reach the output, where a difference between runs would show.
    params.ratio = 0.97f;
    return params;
}

// The indexed strategy with its descriptor search on pools of 1 to 7 workers gives the matches
// of the search on the caller, in the same order: with reuse, without it (a candidate taken by
// an earlier query is passed over), with exclusions, with the rotation filter, and on camera
// records.
TEST(EpipolarMatchingScene, IndexedMatchesDoNotDependOnTheWorkerCount)
{
    TwoViewOptions turned;
    turned.rotation = 30.0f;
    turned.oddRotationShare = 0.05;
    const TwoViewScene plain, rotated(turned);
    // Created once and used by every case below, so each pool also has to give right results after
    // earlier searches have run on it.
    std::vector<bv::ThreadPool::Ptr> pools;
    for (const int workers : {1, 2, 4, 7})
        pools.push_back(bv::ThreadPool::create("epipolar test", workers));

    // The scene pointers refer to the two locals above, which outlive the table.
    struct Case {
        const char* what;
        const TwoViewScene* scene;
        bool allowReuse;
        bool checkRotation;
        bool exclude;
    };
    // The last row has exclusions switched on as well, so filter, exclusions and the ban on reuse
    // are also tried together.
    const Case cases[] = {
        {"reuse", &plain, true, false, false},
        {"no reuse", &plain, false, false, false},
        {"exclusions, no reuse", &plain, false, false, true},
        {"rotation filter", &rotated, true, true, false},
        {"rotation filter, no reuse", &rotated, false, true, true},
    };
    for (const Case& c : cases) {
        const TwoViewScene& scene = *c.scene;
        KeypointMatchParams params = sceneParams();
        params.allowReuse = c.allowReuse;
        params.checkRotation = c.checkRotation;
        params.neighbourCount = 6; // several candidates a query: more of them taken in turn
        // Left empty when the case has no exclusions, which the matchers take as nothing excluded.
        std::vector<bool> excludedA, excludedB;
        if (c.exclude)
            excludeEveryFewKeypoints(scene, excludedA, excludedB);
        const Frame::ImageData ra = recordOf(*scene.a), rb = recordOf(*scene.b);
        // The serial results come from calls without a pool and are the reference for every pool
        // size in this case.
        std::vector<KeypointPairMatch> serial, serialRecords, split;
        ASSERT_TRUE(bv::slam::matchEpipolarIndexed(params, *scene.a, *scene.b, excludedA,
                                                   excludedB, serial))
            << c.what;
        ASSERT_TRUE(bv::slam::matchEpipolarIndexed(params, ra, rb, excludedA, excludedB,
                                                   serialRecords))
            << c.what;
        // Keeps the case from passing on empty or tiny results, where order and reuse would hardly
        // be tested.
        ASSERT_GT(serial.size(), 100u) << c.what;
        for (const bv::ThreadPool::Ptr& pool : pools) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << pool->threadCount() << " workers");
            for (const bool records : {false, true}) {
                // Three made-up matches are put in first. A matcher that appended to its output
                // instead of replacing it would return three too many and fail the size check.
                split.assign(3, KeypointPairMatch{7, 7, 7});
                if (records)
                    ASSERT_TRUE(bv::slam::matchEpipolarIndexed(params, ra, rb, excludedA,
                                                               excludedB, split, pool.get()));
                else
                    ASSERT_TRUE(bv::slam::matchEpipolarIndexed(
                        params, *scene.a, *scene.b, excludedA, excludedB, split, pool.get()));
                const std::vector<KeypointPairMatch>& expected = records ? serialRecords : serial;
                ASSERT_EQ(split.size(), expected.size()) << (records ? "records" : "frames");
                for (size_t n = 0; n < split.size(); ++n) {
                    EXPECT_EQ(split[n].query, expected[n].query) << n;
                    EXPECT_EQ(split[n].index, expected[n].index) << n;
                    EXPECT_EQ(split[n].cost, expected[n].cost) << n;
                }
            }
        }
    }
    // A set without an index is refused with a pool as without one.
    Frame unindexed = *plain.b;
    // Done on a copy of the frame, so only this one lacks an index.
    unindexed.detectedKeypoints.descriptorIndex.reset();
    std::vector<KeypointPairMatch> matches;
    // EXPECT_THROW sees only what leaves the call itself, so the refusal must reach the calling
    // thread even though a pool is supplied.
    EXPECT_THROW(bv::slam::matchEpipolarIndexed(sceneParams(), *plain.a, unindexed, {}, {},
                                                matches, pools.back().get()),
                 std::invalid_argument);
}

// The exhaustive rule candidate by candidate, as the header states it, for frames without
// second-camera partners and with reuse: every keypoint of b away from the epipole and inside the
// band of the query's epipolar line, then the distance limit and the ratio test.
std::vector<KeypointPairMatch> exhaustiveByHand(const KeypointMatchParams& params, const Frame& a,
                                                const Frame& b, const std::vector<bool>& excludedA,
                                                const std::vector<bool>& excludedB)
{
    Eigen::Matrix3d f;
    // f takes a pixel of a to its epipolar line in b. The order of poses and intrinsics matters:
    // swapped, it would give lines in a.
    bv::fundamentalFromPoses(a.pose, b.pose, a.primaryIntrinsics, b.primaryIntrinsics, f);
    const Eigen::Vector2d epipole = bv::projectCameraCentre(a.pose, b.pose, b.primaryIntrinsics);
    const auto& ka = a.detectedKeypoints.keypoints;
    const auto& kb = b.detectedKeypoints.keypoints;
    // Larger than any real distance, which is at most 256, so the first candidate always becomes
    // the best. It also marks that no second candidate was seen.
    const uint32_t none = std::numeric_limits<uint32_t>::max();
    std::vector<KeypointPairMatch> out;
    for (size_t i = 0; i < ka.size(); ++i) {
        if (!excludedA.empty() && excludedA[i])
            continue;
        // The line as coefficients: pixels (x, y) of b with l.x * x + l.y * y + l.z = 0 lie on it.
        const Eigen::Vector3d l = f * Eigen::Vector3d(ka[i].x, ka[i].y, 1.0);
        uint32_t best = none, second = none;
        uint64_t bestIndex = KeypointPairMatch::kNone;
        for (size_t j = 0; j < kb.size(); ++j) {
            if (!excludedB.empty() && excludedB[j])
                continue;
            const double dx = epipole.x() - kb[j].x, dy = epipole.y() - kb[j].y;
            // All epipolar lines run through the epipole, so close to it the band test tells
            // nothing. The radius left out is 10 * sqrt(levelScale) pixels: 10 at a scale of 1, 20
            // at a scale of 4.
            if (100.0 * double(kb[j].levelScale) > dx * dx + dy * dy)
                continue;
            // Distance from point to line in pixels. For l = (3, 4, -10) and the keypoint (2, 6)
            // it is |6 + 24 - 10| / 5 = 4: outside a band of 2, inside a band of 40.
            const double distance = std::abs(l.x() * kb[j].x + l.y() * kb[j].y + l.z()) /
                                    std::sqrt(l.x() * l.x() + l.y() * l.y());
            // Written as a negated "less than" so that a NaN or infinite distance, from a line
            // whose x and y coefficients are both 0, is rejected as well.
            if (!(distance < double(kb[j].levelScale * params.bandFactor)))
                continue;
            const uint32_t d = bv::hammingDistance(a.detectedKeypoints.descriptors[i].data(),
                                                   b.detectedKeypoints.descriptors[j].data(), 32);
            // Strict, so on a tie the earlier keypoint stays best and the later one becomes
            // second. Distances 12, 9, 9 end with best 9 and second 9, and the ratio of 1 then
            // rejects the query.
            if (d < best) {
                // The old best has to move down before it is overwritten, or the ratio test would
                // lose the true runner-up.
                second = best;
                best = d;
                bestIndex = j;
            } else if (d < second) {
                second = d;
            }
        }
        if (bestIndex == KeypointPairMatch::kNone || best > params.distanceLimit)
            continue;
        // A lone candidate passes without a ratio test. When best and second are both 0 the
        // quotient is NaN, the comparison is false and the query is dropped as ambiguous.
        if (second != none && !(params.ratio > float(best) / float(second)))
            continue;
        out.push_back({i, bestIndex, best});
    }
    return out;
}

// Compares element by element, so order counts as well as content. The size check is fatal because
// the loop subscripts both lists.
void expectSameMatches(const std::vector<KeypointPairMatch>& got,
                       const std::vector<KeypointPairMatch>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n].query, expected[n].query) << n;
        EXPECT_EQ(got[n].index, expected[n].index) << n;
        EXPECT_EQ(got[n].cost, expected[n].cost) << n;
    }
}

// The exhaustive strategy scans its queries on several threads when the process may use several
// CPUs: its matches, in order, are those of the rule applied candidate by candidate, and those of
// the scan on one CPU, with a narrow and a wide band (many candidates a query, so the ranking
// and the ratio test decide), with exclusions and with the rotation filter.
TEST(EpipolarMatchingScene, ExhaustiveMatchesDoNotDependOnTheCpuCount)
{
    TwoViewOptions turned;
    turned.rotation = 30.0f;
    turned.oddRotationShare = 0.05;
    const TwoViewScene plain, rotated(turned);
    struct Case {
        const char* what;
        const TwoViewScene* scene;
        float bandFactor;
        bool checkRotation;
        bool exclude;
    };
    const Case cases[] = {
        {"narrow band", &plain, 2.0f, false, false},
        {"wide band", &plain, 40.0f, false, false},
        {"wide band, exclusions", &plain, 40.0f, false, true},
        {"rotation filter", &rotated, 40.0f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TwoViewScene& scene = *c.scene;
        // allowReuse stays as sceneParams leaves it: exhaustiveByHand lets several queries take
        // the same keypoint and could not stand in for a search without reuse.
        KeypointMatchParams params = crowdedBandParams(c.bandFactor);
        params.checkRotation = c.checkRotation;
        std::vector<bool> excludedA, excludedB;
        if (c.exclude)
            excludeEveryFewKeypoints(scene, excludedA, excludedB);
        std::vector<KeypointPairMatch> split, serial;
        // Runs first, under the CPU set the process came with, so that it can use several threads
        // where there are several CPUs.
        const bool found = bv::slam::matchEpipolarExhaustive(params, *scene.a, *scene.b,
                                                             excludedA, excludedB, split);
        {
            // The inner braces end this object's life before the next case, whose first scan must
            // not run under the narrowed CPU set.
            const testaffinity::ScopedCpuAffinity one(1);
            // If the narrowing had not taken hold, both scans would have run alike and their
            // agreement would prove nothing.
            ASSERT_TRUE(one.narrowed());
            EXPECT_EQ(bv::slam::matchEpipolarExhaustive(params, *scene.a, *scene.b, excludedA,
                                                        excludedB, serial),
                      found);
        }
        ASSERT_GT(split.size(), 100u);
        expectSameMatches(split, serial);
        // exhaustiveByHand has no rotation filter, so the filtered case is compared with the
        // one-CPU scan alone.
        if (!c.checkRotation)
            expectSameMatches(split, exhaustiveByHand(params, *scene.a, *scene.b, excludedA,
                                                      excludedB));
    }
}

// The grid strategy gathers the candidates of runs of queries on several threads when the process
// may use several CPUs, then ranks them query by query: its matches, in order, are those of the
// search on one CPU, with reuse and without it (a candidate taken by an earlier query, or by an
// earlier best of the same query, is passed over), with a wide band (many candidates a query),
// with exclusions, with the rotation filter and on camera records.
TEST(EpipolarMatchingScene, GridMatchesDoNotDependOnTheCpuCount)
{
    TwoViewOptions turned;
    turned.rotation = 30.0f;
    turned.oddRotationShare = 0.05;
    const TwoViewScene plain, rotated(turned);
    struct Case {
        const char* what;
        const TwoViewScene* scene;
        float bandFactor;
        bool allowReuse;
        bool checkRotation;
        bool exclude;
        bool records;
    };
    // Reuse is off in four rows because there the outcome of a query depends on what earlier
    // queries took, which is where a wrong order between threads would show.
    const Case cases[] = {
        {"narrow band", &plain, 2.0f, true, false, false, false},
        {"wide band", &plain, 40.0f, true, false, false, false},
        {"narrow band, no reuse", &plain, 0.5f, false, false, false, false},
        {"wide band, no reuse", &plain, 40.0f, false, false, false, false},
        {"wide band, exclusions, no reuse", &plain, 40.0f, false, false, true, false},
        {"rotation filter, no reuse", &rotated, 40.0f, false, true, false, false},
        {"records, exclusions", &plain, 40.0f, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TwoViewScene& scene = *c.scene;
        KeypointMatchParams params = crowdedBandParams(c.bandFactor);
        params.allowReuse = c.allowReuse;
        params.checkRotation = c.checkRotation;
        std::vector<bool> excludedA, excludedB;
        if (c.exclude)
            excludeEveryFewKeypoints(scene, excludedA, excludedB);
        const Frame::ImageData ra = recordOf(*scene.a), rb = recordOf(*scene.b);
        // Both runs go through this one function, so they differ only in the CPUs available. The
        // output is filled with made-up matches first to show that the matcher replaces it.
        const auto run = [&](std::vector<KeypointPairMatch>& out) {
            out.assign(3, KeypointPairMatch{7, 7, 7});
            return c.records
                       ? bv::slam::matchEpipolarGrid(params, ra, rb, excludedA, excludedB, out)
                       : bv::slam::matchEpipolarGrid(params, *scene.a, *scene.b, excludedA,
                                                     excludedB, out);
        };
        std::vector<KeypointPairMatch> split, serial;
        const bool found = run(split);
        {
            const testaffinity::ScopedCpuAffinity one(1);
            ASSERT_TRUE(one.narrowed());
            // The return value must not depend on the CPU count either.
            EXPECT_EQ(run(serial), found);
        }
        ASSERT_GT(split.size(), 100u);
        expectSameMatches(split, serial);
    }
}

} // namespace
