// The three map-point searches on a synthetic sparse map (500 landmarks, 3 posed keyframes, a
// 640 x 480 live frame with distractors): nearly every visible landmark found, no wrong pair, no
// keypoint twice, the pairs give back the live pose, and warm searches allocate nothing (counted
// on the searching thread: the World's own workers start up beside it).

#include "counting_operator_new.h"
#include "kvslam/SparseMapScene.h"
#include "slam/matching/LocalMapMatching.h"
#include "slam/matching/ReferenceProjection.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;

// Measured against the visible landmarks, not the keypoints or the pairs returned. With 400
// visible, at least 380 must be paired correctly, so a search that returns a few perfect pairs
// still fails.
constexpr double kSceneMinFoundShare = 0.95;
constexpr double kScenePoseTranslationTolerance = 0.01; // metres
constexpr double kScenePoseRotationToleranceDegrees = 0.5;
constexpr double kSceneRadiansToDegrees = 180.0 / 3.14159265358979323846;

enum class SceneSearch { CandidateList, KeyframeByKeyframe, ReferenceKeyframes };

std::string sceneSearchName(SceneSearch s)
{
    switch (s) {
    case SceneSearch::CandidateList:
        return "candidate list";
    case SceneSearch::KeyframeByKeyframe:
        return "keyframe by keyframe";
    case SceneSearch::ReferenceKeyframes:
        return "reference keyframes";
    }
    return "";
}

// The state a search keeps between calls, emptied (capacity kept) before each.
struct SceneSearchState {
    bv::slam::FeatureRefSet landmarks;
    // One bit per live keypoint, packed into 32-bit words. The size is rounded up, so 33 keypoints
    // need two words.
    std::vector<uint32_t> used;
    std::vector<FeatureMatch> out;
    // One entry per live keypoint, filled only by the reference keyframe search. runSceneSearch
    // copies its matched entries to `out`, so the tests read all three searches in the same way.
    std::vector<bv::slam::LiveAssociation> table;
    // Moved from by the reference keyframe search, so it has to be filled again before each such
    // run. The other two searches leave it alone.
    std::vector<bv::slam::FrameId> references; // the reference list the next search takes over
};

// Runs the search and returns its (keypoint, landmark) pairs in `state.out`.
void runSceneSearch(SceneSearch search, kvslam::SparseMapScene& scene, SceneSearchState& state)
{
    const size_t keypoints = scene.live->detectedKeypoints.keypoints.size();
    state.landmarks.emptyForReuse();
    state.used.assign((keypoints + 31) / 32, 0u);
    state.out.clear();
    const bv::slam::PointSearchParams params;
    switch (search) {
    case SceneSearch::CandidateList:
        bv::slam::searchLocalMapPoints(scene.config, *scene.world, scene.keyframeIds, params,
                                       *scene.live, *scene.live, state.landmarks, state.used,
                                       state.out, true, false);
        break;
    case SceneSearch::KeyframeByKeyframe:
        bv::slam::matchKeyframePoints(*scene.world, scene.keyframeIds, params, *scene.live,
                                      *scene.live, state.landmarks, state.used, state.out);
        break;
    case SceneSearch::ReferenceKeyframes:
        state.table.assign(keypoints, bv::slam::LiveAssociation{});
        // The search takes the list over: hand it the state's copy (made before counting).
        bv::slam::projectKeyframePointsIntoLiveFrame(
            scene.config, *scene.world, std::move(state.references), *scene.live,
            Pose3d::identity(), 1.0, state.landmarks, state.table);
        // The table is indexed by live keypoint and most callers want a plain list. A negative
        // keypointIndex marks an entry without a match, which is skipped here.
        for (const bv::slam::LiveAssociation& a : state.table)
            if (a.keypointIndex >= 0)
                state.out.push_back(a.match);
        break;
    }
}

// The camera-from-world pose that cv::solvePnPRansac finds for the pairs, compared with the
// live frame's: translation error (metres) and rotation error (degrees).
std::pair<double, double> poseErrorOfPairs(const kvslam::SparseMapScene& scene,
                                           const std::vector<FeatureMatch>& pairs)
{
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    for (const FeatureMatch& m : pairs) {
        const bv::slam::Vector3 x = scene.worldPoint(m.feature);
        object.emplace_back(float(x[0]), float(x[1]), float(x[2]));
        const bv::KeyPoint& k = scene.live->detectedKeypoints.keypoints[size_t(m.keypointIndex)];
        image.emplace_back(k.x, k.y);
    }
    const std::vector<double> k = scene.cameraMatrix();
    // The matrix header only points at the numbers in `k`, so `k` must outlive `camera`. The
    // const_cast is there because this constructor takes a non-const pointer; the solver only
    // reads the matrix.
    const cv::Mat camera(3, 3, CV_64F, const_cast<double*>(k.data()));
    cv::Mat rvec;
    cv::Mat tvec;
    // RANSAC runs at most 200 iterations with a 2 pixel inlier threshold. If it finds no pose,
    // both errors come back as 1e9, far above either tolerance, so the caller's checks fail
    // without a separate success flag.
    if (!cv::solvePnPRansac(object, image, camera, cv::noArray(), rvec, tvec, false, 200, 2.0f,
                            0.999))
        return {1e9, 1e9};
    cv::Mat r;
    cv::Rodrigues(rvec, r);
    const Pose3d& truth = scene.live->inversePose;
    // The sum of element-wise products is the trace of RᵀT, which equals 1 + 2·cos(angle) for the
    // rotation between the two. At 0.5 degrees it is about 2.999924. The clamp below keeps
    // rounding from pushing the cosine past 1, where acos would give NaN.
    double trace = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            trace += r.at<double>(i, j) * truth.r(i, j);
    const double angle = std::acos(std::min(1.0, std::max(-1.0, (trace - 1.0) / 2.0)));
    const double dx = tvec.at<double>(0) - truth.m[9];
    const double dy = tvec.at<double>(1) - truth.m[10];
    const double dz = tvec.at<double>(2) - truth.m[11];
    return {std::sqrt(dx * dx + dy * dy + dz * dz), angle * kSceneRadiansToDegrees};
}

