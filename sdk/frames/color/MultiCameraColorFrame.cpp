/*
 * Holds the colour payloads of several cameras, warps them together to pinhole or rectified
 * models, and writes and reads them as one run of tagged records. Both warps check camera 0,
 * compute one stereo rectification from the geometry of all cameras where one is needed, and then
 * run one job per camera that changes only that camera's payload. Writing puts two small records
 * before the payloads, which follow in camera order. Reading scans all metadata first and decodes
 * images in a second pass, so damage is found before the frame changes. The count member and the
 * camera vector describe the same thing and must be changed together.
 */
#include "frames/color/MultiCameraColorFrame.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializationBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"
#include "base/threads/ThreadPool.h"
#include "frames/codecs/ImageCodec.h"
#include "frames/color/ColorFrameData.h"
#include "frames/images/ImageMetadataRecords.h"
#include "frames/rectification/StereoRectification.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {

enum FrameTag : std::uint32_t { kCountTag = 1, kCurrentIndexTag = 2 };
// Every camera payload starts with this record (the reference width of its metadata).
constexpr std::uint32_t kCameraStartTag = kImageReferenceWidthTag;
constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kCountRecordSize = kHeaderSize + 4;
// The least a camera payload holds: its intrinsics (tag 1) and timestamp (tag 3) records.
constexpr std::uint64_t kMinCameraBytes = (kHeaderSize + 44) + (kHeaderSize + 8);
constexpr int kPoolThreads = 2;

// The function-local static is initialised once even when several threads arrive together, and all
// frames share the one pool.
bv::ThreadPool& serializationPool()
{
    static const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("seriaMCC", kPoolThreads);
    return *pool;
}

bv::ThreadPool& deserializationPool()
{
    static const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("deserMCC", kPoolThreads);
    return *pool;
}

// The header of the record at p, when a whole header lies before size.
bool peekHeader(const ByteBuffer& source, std::uint64_t p, std::uint32_t& tag,
                std::uint32_t& length)
{
    // The position is tested first because the subtraction is unsigned: with p beyond the end it
    // would wrap to a huge value and let the read through.
    if (p > source.size() || source.size() - p < kHeaderSize)
        return false;
    // A header is two 32-bit words, tag then payload length, in the machine's own byte order. It
    // is copied out because p need not be aligned for a 32-bit read.
    std::uint32_t header[2];
    std::memcpy(header, source.data() + p, sizeof(header));
    tag = header[0];
    length = header[1];
    return true;
}

// A 4-byte int32 record with tag at p; p moves past it.
bool readIntRecord(const ByteBuffer& source, std::uint64_t& p, std::uint32_t tag,
                   std::int32_t& value)
{
    std::uint32_t found = 0, length = 0;
    // A payload longer than four bytes is accepted: the value comes from its first four and the
    // rest is skipped. Length 4 moves p by 12, length 8 by 16. On failure p stays where it was, so
    // the caller can still try another tag there.
    if (!peekHeader(source, p, found, length) || found != tag || length < 4 ||
        length > source.size() - p - kHeaderSize)
        return false;
    std::memcpy(&value, source.data() + p + kHeaderSize, 4);
    p += kHeaderSize + length;
    return true;
}

std::array<double, 9> rotationOf(const Pose3d& pose)
{
    std::array<double, 9> r;
    for (int i = 0; i < 9; ++i)
        r[i] = pose.m[i];
    return r;
}

// Writes the translation first and then the quaternion with w last; out needs room for seven
// floats.
void extrinsicsValues(const KV::Extrinsics& e, float out[7])
{
    const float values[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                             e.getQy(), e.getQz(), e.getQw()};
    std::memcpy(out, values, sizeof(values));
}

KV::Extrinsics extrinsicsOf(const ImageMetadata& m)
{
    KV::Extrinsics e;
    e.setExtrinsics(m.cameraPose[0], m.cameraPose[1], m.cameraPose[2], m.cameraPose[3],
                    m.cameraPose[4], m.cameraPose[5], m.cameraPose[6]);
    return e;
}

} // namespace

