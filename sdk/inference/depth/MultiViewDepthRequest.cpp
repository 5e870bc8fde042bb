// The request of the multi-view depth source: the reference view and its companions go to the
// service as BGR images with camera tensors; the reply's depth becomes the reference's depth.

#include "inference/depth/MultiViewDepthSource.h"

#include "inference/RemoteInferenceClient.h"
#include "inference/depth/DepthFilters.h"
#include "inference/depth/LearnedDepthFrames.h"

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/geometry/PoseHelpers.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "slam/records/InferenceRequest.h"
#include "slam/tracker/SparseTracker.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace bv {
namespace inference {

namespace {

constexpr const char* kMultiViewTask = "multiview";
constexpr const char* kMultiViewDepthWindow = "Multiview Depth";
// Compression mode of the requests: large tensors as PNG off the local host.
constexpr int32_t kMultiViewCompression = 1;
// Two poses agree when every value is within this (or both are NaN).
constexpr float kRefreshTolerance = 0.001f;
// Floats of a camera tensor: two 4 × 4 matrices.
constexpr int kCameraTensorFloats = 32;

bool nearlyEqual(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= kRefreshTolerance;
}

bool posesAgree(Pose3f a, Pose3f b)
{
    orthonormalizeRotation3fInPlace(a.m);
    orthonormalizeRotation3fInPlace(b.m);
    for (int i = 0; i < 12; ++i)
        if (!nearlyEqual(a.m[i], b.m[i]))
            return false;
    return true;
}

// Row-major [R t; 0 0 0 1] of a pose.
void writePoseMatrix(const Pose3f& pose, float* out)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            out[4 * r + c] = pose.r(r, c);
        out[4 * r + 3] = pose.m[9 + r];
    }
    out[12] = out[13] = out[14] = 0.0f;
    out[15] = 1.0f;
}

kvjson::Json requestMetadata(const MultiViewDepthSettings& s)
{
    kvjson::Json outputSize;
    if (s.depthWidth != 0 || s.depthHeight != 0)
        outputSize = kvjson::Json(kvjson::Json::array{s.depthWidth, s.depthHeight});
    const kvjson::Json::object initConfig = {
        {"model_path", s.modelPath}, {"output_size", outputSize}, {"use_half", s.useHalf}};
    return kvjson::Json(kvjson::Json::object{
        {"frameSize", kvjson::Json::array{s.frameWidth, s.frameHeight}},
        {"image_format", "BGR"},
        {"init_config", initConfig},
        {"logits_confidence", double(s.logitsConfidence)}});
}

// Why the reply's camera (its intrinsics matrix, row-major 4 x 4) cannot be the camera of its
// depth image, or empty when it can: the focal lengths must be finite and positive and the
// principal point must lie on the image. A depth taken through another camera (one left at the
// request's size when the depth came back at another, say) would put every point elsewhere.
// `sent` is the reference's intrinsics matrix as the request carried it for its width x height
// images: returned unchanged, it describes depth of that size only.
std::string cameraMismatch(const float* intrinsics, int32_t width, int32_t height, const float* sent,
                           int32_t sentWidth, int32_t sentHeight)
{
    const float fx = intrinsics[0], fy = intrinsics[5], cx = intrinsics[2], cy = intrinsics[6];
    const bool focal = std::isfinite(fx) && std::isfinite(fy) && fx > 0.0f && fy > 0.0f;
    const bool centre = cx >= 0.0f && cx <= float(width) && cy >= 0.0f && cy <= float(height);
    char text[256];
    if (focal && centre) {
        const bool asSent = fx == sent[0] && fy == sent[5] && cx == sent[2] && cy == sent[6];
        if (!asSent || (width == sentWidth && height == sentHeight))
            return {};
        std::snprintf(text, sizeof(text),
                      "the reply's \"cam\" is the request's camera of %d x %d images, but its \"depth_mm\" is %d x %d",
                      int(sentWidth), int(sentHeight), int(width), int(height));
        return text;
    }
    std::snprintf(text, sizeof(text),
                  "the reply's \"cam\" (fx %g, fy %g, cx %g, cy %g) is not a camera of its %d x %d \"depth_mm\": %s",
                  double(fx), double(fy), double(cx), double(cy), int(width), int(height),
                  focal ? "the principal point lies off the image" : "the focal lengths must be finite and positive");
    return text;
}

std::string tensorName(const char* prefix, size_t k)
{
    char name[32];
    std::snprintf(name, sizeof(name), "%s%zu", prefix, k);
    return name;
}

} // namespace

void MultiViewDepthSource::refreshPoses(const std::vector<size_t>& selection)
{
    if (!m_settings.enableFetchingRecentPosesFromTracker || !m_settings.tracker || m_views.empty())
        return;
    // The tracker's pose kind is the frame of reference of the history's poses (-1: none).
    const int32_t selector = m_views.front().pose.frameId;
    std::vector<double> times;
    for (size_t index : selection)
        times.push_back(m_views[index].time);
    // The tracker answers times in increasing order.
    std::sort(times.begin(), times.end());
    std::vector<slam::TimedPose> answers;
    if (!m_settings.tracker->posesAtTimes(times, selector, answers))
        return;
    for (size_t index : selection) {
        ViewRecord& view = m_views[index];
        const auto found = std::find_if(answers.begin(), answers.end(), [&](const slam::TimedPose& answer) {
            return answer.timestamp == view.time;
        });
        // An unset answer (a pose kind the tracker cannot give) never replaces a pose.
        if (found == answers.end() || found->pose.hasNaN() || posesAgree(found->pose, view.pose.pose))
            continue;
        view.pose.pose = found->pose;
        view.inversePose = found->pose.inversed();
    }
}

