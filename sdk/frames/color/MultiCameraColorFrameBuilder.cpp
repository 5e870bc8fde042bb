// Building multi-camera colour frames from the raw buffers of a camera rig: one YCbCr 4:2:0
// payload per camera, decoded by format, with the metadata the caller gives.

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/YCbCrImagePools.h"
#include "frames/kernels/ColorConversion.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace KV {

namespace {

// Midpoint of the 8-bit chroma range, which stands for no colour.
constexpr uint8_t kNeutralChroma = 0x80;
constexpr double kDefaultExposure = 0.03;
// Visual-logger verbosity above which decoded images are shown.
constexpr int kShowImagesVerbosity = 1;

// The first three layouts keep the whole rig in buffers[0], with the cameras side by side in each
// row; LumaPerCamera takes one buffer per camera. Refused ends the build before a payload is made.
enum class Layout { Rgba, Yuyv, RawMonochrome, Refused, LumaPerCamera };

// The comparison is exact, case included. Text that matches none of the four names is not an
// error: it falls through to one luma buffer per camera.
Layout layoutOf(const std::string& format)
{
    if (format == "openvr_rgba")
        return Layout::Rgba;
    if (format == "openvr_yuyv")
        return Layout::Yuyv;
    if (format == "openvr_raw_monochrome")
        return Layout::RawMonochrome;
    if (format == "android_yuv")
        return Layout::Refused;
    return Layout::LumaPerCamera;
}

// The colour kind of the cameras, from the format text (case-insensitive).
uint8_t cameraKindOf(const std::string& format)
{
    std::string lower(format);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "unknown")
        return ImageMetadata::kUnknownCameraKind;
    static const struct {
        const char* name;
        uint8_t kind;
    } kinds[] = {{"openvr", 3},      {"openvr_rgba", 6},     {"openvr_yuyv", 6},
                 {"openvr_raw_monochrome", 6}, {"ios", 0}, {"kelvora_visible", 1},
                 {"kelvora_visible_stereo", 2}, {"android_yuv", 4}, {"external", 7}};
    for (const auto& k : kinds)
        if (lower == k.name)
            return k.kind;
    return ImageMetadata::kUnknownCameraKind;
}

// Bytes one buffer must hold for the layout: the shared buffer for all cameras side by side, or
// one camera's luma.
uint64_t bytesNeeded(Layout layout, int cameraCount, int32_t width, int32_t height)
{
    // Widening before multiplying keeps the product from overflowing 32 bits. The caller has
    // already clamped negative sizes to 0, as they would turn into huge unsigned values here. Two
    // 640×480 cameras need 307200 × 2 × 4 = 2457600 bytes as RGBA, 1228800 as YUYV and 614400 as
    // raw monochrome.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    switch (layout) {
    case Layout::Rgba: return pixels * uint64_t(cameraCount) * 4;
    case Layout::Yuyv: return pixels * uint64_t(cameraCount) * 2;
    case Layout::RawMonochrome: return pixels * uint64_t(cameraCount);
    default: return pixels;
    }
}

void setNeutralChroma(YCbCrImage& planes)
{
    std::memset(planes.chroma.pixels.data(), kNeutralChroma, planes.chroma.pixels.size());
}

void showImage(const CameraImage& image, bool rgba, const std::string& label)
{
    bv::VisualImage view;
    view.pixels = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    view.stride = image.stride;
    if (rgba)
        bv::VisualLogger::instance().showRgbaImage(view, label);
    else
        bv::VisualLogger::instance().showGrayImage(view, label);
}

// Turns the caller's bytes into planes, one camera per call of decode. It holds the buffer
// pointers without owning them and checks no lengths, so the size checks in
// createMultiCameraColorFrameWithMetadata have to run first.
struct Decoder {
    Layout layout;
    int cameraCount;
    const SampleBuffer* buffers;
    CameraImage scratch; // the RGBA path's camera image, kept for the whole call

