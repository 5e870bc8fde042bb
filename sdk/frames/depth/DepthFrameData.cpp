#include "frames/depth/DepthFrameData.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "frames/camera/CameraModel.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DefaultShiftModel.h"
#include "frames/depth/DepthKinds.h"
#include "frames/depth/DepthMetadataSerializers.h"
#include "frames/depth/DepthRegistration.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 20.0f;
// Smallest millimetre value that gets a shift.
constexpr float kMinShiftDepth = 0.00001f;
constexpr float kMaxShift = 2047.0f;
constexpr uint8_t kNoReference = 255;
constexpr int kResampleIterations = 10;

const uint32_t kMetadataOrder[] = {1, 2, 3, 4, 5, 6, 8, 15, 17, 11};

struct RecordView {
    uint32_t tag;
    const uint8_t* payload;
    uint32_t length;
};

// Splits a payload into its records; false when a length runs past the end or trailing bytes
// do not form a header.
bool splitRecords(const uint8_t* bytes, uint64_t size, std::vector<RecordView>& records)
{
    uint64_t position = 0;
    while (size - position >= 8) {
        uint32_t header[2];
        std::memcpy(header, bytes + position, 8);
        if (header[1] > size - position - 8)
            return false;
        records.push_back({header[0], bytes + position + 8, header[1]});
        position += 8 + uint64_t(header[1]);
    }
    return position == size;
}

float shiftOf(float z, const ShiftConversion& c)
{
    if (!(z > kMinShiftDepth))
        return kNaN;
    const float s = float(c.k0 / (double(z) - c.depthOffset) - c.k1);
    return (s > 0 && s < kMaxShift) ? s : kNaN;
}

void copyImageInto(const DepthImage& source, DepthImage& target)
{
    target.allocate(source.width, source.height);
    for (int32_t y = 0; y < source.height; ++y)
        std::memcpy(target.row(y), source.row(y), size_t(source.width) * 4);
    target.setConversion(source.metadata, source.shiftModel, source.pixelSizeFactor,
                         source.depthOffset, source.mask);
}

void clearImage(DepthImage& image)
{
    image.pixels.clear();
    image.width = image.height = 0;
    image.stride = 0;
    image.metadata = DepthImageMetadata();
    image.mask.reset();
}

} // namespace

std::shared_ptr<DepthFrameData> makeDepthFrameData() { return std::make_shared<DepthFrameData>(); }

void DepthFrameData::copyFrom(const DepthFrameData& other)
{
    metadata = other.metadata;
    kind = other.kind ? other.kind->clone() : nullptr;
    shiftImage.copyFrom(other.shiftImage);
    millimeterImage.copyFrom(other.millimeterImage);
    hasStoredShiftImage = other.hasStoredShiftImage;
    hasStoredMillimeterImage = other.hasStoredMillimeterImage;
    markChanged();
}

bool DepthFrameData::ensureMillimeters(int mode)
{
    if (!kind)
        return false;
    kind->convert(metadata, millimeterImage, shiftImage, mode);
    markChanged();
    return true;
}