void MultiViewDepthSource::requestDepth(const std::vector<size_t>& selection)
{
    if (selection.empty())
        return;
    refreshPoses(selection);
    ViewRecord& reference = m_views[selection[0]];
    const int32_t requestWidth = m_settings.frameWidth != 0 ? m_settings.frameWidth
                                                            : reference.colour->metadata.intrinsics.width;
    const int32_t requestHeight = m_settings.frameHeight != 0 ? m_settings.frameHeight
                                                              : reference.colour->metadata.intrinsics.height;
    if (requestWidth <= 0 || requestHeight <= 0)
        throwNamedException("Multi-view depth", "the request size is not positive");

    TensorMap inputs;
    std::vector<Pose3f> poses;
    // The reference's intrinsics matrix as sent (row-major 4 x 4).
    float sentIntrinsics[16] = {};
    for (size_t k = 0; k < selection.size(); ++k) {
        ViewRecord& view = m_views[selection[k]];
        const Pose3f pose = colorCameraPose(view.pose);
        poses.push_back(pose);
        const CameraImage* rgb = view.colour->rgb();
        if (!rgb)
            throwNamedException("Multi-view depth", "a view's colour frame has no whole image");
        const cv::Mat pixels(rgb->height, rgb->width, CV_8UC3, const_cast<uint8_t*>(rgb->pixels.data()),
                             size_t(rgb->stride));
        cv::Mat bgr, sized;
        cv::cvtColor(pixels, bgr, cv::COLOR_RGB2BGR);
        cv::resize(bgr, sized, cv::Size(requestWidth, requestHeight), 0, 0, cv::INTER_LINEAR);
        inputs[tensorName("image", k)] = sized;

        const KV::Intrinsics& c = view.colour->metadata.intrinsics;
        if (c.width <= 0 || c.height <= 0)
            throwNamedException("Multi-view depth", "a view's colour intrinsics have no size");
        const float sx = float(requestWidth) / float(c.width), sy = float(requestHeight) / float(c.height);
        cv::Mat camera(2, 4, CV_32FC4, cv::Scalar::all(0));
        float* values = camera.ptr<float>(0);
        writePoseMatrix(pose, values);
        float* intrinsics = values + 16;
        intrinsics[0] = c.fx * sx;
        intrinsics[2] = c.cx * sx;
        intrinsics[5] = c.fy * sy;
        intrinsics[6] = c.cy * sy;
        intrinsics[10] = 1.0f;
        intrinsics[12] = m_settings.minDepth;
        intrinsics[13] = m_settings.depthInterval;
        intrinsics[14] = float(m_settings.ndepths);
        intrinsics[15] = m_settings.maxDepth;
        if (k == 0)
            std::copy(intrinsics, intrinsics + 16, sentIntrinsics);
        inputs[tensorName("cam", k)] = camera;
    }

    TensorMap outputs;
    cv::Mat depth, camera;
    {
        InferenceConnection connection{m_settings.endpoint, m_settings.serverPublicKey,
                                       m_settings.clientSecretKey};
        RemoteInferenceClient client(connection, kMultiViewCompression);
        client.setCacheFolder(kMultiViewTask, m_settings.name, resolveSmartPath(m_settings.cacheFolderPath));
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (m_settings.timeoutSeconds > 0)
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(m_settings.timeoutSeconds));
        const kvjson::Json metadata = requestMetadata(m_settings);
        client.request(metadata, inputs, outputs, deadline);
        depth = outputs.count("depth_mm") ? outputs["depth_mm"] : cv::Mat();
        camera = outputs.count("cam") ? outputs["cam"] : cv::Mat();
        std::string refusal;
        if (camera.depth() != CV_32F || camera.total() * size_t(camera.channels()) != kCameraTensorFloats ||
            !camera.isContinuous())
            refusal = "the reply's \"cam\" is not two 4 x 4 float matrices";
        else if (!depth.empty() && depth.type() != CV_16UC1)
            refusal = "the reply's \"depth_mm\" is not 16-bit millimetres";
        else if (!depth.empty())
            refusal = cameraMismatch(camera.ptr<float>(0) + 16, depth.cols, depth.rows, sentIntrinsics,
                                     requestWidth, requestHeight);
        if (!refusal.empty()) {
            // A refused reply must not answer the request again from the cache.
            client.forgetCachedReply(metadata, inputs);
            throwNamedException("Multi-view depth", refusal);
        }
    }
    const float* returned = camera.ptr<float>(0) + 16;

    filterDepthByVisibility(poses, m_views.front().colour->metadata.intrinsics, depth, m_settings.minViewVisibility);

    cv::Mat millimetres;
    if (!depth.empty()) {
        depth.convertTo(millimetres, CV_32FC1);
        millimetres.setTo(std::numeric_limits<float>::quiet_NaN(), depth == 0);
    }
    DepthImage image = DepthImage::createSized(millimetres.cols, millimetres.rows, DepthImageMetadata());
    if (!millimetres.empty())
        image.setPixels(millimetres.ptr<float>(0), millimetres.cols, millimetres.rows);
    const KV::Intrinsics depthIntrinsics(millimetres.cols, millimetres.rows, returned[0], returned[5],
                                         returned[2], returned[6], 0, 0, 0, 0, 0);
    image.metadata = DepthImageMetadata::forIntrinsics(depthIntrinsics, reference.time);
    std::shared_ptr<DepthFrameData> frame =
        makeLearnedDepthFrame(image, reference.colour->metadata.cameraKind, true);
    showLearnedDepth(frame, kMultiViewDepthWindow);
    reference.depth = std::move(frame);
}

} // namespace inference
} // namespace bv