    // Camera i of A × B into planes.
    void decode(int i, int32_t a, int32_t b, YCbCrImage& planes)
    {
        const bool show = bv::VisualLogger::instance().verbosity() > kShowImagesVerbosity;
        const int64_t n = cameraCount;
        switch (layout) {
        case Layout::Rgba: {
            planes.allocate(a, b);
            scratch.allocate(a, b, 4);
            const uint8_t* source = buffers[0].data;
            // A row of the shared buffer holds n cameras of a pixels, so camera i starts i × a
            // pixels into it. With two 640-pixel cameras, row 2 of camera 1 starts at (2 × 2 × 640
            // + 640) × 4 = byte 12800. The copy gives the converter one tightly packed image.
            for (int32_t r = 0; r < b; ++r)
                std::memcpy(scratch.pixels.data() + int64_t(r) * a * 4,
                            source + (int64_t(r) * n * a + int64_t(i) * a) * 4, size_t(a) * 4);
            ColorConversionJob job;
            job.width = a;
            job.height = b;
            job.rgb = scratch.pixels.data();
            job.rgbStride = int64_t(a) * 4;
            job.luma = planes.luma.pixels.data();
            job.lumaStride = planes.luma.stride;
            job.chroma = planes.chroma.pixels.data();
            job.chromaStride = planes.chroma.stride;
            job.order = PixelOrder::RGBA;
            rgbaToYCbCr420(job);
            // An odd last row or column has no 2×2 block: its luma by the same equation.
            for (int32_t r = 0; r < b; ++r)
                for (int32_t c = 0; c < a; ++c)
                    if ((b % 2 && r == b - 1) || (a % 2 && c == a - 1)) {
                        // The weights 77, 150 and 29 add up to 256, so the shift by 8 scales back
                        // to a byte: white gives 255 × 256 >> 8 = 255.
                        const uint8_t* p = scratch.pixels.data() + (int64_t(r) * a + c) * 4;
                        planes.luma.pixels.data()[int64_t(r) * planes.luma.stride + c] =
                            uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
                    }
            if (show)
                showImage(scratch, true, "Decoded RGBA - " + std::to_string(i));
            return;
        }
        case Layout::Yuyv: {
            planes.allocate(a, b);
            // At two bytes a pixel, camera i starts 2 × i × a bytes into the row, while the stride
            // spans the whole rig. For two 640-pixel cameras, camera 1 starts at byte 1280 and the
            // stride is 2560.
            const uint8_t* source = buffers[0].data + int64_t(i) * a * 2;
            const int64_t stride = n * a * 2;
            yuyvToYCbCr420(a, b, source, stride, planes.luma.pixels.data(),
                           planes.chroma.pixels.data(), planes.luma.stride, planes.chroma.stride);
            // The decoder works on row pairs; an odd last row keeps its luma, chroma has no row
            // for it.
            if (b % 2) {
                const uint8_t* row = source + int64_t(b - 1) * stride;
                uint8_t* luma = planes.luma.pixels.data() + int64_t(b - 1) * planes.luma.stride;
                for (int32_t c = 0; c < a; ++c)
                    luma[c] = row[2 * c];
            }
            if (show)
                showImage(planes.luma, false, "Decoded Y only - " + std::to_string(i));
            return;
        }
        case Layout::RawMonochrome: {
            planes.allocate(a, b);
            const uint8_t* source = buffers[0].data;
            for (int32_t r = 0; r < b; ++r)
                std::memcpy(planes.luma.pixels.data() + int64_t(r) * planes.luma.stride,
                            source + int64_t(r) * n * a + int64_t(i) * a, size_t(a));
            // A grey camera: neutral chroma rather than whatever the planes held.
            setNeutralChroma(planes);
            if (show)
                showImage(planes.luma, false, "Decoded Y only - " + std::to_string(i));
            return;
        }
        // LumaPerCamera arrives here, as Refused has already ended the call. The rows of
        // buffers[i] are taken as a bytes apart, with no padding, while the plane keeps its own
        // stride.
        default: {
            planes.allocate(a, b);
            for (int32_t r = 0; r < b; ++r)
                std::memcpy(planes.luma.pixels.data() + int64_t(r) * planes.luma.stride,
                            buffers[i].data + int64_t(r) * a, size_t(a));
            planes.luma.metadata = ImageMetadata();
            setNeutralChroma(planes);
            return;
        }
        }
    }
};