bool DepthFrameData::prepareLocked(bool shift)
{
    if (m_derivedReady.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> lock(m_derivedMutex);
    // Millimetres come from the kind only when missing (a stored image is kept); a missing shift
    // image is derived from the millimetres when there are some.
    if (kind && millimeterImage.pixels.empty())
        ensureMillimeters(DepthKind::kPlainConversion);
    if (shift && shiftImage.pixels.empty() && !millimeterImage.pixels.empty())
        computeShiftImage();
    const bool ready = !millimeterImage.pixels.empty() && !shiftImage.pixels.empty();
    m_derivedReady.store(ready, std::memory_order_release);
    return ready;
}

bool DepthFrameData::prepareMillimeters()
{
    prepareLocked(false);
    return !millimeterImage.pixels.empty();
}

bool DepthFrameData::prepareShiftImage()
{
    prepareLocked(true);
    return !shiftImage.pixels.empty();
}

bool DepthFrameData::applyExpensiveCorrection()
{
    if (!kind || !metadata.canApplyExpensiveCorrection())
        return false;
    std::lock_guard<std::mutex> lock(m_derivedMutex);
    return ensureMillimeters(DepthKind::kExpensiveCorrection);
}

void DepthFrameData::reset()
{
    metadata = DepthImageMetadata();
    clearImages();
    if (kind)
        kind->reset();
}

void DepthFrameData::clearImages()
{
    m_derivedReady.store(false);
    clearImage(shiftImage);
    clearImage(millimeterImage);
    markChanged();
}

void DepthFrameData::setKindAndMetadata(std::unique_ptr<DepthKind> newKind,
                                        const DepthImageMetadata& newMetadata)
{
    kind = std::move(newKind);
    metadata = newMetadata;
    markChanged();
}

void DepthFrameData::prepareFromImages(const DepthImageMetadata& newMetadata,
                                       const DepthImage& millimetres, const DepthImage& shifts)
{
    kind.reset();
    metadata = newMetadata;
    const DepthImage* sources[2] = {&millimetres, &shifts};
    DepthImage* targets[2] = {&millimeterImage, &shiftImage};
    for (int i = 0; i < 2; ++i) {
        const KV::Intrinsics& in = sources[i]->metadata.recordedIntrinsics;
        targets[i]->allocate(std::max(in.width, 0), std::max(in.height, 0));
        targets[i]->setConversion(sources[i]->metadata, sources[i]->shiftModel,
                                  sources[i]->pixelSizeFactor, sources[i]->depthOffset,
                                  sources[i]->mask);
    }
    markChanged();
}

void DepthFrameData::computeShiftImage()
{
    const DepthImage& mm = millimeterImage;
    shiftImage.allocate(mm.width, mm.height);
    const ShiftConversion c(mm.shiftModel, mm.pixelSizeFactor, mm.depthOffset);
    for (int32_t y = 0; y < mm.height; ++y) {
        const float* in = mm.row(y);
        float* out = shiftImage.row(y);
        for (int32_t x = 0; x < mm.width; ++x)
            out[x] = shiftOf(in[x], c);
    }
    shiftImage.setConversion(mm.metadata, mm.shiftModel, mm.pixelSizeFactor, mm.depthOffset,
                             mm.mask);
    markChanged();
}

void DepthFrameData::downsampleHalf(DepthFrameData& destination)
{
    destination.reset();
    destination.metadata = metadata;
    KV::Intrinsics& in = destination.metadata.recordedIntrinsics;
    const KV::Intrinsics& source = metadata.recordedIntrinsics;
    in.width = source.width / 2;
    in.height = source.height / 2;
    const double s = source.width > 0 ? double(in.width) / double(source.width) : 0.0;
    in.fx = float(s * source.fx);
    in.fy = float(s * source.fy);
    in.cx = float(s * source.cx + 0.25);
    in.cy = float(s * source.cy + 0.25);
    destination.kind = kind ? kind->cloneHalfResolution() : nullptr;
    if (!millimeterImage.pixels.empty() && !shiftImage.pixels.empty()) {
        millimeterImage.halfSizeInto(destination.millimeterImage);
        shiftImage.halfSizeInto(destination.shiftImage);
        const DepthImage* sources[2] = {&millimeterImage, &shiftImage};
        DepthImage* targets[2] = {&destination.millimeterImage, &destination.shiftImage};
        for (int i = 0; i < 2; ++i)
            targets[i]->setConversion(sources[i]->metadata, sources[i]->shiftModel,
                                      sources[i]->pixelSizeFactor, sources[i]->depthOffset,
                                      sources[i]->mask);
    }
    destination.markChanged();
}

void DepthFrameData::registerDepthMetadata(DepthFrameData& destination,
                                           const KV::Intrinsics& target, int referenceIndex)
{
    if (referenceIndex < 0 || referenceIndex >= DepthImageMetadata::kReferenceCount ||
        &destination == this)
        return;
    destination.reset();
    destination.metadata = metadata;
    DepthImageMetadata& m = destination.metadata;
    const float zero[7] = {0, 0, 0, 0, 0, 0, 0};
    const float unset[7] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    for (int i = 0; i < DepthImageMetadata::kReferenceCount; ++i)
        m.setReference(i, i == referenceIndex ? zero : unset, i == referenceIndex);
    m.depthOffset = 0;
    const KV::Intrinsics& source = metadata.recordedIntrinsics;
    const float s = float(source.width) / float(target.width);
    KV::Intrinsics registered = target;
    registered.width = source.width;
    registered.height = source.height;
    registered.fx = target.fx * s;
    registered.fy = target.fy * s;
    registered.cx = target.cx * s;
    registered.cy = target.cy * s;
    m.recordedIntrinsics = registered;

    prepareMillimeters();
    const DepthImage& mm = millimeterImage;
    std::vector<float> outMm, outShift;
    RayTables& rays = RayTablePool::instance().tablesFor(source);
    const DepthConversionParameters conversion{mm.shiftModel, mm.pixelSizeFactor, mm.depthOffset};
    float extrinsics[7];
    metadata.references[referenceIndex].copyExtrinsicsTo(extrinsics);
    projectDepthIntoCamera(rays, mm, conversion, registered, extrinsics, outMm, outShift, true);
    DepthImage* images[2] = {&destination.millimeterImage, &destination.shiftImage};
    const std::vector<float>* values[2] = {&outMm, &outShift};
    for (int i = 0; i < 2; ++i) {
        images[i]->allocate(source.width, source.height);
        for (int32_t y = 0; y < source.height && !values[i]->empty(); ++y)
            std::memcpy(images[i]->row(y), values[i]->data() + size_t(y) * size_t(source.width),
                        size_t(source.width) * 4);
        images[i]->setConversion(mm.metadata, mm.shiftModel, mm.pixelSizeFactor, mm.depthOffset,
                                 nullptr);
    }
    destination.markChanged();
}

void DepthFrameData::buildShiftFromMillimeters(const DepthImage& millimetres, bool withShiftValues,
                                               int referenceIndex, const float extrinsics[7])
{
    metadata = millimetres.metadata;
    metadata.exposureDuration = 0;
    metadata.timestamp = metadata.computeExposureTiming().midExposure;
    metadata.intrinsics = metadata.recordedIntrinsics;
    metadata.depthSource = kDepthSourceShiftRecorded;
    metadata.shiftModel = kDefaultShiftModel;
    metadata.shiftParameters.setDefaults(true);
    metadata.pixelSizeFactor = metadata.shiftParameters.pixelSizeFactor;
    if (referenceIndex != kNoReference)
        metadata.setReference(referenceIndex, extrinsics, isSameFrameExtrinsics(extrinsics));
    metadata.depthOffset = 0;
    metadata.shiftCorrectionFlags[0] = metadata.shiftCorrectionFlags[1] = 0;
    metadata.shiftCorrection[0] = metadata.shiftCorrection[1] = kNaN;
    metadata.smallField0 = 0;
    metadata.smallField1 = 0;
    metadata.smallField2 = 0;

    copyImageInto(millimetres, millimeterImage);
    millimeterImage.setConversion(metadata, metadata.shiftModel, metadata.pixelSizeFactor,
                                  metadata.depthOffset, nullptr);
    auto shiftKind = std::make_unique<ShiftDepthKind>();
    // The kind takes the calibration in every case: exporting an empty sensor record would wipe
    // the frame's recorded intrinsics.
    copyLeadingBlock(shiftKind->sensorRecord, metadata);
    if (withShiftValues && shiftKind->raw.allocate(millimetres.width, millimetres.height)) {
        shiftImage.allocate(millimetres.width, millimetres.height);
        shiftImage.setConversion(metadata, metadata.shiftModel, metadata.pixelSizeFactor,
                                 metadata.depthOffset, nullptr);
        const ShiftConversion c(metadata.shiftModel, metadata.pixelSizeFactor, metadata.depthOffset);
        for (int32_t y = 0; y < millimetres.height; ++y) {
            const float* in = millimetres.row(y);
            float* out = shiftImage.row(y);
            uint16_t* raw = shiftKind->raw.row(y);
            for (int32_t x = 0; x < millimetres.width; ++x) {
                const float s = shiftOf(in[x], c);
                out[x] = s;
                raw[x] = std::isnan(s) ? 0 : uint16_t(s + 0.5f);
            }
        }
    }
    kind = std::move(shiftKind);
    kind->exportMetadata(metadata);
    markChanged();
}

void DepthFrameData::buildRegisteredShiftFromMillimeters(const DepthImage& millimetres,
                                                         int referenceIndex, bool withShiftValues)
{
    const float zero[7] = {0, 0, 0, 0, 0, 0, 0};
    buildShiftFromMillimeters(millimetres, withShiftValues, referenceIndex, zero);
}

void DepthFrameData::resetToShiftFrame(int32_t width, int32_t height, double timestamp)
{
    reset();
    metadata = DepthImageMetadata::forShiftFrame(width, height, timestamp);
    kind = std::make_unique<ShiftDepthKind>();
    kind->resetBlank(metadata);
    markChanged();
}

void DepthFrameData::resetToBlankShiftFrame(double timestamp)
{
    reset();
    const KV::Intrinsics calibration = defaultShiftCalibration();
    metadata = DepthImageMetadata::forShiftFrame(calibration.width, calibration.height, timestamp);
    kind = std::make_unique<ShiftDepthKind>();
    kind->resetBlank(metadata);
    kind->exportMetadata(metadata);
    markChanged();
}

void DepthFrameData::resampleToIntrinsics(DepthFrameData& destination, const KV::Intrinsics& t)
{
    if (&destination == this)
        return;
    destination.reset();
    destination.metadata = metadata;
    destination.metadata.recordedIntrinsics = t;
    prepareMillimeters();
    prepareShiftImage();
    const int32_t W = t.width > 0 ? t.width : 0, H = t.height > 0 ? t.height : 0;
    destination.millimeterImage.allocate(W, H);
    destination.shiftImage.allocate(W, H);
    std::shared_ptr<CameraImage> mask;
    if (shiftImage.mask) {
        mask = std::make_shared<CameraImage>();
        mask->allocate8bit(W, H);
    }
    const KV::Intrinsics& s = metadata.recordedIntrinsics;
    const float k[1] = {t.k1};
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            float u, v;
            Intrinsics::undistortPixelRadial1(x + 0.5f, y + 0.5f, t.fx, t.fy, t.cx, t.cy, k, u, v,
                                              kResampleIterations);
            const float xn = (u - t.cx) / t.fx, yn = (v - t.cy) / t.fy;
            const float r2 = xn * xn + yn * yn;
            const float f = 1 + s.k1 * r2 + s.k2 * r2 * r2;
            const float mx = xn * f * s.fx + s.cx, my = yn * f * s.fy + s.cy;
            const bool inside = mx >= 0 && my >= 0 && mx < float(shiftImage.width) &&
                                my < float(shiftImage.height) && mx < float(millimeterImage.width) &&
                                my < float(millimeterImage.height);
            const int32_t m = inside ? int32_t(mx) : 0, o = inside ? int32_t(my) : 0;
            destination.millimeterImage.row(y)[x] = inside ? millimeterImage.row(o)[m] : kNaN;
            destination.shiftImage.row(y)[x] = inside ? shiftImage.row(o)[m] : kNaN;
            if (mask)
                mask->pixels.data()[size_t(y) * size_t(W) + size_t(x)] =
                    inside && shiftImage.mask->width == shiftImage.width &&
                            shiftImage.mask->height == shiftImage.height
                        ? shiftImage.mask->pixels.data()[size_t(o) * size_t(shiftImage.mask->stride) + size_t(m)]
                        : 0;
        }
    destination.millimeterImage.setConversion(millimeterImage.metadata, millimeterImage.shiftModel,
                                              millimeterImage.pixelSizeFactor,
                                              millimeterImage.depthOffset, mask);
    destination.shiftImage.setConversion(shiftImage.metadata, shiftImage.shiftModel,
                                         shiftImage.pixelSizeFactor, shiftImage.depthOffset, mask);
    destination.markChanged();
}

