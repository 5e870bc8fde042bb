// The handler kinds of the keyframe inference scheduler. Every task kind sends its keyframes'
// grey images, one request each, to the remote inference service through RemoteInferenceClient
// and turns each reply's image into one result record; the kinds differ in the task name, the
// reply tensor they read and where the connection comes from (the segmentation task from its
// settings object, the others from the tracker's masking settings). Every result kind passes
// each record on as added or updated.

#include "engine/inference/KeyframeInferenceHandlers.h"
#include "engine/inference/KeyframeResultImages.h"

#include "base/Log.h"
#include "frames/images/CameraImage.h"
#include "inference/RemoteInferenceClient.h"
#include "slam/records/Frame.h"
#include "slam/records/InferenceRequest.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace bv {

namespace {

// The values equal the options' task modes and are also written into the result records.
enum TaskKind : int32_t { kHintTask = 0, kMaskTask = 1, kSegmentationTask = 2 };

// Large tensors travel as PNG off the local host.
constexpr int32_t kCompressionMode = 1;

// The name labels the cache folder and the log lines. The default branch serves segmentation, as
// the factory admits modes 0 to 2 only.
const char* taskName(int32_t kind)
{
    switch (kind) {
    case kHintTask: return "keyframe_hints";
    case kMaskTask: return "person_masking";
    default: return "semantic_segm";
    }
}

// Masks and segmentation read the same tensor name; only hints have their own.
const char* replyTensor(int32_t kind) { return kind == kHintTask ? "hints" : "segmentation"; }

struct KeyframeImage {
    uint64_t keyframeId = 0;
    cv::Mat image; // 8-bit grey, owned
};

// Holds copies of the connection settings and pixels, so that run needs nothing from the tracker
// once it is on the scheduler's queue.
struct RemoteTaskJob : InferenceJob {
    InferenceConnection connection;
    std::string modelName;
    std::string cacheRoot;
    // Zero or less means requests carry no deadline.
    double timeoutSeconds = 0.0;
    std::vector<KeyframeImage> images;
};

// A member that is not a text reads as empty; for the endpoint that means no job is made.
std::string stringMember(const kvjson::Json& settings, const char* name)
{
    const kvjson::Json& value = settings[name];
    return value.isString() ? value.stringValue() : std::string();
}

// A copy of a keyframe's grey image; empty when it has none.
cv::Mat copyOfGreyImage(const slam::Frame& frame)
{
    const CameraImage* image = frame.primaryImage.get();
    if (!image || image->width <= 0 || image->height <= 0 || !image->holdsRows(image->width))
        return cv::Mat();
    // The callback has to run before the pixels are read below.
    if (image->preReadCallback)
        image->preReadCallback();
    cv::Mat copy(image->height, image->width, CV_8UC1);
    // Copied row by row because the stride may exceed the width: with width 640 and stride 704,
    // row 2 starts at byte 1408, while the copy is addressed through its own row pointers.
    for (int32_t y = 0; y < image->height; ++y)
        std::memcpy(copy.ptr<uint8_t>(y), image->pixels.data() + y * image->stride, size_t(image->width));
    return copy;
}

// Both members are const, so prepare on the frame thread and run on the queue share no changing
// state through the handler.
class RemoteKeyframeTaskHandler : public InferenceTaskHandler
{
public:
    RemoteKeyframeTaskHandler(int32_t kind, const kvjson::Json& settings)
        : m_kind(kind), m_settings(settings)
    {
    }

    // Nothing is kept from one job to the next.
    void reset() override {}

    // Does all the reading of tracker state. Each null return makes the scheduler drop the
    // submission before anything is queued.
    std::shared_ptr<InferenceJob> prepare(const std::vector<int32_t>& keyframeIds,
                                          SparseTracker* tracker) override
    {
        if (!tracker || keyframeIds.empty() || !tracker->world())
            return nullptr;
        auto job = std::make_shared<RemoteTaskJob>();
        chooseConnection(tracker->config(), *job);
        // Without an endpoint there is nobody to ask, so the images are not copied at all.
        if (job->connection.endpoint.empty())
            return nullptr;
        // The block fills job through a reference and the images are tested right after the call,
        // so it has to have run by the time the call returns.
        SparseTracker::runOnWorldQueueReadOnly(
            tracker->config(), tracker->world(), 0, "keyframe inference images",
            [&](const SparseConfig&, const slam::World* world) {
                // Keyframe ids are frame indices; the newest session holding one wins.
                for (int32_t id : keyframeIds) {
                    // The id is widened in the same way here and in the stored image, so a result
                    // carries the number the frame was looked up by.
                    const std::shared_ptr<slam::Frame> found =
                        world->map.findNewestFrameWithIndex(uint64_t(int64_t(id)));
                    // Ids without a frame or a usable grey image are skipped, so a job may hold
                    // fewer images than ids were given.
                    if (!found)
                        continue;
                    cv::Mat image = copyOfGreyImage(*found);
                    if (!image.empty())
                        job->images.push_back({uint64_t(int64_t(id)), std::move(image)});
                }
            });
        if (job->images.empty())
            return nullptr;
        return job;
    }

