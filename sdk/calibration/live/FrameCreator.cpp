/*
 * Turns visible and side-by-side stereo driver images into luma and chroma planes with stamped
 * metadata. Both creation methods reject unusable input first, size the shared work images, run
 * the conversion chain of the input's kind and end with a latency sample. The colour chains pass
 * through the RGB work images and finish in convertRgb, except for the mosaic mode that demosaics
 * straight into the planes. Work images are overwritten from call to call, while each frame owns
 * its planes, so a finished frame does not depend on them.
 */
#include "calibration/live/FrameCreator.h"

#include "base/profiling/SteadyClock.h"
#include "calibration/kernels/CameraKernels.h"
#include "calibration/kernels/Demosaic.h"
#include "calibration/kernels/ToneCurves.h"
#include "calibration/live/ToneCurveCache.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/kernels/ColorConversion.h"

#include <algorithm>
#include <cstring>

namespace bv {

namespace {

// A neutral chroma byte.
constexpr uint8_t kNeutralChroma = 128;
// Codes of a 10-bit sample.
constexpr uint16_t kTenBitMax = 1023;

FisheyeIntrinsics fisheyeRecord(const KV::KBIntrinsics& kb)
{
    FisheyeIntrinsics f;
    f.fx = kb.getFx();
    f.fy = kb.getFy();
    f.cx = kb.getCx();
    f.cy = kb.getCy();
    f.k1 = kb.getK1();
    f.k2 = kb.getK2();
    f.k3 = kb.getK3();
    f.k4 = kb.getK4();
    f.width = kb.getWidth();
    f.height = kb.getHeight();
    return f;
}

// The curve is indexed by a whole byte without a check, so it must hold 256 entries. Source and
// target may be the same array, as in the luma calls, because each byte is read before its own
// place is written.
void mapThrough(const std::vector<uint8_t>& curve, const uint8_t* source, uint8_t* target,
                size_t count)
{
    const uint8_t* lut = curve.data();
    for (size_t i = 0; i < count; ++i)
        target[i] = lut[source[i]];
}

// The sizes of a camera image's chroma plane: Cb, Cr pairs of each 2 × 2 block.
int32_t chromaRowBytes(int32_t width) { return (width / 2) * 2; }
// Odd sizes round down, so a last odd column or row has no chroma of its own: 5 × 3 pixels give 4
// bytes in 1 row.
size_t chromaBytes(int32_t width, int32_t height)
{
    return size_t(chromaRowBytes(width)) * size_t(height / 2);
}

// The camera's pose as stored in image metadata (seven NaN when unset).
void poseValues(const Pose3f& pose, float out[7]) { pose.toTranslationAndQuaternion(out); }

// Goes through Pose3f so that calibration extrinsics are stored in the same form as the visible
// camera's pose.
void poseValues(const KV::Extrinsics& e, float out[7])
{
    const Pose3f pose = Pose3f::fromTranslationAndQuaternion(
        BVVector3<float>{e.getTx(), e.getTy(), e.getTz()},
        BVVector4<float>{e.getQx(), e.getQy(), e.getQz(), e.getQw()});
    pose.toTranslationAndQuaternion(out);
}

} // namespace

FrameCreator::FrameCreator()
    : m_colorMatrix(ColorCorrectionPresets::lookup("DEFAULT")),
      m_visibleStats(kVisibleKey, CreationLatency::Format::Visible),
      m_stereoStats(kStereoKey, CreationLatency::Format::Stereo),
      m_clock(&nowInSeconds)
{
    // The first table is indexed by 10-bit samples, the two sRGB tables by bytes, so they are not
    // interchangeable. The two sRGB tables differ in black level: 0 for the visible stream,
    // kStereoSrgbBlackLevel for the stereo stream.
    buildToneLut10(true, 0, m_toneLut709);
    buildSrgbLut(true, 0, m_toneLutSrgb);
    buildSrgbLut(true, kStereoSrgbBlackLevel, m_toneLutSrgb20);
}

FrameCreator::~FrameCreator() = default;

void FrameCreator::selectColorPreset(const std::string& sensorId)
{
    // An unknown identifier replaces the matrix with the default one; the preset of an earlier
    // sensor does not stay in force.
    m_colorMatrix = ColorCorrectionPresets::lookup(sensorId);
}

void FrameCreator::ensureWorkBuffers(int32_t width, int32_t height)
{
    // Both sizes start at −1, so the first call with a real size allocates.
    if (width == m_width && height == m_height)
        return;
    m_width = width;
    m_height = height;
    // Negative sizes count as 0, and the widening to size_t comes before the product, which could
    // overflow 32 bits.
    const size_t n = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    // Fresh arrays: the old contents are of no use at another size.
    m_rgbWork = std::vector<uint8_t>(n * 3);
    m_rgbWork2 = std::vector<uint8_t>(n * 3);
    m_monoWork = std::vector<uint8_t>(n);
    m_pairCopy8 = std::vector<uint8_t>(n * 2);
    m_pairCopy24 = std::vector<uint8_t>(n * 6);
}

void FrameCreator::convertRgb(const uint8_t* rgb, int32_t width, int32_t height, uint8_t* luma,
                              uint8_t* chroma) const
{
    ColorConversionJob job;
    job.width = width;
    job.height = height;
    job.rgb = const_cast<uint8_t*>(rgb); // read only by the forward conversion
    job.rgbStride = int64_t(width) * 3;
    job.luma = luma;
    job.lumaStride = width;
    job.chroma = chroma;
    // With an odd width the chroma row is one byte shorter than the luma row, so the two strides
    // differ.
    job.chromaStride = chromaRowBytes(width);
    job.order = PixelOrder::RGB;
    job.run();
}

// Converts one 10-bit mosaic image into the frame's planes by way of the work images, which must
// already have the input's size. toneKind is written only when a curve is applied, so the caller
// sets its default beforehand.
bool FrameCreator::convertMosaic(const VisibleFrameInput& input, uint8_t* luma, uint8_t* chroma,
                                 int32_t& toneKind)
{
    const int32_t w = input.width, h = input.height;
    const size_t n = size_t(w) * size_t(h);
    tenBitToEightBit(static_cast<const uint16_t*>(input.pixels), m_monoWork.data(), n);
    // Works in place and before demosaicing, while each sample still belongs to a single colour of
    // the 2 × 2 cell.
    whiteBalanceMosaic(m_monoWork.data(), m_monoWork.data(), w, h);
    if (input.demosaicMode == kDemosaicToYCbCr) {
        demosaicToYCbCr(m_monoWork.data(), m_rgbWork.data(), luma, chroma, w, h);
        if (input.toneCurve) {
            // No finished RGB image goes through convertRgb in this mode, so the curve is applied
            // to luma alone; the other modes curve all three channels before conversion, which
            // changes chroma too.
            mapThrough(m_toneLutSrgb, luma, luma, n);
            toneKind = ImageMetadata::kSrgbCurve;
        }
    } else {
        // A mode outside the three known ones demosaics bilinearly rather than converting a
        // work image that holds nothing of this frame.
        if (input.demosaicMode == kDemosaicDirectional)
            demosaicDirectional(m_monoWork.data(), m_rgbWork.data(), w, h);
        else
            demosaicBilinear(m_monoWork.data(), m_rgbWork.data(), w, h);
        const uint8_t* rgb = m_rgbWork.data();
        if (input.toneCurve) {
            mapThrough(m_toneLutSrgb, m_rgbWork.data(), m_rgbWork2.data(), n * 3);
            toneKind = ImageMetadata::kSrgbCurve;
            rgb = m_rgbWork2.data();
        }
        convertRgb(rgb, w, h, luma, chroma);
    }
    // Both demosaicing paths meet here. The filter runs in place on luma and then on chroma, whose
    // rows are counted in bytes, not in Cb, Cr pairs; the gain comes last and so acts on filtered
    // chroma.
    spikeFilter(luma, luma, w, h);
    spikeFilter(chroma, chroma, chromaRowBytes(w), h / 2);
    chromaGain(chroma, chroma, kMosaicChromaGain, chromaBytes(w, h));
    return true;
}

std::shared_ptr<ColorFrameData> FrameCreator::createVisibleFrame(const VisibleFrameInput& input)
{
    // Taken before the buffers are sized, so a change of image size shows up in the latency.
    // Rejected input returns without adding a sample.
    const double start = m_clock();
    const int32_t w = input.width, h = input.height;
    if (!input.pixels || w <= 0 || h <= 0 || input.kind < kVisibleRgb565 ||
        input.kind > kVisibleMonochrome10B)
        return nullptr;
    // The mosaic's 2 × 2 cells must be whole.
    if (input.kind == kVisibleMosaic10 && (w % 2 != 0 || h % 2 != 0))
        return nullptr;
    ensureWorkBuffers(w, h);
    const size_t n = size_t(w) * size_t(h);
    // The planes are the result's own: no per-frame planes besides the frame's.
    std::shared_ptr<ColorFrameData> frame = ColorFrameData::create();
    // Conversion writes through raw pointers into these planes, so they must be allocated before
    // the pointers are taken.
    frame->allocatePlanes(w, h);
    uint8_t* luma = frame->planes->luma.pixels.data();
    uint8_t* chroma = frame->planes->chroma.pixels.data();
    int32_t toneKind = ImageMetadata::kNoToneCurve;

    switch (input.kind) {
    case kVisibleMonochrome10:
    case kVisibleMonochrome10B: {
        const uint16_t* samples = static_cast<const uint16_t*>(input.pixels);
        if (input.toneCurve) {
            const uint8_t* lut = m_toneLut709.data();
            // The clamp keeps the table index in range: the samples are 16-bit words, and a stray
            // 1500 is read as 1023.
            for (size_t i = 0; i < n; ++i)
                luma[i] = lut[std::min(samples[i], kTenBitMax)];
            toneKind = ImageMetadata::kBt709TenBitCurve;
        } else {
            tenBitToEightBit(samples, luma, n);
        }
        // Monochrome input has no colour, and 128 in both Cb and Cr makes the picture grey.
        std::memset(chroma, kNeutralChroma, chromaBytes(w, h));
        break;
    }
    case kVisibleRgb565: {
        const uint16_t* samples = static_cast<const uint16_t*>(input.pixels);
        uint8_t* rgb = m_rgbWork.data();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t s = samples[i];
            // Widens 5, 6 and 5 bits to the full byte range with truncation: red 31 gives 255, red
            // 16 gives 4080 / 31 = 131, and green 32 gives 8160 / 63 = 129. Red needs no mask
            // because the sample has only 16 bits.
            rgb[3 * i] = uint8_t((s >> 11) * 255 / 31);
            rgb[3 * i + 1] = uint8_t(((s >> 5) & 63) * 255 / 63);
            rgb[3 * i + 2] = uint8_t((s & 31) * 255 / 31);
        }
        convertRgb(rgb, w, h, luma, chroma);
        break;
    }
    case kVisibleBgr:
        swapRedBlue(static_cast<const uint8_t*>(input.pixels), m_rgbWork.data(), n);
        // The balanced image lands in the second work image, so that is the one to convert. The
        // toneCurve switch has no effect on this kind or on RGB565, and toneKind stays at
        // kNoToneCurve.
        whiteBalanceRgb(m_rgbWork.data(), m_rgbWork2.data(), w, h);
        convertRgb(m_rgbWork2.data(), w, h, luma, chroma);
        break;
    case kVisibleMosaic10:
        convertMosaic(input, luma, chroma, toneKind);
        break;
    default:
        break;
    }

