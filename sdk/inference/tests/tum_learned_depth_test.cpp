// Learned depth on the recorded TUM stretches. A folder of the stretches' recorded depth in
// millimetres, named by epoch milliseconds, gives every colour frame the nearest recorded depth:
// on the slow stretch the one associations.txt pairs with it. The slow stretch through the multi-view source (ground-truth
// poses, then the sparse tracker's poses with the refresh from the tracker on), the scripted
// service on loopback under CURVE answering with the reference view's recorded depth: the depth
// handed out is the recorded depth where it is kept, the cross-check keeps most of what the
// neighbours see, and a rerun with the service gone comes from the reply cache.

#include "inference/depth/FileDepthSource.h"
#include "inference/depth/MultiViewDepthSource.h"

#include "learned_depth_test_frames.h"
#include "scripted_inference_service.h"
#include "tum_road_config.h"
#include "tum_tracker_input.h"

#include "frames/codecs/PngFiles.h"
#include "slam/tracker/SparseTracker.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace tum_learned_depth_test {

using bv::inference::LearnedDepthResult;
using bv::inference::MultiViewDepthSettings;
using bv::inference::MultiViewDepthSource;
using inferencetest::Event;
using inferencetest::Frames;
using learneddepthtest::freshFolder;
namespace fs = std::filesystem;

bool openStretch(kvtest::TumStretch& stretch, const std::string& path)
{
    return stretch.open(path) && stretch.size() > 0;
}

// The frame's colour with neutral chroma (the loader fills only the luma).
bool loadFrame(const kvtest::TumStretch& stretch, size_t index, tumtracker::TrackerInput& input)
{
    if (!tumtracker::loadTrackerInput(stretch, index, input))
        return false;
    PixelImage& chroma = input.colour->planes->chroma;
    std::memset(chroma.pixels.data(), 128, chroma.pixels.size());
    return true;
}

