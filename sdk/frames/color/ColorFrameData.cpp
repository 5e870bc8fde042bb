/*
 * Holds one colour frame as luma and chroma planes and makes its other forms: RGB, half size,
 * undistorted, deep copy, resampled in place, and serialised. Derived payloads are ColorFrameData
 * objects themselves, kept in caches that are matched by timestamp. Metadata lives both in the
 * payload and in its planes, so code that installs new planes calls setMetadata afterwards to
 * bring the two together. Writing puts out a run of metadata records with an optional JPEG or
 * video record; reading goes through one private routine that publishes the metadata before
 * decoding, because the decoders size the planes from it.
 */
#include "frames/color/ColorFrameData.h"

#include "base/ByteBuffer.h"
#include "base/Log.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/TaggedRecordReader.h"
#include "frames/camera/FisheyeModel.h"
#include "frames/codecs/ImageCodec.h"
#include "frames/codecs/VideoCodec.h"
#include "frames/images/ImageMetadataRecords.h"
#include "frames/kernels/ColorConversion.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A neutral (grey) chroma byte.
constexpr uint8_t kNeutralChroma = 0x80;
// The grey camera: its chroma is neutral and only its luma travels.
constexpr uint8_t kGreyCameraKind = 2;
// Two timestamps name the same frame for the deep-copy cache within this.
constexpr double kSameTimestamp = 2.220446049250313e-16;

// The last row need not be padded to the full stride: rows of 6 bytes at stride 8 and height 3
// need 8 × 2 + 6 = 22 bytes, not 24. A plane with zero height or zero row length fits any buffer,
// while a negative size is refused unless the other one is zero.
bool planeHolds(const ByteBuffer& pixels, int64_t stride, int64_t rowBytes, int32_t height)
{
    if (height <= 0 || rowBytes <= 0)
        return height == 0 || rowBytes == 0;
    // From here on stride is at least rowBytes and therefore positive, so the unsigned casts below
    // cannot wrap a negative number into a huge one.
    if (stride < rowBytes)
        return false;
    return pixels.size() >= uint64_t(stride) * uint64_t(height - 1) + uint64_t(rowBytes);
}

// NaN matches nothing, not even another NaN, so a payload with a NaN timestamp has its half-size
// and undistorted forms computed again on each request.
bool sameFrame(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

// Pixel-to-pixel mapping of a pure rotation: K⁻¹ turns a pixel into a ray, R turns the ray, and K
// projects it again. fx and fy must be non-zero because both are divisors. The result is tied to
// the pixel scale of k, so an image of another size needs its own homography.
Homography rotationHomography(const KV::Intrinsics& k, const std::array<double, 9>& r)
{
    // H = K·R·K⁻¹, column-major.
    const double kf[9] = {k.fx, 0, 0, 0, k.fy, 0, k.cx, k.cy, 1};
    const double ki[9] = {1.0 / k.fx, 0, 0, 0, 1.0 / k.fy, 0, -k.cx / k.fx, -k.cy / k.fy, 1};
    // Element (row, c) sits at index row + 3c, so a[row], a[row + 3] and a[row + 6] run along one
    // row of a. out must not overlap a or b, which are still being read while it is written; hence
    // the separate kr buffer.
    auto multiply = [](const double* a, const double* b, double* out) {
        for (int c = 0; c < 3; ++c)
            for (int row = 0; row < 3; ++row)
                out[row + 3 * c] = a[row] * b[3 * c] + a[row + 3] * b[3 * c + 1] +
                                   a[row + 6] * b[3 * c + 2];
    };
    double kr[9];
    multiply(kf, r.data(), kr);
    Homography h;
    multiply(kr, ki, h.data());
    return h;
}

// Intrinsics for the half-resolution chroma plane. The scale comes from the truncated width, so it
// is 0.5 for an even width, but a width of 1281 gives 640 / 1281, about 0.4996. The distortion
// coefficients stay as they are, since they act on normalised coordinates and not on pixels. The
// width must not be zero.
KV::Intrinsics halfOf(const KV::Intrinsics& in)
{
    KV::Intrinsics half = in;
    const float s = float(in.width / 2) / float(in.width);
    half.width = in.width / 2;
    half.height = in.height / 2;
    half.fx *= s;
    half.fy *= s;
    half.cx *= s;
    half.cy *= s;
    return half;
}

} // namespace