    // The black level is passed as 0, matching the one the visible curves were built with.
    buildVisibleColorFrame(*frame, w, h, input.gain, input.exposure, input.captureTime,
                           input.arrivalTime, toneKind, 0, input.imageType, input.intrinsics,
                           input.kbIntrinsics, input.pose);
    addLatency(m_visibleStats, start);
    return frame;
}

std::shared_ptr<MultiCameraColorFrame> FrameCreator::createStereoFrame(
    const StereoFrameInput& input)
{
    const int32_t w = input.width, h = input.height;
    // A negative count is treated as 0, which skips the loop below and yields a frame without
    // cameras.
    const int32_t cameras = std::max(input.cameraCount, 0);
    // The count is checked against kMaxCameras because it indexes the calibration arrays. The row
    // check is done in 64 bits: 2 cameras of 640 pixels need rowPixels of at least 1280, and a
    // longer row is accepted.
    if (!input.pixels || w <= 0 || h <= 0 || input.kind < kStereoMono10 ||
        input.kind > kStereoMosaic8 || cameras > StereoFrameInput::kMaxCameras ||
        int64_t(cameras) * w > input.rowPixels)
        return nullptr;
    if (input.kind == kStereoMosaic8 && (w % 2 != 0 || h % 2 != 0))
        return nullptr;
    ensureWorkBuffers(w, h);
    // Unlike in visible creation, the clock starts after the buffers are sized, so their
    // allocation is left out of the stereo latency.
    const double start = m_clock();
    const size_t n = size_t(w) * size_t(h);
    const size_t inputPixels = size_t(input.rowPixels) * size_t(h);
    int32_t toneKind = ImageMetadata::kNoToneCurve;
    int32_t blackLevel = 0;

    // The pair copies hold two camera images; wider rows grow them once.
    if (input.kind == kStereoBgr) {
        // Three cameras of 640 pixels need 1920 pixels a row where the copy was sized for 1280.
        // The grown copy is kept until the camera image size changes. The 10-bit kind is read
        // straight from the driver's pixels and needs no copy.
        if (m_pairCopy24.size() < inputPixels * 3)
            m_pairCopy24.resize(inputPixels * 3);
        std::memcpy(m_pairCopy24.data(), input.pixels, inputPixels * 3);
    } else if (input.kind == kStereoMono8 || input.kind == kStereoMosaic8) {
        if (m_pairCopy8.size() < inputPixels)
            m_pairCopy8.resize(inputPixels);
        std::memcpy(m_pairCopy8.data(), input.pixels, inputPixels);
    }

    auto result = std::make_shared<MultiCameraColorFrame>();
    // Cameras are converted one after another through the same work images, so each must be
    // finished before the next starts.
    for (int32_t k = 0; k < cameras; ++k) {
        std::shared_ptr<ColorFrameData> camera = ColorFrameData::create();
        camera->allocatePlanes(w, h);
        uint8_t* luma = camera->planes->luma.pixels.data();
        uint8_t* chroma = camera->planes->chroma.pixels.data();
        const size_t chromaSize = chromaBytes(w, h);

        switch (input.kind) {
        case kStereoMono10: {
            // Cached per curve switch and black level, so each device gets its own curve.
            const uint8_t* lut = toneLut10For(input.toneCurve != 0, input.blackLevel).data();
            const uint16_t* samples = static_cast<const uint16_t*>(input.pixels);
            for (int32_t y = 0; y < h; ++y) {
                // Skips y whole input rows, then k camera images: with rowPixels 1280 and w 640,
                // row 2 of camera 1 starts at sample 2 · 1280 + 640 = 3200.
                const uint16_t* row = samples + size_t(y) * size_t(input.rowPixels) + size_t(k) * w;
                uint8_t* out = luma + size_t(y) * size_t(w);
                for (int32_t x = 0; x < w; ++x)
                    out[x] = lut[std::min(row[x], kTenBitMax)];
            }
            std::memset(chroma, kNeutralChroma, chromaSize);
            break;
        }
        case kStereoMono8:
            copyImageTile(m_pairCopy8.data(), w, h, input.rowPixels, k, luma);
            if (input.toneCurve) {
                toneKind = ImageMetadata::kSrgbCurve;
                // Recorded only together with the curve; without it the metadata keeps black level
                // 0.
                blackLevel = kStereoSrgbBlackLevel;
                mapThrough(m_toneLutSrgb20, luma, luma, n);
            }
            std::memset(chroma, kNeutralChroma, chromaSize);
            break;
        case kStereoBgr: {
            // Tile width and row stride are given in bytes here, hence the factor 3 on both.
            copyImageTile(m_pairCopy24.data(), int64_t(w) * 3, h, int64_t(input.rowPixels) * 3, k,
                          m_rgbWork.data());
            // The steps alternate between the two work images, each reading what the last one
            // wrote. White balance therefore ends in m_rgbWork and the optional curve in
            // m_rgbWork2, and rgb must follow whichever holds the final result.
            swapRedBlue(m_rgbWork.data(), m_rgbWork2.data(), n);
            whiteBalanceRgb(m_rgbWork2.data(), m_rgbWork.data(), w, h);
            const uint8_t* rgb = m_rgbWork.data();
            if (input.toneCurve) {
                toneKind = ImageMetadata::kSrgbCurve;
                blackLevel = kStereoSrgbBlackLevel;
                mapThrough(m_toneLutSrgb20, m_rgbWork.data(), m_rgbWork2.data(), n * 3);
                rgb = m_rgbWork2.data();
            }
            convertRgb(rgb, w, h, luma, chroma);
            break;
        }
        case kStereoMosaic8: {
            copyImageTile(m_pairCopy8.data(), w, h, input.rowPixels, k, m_monoWork.data());
            demosaicBilinear(m_monoWork.data(), m_rgbWork.data(), w, h);
            // Here white balance follows demosaicing and works on RGB, whereas the visible mosaic
            // is balanced before it. The work images thus swap roles compared with the BGR case.
            whiteBalanceRgb(m_rgbWork.data(), m_rgbWork2.data(), w, h);
            const uint8_t* rgb = m_rgbWork2.data();
            if (input.toneCurve) {
                toneKind = ImageMetadata::kSrgbCurve;
                blackLevel = kStereoSrgbBlackLevel;
                mapThrough(m_toneLutSrgb20, m_rgbWork2.data(), m_rgbWork.data(), n * 3);
                rgb = m_rgbWork.data();
            }
            convertRgb(rgb, w, h, luma, chroma);
            break;
        }
        default:
            break;
        }

        // The record is edited as a copy and handed back whole through setMetadata, which also
        // stamps the planes and the luma image.
        ImageMetadata m = camera->metadata;
        m.intrinsics = input.intrinsics[k];
        m.referenceWidth = w;
        m.referenceHeight = h;
        m.setSpareSettings(0.0f);
        m.setExtendedIntrinsicsWord(1.0f);
        m.timestamp = input.captureTime;
        m.arrivalTimestamp = input.arrivalTime;
        m.exposureDuration = double(input.exposure);
        m.setGain(input.gain);
        m.imageType = input.imageType;
        m.kannalaBrandt = fisheyeRecord(input.kbIntrinsics[k]);
        m.setToneCurveKind(toneKind);
        m.setBlackLevel(blackLevel);
        poseValues(input.extrinsics[k], m.cameraPose);
        camera->setMetadata(m);
        result->addCamera(camera);
    }
    addLatency(m_stereoStats, start);
    return result;
}