// Copies the bit pattern instead of converting the number: 1.0f is stored as 0x3F800000, not as 1.
// A reader has to copy the bits back the same way.
void putFloat(uint32_t& word, float value) { std::memcpy(&word, &value, sizeof(word)); }

} // namespace

// The format, the camera count, the buffers and the sizes are checked before a payload is built,
// so a false return leaves the frame with no cameras. The per-camera arrays must hold cameraCount
// entries; buffers needs just one for a shared layout.
bool createMultiCameraColorFrameWithMetadata(
    MultiCameraColorFrame& frame, int cameraCount, const Intrinsics* intrinsics,
    const KBIntrinsics* kbIntrinsics, const Extrinsics* extrinsics, const float* firstFloats,
    const float* secondFloats, const WhiteBalanceGains* whiteBalanceGains,
    const SampleBuffer* buffers, const std::string& format, const double* timestamps,
    const double* arrivalTimestamps, const double* exposureDurations, int64_t frameValue)
{
    auto internal = std::make_shared<bv::MultiCameraColorFrame>();
    // The handle gets its new, still empty frame before the checks, so even a refused call drops
    // what this handle held. Copies made earlier keep the former frame.
    frame.that()->frame = internal;
    const Layout layout = layoutOf(format);
    if (layout == Layout::Refused) {
        BV_LOG_ERROR("Multi-camera colour frames cannot be built from \"%s\" buffers.",
                     format.c_str());
        return false;
    }
    // A count of zero or less is a valid empty frame; the arrays are not read.
    if (cameraCount <= 0)
        return true;
    if (cameraCount > bv::MultiCameraColorFrame::kMaxCameras) {
        BV_LOG_ERROR("A multi-camera colour frame holds at most %d cameras, not %d.",
                     bv::MultiCameraColorFrame::kMaxCameras, cameraCount);
        return false;
    }

    // Sizes first, so that no camera is built from a buffer that cannot hold it.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int i = 0; i < cameraCount; ++i) {
        // The KB size is the fallback; valid pinhole intrinsics replace it. A negative size is
        // clamped to 0, and such a camera needs no bytes and is not decoded.
        int32_t a = kbIntrinsics[i].getWidth(), b = kbIntrinsics[i].getHeight();
        if (intrinsics[i].isValid()) {
            a = intrinsics[i].width;
            b = intrinsics[i].height;
        }
        sizes.emplace_back(std::max(a, 0), std::max(b, 0));
    }
    const bool shared = layout != Layout::LumaPerCamera;
    for (int i = 0; i < (shared ? 1 : cameraCount); ++i) {
        // For a shared buffer the first camera's size stands for the others here; the equality
        // check below makes that hold before decoding starts, where camera i is looked for at i ×
        // its own width.
        const auto [a, b] = sizes[size_t(i)];
        const uint64_t needed = bytesNeeded(layout, cameraCount, a, b);
        // A size of 0 counts as not stated, and then the pointer alone is checked. Otherwise the
        // buffer may be larger than needed but not smaller.
        if (needed > 0 && (!buffers[i].data || (buffers[i].size && buffers[i].size < needed))) {
            BV_LOG_ERROR("The buffer of camera %d holds %llu bytes; \"%s\" needs %llu.", i,
                         (unsigned long long)buffers[i].size, format.c_str(),
                         (unsigned long long)needed);
            return false;
        }
    }
    if (shared)
        for (const auto& size : sizes)
            if (size != sizes[0]) {
                BV_LOG_ERROR("The cameras of a \"%s\" buffer must all have one size.",
                             format.c_str());
                return false;
            }

    Decoder decoder{layout, cameraCount, buffers, {}};
    const uint8_t cameraKind = cameraKindOf(format);
    for (int i = 0; i < cameraCount; ++i) {
        const auto [a, b] = sizes[size_t(i)];
        auto payload = ColorFrameData::create();
        {
            // The pooled image lends its planes' set-up and goes back to its pool at once.
            const std::shared_ptr<YCbCrImage> pooled = bv::pooledYCbCrImage(a, b);
            payload->planes->copyFrom(*pooled);
        }
        internal->addCamera(payload);

        ImageMetadata m = payload->metadata;
        m.timestamp = timestamps[i];
        m.arrivalTimestamp = arrivalTimestamps[i];
        m.exposureDuration = exposureDurations[i];
        m.cameraKind = cameraKind;
        m.frameValue = frameValue;
        // The pinhole intrinsics go in as given even when the size came from the KB model. The
        // handle's validity test reads these, not the size chosen above.
        m.intrinsics = intrinsics[i];
        const KBIntrinsics& kb = kbIntrinsics[i];
        m.kannalaBrandt.fx = kb.getFx();
        m.kannalaBrandt.fy = kb.getFy();
        m.kannalaBrandt.cx = kb.getCx();
        m.kannalaBrandt.cy = kb.getCy();
        m.kannalaBrandt.k1 = kb.getK1();
        m.kannalaBrandt.k2 = kb.getK2();
        m.kannalaBrandt.k3 = kb.getK3();
        m.kannalaBrandt.k4 = kb.getK4();
        m.kannalaBrandt.width = kb.getWidth();
        m.kannalaBrandt.height = kb.getHeight();
        const Extrinsics& e = extrinsics[i];
        // Translation first, then the quaternion with w last; firstCameraFromCameraExtrinsic in
        // the handle reads the seven floats back in this order.
        const float pose[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                               e.getQy(), e.getQz(), e.getQw()};
        std::memcpy(m.cameraPose, pose, sizeof(pose));
        putFloat(m.carriedWord, firstFloats[i]);
        m.cameraSettings[0] = whiteBalanceGains[i].getRedGain();
        m.cameraSettings[1] = whiteBalanceGains[i].getGreenGain();
        m.cameraSettings[2] = whiteBalanceGains[i].getBlueGain();
        m.cameraSettings[3] = secondFloats[i];

        // A camera without a size still takes its place in the frame, with metadata but no decoded
        // image, so camera indices match the caller's arrays.
        if (a > 0 && b > 0)
            decoder.decode(i, a, b, *payload->planes);
        payload->setMetadata(m);
    }
    return true;
}

