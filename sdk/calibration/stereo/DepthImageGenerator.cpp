/*
 * Makes a half-size depth frame by block-matching the two halves of a synchronized infrared frame.
 * The depth frame supplies only the stereo baseline; focal length, timestamp and pixels come from
 * the infrared frame. The first call with usable input turns the stored depth limits into a
 * matching configuration, which is then kept, so limits have to be set before that call. Disparity
 * is computed at full size, converted at every second pixel and copied into a new payload. Input
 * that can't be used gives an empty frame.
 */
#include "calibration/stereo/DepthFromInfraredGenerator.h"

#include "base/Log.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/depth/DepthKinds.h"
#include "frames/infrared/InfraredFrameData.h"

#include <KV/DepthImageGenerator.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr float kDefaultMinDepthMm = 60.0f;
constexpr float kDefaultMaxDepthMm = 140.0f;
constexpr std::int32_t kBlockSize = 17;
constexpr std::uint8_t kDepthSourceInfraredStereo = 2;

} // namespace

// State kept between calls. The configuration starts out invalid, which marks that the generator
// has not been configured yet.
struct KV::DepthImageGenerator::That
{
    float minDepth = kDefaultMinDepthMm;
    float maxDepth = kDefaultMaxDepthMm;
    std::unique_ptr<bv::DepthFromInfraredGenerator> generator{
        new bv::DepthFromInfraredGenerator};
    StereoMatchConfig config;
};

namespace KV {

DepthImageGenerator::DepthImageGenerator() : m_that(new That) {}

DepthImageGenerator::DepthImageGenerator(That* that) : m_that(that) {}

DepthImageGenerator::~DepthImageGenerator()
{
    delete m_that;
}

void DepthImageGenerator::setMinAndMaxDepthInMm(float minimum, float maximum)
{
    // NaN is tested first because every ordered comparison with it is false, so it would pass the
    // negative check below. A rejected call leaves both limits as they were.
    if (std::isnan(minimum) || std::isnan(maximum)) {
        BV_LOG_ERROR("Cannot set NAN depth.");
        return;
    }
    if (minimum < 0.0f || maximum < 0.0f) {
        BV_LOG_ERROR("Cannot set negative depth.");
        return;
    }
    // A zero limit makes the disparity bound infinite; an empty range matches nothing.
    if (minimum == 0.0f || maximum == 0.0f || !(minimum < maximum)) {
        BV_LOG_ERROR("Cannot set a zero or empty depth range.");
        return;
    }
    m_that->minDepth = minimum;
    m_that->maxDepth = maximum;
}

DepthFrame DepthImageGenerator::generateDepthFromSynchronizedDepthAndInfrared(
    const DepthFrame& depthFrame, const InfraredFrame& infraredFrame)
{
    const DepthFrame::That* depthThat = depthFrame.that();
    const InfraredFrame::That* infraredThat = infraredFrame.that();
    if (!depthThat || !depthThat->payload || !infraredThat || !infraredThat->payload)
        return DepthFrame();
    // These shared pointers keep both payloads alive until the call returns.
    const std::shared_ptr<DepthFrameData> depthPayload = depthThat->payload;
    const std::shared_ptr<InfraredFrameData> infrared = infraredThat->payload;
    // The baseline is read from the stereo disparity kind; a depth frame of another kind ends here
    // with an empty result.
    const auto* stereo = dynamic_cast<const StereoDisparityDepthKind*>(depthPayload->kind.get());
    if (!stereo)
        return DepthFrame();
    const float baseline = stereo->primary.calibration.block[1];
    const KV::Intrinsics irIntrinsics = infrared->metadata.intrinsics();
    const float fx = irIntrinsics.fx;
    if (std::isnan(baseline) || std::isnan(fx))
        return DepthFrame();

    // Only the first usable frame gets here. An invalid result is not stored, so the next call
    // tries again with its own calibration and the current limits.
    if (!m_that->config.isValid()) {
        StereoMatchConfig config;
        config.blockSize = kBlockSize;
        config.scale = 1;
        config.setDisparityRangeFromDepth(m_that->minDepth, m_that->maxDepth, fx, baseline);
        if (!config.isValid())
            return DepthFrame();
        m_that->config = config;
        m_that->generator->setConfig(config);
    }

    // The frame is the half-size image: every second depth of every second row.
    PixelImage disparity, half;
    if (!m_that->generator->computeDisparityFromSideBySide(disparity, infrared->image) ||
        !m_that->generator->depthFromDisparity(half, disparity, fx, baseline, 2))
        return DepthFrame();

    // The matcher works on one half of the side-by-side image, so the intrinsics take that size
    // before being scaled: with the default 1280 × 960 and a step of 2 the result is 640 × 480.
    KV::Intrinsics fullIntrinsics = irIntrinsics;
    fullIntrinsics.width = m_that->config.width;
    fullIntrinsics.height = m_that->config.height;
    const KV::Intrinsics halfIntrinsics =
        KV::Intrinsics::scaledToSize(fullIntrinsics, half.width, half.height, 0);

    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata = DepthImageMetadata::forIntrinsics(halfIntrinsics,
                                                          infrared->metadata.timestamp);
    payload->metadata.depthSource = kDepthSourceInfraredStereo;
    payload->metadata.recordedTimestamp = infrared->metadata.timestamp;
    payload->metadata.recordedExposureDuration = 0.0;
    payload->millimeterImage.allocate(half.width, half.height);
    // Copied row by row, as the two images may have different strides.
    for (int32_t y = 0; y < half.height; ++y)
        std::memcpy(payload->millimeterImage.row(y), half.pixels.data() + y * half.stride,
                    size_t(half.width) * sizeof(float));
    return DepthFrame(new DepthFrame::That(std::move(payload)));
}

} // namespace KV