namespace bv {

MultiCameraColorFrame::MultiCameraColorFrame() : m_rectificationPose(Pose3f::identity()) {}

MultiCameraColorFrame::~MultiCameraColorFrame() = default;

// A null camera is stored and counted like any other. A frame that holds one is refused by
// serialize, and deepCopyTo replaces it with an empty payload.
void MultiCameraColorFrame::addCamera(const Camera& camera)
{
    ++m_cameraCount;
    m_cameras.push_back(camera);
}

void MultiCameraColorFrame::removeAllCameras()
{
    m_cameras.clear();
    m_cameraCount = 0;
}

void MultiCameraColorFrame::addCameraWithPose(const Camera& camera)
{
    if (camera && camera->rectification && camera->rectification->data) {
        // The rectification pose stands on the left, so the camera's own pose is applied first.
        // The product uses the frame's pose as it is at this moment; a later setRectificationPose
        // does not update cameras already added.
        const Pose3f pose = m_rectificationPose * poseFromCameraExtrinsics(extrinsicsOf(camera->metadata));
        extrinsicsValues(cameraExtrinsicsFromPose(pose), camera->rectification->data->rectifiedPose);
    }
    addCamera(camera);
}

const MultiCameraColorFrame::Camera& MultiCameraColorFrame::cameraAt(std::int32_t index) const
{
    // Without this test the cast would turn −1 into an enormous index. Indexes that are too large
    // are left to at(), which throws the same exception type.
    if (index < 0)
        throw std::out_of_range("no camera at a negative index");
    return m_cameras.at(static_cast<std::size_t>(index));
}

void MultiCameraColorFrame::deepCopyTo(MultiCameraColorFrame& target) const
{
    // target must be a different frame: its cameras are dropped before the loop reads this frame's
    // list.
    target.m_cameras.clear();
    target.m_cameraCount = 0;
    for (const Camera& camera : m_cameras) {
        auto copy = ColorFrameData::create();
        // A null camera still yields a fresh payload, so the indexes in both frames keep matching.
        if (camera) {
            copy->copyPlanesFrom(*camera);
            copy->setMetadata(camera->metadata);
            copy->rectification = camera->rectification;
        }
        target.addCamera(copy);
    }
}

void MultiCameraColorFrame::collectCameraGeometry(std::vector<KV::Intrinsics>* pinhole,
                                                  std::vector<FisheyeIntrinsics>* fisheye,
                                                  std::vector<KV::Extrinsics>* extrinsics) const
{
    if (pinhole) {
        pinhole->clear();
        pinhole->reserve(m_cameras.size());
    }
    if (fisheye) {
        fisheye->clear();
        fisheye->reserve(m_cameras.size());
    }
    if (extrinsics) {
        extrinsics->clear();
        extrinsics->reserve(m_cameras.size());
    }
    // One entry per camera goes into each requested vector, so entry i belongs to camera i. The
    // warps rely on this when they index the results by camera number.
    for (const Camera& camera : m_cameras) {
        if (pinhole)
            pinhole->push_back(camera->metadata.intrinsics);
        if (fisheye)
            fisheye->push_back(camera->metadata.kannalaBrandt);
        if (extrinsics)
            extrinsics->push_back(extrinsicsOf(camera->metadata));
    }
}

// Either image alone is enough to count as rectified. cameraAt throws for a frame without cameras,
// and that is where both warps get their std::out_of_range.
bool MultiCameraColorFrame::firstCameraIsRectified() const
{
    const Camera& first = cameraAt(0);
    const auto& state = first->rectification;
    return state && (state->imageA || state->imageB);
}

void MultiCameraColorFrame::forEachCamera(ThreadPool* pool, std::int32_t count,
                                          const std::function<void(std::uint64_t)>& job)
{
    // The jobs capture their caller's locals by reference, so this relies on enqueueBatch
    // returning only when the whole batch has run. Without a pool the jobs run here in camera
    // order.
    if (pool) {
        pool->enqueueBatch(0, count, job);
        return;
    }
    for (std::int32_t i = 0; i < count; ++i)
        job(static_cast<std::uint64_t>(i));
}

void MultiCameraColorFrame::convertFisheyeToPinhole(bool rectify, bool setPinholeIntrinsics,
                                                    double focalScale, ThreadPool* pool,
                                                    bool rectificationFlag, bool warpFlag)
{
    if (firstCameraIsRectified())
        return;
    const FisheyeIntrinsics& kb = cameraAt(0)->metadata.kannalaBrandt;
    // One sum checks all eight parameters, since a NaN or infinity in any of them makes the sum
    // non-finite. The negated comparison below also refuses NaN focal lengths, because comparisons
    // with NaN are false.
    const float sum = kb.fx + kb.fy + kb.cx + kb.cy + kb.k1 + kb.k2 + kb.k3 + kb.k4;
    if (!(kb.width > 0 && kb.height > 0 && kb.fx > 0 && kb.fy > 0) || !std::isfinite(sum))
        return;

    // This has to come before the geometry is collected, as the rectification is computed from the
    // pinhole models set here.
    if (setPinholeIntrinsics)
        for (const Camera& camera : m_cameras)
            camera->setPinholeFromFisheye(static_cast<float>(focalScale));

    StereoRectification rectification;
    bool rectified = false;
    if (rectify) {
        std::vector<KV::Intrinsics> intrinsics;
        std::vector<KV::Extrinsics> extrinsics;
        collectCameraGeometry(&intrinsics, nullptr, &extrinsics);
        rectification = computeStereoRectification(intrinsics, extrinsics, rectificationFlag);
        // If no rectification results, the warp still goes ahead: each camera goes to its own
        // pinhole model with its own pose, and the frame's rectification pose is left alone.
        rectified = rectification.isSet();
        if (rectified)
            m_rectificationPose = rectification.rectifiedFromCamera0.toFloat();
    }

    forEachCamera(pool, m_cameraCount, [&](std::uint64_t i) {
        ColorFrameData& camera = *m_cameras[i];
        const FisheyeIntrinsics source = camera.metadata.kannalaBrandt;
        // A NaN in the first matrix entry marks the rotation of camera 1 as absent, and then
        // neither camera is treated as part of a pair. With three cameras and a full result, 0 and
        // 1 are rotated to the shared rectified model, while camera 2 keeps its own pinhole model.
        const bool pair = rectified && i < 2 && !std::isnan(rectification.rectifiedFromCamera1.m[0]);
        std::optional<std::array<double, 9>> rotation;
        std::optional<KV::Intrinsics> recorded;
        KV::Intrinsics target = camera.metadata.intrinsics;
        float pose[7];
        std::memcpy(pose, camera.metadata.cameraPose, sizeof(pose));
        if (pair) {
            rotation = rotationOf(i == 0 ? rectification.rectifiedFromCamera0
                                         : rectification.rectifiedFromCamera1);
            target = rectification.rectifiedIntrinsics;
            recorded = target;
        }
        // pose starts as the camera's own and is replaced only where the rectification has an
        // entry for this index.
        if (rectified && i < rectification.rectifiedExtrinsics.size())
            extrinsicsValues(rectification.rectifiedExtrinsics[i], pose);
        // The warped image keeps the size of the fisheye image, whichever model was chosen above.
        target.width = source.width;
        target.height = source.height;
        camera.resampleFisheyeInto(source, target, rotation, recorded, pose, rectified && warpFlag);
    });
}

void MultiCameraColorFrame::rectifyStereo(ThreadPool* pool)
{
    // The rectified test stands first on purpose: an empty frame throws there, whereas a frame
    // with one camera returns quietly.
    if (firstCameraIsRectified() || m_cameraCount < 2)
        return;
    std::vector<KV::Intrinsics> sources;
    std::vector<KV::Extrinsics> extrinsics;
    collectCameraGeometry(&sources, nullptr, &extrinsics);
    // sources keeps the models the images were taken with, needed to sample them, while targets
    // becomes the distortion-free models to warp to. Models that have no distortion are carried
    // over unchanged. The temporary in the loop keeps the distorted model readable while target is
    // being overwritten.
    std::vector<KV::Intrinsics> targets = sources;
    for (KV::Intrinsics& target : targets)
        if (!target.k1k2k3p1p2AreZero())
            target.setZeroDistortion(KV::Intrinsics::EdgeMidpoints, KV::Intrinsics(target));

    // The rectification is computed from the distortion-free models, since those describe the
    // images after the warp.
    const StereoRectification rectification = computeStereoRectification(targets, extrinsics, true);
    if (!rectification.isSet())
        return; // coincident cameras: there is no common pair to warp to
    m_rectificationPose = rectification.rectifiedFromCamera0.toFloat();

    forEachCamera(pool, m_cameraCount, [&](std::uint64_t i) {
        ColorFrameData& camera = *m_cameras[i];
        float pose[7];
        extrinsicsValues(rectification.rectifiedExtrinsics[i], pose);
        // Only the first two cameras are rotated into the common pair. Later cameras are
        // undistorted to their own target without a rotation, but still receive a pose from the
        // rectification.
        if (i < 2) {
            const Pose3d& r = i == 0 ? rectification.rectifiedFromCamera0
                                     : rectification.rectifiedFromCamera1;
            camera.resampleInto(sources[i], rectification.rectifiedIntrinsics, pose, rotationOf(r),
                                rectification.rectifiedIntrinsics);
        } else {
            camera.resampleInto(sources[i], targets[i], pose, std::nullopt, targets[i]);
        }
    });
}

// Takes the current camera as typical for all and counts a quarter of its plane bytes. With height
// 480 and both strides 640 that is (307200 + 307200) / 4 = 153600 per camera, or 307200 for two.
// Negative sizes are raised to zero before the unsigned cast, which would otherwise make them
// huge. serialize uses the result only to reserve space.
std::uint64_t MultiCameraColorFrame::sizeEstimate() const
{
    if (m_currentIndex < 0 || m_currentIndex >= static_cast<std::int32_t>(m_cameras.size()) ||
        !m_cameras[static_cast<std::size_t>(m_currentIndex)])
        return 0;
    const YCbCrImage& planes = *m_cameras[static_cast<std::size_t>(m_currentIndex)]->planes;
    const std::uint64_t h = static_cast<std::uint64_t>(std::max(planes.luma.height, 0));
    const std::uint64_t s1 = static_cast<std::uint64_t>(std::max<std::int64_t>(planes.luma.stride, 0));
    const std::uint64_t s2 = static_cast<std::uint64_t>(std::max<std::int64_t>(planes.chroma.stride, 0));
    return static_cast<std::uint64_t>(m_cameraCount) * ((h * s1 + h * s2) / 4);
}

std::uint64_t MultiCameraColorFrame::serializedSize() const { return sizeEstimate() + 12; }

std::uint64_t MultiCameraColorFrame::serialize(SerializationBuffer& buffer,
                                               const std::vector<ImageEncodingOptions>& options,
                                               Coding coding) const
{
    // Both checks run before the first write, so a refusal here leaves the buffer untouched. An
    // empty frame is refused too, as index 0 is not below a size of 0. Failures further down can
    // leave records already written in the buffer.
    if (m_currentIndex < 0 || m_currentIndex >= static_cast<std::int32_t>(m_cameras.size()))
        return 0;
    for (const Camera& camera : m_cameras)
        if (!camera)
            return 0;
    // One options entry per camera; cameras without one take the defaults.
    std::vector<ImageEncodingOptions> perCamera = options;
    // Resizing also drops entries beyond the last camera, so a list that is too long does no harm.
    perCamera.resize(m_cameras.size());

    buffer.reserve(buffer.position() + sizeEstimate() + 12);
    buffer.reserve(buffer.position() + 2 * kCountRecordSize);
    if (!writeRecordBlock(buffer, kCountTag, &m_cameraCount, 4) ||
        !writeRecordBlock(buffer, kCurrentIndexTag, &m_currentIndex, 4))
        return 0;

    // A single camera gains nothing from the pool, so it is written directly whatever coding asks
    // for.
    if (m_cameras.size() < 2 || coding == Coding::Sequential) {
        for (std::size_t i = 0; i < m_cameras.size(); ++i)
            if (m_cameras[i]->serializeWithMode(buffer, perCamera[i].mode) == 0)
                return 0;
        return buffer.failed() ? 0 : buffer.position();
    }

    // Scratch buffers per call, so that serialisations may run concurrently.
    std::vector<ByteBuffer> encoded(m_cameras.size());
    // Each job writes only its own scratch buffer, so no lock is needed. The buffers are joined
    // afterwards in camera order, which keeps the layout independent of which thread finishes
    // first.
    serializationPool().enqueueBatch(0, static_cast<std::int32_t>(m_cameras.size()),
                                     [&](std::uint64_t i) {
                                         MemoryBlockBuffer out(encoded[i]);
                                         m_cameras[i]->serializeWithMode(out, perCamera[i].mode);
                                     });
    std::uint64_t total = 0;
    for (const ByteBuffer& bytes : encoded) {
        if (bytes.size() == 0)
            return 0; // a camera that could not be written
        total += bytes.size();
    }
    buffer.reserve(buffer.position() + total);
    for (const ByteBuffer& bytes : encoded)
        if (!buffer.writeBack(bytes.data(), bytes.size(), 0))
            return 0;
    return buffer.position();
}

std::uint64_t MultiCameraColorFrame::serialize(SerializationBuffer& buffer) const
{
    const std::uint64_t start = buffer.position();
    const std::uint64_t end = serialize(buffer, {});
    // The other overload returns an end position, this one a byte count: starting at 100 and
    // ending at 5100 gives 5000. Zero must be passed on as it is, or the subtraction would wrap.
    return end == 0 ? 0 : end - start;
}

std::uint64_t MultiCameraColorFrame::deserialize(const ByteBuffer& source, std::uint64_t offset)
{
    std::vector<ColorImageDecodeRecord> records;
    const std::uint64_t end = deserialize(source, offset, records);
    return end == 0 ? 0 : end - offset;
}

std::uint64_t MultiCameraColorFrame::deserialize(const ByteBuffer& source, std::uint64_t offset,
                                                 std::vector<ColorImageDecodeRecord>& records,
                                                 Coding coding)
{
    std::uint64_t p = offset;
    std::int32_t count = -1;
    if (!readIntRecord(source, p, kCountTag, count))
        return 0;
    // The index record is optional: when the next tag is a different one, index 0 is kept. When it
    // is present it must be well formed, or the form is refused.
    std::int32_t currentIndex = 0;
    std::uint32_t tag = 0, length = 0;
    if (peekHeader(source, p, tag, length) && tag == kCurrentIndexTag &&
        !readIntRecord(source, p, kCurrentIndexTag, currentIndex))
        return 0;
    // Each camera needs at least its two required records in the bytes that remain.
    const std::uint64_t remaining = source.size() - p;
    // This bounds the allocations below by the bytes really present. A camera needs at least 52 +
    // 16 = 68 bytes, so with 200 remaining 200 / 68 gives 2, and a count of 3 is refused. Dividing
    // avoids any overflow from multiplying the count.
    if (count < 0 || count > kMaxCameras ||
        static_cast<std::uint64_t>(count) > remaining / kMinCameraBytes)
        return 0;
    // A form with no cameras is accepted with any index, as no index could be valid for it.
    if (count > 0 && (currentIndex < 0 || currentIndex >= count))
        return 0;

    // records is overwritten from here on even if the form is refused later, so its contents count
    // only after a non-zero return. The cameras collect in a local vector until the end.
    records.assign(static_cast<std::size_t>(count), ColorImageDecodeRecord());
    std::vector<Camera> cameras(static_cast<std::size_t>(count));

    // First pass: the metadata of every camera, and where its image lies.
    for (std::int32_t i = 0; i < count; ++i) {
        ImageMetadata metadata;
        TaggedRecordReader in(source, p);
        if (!readImageMetadataRun(in, metadata, ImageRecordMode::kLeaveUnread, nullptr))
            return 0;
        ColorImageDecodeRecord& record = records[static_cast<std::size_t>(i)];
        record.cameraOffset = p;
        const std::uint8_t* payload = nullptr;
        std::uint64_t imageLength = 0;
        if (in.nextTagIs(kImageJpegTag)) {
            if (!in.peekPayload(kImageJpegTag, payload, imageLength))
                return 0; // the image runs past the end of the bytes
            // The offset is counted from the start of source, not from the camera's first record.
            record.imageOffset = static_cast<std::uint64_t>(payload - source.data());
            record.imageLength = imageLength;
            // Every camera's image header is checked before any camera is decoded.
            if (!colorImageMatches(payload, imageLength, metadata.intrinsics.width,
                                   metadata.intrinsics.height))
                return 0;
        }
        cameras[static_cast<std::size_t>(i)] = ColorFrameData::create();
        cameras[static_cast<std::size_t>(i)]->setMetadata(metadata);
        p = in.position();
        // Skip what follows up to the next camera's first record.
        while (peekHeader(source, p, tag, length) && tag != kCameraStartTag) {
            // A record that claims more bytes than remain ends the skipping and puts p at the end
            // of the source. Behind the last camera this is tolerated, and the returned offset is
            // then source.size().
            if (length > source.size() - p - kHeaderSize) {
                p = source.size();
                break;
            }
            p += kHeaderSize + length;
        }
    }

    // Second pass: decode the images.
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    // char is used instead of bool because std::vector<bool> packs its elements into shared words,
    // and two pool threads writing neighbouring flags would race.
    std::vector<char> decoded(static_cast<std::size_t>(count), 0);
    // The pool's threads give up with the caller's decodes.
    const std::atomic<bool>* cancellation = ScopedDecodeCancellation::current();
    auto decode = [&](std::uint64_t i) {
        ScopedDecodeCancellation cancel(cancellation);
        // An exception must not escape into a pool thread, so it is kept in the camera's own slot.
        // It is not rethrown; it only makes the whole form refused below.
        try {
            ColorFrameData& camera = *cameras[i];
            // A camera counts as read only when its whole image was decoded.
            decoded[i] = camera.deserializeDecoding(source, records[i].cameraOffset) > 0 &&
                         camera.lumaIsWhole() &&
                         camera.planes->luma.width == camera.metadata.intrinsics.width &&
                         camera.planes->luma.height == camera.metadata.intrinsics.height;
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    if (coding == Coding::Parallel && count > 1)
        deserializationPool().enqueueBatch(0, count, decode);
    else
        for (std::int32_t i = 0; i < count; ++i)
            decode(static_cast<std::uint64_t>(i));
    for (std::int32_t i = 0; i < count; ++i)
        if (failures[static_cast<std::size_t>(i)] || !decoded[static_cast<std::size_t>(i)])
            return 0;

    // The frame's own members change only from here on, once every camera has been decoded. The
    // cameras are appended, so a caller that wants to replace the old ones calls removeAllCameras
    // first.
    m_currentIndex = currentIndex;
    for (const Camera& camera : cameras)
        addCamera(camera);
    return p;
}

} // namespace bv