TEST(TumLearnedDepth, AFolderOfRecordedDepthGivesEachFrameTheNearestDepth)
{
    kvtest::TumStretch slow, fast;
    if (!openStretch(slow, kvtest::TumStretch::slowStretchPath()) ||
        !openStretch(fast, kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const fs::path folder = freshFolder("tum-learned-depth-folder");
    for (const kvtest::TumStretch* stretch : {&slow, &fast})
        for (size_t i = 0; i < stretch->size(); ++i) {
            DepthImage depth;
            ASSERT_TRUE(stretch->loadDepth(i, depth));
            const int64_t key = int64_t(std::trunc(stretch->frame(i).depthTime * 1000.0));
            ASSERT_TRUE(savePngFromFloatImage(reinterpret_cast<const float*>(depth.pixels.data()), depth.width,
                                              depth.height, depth.stride,
                                              (folder / (std::to_string(key) + ".png")).string()));
        }
    bv::inference::FileDepthSource source(folder.string(), false);
    EXPECT_EQ(source.frameKeys().size(), slow.size() + fast.size());

    // Each frame gets the recorded depth nearest its time. On the slow stretch that is the depth
    // associations.txt pairs with it; the fast stretch's list pairs each colour frame with the
    // nearest depth not taken by an earlier frame, which is often the later of two.
    size_t associated[2] = {0, 0};
    const kvtest::TumStretch* stretches[2] = {&slow, &fast};
    for (int s = 0; s < 2; ++s) {
        const kvtest::TumStretch& stretch = *stretches[s];
        for (size_t i = 0; i < stretch.size(); ++i) {
            tumtracker::TrackerInput input;
            ASSERT_TRUE(loadFrame(stretch, i, input));
            std::vector<LearnedDepthResult> results;
            source.processFrame(input.colour, learneddepthtest::trackedPose(Pose3f::identity()), results);
            ASSERT_EQ(results.size(), 1u) << i;
            // The nearest depth of the stretch (a tie takes the later one).
            const double t = stretch.frame(i).colourTime * 1000.0;
            size_t nearest = 0;
            for (size_t j = 1; j < stretch.size(); ++j) {
                const double dj = std::fabs(std::trunc(stretch.frame(j).depthTime * 1000.0) - t);
                const double dn = std::fabs(std::trunc(stretch.frame(nearest).depthTime * 1000.0) - t);
                if (dj <= dn)
                    nearest = j;
            }
            associated[s] += nearest == i ? 1 : 0;
            DepthImage recorded;
            ASSERT_TRUE(stretch.loadDepth(nearest, recorded));
            const DepthImage& got = results[0].depth->millimeterImage;
            ASSERT_EQ(got.width, 640);
            ASSERT_EQ(got.height, 480);
            for (int32_t y = 0; y < 480; ++y)
                for (int32_t x = 0; x < 640; ++x) {
                    // The folder holds whole millimetres; less than one is no depth.
                    const float whole = std::trunc(recorded.row(y)[x]);
                    const float expected = whole >= 1.0f ? whole : std::numeric_limits<float>::quiet_NaN();
                    const float value = got.row(y)[x];
                    ASSERT_TRUE(value == expected || (std::isnan(value) && std::isnan(expected)))
                        << "stretch " << s << " frame " << i << " at " << x << ", " << y << ": " << value
                        << " for " << expected;
                }
        }
    }
    EXPECT_EQ(associated[0], slow.size());
    EXPECT_GT(associated[1], fast.size() / 2);
    std::printf("frames given their associated depth: slow %zu of %zu, fast %zu of %zu\n", associated[0],
                slow.size(), associated[1], fast.size());
}

// The recorded depth of the frame whose picture the request's reference image shows (the frame
// whose luma, sampled on a coarse grid, differs least from the image's), with the reference's
// camera tensor.
class RecordedDepthService
{
public:
    static constexpr int kGridStep = 32;

    explicit RecordedDepthService(const kvtest::TumStretch& stretch) : m_stretch(stretch) {}

    void addFrame(size_t index, const ColorFrameData& colour)
    {
        const CameraImage& luma = colour.planes->luma;
        std::vector<int> samples;
        for (int32_t y = kGridStep / 2; y < luma.height; y += kGridStep)
            for (int32_t x = kGridStep / 2; x < luma.width; x += kGridStep)
                samples.push_back(luma.pixels.data()[y * luma.stride + x]);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.emplace_back(index, std::move(samples));
    }

    std::vector<Frames> operator()(const Event& event)
    {
        if (!event.request)
            return {};
        const cv::Mat& image = event.request->tensors.at("image0");
        std::vector<int> samples;
        for (int y = kGridStep / 2; y < image.rows; y += kGridStep)
            for (int x = kGridStep / 2; x < image.cols; x += kGridStep)
                samples.push_back(image.at<cv::Vec3b>(y, x)[1]);
        size_t best = 0;
        long bestDifference = std::numeric_limits<long>::max();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& frame : m_frames) {
                long difference = 0;
                for (size_t k = 0; k < samples.size() && k < frame.second.size(); ++k)
                    difference += std::labs(long(samples[k]) - long(frame.second[k]));
                if (difference < bestDifference) {
                    bestDifference = difference;
                    best = frame.first;
                }
            }
        }
        DepthImage depth;
        if (!m_stretch.loadDepth(best, depth))
            return {};
        cv::Mat millimetres(480, 640, CV_16UC1);
        for (int32_t y = 0; y < 480; ++y)
            for (int32_t x = 0; x < 640; ++x) {
                const float v = depth.row(y)[x];
                millimetres.at<uint16_t>(y, x) = std::isnan(v) ? 0 : uint16_t(std::lround(v));
            }
        return {inferencetest::replyFrames(kvjson::Json(), {{"depth_mm", millimetres},
                                                            {"cam", event.request->tensors.at("cam0")}})};
    }

private:
    const kvtest::TumStretch& m_stretch;
    std::mutex m_mutex;
    std::vector<std::pair<size_t, std::vector<int>>> m_frames;
};

struct DepthShares {
    size_t results = 0;
    size_t kept = 0;          // pixels handed out with depth
    size_t keptAgreeing = 0;  // of those, within 1 % of the recorded depth
    size_t recorded = 0;      // pixels of the handed-out views with recorded depth
};

// The settings of the runs: the stretch turns more than it moves (a few centimetres), so views
// pair from 2 cm of baseline.
MultiViewDepthSettings tumSettings(const std::string& endpoint, const std::string& serverKey,
                                   const std::string& cache)
{
    MultiViewDepthSettings s;
    s.endpoint = endpoint;
    s.serverPublicKey = serverKey;
    s.cacheFolderPath = cache;
    s.name = "dps-tum";
    s.timeoutSeconds = 120.0;
    s.viewMinBaseline1 = 0.02f;
    s.viewMinBaseline2 = 0.01f;
    return s;
}

void count(const kvtest::TumStretch& stretch, const std::vector<LearnedDepthResult>& results,
           DepthShares& shares)
{
    for (const LearnedDepthResult& result : results) {
        // The frame of the result by its time.
        size_t index = 0;
        while (index < stretch.size() &&
               int64_t(std::trunc(stretch.frame(index).colourTime * 1000.0)) != result.timestampMs)
            ++index;
        ASSERT_LT(index, stretch.size()) << result.timestampMs;
        DepthImage recorded;
        ASSERT_TRUE(stretch.loadDepth(index, recorded));
        const DepthImage& got = result.depth->millimeterImage;
        ASSERT_EQ(got.width, 640);
        ++shares.results;
        for (int32_t y = 0; y < 480; ++y)
            for (int32_t x = 0; x < 640; ++x) {
                const float r = recorded.row(y)[x], v = got.row(y)[x];
                shares.recorded += std::isnan(r) ? 0 : 1;
                if (std::isnan(v))
                    continue;
                ++shares.kept;
                shares.keptAgreeing += !std::isnan(r) && std::fabs(v - r) <= 0.01f * r ? 1 : 0;
            }
    }
}