// planes starts out non-null and has to stay so, because the methods dereference it without a
// check.
ColorFrameData::ColorFrameData()
    : planes(std::make_shared<YCbCrImage>()), m_locks(std::make_unique<std::array<std::mutex, 4>>())
{
}

ColorFrameData::~ColorFrameData() = default;

// Passing the payload's own metadata is fine and useful: the decoders do so to stamp planes they
// have just installed.
void ColorFrameData::setMetadata(const ImageMetadata& m)
{
    metadata = m;
    planes->setMetadata(m);
}

// Negative sizes become zero, which gives empty planes.
void ColorFrameData::allocatePlanes(int32_t width, int32_t height)
{
    planes->allocate(width < 0 ? 0 : width, height < 0 ? 0 : height);
}

// The payload's own metadata field is not touched here, which is why copyPayload calls setMetadata
// after it.
void ColorFrameData::copyPlanesFrom(const ColorFrameData& other)
{
    planes->copyFrom(*other.planes);
    planesChanged();
}

void ColorFrameData::copyPixelsTo(CameraImage& image) const
{
    image.copyFrom(planes->luma);
    image.metadata = metadata;
}

// The returned pointer addresses the luma image but shares ownership of the whole YCbCrImage. A
// holder keeps the old picture when planes is pointed at a new image, as the resamplings do, but
// sees the change when the planes are modified in place, as clear and downsample4x4InPlace do.
std::shared_ptr<CameraImage> ColorFrameData::sharedImage()
{
    return std::shared_ptr<CameraImage>(planes, &planes->luma);
}

bool ColorFrameData::hasDistortion() const
{
    const KV::Intrinsics& in = metadata.intrinsics;
    // Written as a negated chain of equalities so that NaN, which equals nothing, counts as
    // distortion.
    return !(in.k1 == 0 && in.k2 == 0 && in.k3 == 0 && in.p1 == 0 && in.p2 == 0);
}

bool ColorFrameData::lumaIsWhole() const
{
    const CameraImage& luma = planes->luma;
    return luma.width > 0 && luma.height > 0 &&
           planeHolds(luma.pixels, luma.stride, luma.width, luma.height);
}

// The required size is derived from the luma plane, with two interleaved bytes per chroma sample.
// For 640 × 480 luma that is 240 rows of 320 pairs, 640 bytes each. Odd luma sizes round down, and
// a chroma plane larger than needed is accepted.
bool ColorFrameData::chromaIsWhole() const
{
    const PixelImage& chroma = planes->chroma;
    const CameraImage& luma = planes->luma;
    return chroma.width >= luma.width / 2 && chroma.height >= luma.height / 2 &&
           planeHolds(chroma.pixels, chroma.stride, int64_t(luma.width / 2) * 2, luma.height / 2);
}

// Only the RGB copy is dropped, as it has no timestamp check of its own. Methods that alter the
// planes while the timestamp stays the same must also call dropCaches, or the derived payloads
// would still look current.
void ColorFrameData::planesChanged()
{
    rgbImage.reset();
}

// The returned pointer is owned by rgbImage and lasts only until the planes change or the copy is
// replaced, so callers should not keep it. A null result is not remembered: the next call checks
// the planes again. No lock is taken.
const CameraImage* ColorFrameData::rgb()
{
    if (rgbImage)
        return rgbImage.get();
    if (!lumaIsWhole() || !chromaIsWhole())
        return nullptr;
    const CameraImage& luma = planes->luma;
    auto image = std::make_shared<CameraImage>();
    image->allocate(luma.width, luma.height, 3);
    // Any byte the conversion does not write, such as row padding, then has a defined value.
    std::memset(image->pixels.data(), 0, image->pixels.size());
    convertYCbCrToRgb(luma.width, luma.height, luma.pixels.data(), luma.stride,
                      planes->chroma.pixels.data(), planes->chroma.stride, image->pixels.data(),
                      image->stride);
    image->metadata = luma.metadata;
    rgbImage = image;
    return rgbImage.get();
}