KV::Matrix4 DepthFrameData::glProjectionMatrix() const
{
    KV::Intrinsics in = metadata.recordedIntrinsics;
    in.setZeroDistortion();
    return bv::glProjectionMatrixFromIntrinsics(in, kNearPlane, kFarPlane);
}

bool DepthFrameData::hasMidExposureTimestamp() const
{
    return metadata.computeExposureTiming().kind == 1;
}

void DepthFrameData::shiftTime(double seconds)
{
    // The frame's own time moves with the recorded one: pairing and the public frame read it.
    metadata.timestamp += seconds;
    metadata.recordedTimestamp += seconds;
    if (kind)
        kind->shiftTime(seconds);
}

uint64_t DepthFrameData::writeTo(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    bv::MemoryBlockBuffer kindPayload;
    const bool withKind = kind && kind->hasPayload();
    if (withKind) {
        kindPayload.reserve(kind->serializedSize());
        kind->serialize(kindPayload);
        if (kindPayload.failed())
            return 0;
    }
    const bool withShift = hasStoredShiftImage && !shiftImage.pixels.empty();
    const bool withMm = hasStoredMillimeterImage && !millimeterImage.pixels.empty();
    auto imageBytes = [](const DepthImage& image) {
        return uint64_t(image.height) * uint64_t(image.stride);
    };
    const uint64_t total = 289 + (withKind ? 8 + kindPayload.position() : 0) +
                           (withShift ? 8 + imageBytes(shiftImage) : 0) +
                           (withMm ? 8 + imageBytes(millimeterImage) : 0) + 8 + 888;
    if (!buffer.reserve(start + total))
        return 0;
    for (uint32_t tag : kMetadataOrder)
        if (!writeDepthMetadataRecord(buffer, tag, metadata))
            return 0;
    if (withKind && !bv::writeRecordBlock(buffer, kind->isShiftKind() ? kDepthShiftKindTag
                                                                      : kDepthOtherKindTag,
                                          kindPayload.block().data(), kindPayload.position()))
        return 0;
    if (withShift && !bv::writeRecordBlock(buffer, kDepthShiftImageTag, shiftImage.pixels.data(),
                                           imageBytes(shiftImage)))
        return 0;
    if (withMm && !bv::writeRecordBlock(buffer, kDepthMillimeterImageTag,
                                        millimeterImage.pixels.data(), imageBytes(millimeterImage)))
        return 0;
    const ExtrinsicsFullInfoListSerializer references(
        std::vector<ExtrinsicsFullInfo>(metadata.references, metadata.references + 8));
    if (!bv::writeNestedRecord(buffer, kDepthReferencesTag, references))
        return 0;
    return buffer.position() - start;
}

