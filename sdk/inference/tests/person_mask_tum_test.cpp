// Person masking end to end: the recorded TUM stretches through the sparse tracker's road with
// the person mask on, the library's client on test timings, and the scripted service under CURVE
// on 127.0.0.1. Each frame reaches the service as one payload whose "image" is its 640 x 480
// luma. A band marked as person holds no keypoint, and a rerun with the service gone is answered
// from the reply cache with the same keypoints. A service that sends a busy notice before each
// (empty) mask and falls silent once still masks every frame, the lost request sent again on a
// fresh socket, and the trajectory equals the unmasked run's.

#include "scratch_paths.h"
#include "inference/SlamInferenceClient.h"

#include "scripted_inference_service.h"
#include "tum_road_config.h"
#include "tum_tracker_input.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <filesystem>

namespace person_mask_tum_test {

using inferencetest::Event;
using inferencetest::Frames;
using inferencetest::ScriptedInferenceService;
using std::chrono::milliseconds;

constexpr uint8_t kPerson = 7;
// The band marked as person: rows 200 to 279 of every frame.
constexpr int kBandTop = 200;
constexpr int kBandBottom = 280;

// The library's client on timings a test can wait out. The scripted service answers no
// heartbeat, so a reply is all the client hears of it: the budget lets a reply take a second
// before the request is taken as lost and sent again, since a sanitized build on a loaded machine
// can take more than five heartbeat intervals (100 ms) to decode a frame and encode its mask.
class TestTimingClients
{
public:
    TestTimingClients()
    {
        bv::setInferenceClientFactory([](const bv::InferenceConnection& connection) {
            bv::InferenceTiming timing;
            timing.heartbeatInterval = milliseconds(20);
            timing.livenessBudget = 50;
            timing.reconnectDelay = milliseconds(20);
            return std::make_unique<bv::inference::SlamInferenceClient>(connection, 1, timing);
        });
    }
    ~TestTimingClients() { bv::setInferenceClientFactory({}); }
};

struct FrameRecord {
    std::vector<std::pair<float, float>> keypoints;
    bool posed = false;
    Eigen::Vector3d position;
};

// The stretch's first `count` frames (all by default) through the tracker.
std::vector<FrameRecord> runStretch(const kvtest::TumStretch& stretch, const bv::SparseConfig& config,
                                    size_t count = SIZE_MAX)
{
    std::vector<FrameRecord> frames;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    for (size_t i = 0; i < std::min(count, stretch.size()); ++i) {
        tumtracker::TrackerInput input;
        if (!tumtracker::loadTrackerInput(stretch, i, input)) {
            ADD_FAILURE() << "frame " << i << " cannot be read";
            return frames;
        }
        Pose3f pose;
        EXPECT_TRUE(tracker.trackFrames(input.depth.get(), input.colour, pose)) << i;
        FrameRecord record;
        const bv::slam::World& world = *tracker.world();
        if (world.liveFrameSlot && world.liveFrameSlot->frame)
            for (const bv::KeyPoint& k : world.liveFrameSlot->frame->keypoints().keypoints)
                record.keypoints.emplace_back(k.x, k.y);
        record.posed = !pose.hasNaN();
        if (record.posed)
            record.position = Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
        frames.push_back(std::move(record));
    }
    return frames;
}

bv::SparseConfig maskedConfig(const std::string& endpoint, const std::string& serverKey)
{
    bv::SparseConfig config = tumroad::maintainedRoadConfig();
    config.primaryExtractor.maskedKeypointCallback = true;
    config.maskingMode = 1;
    config.maskingPersonLabel = kPerson;
    config.maskingEndpoint = endpoint;
    config.maskingServerKey = serverKey;
    config.maskingTimeoutSeconds = 60.0;
    return config;
}

// The service's check of a frame's request: one "image" of 640 x 480 luma (and the gravity).
bool isFrameRequest(const inferencetest::SeenRequest& request)
{
    const auto image = request.tensors.find("image");
    return image != request.tensors.end() && image->second.type() == CV_8UC1 &&
           image->second.size() == cv::Size(640, 480) && request.metadata.isObject() &&
           request.metadata.objectItems().empty();
}

TEST(PersonMaskTum, ABandMarkedAsPersonHoldsNoKeypointAndTheCacheAnswersTheRerun)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const std::filesystem::path cache = inferencetest::scratchPath("person-mask-tum-cache");
    std::filesystem::remove_all(cache);
    const inferencetest::CurveKeys keys = inferencetest::makeCurveKeys();
    TestTimingClients clients;
    std::vector<FrameRecord> first;
    std::string endpoint;
    {
        cv::Mat band(480, 640, CV_8UC1, cv::Scalar(0));
        band.rowRange(kBandTop, kBandBottom).setTo(kPerson);
        ScriptedInferenceService service(
            [&](const Event& event) {
                if (!event.request || !isFrameRequest(*event.request))
                    return std::vector<Frames>{};
                return std::vector<Frames>{inferencetest::replyFrames(kvjson::Json(), {{"segmentation", band}})};
            },
            keys.secretKey);
        endpoint = service.endpoint();
        bv::SparseConfig config = maskedConfig(endpoint, keys.publicKey);
        config.maskingCacheRoot = cache.string();
        first = runStretch(stretch, config);
        EXPECT_EQ(service.requestCount(), stretch.size());
        for (const inferencetest::SeenRequest& request : service.requests())
            EXPECT_TRUE(isFrameRequest(request));
    }
    ASSERT_EQ(first.size(), stretch.size());
    // Unmasked, the band holds keypoints of its own.
    size_t inBand = 0;
    for (const FrameRecord& frame : runStretch(stretch, tumroad::maintainedRoadConfig(), 3))
        for (const auto& point : frame.keypoints)
            inBand += point.second >= kBandTop && point.second < kBandBottom ? 1 : 0;
    EXPECT_GT(inBand, 100u);
    size_t keypoints = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        keypoints += first[i].keypoints.size();
        for (const auto& [x, y] : first[i].keypoints)
            ASSERT_FALSE(y >= kBandTop && y < kBandBottom) << "frame " << i << ": a keypoint at " << x << ", " << y;
    }
    EXPECT_GT(keypoints, 100 * first.size());

    // The service is gone: the cache answers every frame, and detection finds the same keypoints.
    bv::SparseConfig config = maskedConfig(endpoint, keys.publicKey);
    config.maskingCacheRoot = cache.string();
    config.maskingTimeoutSeconds = 0.05;
    const std::vector<FrameRecord> rerun = runStretch(stretch, config);
    ASSERT_EQ(rerun.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(rerun[i].keypoints, first[i].keypoints) << "frame " << i;
}