// Gives either a fresh payload built from a rectified image, which is not cached, or the cached
// undistorted one. The cached object is refilled in place when the timestamp changes, so a handle
// obtained for an earlier frame then shows the new one.
std::shared_ptr<ColorFrameData> ColorFrameData::undistortedPayload(bool useRectifiedImages)
{
    std::lock_guard<std::mutex> lock((*m_locks)[1]);
    if (useRectifiedImages && rectification && (rectification->imageA || rectification->imageB)) {
        const CameraImage& image =
            rectification->imageA ? *rectification->imageA : *rectification->imageB;
        auto fresh = create();
        // The callback has to run before the image's size, metadata and bytes are read below.
        if (image.preReadCallback)
            image.preReadCallback();
        fresh->allocatePlanes(image.width, image.height);
        fresh->setMetadata(image.metadata);
        fresh->planes->luma.copyFrom(image);
        return fresh;
    }
    if (!undistortedCache)
        undistortedCache = create();
    if (!sameFrame(undistortedCache->metadata.timestamp, metadata.timestamp))
        undistortInto(*undistortedCache);
    else
        undistortedCache->metadata.frameValue = metadata.frameValue;
    return undistortedCache;
}

// Writes this frame without lens distortion into target, whose buffers are reused. The resizes
// discard the old contents, so each path below must fill both planes completely: either with blank
// values, or by remapping the luma and remapping or copying the chroma.
void ColorFrameData::undistortInto(ColorFrameData& target) const
{
    ImageMetadata m = metadata;
    m.intrinsics.setZeroDistortion(KV::Intrinsics::EdgeMidpoints, metadata.intrinsics);
    const CameraImage& luma = planes->luma;
    const PixelImage& chroma = planes->chroma;
    // The target keeps this frame's row layout, which the remap table is built for.
    target.planes->luma.width = luma.width;
    target.planes->luma.height = luma.height;
    target.planes->luma.stride = luma.stride;
    target.planes->luma.pixels.resize(luma.pixels.size(), ByteBuffer::kDiscardContents);
    target.planes->chroma.width = chroma.width;
    target.planes->chroma.height = chroma.height;
    target.planes->chroma.stride = chroma.stride;
    target.planes->chroma.pixels.resize(chroma.pixels.size(), ByteBuffer::kDiscardContents);
    // Set before the pixels are written so that the blank path is stamped too; the timestamp in m
    // is what lets undistortedPayload recognise the result next time.
    target.setMetadata(m);
    target.rgbImage.reset();

    const bool whole = lumaIsWhole() && luma.width == metadata.intrinsics.width &&
                       luma.height == metadata.intrinsics.height;
    // The remap table is built for the size in the intrinsics and takes 32-bit strides. A frame
    // that does not fit yields zero luma and neutral chroma instead of reads outside the planes.
    if (!whole || luma.stride > INT32_MAX || chroma.stride > INT32_MAX) {
        if (!target.planes->luma.pixels.empty())
            std::memset(target.planes->luma.pixels.data(), 0, target.planes->luma.pixels.size());
        if (!target.planes->chroma.pixels.empty())
            std::memset(target.planes->chroma.pixels.data(), kNeutralChroma,
                        target.planes->chroma.pixels.size());
        return;
    }
    const bool greyCamera = metadata.cameraKind == kGreyCameraKind;
    const bool remapChroma = !greyCamera && chromaIsWhole();
    // The strides are part of the lookup, so frames of the same camera with different row padding
    // do not share a table.
    const auto table = remapTableCache().findOrCreate(int32_t(luma.stride), int32_t(chroma.stride),
                                                      metadata.intrinsics, m.intrinsics);
    applyRemapTable(*table, luma.pixels.data(), remapChroma ? chroma.pixels.data() : nullptr,
                    target.planes->luma.pixels.data(),
                    remapChroma ? target.planes->chroma.pixels.data() : nullptr,
                    int32_t(luma.stride), int32_t(chroma.stride));
    // The chroma of a grey camera, or chroma that is not whole, is carried over byte for byte.
    // Both buffers have the same length because the target was sized from this one above.
    if (!remapChroma && !chroma.pixels.empty())
        std::memcpy(target.planes->chroma.pixels.data(), chroma.pixels.data(), chroma.pixels.size());
}

