/*
 * Puts line segments into a frame or camera record, measured in the pixel geometry of its
 * primaryIntrinsics. Each detectLineSegments overload ends in the file-local detect, which runs
 * the detector and then the builder on the same pixels. The overload taking a World first lets
 * ensureLineDetector fill the World's two slots, then reads them back by cast, so that call has to
 * come first.
 */
#include "slam/world/FrameLineSegments.h"

#include "features/lines/LineSegmentDetector.h"
#include "frames/camera/RemapTables.h"
#include "frames/images/CameraImage.h"
#include "slam/matching/LineSideStatistics.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// The image resampled into the target pinhole intrinsics, rows at the source's row stride as the
// remap tables write them. The tables map an image onto one of its own size.
CameraImage remapped(const CameraImage& image, const KV::Intrinsics& target)
{
    const KV::Intrinsics& source = image.metadata.intrinsics;
    // The table is built for one size and one row stride, so a 640x480 image whose intrinsics say
    // 1280x960 is refused here. The stride limit keeps the cast to int32_t below from losing bits.
    if (source.width != image.width || source.height != image.height ||
        target.width != image.width || target.height != image.height ||
        !image.holdsRows(image.width) || image.stride > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("line segments: the image cannot be remapped into the "
                                    "frame's intrinsics (their sizes or its rows differ)");
    const int32_t rowBytes = int32_t(image.stride);
    const std::shared_ptr<const RemapTable> table =
        remapTableCache().findOrCreate(rowBytes, 0, source, target);
    CameraImage out;
    out.allocate8bit(image.width, image.height);
    // The allocation may choose its own stride, but the table writes rows at the source's. With a
    // source stride of 704 and 480 rows the buffer becomes 704 * 480 = 337920 bytes. Both factors
    // are widened first so that the product is formed in 64 bits.
    if (out.stride != image.stride) {
        out.pixels.resize(uint64_t(image.stride) * uint64_t(image.height),
                          ByteBuffer::kDiscardContents);
        out.stride = image.stride;
    }
    applyRemapTable(*table, image.pixels.data(), nullptr, out.pixels.data(), nullptr, rowBytes, 0);
    // The copy brings the source's intrinsics along, so the target's must be assigned after it.
    out.metadata = image.metadata;
    out.metadata.intrinsics = target;
    return out;
}

void detect(const SparseConfig& config, const CameraImage& image, const LineDetector& detector,
            const LineRecordBuilder& builder, const KV::Intrinsics& target,
            std::vector<LineSegment2D>& segments)
{
    if (!config.lineFeaturesEnabled)
        return;
    // Declared outside the branch because used may point to it until the builder has run.
    CameraImage converted;
    const CameraImage* used = &image;
    if (!KV::intrinsicsNearlyEqual(image.metadata.intrinsics, target, kSameIntrinsicsTolerance)) {
        converted = remapped(image, target);
        used = &converted;
    }
    // Results gather in a local list, so an exception from the remapping, the detector or the
    // builder leaves the caller's segments as they were. With an empty detector the list stays
    // empty and still replaces the old one.
    std::vector<LineSegment2D> found;
    if (detector)
        detector(*used, found);
    if (builder)
        builder(*used, found);
    segments = std::move(found);
}

} // namespace

LineDetector lineDetectorOf(std::shared_ptr<LineSegmentDetector> detector)
{
    // The lambda holds its own shared_ptr, so the detector lives as long as any copy of the
    // returned function.
    return [detector](const CameraImage& image, std::vector<LineSegment2D>& segments) {
        detector->detect(image, segments);
    };
}

LineRecordBuilder sideProfileBuilder()
{
    return [](const CameraImage& image, std::vector<LineSegment2D>& segments) {
        computeLineSideStatistics(image, segments);
    };
}

void detectLineSegments(const SparseConfig& config, const CameraImage& image,
                        const LineDetector& detector, const LineRecordBuilder& builder,
                        Frame& frame)
{
    detect(config, image, detector, builder, frame.primaryIntrinsics, frame.lineSegments);
}

void detectLineSegments(const SparseConfig& config, const CameraImage& image,
                        const LineDetector& detector, const LineRecordBuilder& builder,
                        FrameImageData& record)
{
    detect(config, image, detector, builder, record.primaryIntrinsics, record.lineSegments);
}

void ensureLineDetector(const SparseConfig& config, World& world, const Frame& frame)
{
    if (!world.lineDetector) {
        // Read only when the detector is made: the width and both line settings of that first call
        // stay in force, and later changes to them have no effect on it.
        const int32_t width = frame.cameras.empty() ? frame.primaryIntrinsics.width
                                                    : frame.cameras.front().primaryIntrinsics.width;
        world.lineDetector = std::make_shared<LineSegmentDetector>(LineSegmentDetector::slamWorldParameters(
            config.lineGradientThreshold, config.lineMinLength, width));
    }
    if (!world.lineRecordBuilder)
        world.lineRecordBuilder = std::make_shared<LineRecordBuilder>(sideProfileBuilder());
}

std::shared_ptr<LineSegmentDetector> worldLineDetector(const World& world)
{
    // The cast is unchecked, so world.lineDetector must hold nothing but a LineSegmentDetector.
    return std::static_pointer_cast<LineSegmentDetector>(world.lineDetector);
}

void detectLineSegments(const SparseConfig& config, const CameraImage& image, World& world,
                        Frame& frame, int32_t camera)
{
    // Tested before ensureLineDetector so that no detector is made while the feature is off;
    // detect tests again for callers of the other overloads.
    if (!config.lineFeaturesEnabled)
        return;
    ensureLineDetector(config, world, frame);
    const LineDetector detector = lineDetectorOf(worldLineDetector(world));
    // The reference outlives the temporary pointer because the World still owns the builder;
    // world.lineRecordBuilder must not be replaced during the call.
    const LineRecordBuilder& builder = *std::static_pointer_cast<LineRecordBuilder>(world.lineRecordBuilder);
    if (camera == Frame::kFrameCamera)
        detectLineSegments(config, image, detector, builder, frame);
    else
        detectLineSegments(config, image, detector, builder, frame.cameras.at(size_t(camera)));
}

} // namespace slam
} // namespace bv