TEST(TumLearnedDepth, MultiViewDepthOfTheSlowStretchWithGroundTruthPoses)
{
    kvtest::TumStretch stretch;
    if (!openStretch(stretch, kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const std::string cache = freshFolder("tum-multiview-cache-truth").string();
    const inferencetest::CurveKeys keys = inferencetest::makeCurveKeys();
    RecordedDepthService recorded(stretch);
    std::vector<Pose3f> poses(stretch.size());
    for (size_t i = 0; i < stretch.size(); ++i) {
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(i).colourTime, poses[i]));
        tumtracker::TrackerInput input;
        ASSERT_TRUE(loadFrame(stretch, i, input));
        recorded.addFrame(i, *input.colour);
    }
    auto run = [&](const std::string& endpoint, DepthShares& shares) {
        MultiViewDepthSource source(tumSettings(endpoint, keys.publicKey, cache));
        for (size_t i = 0; i < stretch.size(); ++i) {
            tumtracker::TrackerInput input;
            ASSERT_TRUE(loadFrame(stretch, i, input));
            std::vector<LearnedDepthResult> results;
            source.processFrame(input.colour, learneddepthtest::trackedPose(poses[i]), results);
            count(stretch, results, shares);
        }
    };
    DepthShares first;
    size_t requests = 0;
    std::string endpoint;
    {
        inferencetest::ScriptedInferenceService service(std::ref(recorded), keys.secretKey, false);
        endpoint = service.endpoint();
        run(endpoint, first);
        requests = service.requestCount();
    }
    ASSERT_GT(first.results, size_t(20));
    EXPECT_EQ(first.keptAgreeing, first.kept);
    const double survived = double(first.kept) / double(first.recorded);
    EXPECT_GT(survived, 0.5);
    std::printf("ground-truth poses: %zu requests, %zu views handed out, %.1f %% of the recorded "
                "pixels kept, %.2f %% of the kept within 1 %%\n",
                requests, first.results, 100.0 * survived, 100.0 * double(first.keptAgreeing) / double(first.kept));

    // The service is gone: the same run is answered from the reply cache.
    DepthShares again;
    run(endpoint, again);
    EXPECT_EQ(again.results, first.results);
    EXPECT_EQ(again.kept, first.kept);
}

TEST(TumLearnedDepth, MultiViewDepthOfTheSlowStretchWithTrackerPoses)
{
    kvtest::TumStretch stretch;
    if (!openStretch(stretch, kvtest::TumStretch::slowStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const std::string cache = freshFolder("tum-multiview-cache-tracker").string();
    const inferencetest::CurveKeys keys = inferencetest::makeCurveKeys();
    RecordedDepthService recorded(stretch);
    inferencetest::ScriptedInferenceService service(std::ref(recorded), keys.secretKey, false);

    bv::SparseTracker tracker(tumroad::maintainedRoadConfig(), nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    MultiViewDepthSettings settings = tumSettings(service.endpoint(), keys.publicKey, cache);
    settings.tracker = &tracker;
    settings.enableFetchingRecentPosesFromTracker = true;
    MultiViewDepthSource source(settings);
    DepthShares shares;
    size_t posed = 0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        tumtracker::TrackerInput input;
        ASSERT_TRUE(loadFrame(stretch, i, input));
        Pose3f pose;
        tracker.trackFrames(input.depth.get(), input.colour, pose);
        if (pose.hasNaN())
            continue;
        ++posed;
        recorded.addFrame(i, *input.colour);
        std::vector<LearnedDepthResult> results;
        source.processFrame(input.colour, learneddepthtest::trackedPose(pose), results);
        count(stretch, results, shares);
    }
    ASSERT_GT(posed, stretch.size() / 2);
    // Refreshed poses keep the views pairing as the tracked ones do (a refresh that replaced
    // them by unset poses left no view to hand out).
    ASSERT_GT(shares.results, stretch.size() / 4);
    EXPECT_EQ(shares.keptAgreeing, shares.kept);
    std::printf("tracker poses: %zu requests, %zu views handed out, %.1f %% of the recorded pixels "
                "kept, %.2f %% of the kept within 1 %%\n",
                service.requestCount(), shares.results, 100.0 * double(shares.kept) / double(shares.recorded),
                100.0 * double(shares.keptAgreeing) / double(shares.kept));
}

} // namespace tum_learned_depth_test
