// The keyframe inference scheduler on a recorded TUM stretch as a user's program sees it: the
// fast stretch recorded into a BVR file and played back by KV::CaptureSession, tracked by the
// sparse tracker, visual only. After each frame the keyframes new in the map are submitted as a
// person-mask job (waiting for it) against the scripted inference service on 127.0.0.1; the
// scheduler's observer hands the masks to the tracker's inputs. Hint and segmentation jobs run
// beside it against the same service. Then the tracking back end's own frame path over the same
// tracker, with handlers that record what it submits.

#include "KeyframeResultImageReading.h"

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/inference/KeyframeInferenceScheduler.h"
#include "engine/inference/SparseTrackerObserver.h"

#include "base/options/TextTable.h"
#include "inference/tests/scripted_inference_service.h"
#include "slam/records/SparseConfig.h"
#include "slam/tests/tum_capture_playback.h"
#include "slam/tests/tum_road_config.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/TrackerObserver.h"
#include "slam/world/World.h"
#include "tracking/composite/TrackerWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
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

    // The reports are the tracker's inputs (its observer hears each one it queues).
    EXPECT_EQ(recorder.events().size(), submitted.size());
    tracker.setInputObserver(nullptr);
}

// Handlers that keep every list of keyframe ids they are given and answer each keyframe with a
// record of its own, for the back end's frame path below.
struct SubmittedIds {
    std::mutex mutex;
    std::vector<std::vector<int32_t>> lists;
    std::atomic<int> resets{0};
};

struct IdJob : bv::InferenceJob {
    std::vector<int32_t> ids;
};

class IdTaskHandler : public bv::InferenceTaskHandler
{
public:
    explicit IdTaskHandler(SubmittedIds& seen) : m_seen(seen) {}
    void reset() override { ++m_seen.resets; }
    std::shared_ptr<bv::InferenceJob> prepare(const std::vector<int32_t>& ids, bv::SparseTracker* tracker) override
    {
        EXPECT_NE(tracker, nullptr);
        std::lock_guard<std::mutex> lock(m_seen.mutex);
        m_seen.lists.push_back(ids);
        auto job = std::make_shared<IdJob>();
        job->ids = ids;
        return job;
    }
    std::vector<bv::KeyframeResultRecord> run(const bv::KeyframeInferenceTask&,
                                              const std::shared_ptr<bv::InferenceJob>& job) override
    {
        std::vector<bv::KeyframeResultRecord> records;
        for (int32_t id : static_cast<const IdJob&>(*job).ids) {
            bv::KeyframeResultRecord record;
            record.source = uint64_t(id);
            records.push_back(record);
        }
        return records;
    }

private:
    SubmittedIds& m_seen;
};

class AcceptAll : public bv::InferenceResultHandler
{
public:
    void reset() override {}
    std::shared_ptr<bv::InferenceAcceptance> accept(const std::vector<int32_t>&, bv::SparseTracker*,
                                                    const std::shared_ptr<bv::InferenceJob>&) override
    {
        return std::make_shared<bv::InferenceAcceptance>();
    }
    void sort(const std::vector<bv::KeyframeResultRecord>& records, const std::shared_ptr<bv::InferenceAcceptance>&,
              bv::SortedKeyframeResults& out) override
    {
        out.addOrUpdate = records;
    }
};

void waitUntilIdle(const bv::KeyframeInferenceScheduler& scheduler)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scheduler.busy() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(scheduler.busy());
}