// The parameter is the search to run and whether the scene has a second camera.
class MapPointSearchScene : public ::testing::TestWithParam<std::tuple<SceneSearch, bool>>
{
};

TEST_P(MapPointSearchScene, FindsTheVisibleLandmarksWithoutAWrongPair)
{
    const SceneSearch search = std::get<0>(GetParam());
    kvslam::SparseMapOptions options;
    options.secondCamera = std::get<1>(GetParam());
    kvslam::SparseMapScene scene(options);
    // Guards the share check further down: with hardly any visible landmarks, 95 percent of them
    // would prove little.
    ASSERT_GT(scene.visibleLandmarks.size(), 300u);
    SceneSearchState state;
    state.references = scene.keyframeIds;
    runSceneSearch(search, scene, state);

    std::set<int32_t> keypoints;
    size_t correct = 0;
    for (const FeatureMatch& m : state.out) {
        EXPECT_TRUE(keypoints.insert(m.keypointIndex).second)
            << "keypoint " << m.keypointIndex << " twice";
        // A negative index turns into a huge size_t here, so this one check stops both ends of the
        // range before `truth` is indexed.
        ASSERT_LT(size_t(m.keypointIndex), scene.truth.size());
        EXPECT_EQ(m.feature, scene.truth[size_t(m.keypointIndex)])
            << "wrong pair at " << m.keypointIndex;
        EXPECT_EQ(m.frameId, scene.live->id);
        EXPECT_EQ(m.cameraIndex, bv::slam::Frame::kFrameCamera);
        EXPECT_EQ(m.provisional, 0);
        if (m.feature == scene.truth[size_t(m.keypointIndex)])
            ++correct;
    }
    EXPECT_GE(double(correct), kSceneMinFoundShare * double(scene.visibleLandmarks.size()))
        << sceneSearchName(search) << ": " << correct << " of " << scene.visibleLandmarks.size();

    // The pairs are also judged together: they have to reproduce the live pose through an
    // independent solver, which ties the landmark positions and keypoint pixels to each other.
    const auto [translationError, rotationError] = poseErrorOfPairs(scene, state.out);
    EXPECT_LT(translationError, kScenePoseTranslationTolerance);
    EXPECT_LT(rotationError, kScenePoseRotationToleranceDegrees);
}

// Three runs are needed. The first grows the buffers, the second gives the expected number of
// pairs from a warm state, and only the third is counted.
TEST_P(MapPointSearchScene, AWarmSearchAllocatesNothing)
{
    const SceneSearch search = std::get<0>(GetParam());
    kvslam::SparseMapOptions options;
    options.secondCamera = std::get<1>(GetParam());
    kvslam::SparseMapScene scene(options);
    SceneSearchState state;
    state.references = scene.keyframeIds;
    runSceneSearch(search, scene, state); // warm-up: pools, capacities
    state.references = scene.keyframeIds;
    runSceneSearch(search, scene, state);
    const size_t found = state.out.size();
    // Copying the list may allocate, so it has to happen before the counter is read. Moved below
    // that line, the copy would be charged to the search.
    state.references = scene.keyframeIds;
    const size_t before = pooltest::operatorNewCallsOnThisThread();
    runSceneSearch(search, scene, state);
    EXPECT_EQ(pooltest::operatorNewCallsOnThisThread(), before) << sceneSearchName(search);
    // Zero allocations would also be the result of a search that gave up early, so the counted run
    // must find as many pairs as the one before it.
    EXPECT_EQ(state.out.size(), found);
}

// Three searches times two camera setups give six instances of each test.
INSTANTIATE_TEST_SUITE_P(SearchesAndCameras, MapPointSearchScene,
                         ::testing::Combine(::testing::Values(SceneSearch::CandidateList,
                                                              SceneSearch::KeyframeByKeyframe,
                                                              SceneSearch::ReferenceKeyframes),
                                            ::testing::Bool()));

} // namespace