TEST(PersonMaskTum, BusyNoticesAndOneSilenceStillMaskEveryFrame)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const inferencetest::CurveKeys keys = inferencetest::makeCurveKeys();
    TestTimingClients clients;
    const cv::Mat empty(480, 640, CV_8UC1, cv::Scalar(0));
    ScriptedInferenceService service(
        [&](const Event& event) {
            // The tenth request is never answered; its resend is.
            if (!event.request || event.requestsBefore == 9)
                return std::vector<Frames>{};
            return std::vector<Frames>{inferencetest::textFrames({"SEND", ""}),
                                       inferencetest::replyFrames(kvjson::Json(), {{"segmentation", empty}})};
        },
        keys.secretKey);
    testing::internal::CaptureStderr();
    const std::vector<FrameRecord> masked = runStretch(stretch, maskedConfig(service.endpoint(), keys.publicKey));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("detecting unmasked"), std::string::npos) << log;
    const std::vector<inferencetest::SeenRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), stretch.size() + 1);
    EXPECT_EQ(requests[10].payload, requests[9].payload);
    EXPECT_NE(requests[10].connection, requests[9].connection);

    const std::vector<FrameRecord> unmasked = runStretch(stretch, tumroad::maintainedRoadConfig());
    ASSERT_EQ(masked.size(), unmasked.size());
    size_t posed = 0;
    for (size_t i = 0; i < masked.size(); ++i) {
        ASSERT_EQ(masked[i].posed, unmasked[i].posed) << i;
        if (!masked[i].posed)
            continue;
        ++posed;
        EXPECT_LT((masked[i].position - unmasked[i].position).norm(), 0.016) << i;
    }
    EXPECT_GT(posed, masked.size() / 2);
}

} // namespace person_mask_tum_test
