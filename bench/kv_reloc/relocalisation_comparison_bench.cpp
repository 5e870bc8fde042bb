// Relocalisation of recorded frames by the forest relocaliser, by the keyframe index (its ORB
// features, LSH matching and rigid RANSAC, with its default settings) and by a descriptor
// baseline (OpenCV's ORB, ratio-tested Hamming matches against every learnt frame,
// solvePnPRansac on the best frame's 2-D/3-D matches). All three learn every fifth frame of the
// first half of the slow TUM fr1/rpy stretch at its ground truth; each iteration relocalises one frame of the slow
// stretch's second half or of the fast stretch (image loading is not timed). Counters: the share
// of frames within 5 cm and 5 degrees, and of frames given a pose outside that.

#include "relocalizer_recorded.h"

#include "reloc/keyframes/KeyframeIndex.h"

#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

namespace {

using namespace bv::reloc;
using relocalizer_test::RecordedFrame;

constexpr double kGoodTranslation = 0.05;
constexpr double kGoodRotation = 5.0;
constexpr float kRatio = 0.8f;
constexpr int kMinPnpInliers = 30;

struct Queries {
    kvtest::TumStretch slow, fast;
    bool ok = false;
    size_t count() const { return slow.size() - slow.size() / 2 + fast.size(); }
    bool load(size_t i, RecordedFrame& f) const
    {
        const size_t half = slow.size() / 2, rest = slow.size() - half;
        return i < rest ? relocalizer_test::loadRecordedFrame(slow, half + i, f)
                        : relocalizer_test::loadRecordedFrame(fast, i - rest, f);
    }
};

const Queries& queries()
{
    static const Queries q = [] {
        Queries out;
        out.ok = out.slow.open(kvtest::TumStretch::slowStretchPath()) &&
                 out.fast.open(kvtest::TumStretch::fastStretchPath());
        return out;
    }();
    return q;
}

void tally(const Pose3f& estimate, const Pose3f& truth, double& good, double& wrong)
{
    if (estimate.hasNaN())
        return;
    double metres, degrees;
    relocalizer_test::poseError(estimate, truth, metres, degrees);
    (metres < kGoodTranslation && degrees < kGoodRotation ? good : wrong) += 1;
}

// Each iteration asks the recogniser about the next query frame as the back end does, for a lost
// tracker (processFrameSet with wait, then applyLatestResult); gravitySign turns the scene's up
// into the direction the recogniser takes.
void relocaliseQueries(benchmark::State& state, const Queries& q, bv::PlaceRecognizer& recogniser, float gravitySign)
{
    double good = 0, wrong = 0;
    size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RecordedFrame f;
        q.load(i++ % q.count(), f);
        relocalizer_test::StatusTracker tracker(true);
        const BVVector3<float> gravity{gravitySign * f.up[0], gravitySign * f.up[1], gravitySign * f.up[2]};
        state.ResumeTiming();
        recogniser.processFrameSet(tracker, f.frame.frameSet(), gravity, true);
        recogniser.applyLatestResult(tracker);
        state.PauseTiming();
        tally(tracker.samples.empty() ? Pose3f() : tracker.samples[0].first.pose, f.pose, good, wrong);
        state.ResumeTiming();
    }
    state.counters["good"] = good / double(state.iterations());
    state.counters["wrong"] = wrong / double(state.iterations());
}

void BM_ForestRelocaliser(benchmark::State& state)
{
    const Queries& q = queries();
    if (!q.ok) {
        state.SkipWithError("no recorded stretches");
        return;
    }
    Relocalizer relocalizer(relocalizer_test::recordedTraining(), relocalizer_test::recordedEstimation());
    relocalizer_test::trainOnFirstHalf(relocalizer, q.slow);
    relocaliseQueries(state, q, relocalizer, 1.0f);
}
BENCHMARK(BM_ForestRelocaliser)->Iterations(208)->Unit(benchmark::kMillisecond);

// The keyframe index fed the forest's training frames as keyframes at their ground truth, then
// asked as the back end asks (processFrameSet with wait, then applyLatestResult).
void BM_KeyframeIndex(benchmark::State& state)
{
    const Queries& q = queries();
    if (!q.ok) {
        state.SkipWithError("no recorded stretches");
        return;
    }
    bv::KeyframeIndex::RelocalizationSettings settings;
    settings.inputMode = 1;
    bv::KeyframeIndex index(bv::KeyframeIndex::IndexSettings(), settings);
    for (size_t i = 0; i < q.slow.size() / 2; i += relocalizer_test::kTrainingStride) {
        RecordedFrame f;
        if (!relocalizer_test::loadRecordedFrame(q.slow, i, f))
            continue;
        // The index takes the direction of gravity, the relocaliser the scene's up.
        index.insertKeyframe(int64_t(q.slow.frame(i).colourTime * 1000.0), f.frame.depth->millimeterImage,
                             std::make_shared<CameraImage>(f.frame.grey), {-f.up[0], -f.up[1], -f.up[2]}, f.pose,
                             nullptr, true);
    }
    relocaliseQueries(state, q, index, -1.0f);
    state.counters["keyframes"] = double(index.keyframeCount());
}
BENCHMARK(BM_KeyframeIndex)->Iterations(208)->Unit(benchmark::kMillisecond);

