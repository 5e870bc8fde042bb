// The keyframe inference scheduler on a recorded TUM stretch as a user's program sees it: the
// fast stretch recorded into a BVR file and played back by KV::CaptureSession, tracked by the
// sparse tracker, visual only. After each frame the keyframes new in the map are submitted as a
// person-mask job (waiting for it) against the scripted inference service on 127.0.0.1; the
// scheduler's observer hands the masks to the tracker's inputs. Hint and segmentation jobs run
// beside it against the same service.

#include "KeyframeResultImageReading.h"

#include "engine/inference/KeyframeInferenceScheduler.h"
#include "engine/inference/SparseTrackerObserver.h"

#include "inference/tests/scripted_inference_service.h"
#include "slam/records/SparseConfig.h"
#include "slam/tests/tum_capture_playback.h"
#include "slam/tests/tum_road_config.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/TrackerObserver.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace keyframe_inference_tum_test {

using inferencetest::Event;
using inferencetest::Frames;

constexpr uint8_t kPerson = 7;
// The band the service marks as person in every keyframe.
constexpr int kBandTop = 200;
constexpr int kBandBottom = 280;

// The tracker's own input observer: what reached its inputs, by kind and keyframe.
class InputRecorder : public bv::TrackerObserver
{
public:
    void onInputKind0(const bv::slam::TrackerInputEvent& e) override { add(0, e); }
    void onInputKind2(const bv::slam::TrackerInputEvent& e) override { add(2, e); }
    void onInputKind1(const bv::slam::TrackerInputEvent& e) override { add(1, e); }

    std::map<uint64_t, std::vector<int>> kindsById()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }
    std::vector<bv::slam::TrackerInputEvent> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    void add(int kind, const bv::slam::TrackerInputEvent& e)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kinds[e.source].push_back(kind);
        m_events.push_back(e);
    }
    std::mutex m_mutex;
    std::map<uint64_t, std::vector<int>> m_kinds;
    std::vector<bv::slam::TrackerInputEvent> m_events;
};

// The frame indices of the map's keyframes.
std::set<int32_t> keyframeIndices(bv::SparseTracker& tracker)
{
    std::set<int32_t> ids;
    bv::SparseTracker::runOnWorldQueueReadOnly(
        tracker.config(), tracker.world(), 0, "keyframe ids",
        [&](const bv::SparseConfig&, const bv::slam::World* world) {
            for (const auto& entry : world->map.frames())
                ids.insert(int32_t(entry.first.w1));
        });
    return ids;
}