uint64_t DepthFrameData::readFrom(const ByteBuffer& packet, uint64_t offset)
{
    if (offset > packet.size())
        return 0;
    const uint8_t* bytes = packet.data() + offset;
    const uint64_t size = packet.size() - offset;
    std::vector<RecordView> records;
    if (!splitRecords(bytes, size, records))
        return 0;

    // Check the whole payload before anything changes: fixed sizes, the image records against
    // record 1, a plausible size and a reference list of at most eight.
    KV::Intrinsics declared;
    bool hasIntrinsics = false;
    for (const RecordView& r : records) {
        const uint32_t fixed = fixedDepthRecordSize(r.tag);
        if (fixed != 0 && r.length != fixed)
            return 0;
        if (r.tag == kDepthIntrinsicsTag) {
            std::memcpy(&declared, r.payload, 44);
            hasIntrinsics = true;
        }
    }
    const uint64_t pixels = hasIntrinsics && declared.width > 0 && declared.height > 0
                                ? uint64_t(declared.width) * uint64_t(declared.height)
                                : 0;
    if (pixels > kMaxRawDepthPixels)
        return 0;
    for (const RecordView& r : records) {
        if ((r.tag == kDepthShiftImageTag || r.tag == kDepthMillimeterImageTag) &&
            (pixels == 0 || r.length != pixels * 4))
            return 0;
        if (r.tag == kDepthReferencesTag) {
            ExtrinsicsFullInfoListSerializer list;
            if (list.deserialize(ByteBuffer::view(r.payload, r.length), 0) != r.length)
                return 0;
        }
    }

    reset();
    metadata.depthOffset = kNaN;
    metadata.depthSource = kDepthSourceUnset;
    for (const RecordView& r : records) {
        switch (r.tag) {
        case kDepthIntrinsicsTag:
            readDepthMetadataRecord(r.tag, r.payload, metadata);
            if (metadata.depthSource != kDepthSourceStereo)
                metadata.intrinsics = metadata.recordedIntrinsics;
            if (!metadata.recordedIntrinsics.isValid())
                return 0;
            break;
        case kDepthTimestampTag:
            readDepthMetadataRecord(r.tag, r.payload, metadata);
            if (metadata.depthSource != kDepthSourceStereo)
                metadata.timestamp = metadata.recordedTimestamp;
            break;
        case kDepthExposureTag:
            readDepthMetadataRecord(r.tag, r.payload, metadata);
            if (metadata.depthSource != kDepthSourceStereo)
                metadata.exposureDuration = metadata.recordedExposureDuration;
            break;
        case kDepthSourceTag: {
            readDepthMetadataRecord(r.tag, r.payload, metadata);
            std::unique_ptr<DepthKind> fresh = makeDepthKindForSource(metadata.depthSource);
            if (fresh)
                kind = std::move(fresh);
            break;
        }
        case kDepthShiftModelTag:
        case kDepthShiftCorrectionTag:
        case kDepthReference0Tag:
        case kDepthShiftParametersTag:
        case kDepthOffsetTag:
        case kDepthSyncIdTag:
            readDepthMetadataRecord(r.tag, r.payload, metadata);
            break;
        case kDepthShiftKindTag:
        case kDepthOtherKindTag:
            if (!kind && r.tag == kDepthShiftKindTag)
                kind = std::make_unique<ShiftDepthKind>();
            if (kind) {
                kind->readPayload(metadata, r.payload, r.length);
                // A kind payload that contradicts the frame leaves no raw image.
                if (!kind->hasRawImage())
                    return 0;
            }
            break;
        case kDepthShiftImageTag:
        case kDepthMillimeterImageTag: {
            const bool shift = r.tag == kDepthShiftImageTag;
            DepthImage& image = shift ? shiftImage : millimeterImage;
            image.allocate(declared.width, declared.height);
            std::memcpy(image.pixels.data(), r.payload, r.length);
            image.metadata = DepthImageMetadata();
            (shift ? hasStoredShiftImage : hasStoredMillimeterImage) = true;
            break;
        }
        case kDepthReferencesTag: {
            ExtrinsicsFullInfoListSerializer list;
            list.deserialize(ByteBuffer::view(r.payload, r.length), 0);
            for (size_t i = 0; i < list.values().size(); ++i)
                metadata.references[i] = list.values()[i];
            break;
        }
        default:
            break;
        }
    }
    if (std::isnan(metadata.depthOffset))
        metadata.depthOffset = metadata.reference0Registered ? metadata.reference0Extrinsics[2] * 1000
                                                             : 0.0f;
    if (metadata.depthSource == kDepthSourceUnset)
        metadata.depthSource = kDepthSourceShift;
    if (kind)
        kind->exportMetadata(metadata);
    DepthImage* images[2] = {&shiftImage, &millimeterImage};
    for (DepthImage* image : images)
        if (!image->pixels.empty())
            image->setConversion(metadata, metadata.shiftModel, metadata.pixelSizeFactor,
                                 metadata.depthOffset, nullptr);
    markChanged();
    return size;
}
