// One semantic floor request per 640 × 480 frame: the segmentation request to a scripted service
// on loopback over CURVE (the reply a label image of the frame's size with a class map) and the
// plane-height matcher's update with the floor mask, as the plane pipeline's queue runs them.

#include "inference/layout/SemanticFloorDetector.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"

#include "scripted_inference_service.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

using bv::layout::PlaneKind;
using bv::layout::SemanticFloorDetector;

// The camera frame and the scripted label image both take their size from these two constants, so
// a mask pixel and a frame pixel with the same coordinates match.
constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;

std::shared_ptr<ColorFrameData> colourFrame(double timestamp)
{
    auto frame = ColorFrameData::create();
    frame->allocatePlanes(kWidth, kHeight);
    ImageMetadata metadata;
    metadata.intrinsics =
        KV::Intrinsics(kWidth, kHeight, 525.0f, 525.0f, kWidth * 0.5f, kHeight * 0.5f, 0, 0, 0, 0, 0);
    metadata.timestamp = timestamp;
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    frame->setMetadata(metadata);
    YCbCrImage& planes = *frame->planes;
    // Gives the luma a repeatable texture with values from 0 to 250: x = 100, y = 10 gives 830 %
    // 251 = 77. Rows are addressed by the stride, which may exceed the width.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            planes.luma.pixels.data()[y * planes.luma.stride + x] = uint8_t((x * 7 + y * 13) % 251);
    // 128 is the neutral chroma value, so the picture is plain grey.
    std::memset(planes.chroma.pixels.data(), 128, planes.chroma.pixels.size());
    return frame;
}

void BM_SemanticFloorRequest(benchmark::State& state)
{
    const inferencetest::CurveKeys keys = inferencetest::makeCurveKeys();
    cv::Mat labels(kHeight, kWidth, CV_8UC1, cv::Scalar(3));
    // rowRange shares the pixels of labels, so this writes into the reply image itself: rows 240
    // to 479 become 12 (floor), rows 0 to 239 stay 3 (wall).
    labels.rowRange(kHeight / 2, kHeight).setTo(12);
    const kvjson::Json metadata(kvjson::Json::object{
        {"class_map", kvjson::Json::object{{"3", "wall"}, {"12", "floor"}}}});
    const bv::TensorMap reply{{"segmentation", labels}};
    // The handler captures metadata and reply by reference; both are declared before the service
    // and so outlive it. An event that carries no request is answered with no frames.
    inferencetest::ScriptedInferenceService service(
        [&](const inferencetest::Event& event) -> std::vector<inferencetest::Frames> {
            if (!event.request)
                return {};
            return {inferencetest::replyFrames(metadata, reply)};
        },
        keys.secretKey, false);

    SemanticFloorDetector::Settings settings;
    settings.mode = 1;
    settings.endpoint = service.endpoint();
    settings.serverPublicKey = keys.publicKey;
    settings.matcherOptions = kvjson::Json(kvjson::Json::object{{"plane_height_sampling", "gradient_grid_in_mask"}});
    SemanticFloorDetector detector(settings);
    detector.ensureHelpers();
    auto snapshot = std::make_shared<SemanticFloorDetector::Snapshot>();
    snapshot->settings = settings;
    snapshot->matcher = detector.matcher();
    snapshot->store = detector.store();
    snapshot->cameraPose = Pose3f::fromTranslation(0.0f, -1.0f, 0.0f);
    snapshot->colorFrame = std::make_shared<bv::MultiCameraColorFrame>();
    snapshot->colorFrame->addCamera(colourFrame(1.0));
    // One frame goes through the matcher ahead of the loop, so this first pass is not timed and
    // readiness can be checked before any request.
    snapshot->matcher->processFrame(*snapshot->colorFrame->cameraAt(0)->sharedImage(), snapshot->cameraPose,
                                    CameraImage());
    if (!snapshot->matcher->isReady()) {
        state.SkipWithError("the matcher is not ready");
        return;
    }
    int64_t masked = 0;
    for (auto _ : state) {
        // Cleared on each pass, so a mask left by the previous request cannot be counted for this
        // one.
        snapshot->segmentation.reset();
        const std::vector<bv::layout::DetectedPlane> planes = detector.detect({PlaneKind::Floor}, snapshot);
        benchmark::DoNotOptimize(planes.data());
        masked += snapshot->segmentation ? 1 : 0;
    }
    // A single request without a mask fails the whole run: 99 masks in 100 iterations is an error.
    if (masked != int64_t(state.iterations()))
        state.SkipWithError("a request gave no mask");
    state.SetItemsProcessed(int64_t(state.iterations()));
}
// Wall-clock time is used because CPU time of this thread would leave out the wait for the
// service's reply.
BENCHMARK(BM_SemanticFloorRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