// Works like the cached path of undistortedPayload, under its own mutex, so one form can be
// requested while another is being computed.
std::shared_ptr<ColorFrameData> ColorFrameData::halfSizePayload()
{
    std::lock_guard<std::mutex> lock((*m_locks)[0]);
    if (!halfSizeCache)
        halfSizeCache = create();
    if (!sameFrame(halfSizeCache->metadata.timestamp, metadata.timestamp))
        downsample2xInto(*halfSizeCache, false);
    else
        halfSizeCache->metadata.frameValue = metadata.frameValue;
    return halfSizeCache;
}

// Unlike the other two caches, a new timestamp produces a new object rather than refilling the old
// one, so copies already handed out keep their pixels.
std::shared_ptr<ColorFrameData> ColorFrameData::copyPayload()
{
    std::lock_guard<std::mutex> lock((*m_locks)[3]);
    if (copyDisabled)
        return nullptr;
    if (copyCache) {
        const double a = copyCache->metadata.timestamp;
        const double b = metadata.timestamp;
        // Two NaN timestamps count as equal here, so such a frame is copied once and not on each
        // call. From 2.0 upwards neighbouring doubles lie further apart than the tolerance, so
        // there it amounts to exact equality.
        if ((std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= kSameTimestamp)
            return copyCache;
    }
    auto copy = create();
    copy->copyPlanesFrom(*this);
    copy->setMetadata(metadata);
    copyCache = copy;
    return copy;
}

// Each mutex is released before the next is taken, so no two are held together. They are not
// recursive: calling this while holding one of them would deadlock. Payloads already handed out
// live on through their own references.
void ColorFrameData::dropCaches()
{
    {
        std::lock_guard<std::mutex> lock((*m_locks)[0]);
        halfSizeCache.reset();
    }
    {
        std::lock_guard<std::mutex> lock((*m_locks)[2]);
        spareCache.reset();
    }
    {
        std::lock_guard<std::mutex> lock((*m_locks)[1]);
        undistortedCache.reset();
    }
    std::lock_guard<std::mutex> lock((*m_locks)[3]);
    copyCache.reset();
}

// Sizes halve as integers and the focal lengths and centres as floats: width 1281 with fx 1000
// becomes 640 and 500. Distortion coefficients do not depend on resolution and stay unchanged. The
// timestamp is copied along, which marks the target as current for halfSizePayload.
void ColorFrameData::downsample2xInto(ColorFrameData& target, bool lumaOnly) const
{
    planes->halfSizeInto(*target.planes, lumaOnly);
    ImageMetadata m = metadata;
    auto halve = [](float& v) { v *= 0.5f; };
    m.intrinsics.width /= 2;
    m.intrinsics.height /= 2;
    halve(m.intrinsics.fx);
    halve(m.intrinsics.fy);
    halve(m.intrinsics.cx);
    halve(m.intrinsics.cy);
    m.kannalaBrandt.width /= 2;
    m.kannalaBrandt.height /= 2;
    halve(m.kannalaBrandt.fx);
    halve(m.kannalaBrandt.fy);
    halve(m.kannalaBrandt.cx);
    halve(m.kannalaBrandt.cy);
    target.setMetadata(m);
    target.rgbImage.reset();
}

// Halves twice through temporaries, so 1280 × 720 becomes 640 × 360 and then 320 × 180, with the
// intrinsics following at each step. The results are moved into the existing YCbCrImage, so the
// planes pointer stays the same.
void ColorFrameData::downsample4x4InPlace(bool lumaOnly)
{
    ColorFrameData half;
    downsample2xInto(half, lumaOnly);
    ColorFrameData quarter;
    half.downsample2xInto(quarter, lumaOnly);
    planes->luma = std::move(quarter.planes->luma);
    planes->chroma = std::move(quarter.planes->chroma);
    setMetadata(quarter.metadata);
    planesChanged();
    dropCaches();
}

// The planes are rebuilt only if there is something to change and the luma matches the source
// size; otherwise they stay as they are. The metadata at the end is rewritten in both cases.
void ColorFrameData::resampleInto(const KV::Intrinsics& source, const KV::Intrinsics& target,
                                  const float pose[7],
                                  const std::optional<std::array<double, 9>>& rotation,
                                  const KV::Intrinsics& recorded)
{
    const bool differs = !KV::intrinsicsNearlyEqual(source, target, 1e-7f);
    const CameraImage& luma = planes->luma;
    if ((rotation || differs) && lumaIsWhole() && luma.width == source.width &&
        luma.height == source.height && luma.width >= 2 && luma.height >= 2) {
        std::optional<Homography> h;
        if (rotation)
            h = rotationHomography(target, *rotation);
        const auto table = fixedPointRemapCache().findOrCreate(source, target, h);
        auto fresh = std::make_shared<YCbCrImage>();
        fresh->allocate(luma.width, luma.height);
        applyFixedPointEntries8(table->entries.data(), table->width, table->height,
                                luma.pixels.data(), luma.stride, fresh->luma.pixels.data(),
                                fresh->luma.stride);
        // Only luma is remapped, and the old chroma would no longer line up with it.
        std::memset(fresh->chroma.pixels.data(), kNeutralChroma, fresh->chroma.pixels.size());
        // luma refers into the old planes, which this assignment may destroy, so it must not be
        // used from here on.
        planes = fresh;
        planesChanged();
        dropCaches();
    }
    ImageMetadata m = metadata;
    // pose must supply as many bytes as cameraPose occupies.
    std::memcpy(m.cameraPose, pose, sizeof(m.cameraPose));
    // The picture now follows the pinhole model, so a fisheye model left behind would describe it
    // wrongly.
    m.kannalaBrandt = FisheyeIntrinsics();
    m.intrinsics = rotation ? recorded : target;
    setMetadata(m);
}

// Remaps luma at full size and, on request, chroma with a second map at half size. A null pose
// keeps the current one, and missing recorded intrinsics fall back to target. The minimum side of
// 4 leaves at least 2 chroma samples each way.
void ColorFrameData::resampleFisheyeInto(const FisheyeIntrinsics& source,
                                         const KV::Intrinsics& target,
                                         const std::optional<std::array<double, 9>>& rotation,
                                         const std::optional<KV::Intrinsics>& recorded,
                                         const float* pose, bool remapChroma)
{
    const CameraImage& luma = planes->luma;
    if (lumaIsWhole() && luma.width == source.width && luma.height == source.height &&
        luma.width >= 4 && luma.height >= 4) {
        std::optional<Homography> h;
        if (rotation)
            h = rotationHomography(target, *rotation);
        const auto map = fisheyeRemapCache().findOrCreate(source, target, h, false);
        auto fresh = std::make_shared<YCbCrImage>();
        fresh->allocate(luma.width, luma.height);
        applyFisheyeRemap8(*map, luma.pixels.data(), luma.stride, fresh->luma.pixels.data(),
                           fresh->luma.stride);
        if (remapChroma && chromaIsWhole()) {
            FisheyeIntrinsics halfSource = scaleFisheyeIntrinsics(source, source.width / 2,
                                                                  source.height / 2, 1);
            const KV::Intrinsics halfTarget = halfOf(target);
            std::optional<Homography> halfH;
            if (rotation)
                halfH = rotationHomography(halfTarget, *rotation);
            const auto chromaMap =
                fisheyeRemapCache().findOrCreate(halfSource, halfTarget, halfH, false);
            // The remap writes as many samples as the map has, so it may only run if that is
            // exactly the size of the new chroma plane. Otherwise the chroma turns grey.
            if (chromaMap->width == fresh->chroma.width && chromaMap->height == fresh->chroma.height)
                applyFixedPointEntriesPairs(chromaMap->fixedPoint.data(), chromaMap->width,
                                            chromaMap->height, planes->chroma.pixels.data(),
                                            planes->chroma.stride, fresh->chroma.pixels.data(),
                                            fresh->chroma.stride);
            else
                std::memset(fresh->chroma.pixels.data(), kNeutralChroma,
                            fresh->chroma.pixels.size());
        } else {
            std::memset(fresh->chroma.pixels.data(), kNeutralChroma, fresh->chroma.pixels.size());
        }
        planes = fresh;
        planesChanged();
        dropCaches();
    }
    ImageMetadata m = metadata;
    if (pose)
        std::memcpy(m.cameraPose, pose, sizeof(m.cameraPose));
    m.kannalaBrandt = FisheyeIntrinsics();
    m.intrinsics = recorded ? *recorded : target;
    setMetadata(m);
}

// Changes metadata only, not pixels. Size and centre stay, so a factor below 1 widens the view: fx
// 400 with factor 0.5 becomes 200 in an image of the same width.
void ColorFrameData::setPinholeFromFisheye(float factor)
{
    ImageMetadata m = metadata;
    const FisheyeIntrinsics& kb = metadata.kannalaBrandt;
    m.intrinsics = KV::Intrinsics(kb.width, kb.height, kb.fx * factor, kb.fy * factor, kb.cx,
                                  kb.cy, 0, 0, 0, 0, 0);
    setMetadata(m);
}

void ColorFrameData::clear()
{
    planes->luma = CameraImage();
    planes->chroma = PixelImage();
    planes->metadata = ImageMetadata();
    planesChanged();
    dropCaches();
}

// If the planes are not whole or the JPEG encoder fails, the metadata is still written, just
// without an image record. A return of 0 therefore means that writing the run itself failed.
uint64_t ColorFrameData::serializeWithMode(bv::SerializationBuffer& buffer, uint8_t mode) const
{
    const uint64_t start = buffer.position();
    ByteBuffer jpeg;
    bool haveJpeg = false;
    if (mode == 0 && lumaIsWhole() && chromaIsWhole())
        haveJpeg = encodeYCbCrImageAsJpeg(planes->luma.pixels.data(), planes->chroma.pixels.data(),
                                          planes->luma.width, planes->luma.height,
                                          planes->luma.stride, planes->chroma.stride, jpeg,
                                          kJpegQuality);
    buffer.reserve(start + jpeg.size() + 632 + 8);
    if (!writeImageMetadataRun(buffer, metadata, haveJpeg ? &jpeg : nullptr, true))
        return 0;
    return buffer.position() - start;
}

uint64_t ColorFrameData::serialize(bv::SerializationBuffer& buffer) const
{
    return serializeWithMode(buffer, 0);
}

// Runs the full serialisation, JPEG encoding included, into a scratch buffer, so it costs as much
// as writing the frame.
uint64_t ColorFrameData::serializedSize() const
{
    bv::MemoryBlockBuffer scratch;
    return serialize(scratch);
}

// Video has no fallback to a still image or to bare metadata: without an encoder, whole planes or
// a successful encode it returns 0 before anything is written to buffer.
uint64_t ColorFrameData::serializeWithOptions(bv::SerializationBuffer& buffer,
                                              const ImageEncodingOptions& options) const
{
    if (!options.isVideo())
        return serializeWithMode(buffer, options.mode);
    if (!options.encoder || !lumaIsWhole() || !chromaIsWhole())
        return 0;
    ColorVideoPacket packet;
    if (!options.encoder->encode(planes->luma.pixels.data(), planes->luma.stride,
                                 planes->chroma.pixels.data(), planes->chroma.stride,
                                 planes->luma.width, planes->luma.height, packet))
        return 0;
    VideoRecordHeader header;
    header.codec = options.encoder->codec();
    header.keyframe = packet.keyframe ? 1 : 0;
    header.sequence = packet.sequence;
    ByteBuffer record;
    if (!record.resize(sizeof(header) + packet.bytes.size(), 0))
        return 0;
    // The record is the raw header struct followed directly by the encoded bytes. decodeVideo
    // copies it back the same way, so a change to the struct's layout changes the stored format.
    std::memcpy(record.data(), &header, sizeof(header));
    std::memcpy(record.data() + sizeof(header), packet.bytes.data(), packet.bytes.size());
    const uint64_t start = buffer.position();
    buffer.reserve(start + record.size() + 632 + 8);
    if (!writeImageMetadataRun(buffer, metadata, &record, true, kImageVideoTag))
        return 0;
    return buffer.position() - start;
}

uint64_t serializeColorFramePayload(const ColorFrameData& frame, bv::SerializationBuffer& buffer,
                                    const ImageEncodingOptions& options, int)
{
    return frame.serializeWithOptions(buffer, options);
}

uint64_t ColorFrameData::deserialize(const ByteBuffer& source, uint64_t offset)
{
    return read(source, offset, false, nullptr);
}

uint64_t ColorFrameData::deserializeDecoding(const ByteBuffer& source, uint64_t offset)
{
    return read(source, offset, true, nullptr);
}

uint64_t ColorFrameData::deserializeDecoding(const ByteBuffer& source, uint64_t offset,
                                             ColorDecoderState* state)
{
    return read(source, offset, true, state);
}

// The metadata is gathered in m, starting from the current values, and published by the Applier.
// The return value is the number of bytes consumed, or 0 with the metadata untouched if offset
// lies past the end.
uint64_t ColorFrameData::read(const ByteBuffer& source, uint64_t offset, bool decode,
                              ColorDecoderState* state)
{
    if (offset > source.size())
        return 0;
    TaggedRecordReader in(source, offset);
    ImageMetadata m = metadata;
    bool decoded = true;
    // The metadata comes before the image record; hand it over before decoding.
    auto onJpeg = [&](const uint8_t* data, uint64_t size) {
        setMetadata(m);
        decoded = decodeJpeg(data, size);
        return decoded;
    };
    // The destructor publishes m on every way out, including an exception from the reader, and
    // picks up records that follow the image.
    struct Applier {
        ColorFrameData& frame;
        ImageMetadata& metadata;
        ~Applier() { frame.setMetadata(metadata); }
    } apply{*this, m};
    auto onVideo = [&](const uint8_t* data, uint64_t size) {
        setMetadata(m);
        decoded = decodeVideo(data, size, state);
        return decoded;
    };
    readImageMetadataRun(in, m, decode ? ImageRecordMode::kDecode : ImageRecordMode::kLeaveUnread,
                         onJpeg, onVideo);
    (void)decoded;
    return in.position() - offset;
}

// The state is a small machine: a keyframe can start or restart the stream, and any other frame
// must directly follow the last one decoded. After sequence 41 only 42 continues; if 43 arrives,
// firstFrame is set and even 44 is refused until a keyframe comes.
bool ColorFrameData::decodeVideo(const uint8_t* data, uint64_t size, ColorDecoderState* state)
{
    VideoRecordHeader header;
    if (size <= sizeof(header))
        return false;
    std::memcpy(&header, data, sizeof(header));
    const int32_t width = metadata.intrinsics.width;
    const int32_t height = metadata.intrinsics.height;
    // Or-ing the sides tests both for oddness at once: 1280 | 721 has its lowest bit set and is
    // refused, since 4:2:0 chroma needs even sides.
    if (!isColorVideoCodec(header.codec) || width <= 0 || height <= 0 || (width | height) & 1 ||
        width > kMaxRecordedImageSide || height > kMaxRecordedImageSide)
        return false;
    // Without a caller's state the decoder lives only for this call.
    ColorDecoderState scratch;
    ColorDecoderState& s = state ? *state : scratch;
    const bool keyframe = header.keyframe != 0;
    const bool continues = !s.firstFrame && s.decoder && s.codec == header.codec &&
                           header.sequence == s.lastSequence + 1;
    if (!keyframe && !continues) {
        // A frame that refers to frames this stream has not decoded.
        s.firstFrame = true;
        return false;
    }
    // The decoder is kept across keyframes of the same codec and replaced only when the codec
    // changes.
    if (!s.decoder || s.codec != header.codec) {
        s.decoder = ColorVideoDecoder::create(header.codec);
        s.codec = header.codec;
        if (!s.decoder) {
            BV_LOG_ERROR("Cannot decode %s colour frames: libavcodec has no decoder for them.",
                         colorVideoCodecName(header.codec));
            s.codec = -1;
            return false;
        }
    }
    auto image = std::make_shared<YCbCrImage>();
    image->allocate(width, height);
    if (!s.decoder->decode(data + sizeof(header), size - sizeof(header), *image)) {
        // The decoder's references are unknown now: start again at the next keyframe.
        s.decoder.reset();
        s.codec = -1;
        s.firstFrame = true;
        return false;
    }
    s.firstFrame = false;
    s.lastSequence = header.sequence;
    ++s.counter;
    // Installed only after a successful decode, so a partly written picture never reaches the
    // planes.
    planes = image;
    planesChanged();
    setMetadata(metadata);
    return true;
}

bool colorImageMatches(const uint8_t* data, uint64_t size, int32_t width, int32_t height)
{
    int32_t w = 0, h = 0;
    return width > 0 && height > 0 && readImageSize(data, size, w, h) && w == width && h == height;
}

bool ColorFrameData::decodeJpeg(const uint8_t* data, uint64_t size)
{
    const int32_t width = metadata.intrinsics.width;
    const int32_t height = metadata.intrinsics.height;
    const bool grey = metadata.cameraKind == kGreyCameraKind;
    // The image must be the one the metadata describes: its header is compared before the
    // decoder allocates anything, and nothing is written past the planes.
    if (!colorImageMatches(data, size, width, height))
        return false;
    int32_t w = 0, h = 0;
    ByteBuffer pixels;
    // A grey camera needs one byte per pixel, which goes straight into luma; other cameras decode
    // to RGB and are converted.
    if (!decodeImage(kImageJpeg, data, size, grey ? kPixelGray8 : kPixelRgb8, w, h, pixels, 0))
        return false;
    // The copies below index pixels by width and height, so the size the decoder reports is
    // compared as well as the one in the header.
    if (w != width || h != height)
        return false;
    auto image = std::make_shared<YCbCrImage>();
    image->allocate(w, h);
    if (grey) {
        // Copied row by row because the decoded rows are packed while the plane has its own
        // stride.
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(image->luma.pixels.data() + int64_t(y) * image->luma.stride,
                        pixels.data() + int64_t(y) * w, size_t(w));
        std::memset(image->chroma.pixels.data(), kNeutralChroma, image->chroma.pixels.size());
    } else {
        convertRgbToYCbCr(w, h, pixels.data(), int64_t(w) * 3, PixelOrder::RGB,
                          image->luma.pixels.data(), image->luma.stride,
                          image->chroma.pixels.data(), image->chroma.stride);
    }
    planes = image;
    planesChanged();
    setMetadata(metadata);
    return true;
}
