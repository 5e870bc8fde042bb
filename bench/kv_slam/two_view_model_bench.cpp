// The two model searches of the monocular map start on 500 correspondences (a 3-D scene with
// 1-pixel noise and a tenth of wrong pairs): the fundamental and homography searches on the same
// 200 sample sets run in parallel on the process-wide queue, then in series on one thread, and
// OpenCV's RANSAC findFundamentalMat plus findHomography on the same pixels.

#include "slam/backend/TwoViewMotion.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/GlobalDispatchQueue.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <Eigen/Geometry>

#include <random>
#include <vector>

namespace two_view_model_bench {

using namespace bv::slam;

// One synthetic scene, built on first use and then shared read-only, feeds three ways of fitting a
// fundamental matrix and a homography. The parallel and serial variants go through the same two
// Models methods on the same sample sets, so their difference is the cost or gain of dispatching.
// The OpenCV variant gets the same pixels as float points and draws its own samples.
constexpr size_t kCorrespondences = 500;
constexpr double kOutlierShare = 0.1;
constexpr double kNoisePixels = 1.0;
constexpr float kFocal = 500.0f;
constexpr double kOpenCvConfidence = 0.99;

// The pixel lists, the match list and the OpenCV point lists grow together, so index i means the
// same correspondence in each of them.
struct Data {
    TwoViewFrames frames;
    std::vector<TwoViewMatch> matches;
    std::vector<TwoViewSampleSet> sets;
    std::vector<cv::Point2f> reference, live;

    Data()
    {
        frames.referenceIntrinsics = frames.liveIntrinsics =
            KV::Intrinsics(640, 480, kFocal, kFocal, 320.0f, 240.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        // About 4 degrees of turn, mostly around y. The axis is normalised because AngleAxisd
        // expects a unit vector.
        const Eigen::Matrix3d r =
            Eigen::AngleAxisd(0.07, Eigen::Vector3d(0.1, 1.0, 0.0).normalized()).toRotationMatrix();
        // Together with r this maps reference camera coordinates to live ones. Depths start at 3
        // and the motion changes them by far less, so the divisions by p.z() and q.z() stay away
        // from zero.
        const Eigen::Vector3d t(-0.4, 0.05, 0.1);
        std::mt19937 random(3);
        std::uniform_real_distribution<double> x(-2.0, 2.0), y(-1.5, 1.5), z(3.0, 7.0), u(0.0, 1.0);
        std::uniform_real_distribution<double> pu(0.0, 640.0), pv(0.0, 480.0);
        std::normal_distribution<double> noise(0.0, kNoisePixels);
        // One correspondence is added per pass and none is rejected, even when it projects outside
        // the 640 × 480 image: x = 2 at z = 3 lands near u = 653.
        while (frames.referencePixels.size() < kCorrespondences) {
            const Eigen::Vector3d p(x(random), y(random), z(random));
            const Eigen::Vector3d q = r * p + t;
            Eigen::Vector2d a(kFocal * p.x() / p.z() + 320.0, kFocal * p.y() / p.z() + 240.0);
            Eigen::Vector2d b(kFocal * q.x() / q.z() + 320.0, kFocal * q.y() / q.z() + 240.0);
            a += Eigen::Vector2d(noise(random), noise(random));
            b += Eigen::Vector2d(noise(random), noise(random));
            // Replaces only the live pixel, by one drawn uniformly over the image, which gives
            // about 50 wrong pairs in 500. The reference pixel keeps its noisy projection.
            if (u(random) < kOutlierShare)
                b = {pu(random), pv(random)};
            const uint64_t i = frames.referencePixels.size();
            frames.referencePixels.push_back(a);
            frames.livePixels.push_back(b);
            matches.push_back({i, i, 0});
            reference.emplace_back(float(a.x()), float(a.y()));
            live.emplace_back(float(b.x()), float(b.y()));
        }
        // Needs the final match count, so it follows the loop. Both searches then read these same
        // sets.
        sets = makeTwoViewSampleSets(matches.size());
    }
};

// The static local is built once, by the first caller. The benchmarks call this before their
// timing loops, which keeps scene generation out of the measurements.
const Data& data()
{
    static const Data d;
    return d;
}

// The two fits write separate fields and only read Data, which is what lets them run at the same
// time on one Models object.
struct Models {
    Eigen::Matrix3d fundamental, homography;
    std::vector<TwoViewMatch> fundamentalInliers, homographyInliers;
    double fundamentalScore = 0.0, homographyScore = 0.0;

    void fitFundamental(const Data& d)
    {
        fundamentalScore = findFundamental(d.frames, d.matches, d.sets, kChiSquare1Dof,
                                           kChiSquare2Dof, kTwoViewSigma, fundamental,
                                           fundamentalInliers);
    }
    void fitHomography(const Data& d)
    {
        homographyScore = findHomography(d.frames, d.matches, d.sets, kChiSquare2Dof,
                                         kTwoViewSigma, kTwoViewSampleSize, homography,
                                         homographyInliers);
    }
};

void BM_TwoViewModelsInParallel(benchmark::State& state)
{
    const Data& d = data();
    const cxx_dispatch_queue_t queue = cxx_dispatch_get_global_queue();
    for (auto _ : state) {
        Models m;
        const cxx_dispatch_group_t group = cxx_dispatch_group_create();
        const auto fitF = [&] { m.fitFundamental(d); };
        const auto fitH = [&] { m.fitHomography(d); };
        // If the group does not accept the task, the fit runs on the calling thread, so its result
        // is there either way.
        if (!cxx_dispatch_group_async(group, queue, fitF))
            fitF();
        if (!cxx_dispatch_group_async(group, queue, fitH))
            fitH();
        // The tasks hold references to m and to the lambdas, all local to this pass. The wait must
        // come before the scores are read and before those objects go out of scope.
        cxx_dispatch_group_wait(group, -1);
        benchmark::DoNotOptimize(m.fundamentalScore + m.homographyScore);
    }
}
// Wall time is needed because the fits may run on other threads, whose work the calling thread's
// CPU time would miss.
BENCHMARK(BM_TwoViewModelsInParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoViewModelsInSeries(benchmark::State& state)
{
    const Data& d = data();
    for (auto _ : state) {
        Models m;
        m.fitFundamental(d);
        m.fitHomography(d);
        benchmark::DoNotOptimize(m.fundamentalScore + m.homographyScore);
    }
}
BENCHMARK(BM_TwoViewModelsInSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvFundamentalAndHomography(benchmark::State& state)
{
    const Data& d = data();
    for (auto _ : state) {
        cv::Mat fundamentalMask, homographyMask;
        // OpenCV compares distances in pixels, while the chi-square limits apply to squared
        // errors, hence the square roots here and in the homography call.
        const cv::Mat f = cv::findFundamentalMat(d.reference, d.live, cv::FM_RANSAC,
                                                 std::sqrt(kChiSquare1Dof), kOpenCvConfidence,
                                                 fundamentalMask);
        const cv::Mat h = cv::findHomography(d.reference, d.live, cv::RANSAC,
                                             std::sqrt(kChiSquare2Dof), homographyMask);
        benchmark::DoNotOptimize(f.data);
        benchmark::DoNotOptimize(h.data);
    }
}
BENCHMARK(BM_OpenCvFundamentalAndHomography)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace two_view_model_bench
