/*
 * Serves learned depth from PNG files on disk instead of computing it. The constructor resolves
 * the folder, reads the optional intrinsics and lists the images; processFrame then picks the key
 * nearest the colour frame's time, decodes that file, settles which camera it belongs to and
 * returns one result with depth frame, colour and pose. Two flags set from the intrinsics file
 * decide whether an image of another size is refused, gets a rescaled camera or is taken as it is.
 * A frame for which no image can be used yields an empty result list.
 */
#include "inference/depth/FileDepthSource.h"

#include "base/Log.h"

#include "inference/depth/LearnedDepthFrames.h"

#include "base/Paths.h"
#include "base/options/JsonOptions.h"
#include "frames/codecs/ImageFiles.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace bv {
namespace inference {

namespace {

// Intrinsics of the images when the folder does not say.
constexpr int32_t kDefaultWidth = 640;
constexpr int32_t kDefaultHeight = 480;
constexpr float kDefaultFocalLength = 570.0f;
constexpr const char* kIntrinsicsFile = "intrinsics.json";
constexpr const char* kIntrinsicsKey = "denseDepthIntrinsics";
constexpr const char* kDepthWindow = "Multiview Depth";

// The frame key of an image file name: "<decimal integer>.png" (an optional minus sign, digits
// only, within 64 bits); false for every other name.
bool frameKeyOfName(const std::string& name, int64_t& key)
{
    const std::string suffix = ".png";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = name.substr(0, name.size() - suffix.size());
    const size_t first = digits[0] == '-' ? 1 : 0;
    // Refuses a lone minus sign, and more than 18 digits: 64 bits hold every 18-digit number, so
    // stoll below cannot overflow.
    if (first == digits.size() || digits.size() - first > 18)
        return false;
    if (!std::all_of(digits.begin() + int64_t(first), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    key = std::stoll(digits);
    return true;
}

} // namespace

FileDepthSource::FileDepthSource(const std::string& folder, bool useUndistortedColor)
    : m_useUndistortedColor(useUndistortedColor), m_folder(resolveSmartPath(folder)),
      m_intrinsics(kDefaultWidth, kDefaultHeight, kDefaultFocalLength, kDefaultFocalLength,
                   kDefaultWidth * 0.5f, kDefaultHeight * 0.5f, 0, 0, 0, 0, 0)
{
    // The error text is not looked at: without the expected object the defaults from the
    // initialiser list stay, with the principal point at (320, 240).
    std::string error;
    const kvjson::Json document = readJsonFile(m_folder + "/" + kIntrinsicsFile, error);
    if (document.hasMember(kIntrinsicsKey)) {
        m_defaults = false;
        const kvjson::Json& values = document[kIntrinsicsKey];
        m_intrinsics.fx = float(values["fx"].numberValue());
        m_intrinsics.fy = float(values["fy"].numberValue());
        m_intrinsics.cx = float(values["cx"].numberValue());
        m_intrinsics.cy = float(values["cy"].numberValue());
        m_intrinsics.width = values["width"].intValue();
        m_intrinsics.height = values["height"].intValue();
        // An object without a positive width and height leaves both m_sizeGiven and m_defaults
        // false; its intrinsics then apply unscaled to images of any size.
        m_sizeGiven = m_intrinsics.width > 0 && m_intrinsics.height > 0;
    }
    scanFolder();
}

// Rebuilds m_frameKeys from the folder. processFrame calls it again only while the list is empty,
// so images added after the first ones were found are not picked up by this object.
void FileDepthSource::scanFolder()
{
    m_frameKeys.clear();
    std::error_code error;
    std::filesystem::directory_iterator entries(m_folder, error);
    // A folder that cannot be opened is reported through error instead of an exception; the list
    // stays empty and the next colour frame tries again.
    if (error)
        return;
    for (const std::filesystem::directory_entry& entry : entries) {
        int64_t key = 0;
        if (frameKeyOfName(entry.path().filename().string(), key))
            m_frameKeys.push_back(key);
    }
    // nearestKey needs ascending order for its binary search. Names such as "7.png" and "007.png"
    // give the same key, so repeats are dropped.
    std::sort(m_frameKeys.begin(), m_frameKeys.end());
    m_frameKeys.erase(std::unique(m_frameKeys.begin(), m_frameKeys.end()), m_frameKeys.end());
}

// With keys 1000 and 1033, time 1016.4 is 16.4 from the first and 16.6 from the second and gives
// 1000; 1016.5 is a tie and gives 1033. Time 1040 is past the end, so after steps back to 1033, a
// step that needs at least one key.
int64_t FileDepthSource::nearestKey(const std::vector<int64_t>& keys, double time)
{
    auto after = std::lower_bound(keys.begin(), keys.end(), time,
                                  [](int64_t key, double t) { return double(key) < t; });
    if (after == keys.end())
        --after;
    const auto before = after == keys.begin() ? after : after - 1;
    const double toBefore = std::fabs(double(*before) - time);
    const double toAfter = std::fabs(double(*after) - time);
    return toBefore < toAfter ? *before : *after;
}

void FileDepthSource::processFrame(const std::shared_ptr<ColorFrameData>& colour,
                                   const ReferencedPose& pose, std::vector<LearnedDepthResult>& results)
{
    results.clear();
    if (!colour)
        return;
    // The folder may be filled while frames come; until it holds an image there is nothing to give.
    if (m_frameKeys.empty())
        scanFolder();
    const double milliseconds = colour->metadata.timestamp * 1000.0;
    if (m_frameKeys.empty() || !std::isfinite(milliseconds))
        return;
    // The distance has no limit: the nearest image is used however far its time is from the
    // frame's, and one image can serve several frames.
    const int64_t key = nearestKey(m_frameKeys, milliseconds);
    const std::string path = m_folder + "/" + std::to_string(key) + ".png";
    if (!fileIsReadable(path))
        return;

    // A file that does not decode gives an empty image; the frame still gets its result.
    PixelImage samples;
    (void)readGray16ImageFile(path, samples);
    // An image of another size than the folder's intrinsics state would be read with the wrong
    // camera: it gives no result (as a missing image), with a warning.
    if (m_sizeGiven && samples.width > 0 && samples.height > 0 &&
        (samples.width != m_intrinsics.width || samples.height != m_intrinsics.height)) {
        BV_LOG_WARNING("Learned depth: %s is %d x %d, not the %d x %d of its intrinsics; it is not used.",
                       path.c_str(), int(samples.width), int(samples.height), int(m_intrinsics.width),
                       int(m_intrinsics.height));
        return;
    }
    // The default camera is one of 640 x 480 pixels: an image of another size is that camera
    // scaled to it, not an image of 640 x 480.
    KV::Intrinsics intrinsics = m_intrinsics;
    if (m_defaults && samples.width > 0 && samples.height > 0 &&
        (samples.width != intrinsics.width || samples.height != intrinsics.height)) {
        // An image of 1280 x 720 gives sx = 2 and sy = 1.5, hence fx 1140, fy 855, cx 640 and cy
        // 360. Only the local copy is scaled, so the next image again starts from the 640 x 480
        // defaults.
        const float sx = float(samples.width) / float(intrinsics.width);
        const float sy = float(samples.height) / float(intrinsics.height);
        intrinsics.fx *= sx;
        intrinsics.cx *= sx;
        intrinsics.fy *= sy;
        intrinsics.cy *= sy;
        intrinsics.width = samples.width;
        intrinsics.height = samples.height;
        if (!m_scalingSaid) {
            m_scalingSaid = true;
            BV_LOG_WARNING("Learned depth: %s has no %s; its %d x %d images are taken as the default %d x %d camera "
                           "scaled to their size (fx %g, fy %g, cx %g, cy %g).",
                           m_folder.c_str(), kIntrinsicsFile, int(samples.width), int(samples.height),
                           int(m_intrinsics.width), int(m_intrinsics.height), double(intrinsics.fx),
                           double(intrinsics.fy), double(intrinsics.cx), double(intrinsics.cy));
        }
    }
    // The depth is stamped with the middle of the exposure, whereas the file was chosen by the
    // metadata's timestamp.
    const double time = computeColorFrameTiming(colour->metadata).midExposure;
    DepthImage millimetres = DepthImage::createSized(
        samples.width, samples.height, DepthImageMetadata::forIntrinsics(intrinsics, time));
    const float noDepth = std::numeric_limits<float>::quiet_NaN();
    for (int32_t y = 0; y < samples.height; ++y) {
        // The stride counts bytes and each sample takes two; memcpy reads a sample from the byte
        // buffer without assuming its alignment.
        const uint8_t* in = samples.pixels.data() + y * samples.stride;
        float* out = millimetres.row(y);
        for (int32_t x = 0; x < samples.width; ++x) {
            uint16_t value;
            std::memcpy(&value, in + 2 * x, sizeof(value));
            out[x] = value == 0 ? noDepth : float(value);
        }
    }

    LearnedDepthResult result;
    result.valid = true;
    // The depth is passed as not registered, so for a known camera kind makeLearnedDepthFrame
    // copies the extrinsics that the image records for it.
    result.depth = makeLearnedDepthFrame(millimetres, colour->metadata.cameraKind, false);
    showLearnedDepth(result.depth, kDepthWindow);
    result.colour = colour;
    if (m_useUndistortedColor) {
        std::shared_ptr<ColorFrameData> undistorted = colour->undistortedPayload(false);
        if (undistorted)
            result.colour = std::move(undistorted);
    }
    result.timestampMs = 0;
    // The result carries the colour camera's pose, derived from the tracked one, with the first
    // frame transform reset to identity.
    result.pose = learnedDepthResultPose(pose);
    results.push_back(std::move(result));
}

} // namespace inference
} // namespace bv