void FrameCreator::addLatency(CreationLatency& statistics, double start)
{
    // The first reading ends the measured interval; the second is the time of the sample itself.
    // With the reading at the start, a frame takes three readings of m_clock, which matters to a
    // test clock that advances on each call.
    const double finished = m_clock();
    const double stamp = m_clock();
    statistics.addSample(stamp, finished - start);
}

void buildVisibleColorFrame(ColorFrameData& frame, int32_t width, int32_t height, float gain,
                            float exposure, double captureTime, double arrivalTime,
                            int32_t toneCurveKind, int32_t blackLevel, uint8_t imageType,
                            const KV::Intrinsics& intrinsics, const KV::KBIntrinsics& kbIntrinsics,
                            const Pose3f& pose)
{
    // First the geometry, then the rest of the record on top of it.
    ImageMetadata geometry = frame.metadata;
    geometry.intrinsics = intrinsics;
    geometry.referenceWidth = width;
    geometry.referenceHeight = height;
    geometry.setSpareSettings(0.0f);
    geometry.setExtendedIntrinsicsWord(1.0f);
    frame.setMetadata(geometry);

    // Reads the record back after the first setMetadata, so that the second call keeps the
    // geometry just stored.
    ImageMetadata m = frame.metadata;
    m.kannalaBrandt = fisheyeRecord(kbIntrinsics);
    m.timestamp = captureTime;
    m.arrivalTimestamp = arrivalTime;
    m.exposureDuration = double(exposure);
    m.setGain(gain);
    m.setToneCurveKind(toneCurveKind);
    m.setBlackLevel(blackLevel);
    m.imageType = imageType;
    poseValues(pose, m.cameraPose);
    frame.setMetadata(m);
}

} // namespace bv