// Fills in the metadata for callers that have none: one size, one timestamp used for capture and
// arrival, and an identity pose for the whole rig. It then runs the full builder, whose checks
// apply here too.
bool createMultiCameraColorFrame(MultiCameraColorFrame& frame, int cameraCount, int width,
                                 int height, const SampleBuffer* buffers,
                                 const std::string& format, double timestamp, int64_t frameValue)
{
    const size_t n = size_t(std::max(cameraCount, 0));
    std::vector<Intrinsics> intrinsics(n);
    std::vector<KBIntrinsics> kb(n);
    std::vector<Extrinsics> extrinsics(n);
    std::vector<WhiteBalanceGains> gains(n);
    std::vector<float> zeros(n, 0.0f);
    std::vector<double> times(n, timestamp), exposures(n, kDefaultExposure);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) {
        intrinsics[i].setIdentity(width, height);
        // The KB parameters are NaN, so a computation that uses them by mistake gives NaN rather
        // than a plausible result; the width and height are real.
        kb[i].setKBIntrinsics(nan, nan, nan, nan, nan, nan, nan, nan, width, height);
        extrinsics[i].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    }
    return createMultiCameraColorFrameWithMetadata(
        frame, cameraCount, intrinsics.data(), kb.data(), extrinsics.data(), zeros.data(),
        zeros.data(), gains.data(), buffers, format, times.data(), times.data(), exposures.data(),
        frameValue);
}

} // namespace KV