struct OrbFrame {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    std::vector<cv::Point3f> scene; // learnt frames: per keypoint, NaN without depth
};

cv::Mat greyMat(const CameraImage& grey)
{
    return cv::Mat(grey.height, grey.width, CV_8UC1, const_cast<uint8_t*>(grey.pixels.data()), size_t(grey.stride));
}

OrbFrame orbFeatures(cv::ORB& orb, const RecordedFrame& f)
{
    OrbFrame out;
    orb.detectAndCompute(greyMat(f.frame.grey), cv::noArray(), out.keypoints, out.descriptors);
    return out;
}

// A learnt frame: its features and their scene points from its depth and pose.
OrbFrame learntOrbFrame(cv::ORB& orb, const RecordedFrame& f)
{
    OrbFrame out = orbFeatures(orb, f);
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    const DepthImage& depth = f.frame.depth->millimeterImage;
    for (const cv::KeyPoint& kp : out.keypoints) {
        const float d = *depth.pixelAt(int32_t(kp.pt.x), int32_t(kp.pt.y)) * 0.001f;
        const BVVector3<float> c{(kp.pt.x + 0.5f - k.cx) * d / k.fx, (kp.pt.y + 0.5f - k.cy) * d / k.fy, d};
        const BVVector3<float> p = f.pose * c;
        out.scene.push_back(d > 0.3f && d < 6.0f ? cv::Point3f(p.x, p.y, p.z) : cv::Point3f(NAN, NAN, NAN));
    }
    return out;
}

// The camera-to-scene pose from the best learnt frame's matches, NaN when too few agree.
Pose3f orbPose(const std::vector<OrbFrame>& learnt, const OrbFrame& query)
{
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::Point3f> bestScene;
    std::vector<cv::Point2f> bestImage;
    for (const OrbFrame& frame : learnt) {
        std::vector<std::vector<cv::DMatch>> knn;
        matcher.knnMatch(query.descriptors, frame.descriptors, knn, 2);
        std::vector<cv::Point3f> scene;
        std::vector<cv::Point2f> image;
        for (const auto& m : knn) {
            if (m.size() < 2 || m[0].distance >= kRatio * m[1].distance)
                continue;
            const cv::Point3f& p = frame.scene[size_t(m[0].trainIdx)];
            if (std::isnan(p.x))
                continue;
            scene.push_back(p);
            image.push_back(query.keypoints[size_t(m[0].queryIdx)].pt);
        }
        if (scene.size() > bestScene.size()) {
            bestScene = scene;
            bestImage = image;
        }
    }
    Pose3f pose;
    if (bestScene.size() < size_t(kMinPnpInliers))
        return pose;
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    const cv::Matx33d camera(k.fx, 0, k.cx - 0.5, 0, k.fy, k.cy - 0.5, 0, 0, 1);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    if (!cv::solvePnPRansac(bestScene, bestImage, camera, cv::noArray(), rvec, tvec, false, 200, 3.0f, 0.99,
                            inliers) ||
        inliers.size() < size_t(kMinPnpInliers))
        return pose;
    cv::Mat r;
    cv::Rodrigues(rvec, r);
    Pose3f sceneToCamera = Pose3f::identity();
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col)
            sceneToCamera.r(row, col) = float(r.at<double>(row, col));
        sceneToCamera.m[9 + row] = float(tvec.at<double>(row));
    }
    return sceneToCamera.inversed();
}

void BM_OrbSolvePnPRansac(benchmark::State& state)
{
    const Queries& q = queries();
    if (!q.ok) {
        state.SkipWithError("no recorded stretches");
        return;
    }
    cv::Ptr<cv::ORB> orb = cv::ORB::create(1000);
    std::vector<OrbFrame> learnt;
    for (size_t i = 0; i < q.slow.size() / 2; i += relocalizer_test::kTrainingStride) {
        RecordedFrame f;
        if (relocalizer_test::loadRecordedFrame(q.slow, i, f))
            learnt.push_back(learntOrbFrame(*orb, f));
    }
    double good = 0, wrong = 0;
    size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RecordedFrame f;
        q.load(i++ % q.count(), f);
        state.ResumeTiming();
        const Pose3f pose = orbPose(learnt, orbFeatures(*orb, f));
        state.PauseTiming();
        tally(pose, f.pose, good, wrong);
        state.ResumeTiming();
    }
    state.counters["good"] = good / double(state.iterations());
    state.counters["wrong"] = wrong / double(state.iterations());
}
BENCHMARK(BM_OrbSolvePnPRansac)->Iterations(208)->Unit(benchmark::kMillisecond);

} // namespace