// The tracking back end's frame path hands the keyframes new in its (wrapped) sparse tracker's map
// to the scheduler, each once, without waiting for the job; what waits while a job is in flight goes
// with a later frame; a reset starts the numbering afresh.
TEST(KeyframeInferenceTum, TheTrackingBackEndSubmitsEveryNewKeyframeOnce)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(stretch, tumplayback::scratchPath("keyframe_inference_backend.bvr"));
    ASSERT_GT(sets.size(), 20u);

    bv::SparseTracker* sparse = nullptr;
    bv::TrackingEngineBackend backend;
    backend.setTrackerFactory([&](const kvjson::Json&, const kvjson::Json&, const bv::TrackerBuildArgs&) {
        auto tracker = std::make_unique<bv::SparseTracker>(tumroad::maintainedRoadConfig(), nullptr);
        tracker->configure(true, true, 0, true, true); // visual only
        sparse = tracker.get();
        // Wrapped, as the engine's trackers are: the scheduler works on the tracker inside.
        bv::TrackerWrapperOptions wrapping;
        wrapping.usePostTrackingFilter = false;
        return std::unique_ptr<bv::Tracker>(
            std::make_unique<bv::TrackerWrapper>(std::move(tracker), wrapping, bv::WrapperFilterFactory()));
    });
    const kvjson::Json engineOptions(kvjson::Json::object{
        {bv::trackingbackend::kIntegrateRegardlessOfStatus, kvjson::Json(true)},
        {bv::trackingbackend::kCorrectDepthWithTracker, kvjson::Json(false)},
        {bv::textTableEntry(bv::trackingbackend::kSceneFolderKey), kvjson::Json("")},
    });
    const kvjson::Json overrides(kvjson::Json::object{
        {bv::textTableEntry(bv::trackingbackend::kKeyframeInferenceKey), kvjson::Json(kvjson::Json::object())}});
    backend.setup(nullptr, engineOptions, overrides, nullptr, false);
    bv::KeyframeInferenceScheduler* scheduler = backend.keyframeInference();
    ASSERT_NE(scheduler, nullptr);
    ASSERT_NE(sparse, nullptr);
    EXPECT_EQ(backend.keyframeObserver()->tracker(), static_cast<bv::Tracker*>(sparse));
    SubmittedIds seen;
    scheduler->setHandlers(std::make_unique<IdTaskHandler>(seen), std::make_unique<AcceptAll>());
    InputRecorder reached;
    sparse->setInputObserver(&reached);

    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    auto play = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const std::shared_ptr<ColorFrameData> colour = sets[i].visibleFrame.that()->payload;
            const std::shared_ptr<DepthFrameData> depth = sets[i].depthFrame.that()->payload;
            depth->metadata.setReference(colour->metadata.cameraKind, atColour, true);
            Pose3f pose;
            backend.processRgbdFrame(depth, colour, pose);
        }
    };
    // All but the last frames; then, with the scheduler idle, the rest, whose first tracked frame
    // brings whatever waited.
    const size_t held = 10;
    play(0, sets.size() - held);
    waitUntilIdle(*scheduler);
    const std::set<int32_t> mapped = keyframeIndices(*sparse);
    play(sets.size() - held, sets.size());
    waitUntilIdle(*scheduler);

    std::set<int32_t> submitted;
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_FALSE(seen.lists.empty());
        for (const std::vector<int32_t>& list : seen.lists) {
            EXPECT_FALSE(list.empty());
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
            for (int32_t id : list)
                EXPECT_TRUE(submitted.insert(id).second) << "keyframe " << id << " submitted twice";
        }
    }
    EXPECT_GE(mapped.size(), 3u);
    for (int32_t id : mapped)
        EXPECT_EQ(submitted.count(id), 1u) << "keyframe " << id << " never submitted";
    // The annotations reached the sparse tracker's inputs (its observer hears each one it queues).
    EXPECT_EQ(reached.events().size(), submitted.size());
    sparse->setInputObserver(nullptr);

    // After a reset the map's keyframes are new again.
    backend.reset(false);
    EXPECT_EQ(seen.resets.load(), 1);
    size_t before;
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        before = seen.lists.size();
    }
    const size_t half = sets.size() / 2;
    play(0, half - held);
    waitUntilIdle(*scheduler);
    const std::set<int32_t> remapped = keyframeIndices(*sparse);
    play(half - held, half);
    waitUntilIdle(*scheduler);
    std::set<int32_t> resubmitted;
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        for (size_t i = before; i < seen.lists.size(); ++i)
            resubmitted.insert(seen.lists[i].begin(), seen.lists[i].end());
    }
    EXPECT_FALSE(remapped.empty());
    for (int32_t id : remapped)
        EXPECT_EQ(resubmitted.count(id), 1u) << "keyframe " << id << " of the new map never submitted";
}

} // namespace keyframe_inference_tum_test
