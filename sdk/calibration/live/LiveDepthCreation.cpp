/*
 * Builds a depth frame from the driver's disparity image by keeping every factor-th sample of
 * every factor-th row. createLiveDepthFrameData wraps the payload of createLiveDepthPayload, which
 * checks the sizes, rescales the calibration, fills the disparity record and then exports the
 * metadata. Any failure gives null instead of a partial frame.
 */
#include "calibration/live/LiveDepthCreation.h"

#include <cstring>

namespace bv {

namespace {

// Emitter distance, reference plane distance and pixel size of the sensor's shift model.
constexpr ShiftModel kLiveShiftModel = {6.5f, 90.0f, 0.078f};
// The depth camera's principal point lies this many pixels left of the right camera's.
constexpr float kDepthPrincipalPointShift = 7.5f;

KV::Intrinsics rescaled(const KV::Intrinsics& intrinsics, int32_t width, int32_t height)
{
    // The pyramid convention: cx · s + 0.25 for a halving.
    return KV::Intrinsics::scaledToSize(intrinsics, width, height, 0);
}

} // namespace

int32_t nominalDisparityWidth(int32_t inputWidth, int32_t inputHeight)
{
    // The order matters: 640 × 240 meets both tests and must count as 640. The width limits lie
    // below the nominal widths, so a slightly cropped image still gets its class: 600 × 480 counts
    // as 640.
    if (inputWidth >= 590 && inputHeight <= 640)
        return 640;
    if (inputWidth >= 290 && inputHeight <= 240)
        return 320;
    return 1280;
}

std::unique_ptr<StereoDisparityDepthKind> createLiveDepthPayload(const DepthFrameInput& input,
                                                                 DepthImageMetadata* metadata)
{
    if (!input.pixels || input.inputWidth <= 0 || input.inputHeight <= 0 ||
        input.targetWidth <= 0 || input.targetHeight <= 0)
        return nullptr;
    // Dividing the nominal width, not the real one, keeps the factor whole for cropped input: 600
    // × 480 for a 320 target gives 640 / 320 = 2, hence 300 columns and 240 rows. A target wider
    // than nominal gives 0 and is refused.
    const int32_t factor =
        nominalDisparityWidth(input.inputWidth, input.inputHeight) / input.targetWidth;
    if (factor < 1)
        return nullptr;
    const int32_t columns = input.inputWidth / factor;
    const int32_t rows = input.inputHeight / factor;
    if (columns > input.targetWidth || rows > input.targetHeight)
        return nullptr;

    auto kind = std::make_unique<StereoDisparityDepthKind>();
    StereoCalibration& calibration = kind->primary.calibration;
    calibration = input.calibration;
    KV::Intrinsics depth = input.calibration.rightIntrinsics;
    // Must precede the rescaling, because the shift is in pixels of the 1280 × 960 calibration; at
    // 640 × 480 it amounts to 3.75.
    depth.cx -= kDepthPrincipalPointShift;
    calibration.depthIntrinsics = rescaled(depth, input.targetWidth, input.targetHeight);
    calibration.leftIntrinsics =
        rescaled(input.calibration.leftIntrinsics, input.targetWidth, input.targetHeight);
    calibration.rightIntrinsics =
        rescaled(input.calibration.rightIntrinsics, input.targetWidth, input.targetHeight);
    input.pose.toTranslationAndQuaternion(calibration.extrinsicsReference0);
    const KV::Extrinsics& e = input.extrinsics;
    const float second[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                             e.getQy(), e.getQz(), e.getQw()};
    std::memcpy(calibration.extrinsicsReference2, second, sizeof(second));

    DisparityRecord& record = kind->primary;
    if (!record.allocate(input.targetWidth, input.targetHeight))
        return nullptr;
    // Input may cover less than the target, as with 300 of 320 columns, and the uncovered right
    // and bottom parts must read as 0.
    for (int32_t y = 0; y < input.targetHeight; ++y)
        std::memset(record.row(y), 0, size_t(input.targetWidth) * 2);
    for (int32_t y = 0; y < rows; ++y) {
        const uint16_t* source = input.pixels + size_t(factor) * size_t(y) * size_t(input.inputWidth);
        uint16_t* target = record.row(y);
        if (factor == 1) {
            std::memcpy(target, source, size_t(columns) * 2);
        } else {
            // Samples are picked, not averaged, so no disparity appears that the driver did not
            // deliver.
            for (int32_t x = 0; x < columns; ++x)
                target[x] = source[size_t(factor) * size_t(x)];
        }
    }

    if (metadata) {
        metadata->shiftModel = kLiveShiftModel;
        metadata->pixelSizeFactor = 1;
        metadata->reference0Registered = 0;
        metadata->depthOffset = 0;
        metadata->smallField1 = 0;
        metadata->smallField2 = 0;
        metadata->shiftParameters = ShiftToDepthParameters();
        kind->exportMetadata(*metadata);
        metadata->arrivalTimestamp = input.arrivalTime;
    }
    return kind;
}

std::shared_ptr<DepthFrameData> createLiveDepthFrameData(const DepthFrameInput& input)
{
    DepthImageMetadata metadata;
    std::unique_ptr<StereoDisparityDepthKind> kind = createLiveDepthPayload(input, &metadata);
    // Checked before the kind is used or a frame is made, so refused input never yields an empty
    // frame.
    if (!kind)
        return nullptr;
    kind->exportMetadata(metadata);
    auto frame = std::make_shared<DepthFrameData>();
    frame->setKindAndMetadata(std::move(kind), metadata);
    return frame;
}

} // namespace bv
