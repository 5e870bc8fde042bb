// Image features on 640 x 480 frames of the recorded TUM excerpt (rendered texture when it is
// absent): time per frame and keypoints of our CPU SIFT ("SIFTPP") against OpenCV's SIFT (behind
// "GPUSIFT"), the share of a rotated (30 degrees) and scaled (1.5) copy's matches that land where
// the transform puts them, and ORB extraction with depth as the keyframe export runs it.

#include <ntk/features/feature_set.h>

#include <testsupport/TumSequence.h>

#include <ntk/camera/rgbd_processor.h>
#include <ntk/camera/sensor_rgbd_processors.h>

#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <QString>

#include <vector>

namespace {

constexpr int kFrames = 4;

struct Frames
{
    std::vector<ntk::RGBDImage> frames;
    bool recorded = false;
};

const Frames& frames()
{
    static const Frames loaded = [] {
        Frames f;
        testsupport::TumSequence tum;
        if (tum.open(testsupport::TumSequence::sharedExcerptPath()) && tum.size() >= kFrames) {
            const auto calibration = testsupport::TumSequence::makeCalibration();
            ntk::RGBDProcessorParams params;
            params.grabberType = "openni2";
            params.computeMapping = true;
            for (int i = 0; i < kFrames; ++i) {
                ntk::RGBDImage frame = tum.loadFrame(size_t(i * 40), calibration);
                ntk::createRGBDProcessor(params)->processImage(frame);
                f.frames.push_back(frame);
            }
            f.recorded = true;
            return f;
        }
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat noise(120, 160, CV_8UC1);
            cv::RNG rng(static_cast<uint64>(i + 1));
            rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
            ntk::RGBDImage frame;
            cv::resize(noise, frame.rgbAsGrayRef(), cv::Size(640, 480), 0, 0, cv::INTER_CUBIC);
            cv::cvtColor(frame.rgbAsGray(), frame.rgbRef(), cv::COLOR_GRAY2BGR);
            frame.mappedDepthRef() = cv::Mat(480, 640, CV_32FC1, cv::Scalar(1.5f));
            f.frames.push_back(frame);
        }
        return f;
    }();
    return loaded;
}

ntk::FeatureSetParams paramsOf(const char* detector, const char* descriptor, bool withDepth = false)
{
    ntk::FeatureSetParams p;
    p.detector_type = detector;
    p.descriptor_type = descriptor;
    p.only_features_with_depth = withDepth;
    return p;
}

// Share of the matches of the rotated, scaled copy of frame 0 that are within 3 pixels of where
// the transform puts their keypoints, and the number of those matches.
std::pair<double, double> rotatedCopyMatches(const char* detector)
{
    const ntk::RGBDImage& frame = frames().frames.front();
    cv::Mat transform = cv::getRotationMatrix2D(cv::Point2f(320, 240), 30.0, 1.5);
    transform.at<double>(0, 2) += 160;
    transform.at<double>(1, 2) += 120;
    ntk::RGBDImage warped;
    cv::warpAffine(frame.rgbAsGray(), warped.rgbAsGrayRef(), transform, cv::Size(960, 720));
    ntk::FeatureSet a, b;
    a.extractFromImage(frame, paramsOf(detector, "SIFT"));
    b.extractFromImage(warped, paramsOf(detector, "SIFT"));
    std::vector<cv::DMatch> matches;
    a.matchWith(b, matches, 0.64f);
    size_t correct = 0;
    for (const cv::DMatch& m : matches) {
        const cv::Point2f p = a.features()[size_t(m.trainIdx)].pt;
        const cv::Point2d expected(
            transform.at<double>(0, 0) * p.x + transform.at<double>(0, 1) * p.y + transform.at<double>(0, 2),
            transform.at<double>(1, 0) * p.x + transform.at<double>(1, 1) * p.y + transform.at<double>(1, 2));
        const cv::Point2f q = b.features()[size_t(m.queryIdx)].pt;
        correct += std::hypot(expected.x - q.x, expected.y - q.y) < 3.0;
    }
    return {matches.empty() ? 0.0 : double(correct) / double(matches.size()), double(correct)};
}

void runSift(benchmark::State& state, const char* detector)
{
    const Frames& f = frames();
    size_t keypoints = 0, runs = 0;
    for (auto _ : state) {
        ntk::FeatureSet set;
        set.extractFromImage(f.frames[runs % f.frames.size()], paramsOf(detector, "SIFT"));
        keypoints += set.size();
        ++runs;
        benchmark::DoNotOptimize(set.descriptors().data);
    }
    const auto copy = rotatedCopyMatches(detector);
    state.counters["keypoints"] = double(keypoints) / double(runs);
    state.counters["rotated_correct_share"] = copy.first;
    state.counters["rotated_correct"] = copy.second;
    state.counters["recorded"] = f.recorded ? 1 : 0;
}

void BM_OurSift(benchmark::State& state)
{
    runSift(state, "SIFTPP");
}
// Whole rounds of the four frames, so that every run averages the same frames.
constexpr int kSiftIterations = 3 * kFrames;
BENCHMARK(BM_OurSift)->Unit(benchmark::kMillisecond)->Iterations(kSiftIterations);

void BM_OpenCvSift(benchmark::State& state)
{
    runSift(state, "GPUSIFT");
}
BENCHMARK(BM_OpenCvSift)->Unit(benchmark::kMillisecond)->Iterations(kSiftIterations);

// The same on one OpenCV thread (ours on one thread: pin the run to one core, so that the engine's
// pool has no workers).
void BM_OpenCvSiftOneThread(benchmark::State& state)
{
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    runSift(state, "GPUSIFT");
    cv::setNumThreads(threads);
}
BENCHMARK(BM_OpenCvSiftOneThread)->Unit(benchmark::kMillisecond)->Iterations(kSiftIterations);

void BM_OrbPerKeyframe(benchmark::State& state)
{
    const Frames& f = frames();
    size_t features = 0, runs = 0;
    for (auto _ : state) {
        ntk::FeatureSet set;
        set.extractFromImage(f.frames[runs % f.frames.size()], paramsOf("ORB", "ORB", true));
        features += set.size();
        ++runs;
    }
    state.counters["features"] = double(features) / double(runs);
}
BENCHMARK(BM_OrbPerKeyframe)->Unit(benchmark::kMillisecond);

} // namespace