TEST(KeyframeInferenceTum, EveryKeyframeOfThePlayedStretchIsMaskedOnce)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(stretch, tumplayback::scratchPath("keyframe_inference_fast.bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    inferencetest::ScriptedInferenceService service([](const Event& event) {
        if (!event.request)
            return std::vector<Frames>{};
        const auto image = event.request->tensors.find("image");
        if (image == event.request->tensors.end() || image->second.type() != CV_8UC1)
            return std::vector<Frames>{};
        cv::Mat band(image->second.size(), CV_8UC1, cv::Scalar(0));
        band.rowRange(kBandTop, std::min(kBandBottom, band.rows)).setTo(kPerson);
        const cv::Mat hints(1, 3, CV_32FC1, cv::Scalar(0.5f));
        return std::vector<Frames>{inferencetest::replyFrames(
            kvjson::Json(), {{"segmentation", band}, {"hints", hints}})};
    });

    bv::SparseConfig config = tumroad::maintainedRoadConfig();
    config.maskingEndpoint = service.endpoint();
    config.maskingTimeoutSeconds = 60.0;
    // The keyframes keep their images for the jobs.
    config.keepFrameImages = true;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    InputRecorder recorder;
    tracker.setInputObserver(&recorder);

    bv::KeyframeInferenceOptions options;
    options.taskMode = 1;
    options.resultMode = 1;
    bv::KeyframeInferenceScheduler scheduler(options);
    bv::SparseTrackerObserver observer(&tracker);
    scheduler.setObserver(&observer);

    // Beside it, a hint job and a segmentation job (its connection and request options from its
    // settings) per submission, reported to recorders of their own.
    bv::KeyframeInferenceOptions hintOptions;
    bv::KeyframeInferenceScheduler hintScheduler(hintOptions);
    InputRecorder hintRecorder;
    hintScheduler.setObserver(&hintRecorder);
    bv::KeyframeInferenceOptions segmentationOptions;
    segmentationOptions.taskMode = 2;
    segmentationOptions.resultMode = 0;
    segmentationOptions.taskSettings = kvjson::Json::object{
        {"endpoint", service.endpoint()},
        {"options", kvjson::Json::object{{"confidenceThreshold", 0.5}}}};
    bv::KeyframeInferenceScheduler segmentationScheduler(segmentationOptions);
    InputRecorder segmentationRecorder;
    segmentationScheduler.setObserver(&segmentationRecorder);

    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    std::set<int32_t> submitted;
    for (const KV::CaptureSessionSample& set : sets) {
        ASSERT_TRUE(set.depthFrame.that() && set.visibleFrame.that());
        const std::shared_ptr<ColorFrameData> colour = set.visibleFrame.that()->payload;
        DepthFrameData& depth = *set.depthFrame.that()->payload;
        depth.metadata.setReference(colour->metadata.cameraKind, atColour, true);
        Pose3f pose;
        ASSERT_TRUE(tracker.trackFrames(&depth, colour, pose));
        std::vector<int32_t> fresh;
        for (int32_t id : keyframeIndices(tracker))
            if (submitted.insert(id).second)
                fresh.push_back(id);
        if (!fresh.empty())
            for (bv::KeyframeInferenceScheduler* s : {&scheduler, &hintScheduler, &segmentationScheduler})
                s->submit(&tracker, fresh, true);
    }
    std::printf("keyframe inference on the fast stretch: %zu keyframes, %zu requests\n",
                submitted.size(), service.requestCount());
    ASSERT_GE(submitted.size(), 3u);
    EXPECT_EQ(service.requestCount(), 3 * submitted.size());
    size_t withOptions = 0;
    for (const inferencetest::SeenRequest& request : service.requests())
        withOptions += request.metadata["confidenceThreshold"].isNumber() ? 1 : 0;
    EXPECT_EQ(withOptions, submitted.size());

    // Each keyframe annotated once, as added, and the annotation is the service's band.
    const std::map<uint64_t, std::vector<int>> kinds = recorder.kindsById();
    EXPECT_EQ(kinds.size(), submitted.size());
    for (int32_t id : submitted) {
        SCOPED_TRACE(id);
        const auto found = kinds.find(uint64_t(id));
        ASSERT_NE(found, kinds.end());
        EXPECT_EQ(found->second, std::vector<int>{0});
    }
    for (const bv::slam::TrackerInputEvent& event : recorder.events()) {
        const cv::Mat mask = enginetest::decodeKeyframeResultImage(event);
        ASSERT_FALSE(mask.empty());
        EXPECT_EQ(mask.at<uint8_t>(kBandTop, 10), kPerson);
        EXPECT_EQ(mask.at<uint8_t>(kBandTop - 1, 10), 0);
    }

    // The other kinds: one hint map and one label image per keyframe.
    for (InputRecorder* other : {&hintRecorder, &segmentationRecorder}) {
        EXPECT_EQ(other->kindsById().size(), submitted.size());
        for (const bv::slam::TrackerInputEvent& event : other->events()) {
            const cv::Mat image = enginetest::decodeKeyframeResultImage(event);
            if (other == &hintRecorder) {
                EXPECT_EQ(event.identifier, 0);
                ASSERT_EQ(image.size(), cv::Size(3, 1));
                EXPECT_FLOAT_EQ(image.at<float>(0, 2), 0.5f);
            } else {
                EXPECT_EQ(event.identifier, 2);
                ASSERT_FALSE(image.empty());
                EXPECT_EQ(image.at<uint8_t>(kBandTop, 10), kPerson);
            }
        }
    }

    // The reports are the tracker's inputs: those of the last frame's job still queued, the
    // others moved into the World by the frames after them.
    size_t inputs = tracker.takePendingInputs().size();
    bv::SparseTracker::runOnWorldQueueReadOnly(
        tracker.config(), tracker.world(), 0, "pending inputs",
        [&](const bv::SparseConfig&, const bv::slam::World* world) { inputs += world->pendingInputs.size(); });
    EXPECT_EQ(inputs, submitted.size());
    tracker.setInputObserver(nullptr);
}

} // namespace keyframe_inference_tum_test