    // Asks for one keyframe after another over a single client and returns the records in the
    // order of the images.
    std::vector<KeyframeResultRecord> run(const KeyframeInferenceTask&,
                                          const std::shared_ptr<InferenceJob>& job) override
    {
        std::vector<KeyframeResultRecord> records;
        // A job made by another kind of handler gives no records.
        auto* remote = dynamic_cast<RemoteTaskJob*>(job.get());
        if (!remote)
            return records;
        RemoteInferenceClient client(remote->connection, kCompressionMode);
        client.setCacheFolder(taskName(m_kind), remote->modelName, remote->cacheRoot);
        for (const KeyframeImage& keyframe : remote->images) {
            // Caught per keyframe, so one failure costs only its own result: if the second of
            // three requests throws, two records are still returned.
            try {
                if (std::optional<KeyframeResultRecord> record = ask(client, *remote, keyframe))
                    records.push_back(std::move(*record));
            } catch (const std::exception& failure) {
                BV_LOG_WARNING("keyframe inference: no %s for keyframe %llu: %s", taskName(m_kind),
                               static_cast<unsigned long long>(keyframe.keyframeId), failure.what());
            }
        }
        return records;
    }

private:
    // Runs while preparing, so a job keeps the connection it was made with even if the tracker's
    // settings change before it runs.
    void chooseConnection(const SparseConfig& config, RemoteTaskJob& job) const
    {
        if (m_kind == kSegmentationTask) {
            job.connection = {stringMember(m_settings, "endpoint"),
                              stringMember(m_settings, "serverPublicKey"),
                              stringMember(m_settings, "clientSecretKey")};
            job.modelName = stringMember(m_settings, "modelName");
            job.cacheRoot = stringMember(m_settings, "cacheRoot");
            const kvjson::Json& timeout = m_settings["timeoutSeconds"];
            // A missing timeout, or one that is not a number, becomes 0 and so sets no deadline.
            job.timeoutSeconds = timeout.isNumber() ? timeout.numberValue() : 0.0;
            return;
        }
        job.connection = {config.maskingEndpoint, config.maskingServerKey,
                          config.maskingClientSecretKey};
        job.modelName = config.maskingModel;
        job.cacheRoot = config.maskingCacheRoot;
        job.timeoutSeconds = config.maskingTimeoutSeconds;
    }

    // Sends one image and checks the reply. An unusable reply gives no record, while an exception
    // from the client passes to the loop in run.
    std::optional<KeyframeResultRecord> ask(RemoteInferenceClient& client, const RemoteTaskJob& job,
                                            const KeyframeImage& keyframe) const
    {
        TensorMap inputs;
        inputs["image"] = keyframe.image;
        kvjson::Json::object metadata{{"keyframe", double(keyframe.keyframeId)}};
        // insert leaves existing keys alone, so an option called "keyframe" cannot replace the id
        // set above.
        if (m_kind == kSegmentationTask && m_settings["options"].isObject())
            for (const auto& option : m_settings["options"].objectItems())
                metadata.insert(option);
        const kvjson::Json request(metadata);
        // The deadline starts afresh for each request, so the waits add up: three images with a
        // timeout of 2 seconds may take about 6 seconds in all.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (job.timeoutSeconds > 0)
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(job.timeoutSeconds));
        TensorMap outputs;
        client.request(request, inputs, outputs, deadline);
        // A hint reply only has to be present and not empty; its type and size are free.
        const auto found = outputs.find(replyTensor(m_kind));
        // Masks and labels cover the keyframe's image pixel for pixel.
        if (found == outputs.end() || found->second.empty() ||
            (m_kind != kHintTask && (found->second.type() != CV_8UC1 ||
                                     found->second.size() != keyframe.image.size()))) {
            BV_LOG_WARNING("keyframe inference: the %s reply for keyframe %llu has no usable \"%s\"",
                           taskName(m_kind), static_cast<unsigned long long>(keyframe.keyframeId),
                           replyTensor(m_kind));
            // A reply refused here must not answer the next request from the cache.
            client.forgetCachedReply(request, inputs);
            return std::nullopt;
        }
        KeyframeResultRecord record;
        record.identifier = m_kind;
        record.kind = m_kind;
        // The scheduler tells new keyframes from updated ones by this id.
        record.source = keyframe.keyframeId;
        // Masks and label images were checked to be 8-bit single-channel, so they are stored
        // run-length coded; hints may take either form.
        encodeKeyframeResultImage(found->second, record);
        return record;
    }

    const int32_t m_kind;
    const kvjson::Json m_settings;
};

struct KeyframeListAcceptance : InferenceAcceptance {
    std::vector<int32_t> keyframeIds;
};

// Leaves the remove list empty, so with this handler no keyframe is ever reported as removed.
class PassThroughResultHandler : public InferenceResultHandler
{
public:
    void reset() override {}

    std::shared_ptr<InferenceAcceptance> accept(const std::vector<int32_t>& keyframeIds,
                                                SparseTracker*,
                                                const std::shared_ptr<InferenceJob>& job) override
    {
        // Any job that exists is accepted. The object returned matters to the scheduler, which
        // takes null as a refusal.
        if (!job)
            return nullptr;
        auto acceptance = std::make_shared<KeyframeListAcceptance>();
        acceptance->keyframeIds = keyframeIds;
        return acceptance;
    }

    void sort(const std::vector<KeyframeResultRecord>& records,
              const std::shared_ptr<InferenceAcceptance>&, SortedKeyframeResults& out) override
    {
        // Appends in the order of the records, which is also the order of the reports.
        out.addOrUpdate.insert(out.addOrUpdate.end(), records.begin(), records.end());
    }
};

} // namespace

// An unknown mode gives null, and the scheduler then drops each submission without queuing it.
std::unique_ptr<InferenceTaskHandler> makeInferenceTaskHandler(int32_t mode,
                                                               const kvjson::Json& settings)
{
    if (mode < kHintTask || mode > kSegmentationTask)
        return nullptr;
    return std::make_unique<RemoteKeyframeTaskHandler>(mode, settings);
}

// The three result modes share one handler class, so the mode only decides whether a handler is
// made.
std::unique_ptr<InferenceResultHandler> makeInferenceResultHandler(int32_t mode)
{
    if (mode < 0 || mode > 2)
        return nullptr;
    return std::make_unique<PassThroughResultHandler>();
}

} // namespace bv
