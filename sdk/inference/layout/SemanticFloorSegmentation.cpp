// The floor mask of a semantic floor request: the first camera's colour image goes to the
// segmentation service, and the reply's label image becomes a 0/1 mask of the floor's label.

#include "inference/layout/SemanticFloorDetector.h"

#include "inference/RemoteInferenceClient.h"

#include "base/Log.h"
#include "base/geometry/PoseHelpers.h"
#include "base/visual/VisualLogger.h"
#include "frames/images/SharedGrayImage.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "slam/records/InferenceRequest.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace bv {
namespace layout {

namespace {

constexpr const char* kSegmentationTask = "semantic_segm";
constexpr const char* kSegmentationWindow = "Semantic Segmentation";
// Large tensors travel as PNG off the local host.
constexpr int32_t kSegmentationCompression = 1;

// The world's vertical axis in camera coordinates: the second column of the camera-from-world
// rotation.
cv::Mat gravityTensor(const Pose3f& worldFromCamera)
{
    const Pose3f cameraFromWorld = worldFromCamera.inversed();
    BVMatrix3<float> rotation = cameraFromWorld.rotation();
    orthonormalizeRotation3f(rotation);
    cv::Mat gravity(3, 1, CV_32FC1);
    for (int r = 0; r < 3; ++r)
        gravity.at<float>(r, 0) = rotation(r, 1);
    return gravity;
}

void showLabels(const CameraImage& labels)
{
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() <= SemanticFloorDetector::kDebugLevel || labels.width <= 0 || labels.height <= 0)
        return;
    const std::vector<std::array<uint8_t, 3>> colors = CameraImage::labelColorMap();
    auto shown = std::make_shared<std::vector<uint8_t>>(size_t(labels.width) * size_t(labels.height) * 3);
    for (int32_t y = 0; y < labels.height; ++y)
        for (int32_t x = 0; x < labels.width; ++x) {
            const auto& color = colors[labels.pixels.data()[y * labels.stride + x]];
            std::memcpy(shown->data() + (size_t(y) * labels.width + x) * 3, color.data(), 3);
        }
    VisualImage image;
    image.pixels = shown->data();
    image.width = labels.width;
    image.height = labels.height;
    image.stride = int64_t(labels.width) * 3;
    image.owner = shown;
    logger.showRgbImage(image, kSegmentationWindow);
}

// The reply's label image in a new shared image, or null when the reply has none of the image's
// size with one byte per pixel.
std::shared_ptr<CameraImage> labelImage(const TensorMap& outputs, int32_t width, int32_t height)
{
    const auto found = outputs.find("segmentation");
    if (found == outputs.end()) {
        BV_LOG_WARNING("semantic floor: the reply has no segmentation");
        return nullptr;
    }
    const cv::Mat& labels = found->second;
    if (labels.type() != CV_8UC1 || labels.rows != height || labels.cols != width) {
        BV_LOG_WARNING("semantic floor: the reply's segmentation is not %d x %d bytes", width, height);
        return nullptr;
    }
    std::shared_ptr<CameraImage> image = makeSharedGrayImage();
    image->allocate8bit(labels.cols, labels.rows);
    for (int r = 0; r < labels.rows; ++r)
        std::memcpy(image->pixels.data() + r * image->stride, labels.ptr<uint8_t>(r), size_t(labels.cols));
    image->metadata = ImageMetadata();
    return image;
}

} // namespace

int32_t SemanticFloorDetector::floorLabel(const kvjson::Json& classMap)
{
    if (!classMap.isObject())
        return -1;
    // The object's members come in byte order of their names.
    for (const auto& member : classMap.objectItems()) {
        const kvjson::Json& name = member.second;
        if (name.isString() && (name.stringValue() == "floor" || name.stringValue() == "floor;flooring")) {
            try {
                return std::stoi(member.first);
            } catch (const std::invalid_argument&) {
                throw std::invalid_argument("invalid stoi argument");
            } catch (const std::out_of_range&) {
                throw std::out_of_range("stoi argument out of range");
            }
        }
    }
    return -1;
}

void SemanticFloorDetector::segmentFloor(Snapshot& snapshot)
{
    const Settings& s = snapshot.settings;
    if (!snapshot.matcher || !snapshot.matcher->isReady() || s.mode == 0)
        return;
    // A matcher that does not sample inside a floor mask has no use for one: no request.
    if (!snapshot.matcher->wantsSegmentationMask())
        return;
    // Only mode 1 fills a label image; without one there is no mask, as in mode 0.
    if (s.mode != 1 || s.endpoint.empty())
        return;
    // The multi-camera frame's first camera, else the single colour camera's frame.
    ColorFrameData* camera = snapshot.colorFrame && snapshot.colorFrame->cameraCount() > 0
                                 ? snapshot.colorFrame->currentCameraImage().get()
                                 : snapshot.colorData.get();
    if (!camera)
        return;
    const CameraImage* rgb = camera->rgb();
    if (!rgb || rgb->width <= 0 || rgb->height <= 0) {
        BV_LOG_WARNING("semantic floor: the first camera has no whole colour image");
        return;
    }

    int32_t label = -1;
    std::shared_ptr<CameraImage> labels;
    try {
        TensorMap inputs;
        // The converted pixels, shared, not copied.
        inputs["image"] = cv::Mat(rgb->height, rgb->width, CV_8UC3, const_cast<uint8_t*>(rgb->pixels.data()),
                                  size_t(rgb->stride));
        if (s.sendGravity && !snapshot.cameraPose.hasNaN())
            inputs["gravity"] = gravityTensor(snapshot.cameraPose);
        const kvjson::Json options(kvjson::Json::object{
            {"should_colorize", false}, {"confidenceThreshold", double(s.confidenceThreshold)}});

        InferenceConnection connection{s.endpoint, s.serverPublicKey, s.clientSecretKey};
        RemoteInferenceClient client(connection, kSegmentationCompression);
        client.setCacheFolder(kSegmentationTask, s.modelName, s.cacheRoot);
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (s.timeoutSeconds > 0)
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(s.timeoutSeconds));
        TensorMap outputs;
        const kvjson::Json reply = client.request(options, inputs, outputs, deadline);
        labels = labelImage(outputs, rgb->width, rgb->height);
        if (!labels) {
            // A reply refused here must not answer the next request from the cache.
            client.forgetCachedReply(options, inputs);
            return;
        }
        label = floorLabel(reply["class_map"]);
    } catch (const std::exception& failure) {
        BV_LOG_WARNING("semantic floor: no floor mask: %s", failure.what());
        return;
    }

    showLabels(*labels);
    uint8_t* row = labels->pixels.data();
    for (int32_t y = 0; y < labels->height; ++y, row += labels->stride)
        for (int32_t x = 0; x < labels->width; ++x)
            row[x] = label >= 0 && row[x] == label ? 1 : 0;
    snapshot.segmentation = std::move(labels);
}

} // namespace layout
} // namespace bv
