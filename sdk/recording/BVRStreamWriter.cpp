/*
 * Writes one recording from open() to finish(), staging it beside its target. The write calls
 * serialise or encode on the caller's thread and hand the finished bytes to queuePacket(), which
 * passes them to the serial packet thread; there writePacket() adds the header and appends to the
 * file. The metadata block is written directly by open(), before anything can be queued. A failed
 * file write sets a shared flag that turns later packets away, and finish() reads that flag to
 * decide whether the staged file replaces the target or is deleted.
 */
#include "recording/BVRStreamWriter.h"

#include "base/Log.h"
#include "base/StagedFiles.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/codecs/VideoCodec.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies the serialised bytes out of the buffer, so that a queued packet owns its payload after
// the caller's local buffer is gone.
std::vector<uint8_t> bytesOf(const bv::MemoryBlockBuffer& buffer)
{
    const ByteBuffer& block = buffer.block();
    return std::vector<uint8_t>(block.data(), block.data() + block.size());
}

// Removes what recording writers that died left in the folder of `path`: files named
// "<target>.partial-<pid>" whose process no longer runs and that begin as a recording does (other
// writers stage their files under the same kind of name). Returns the number removed.
int clearDeadRecordingLeftovers(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string mark = ".partial-";
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The last mark counts, so a target whose own name contains ".partial-" still yields the
        // digits at the end. For "a.bvr.partial-812" the mark is at 5 and the digits are "812"; a
        // mark at 0 has no target name before it and is passed over.
        const size_t at = name.rfind(mark);
        if (at == std::string::npos || at == 0)
            continue;
        const std::string digits = name.substr(at + mark.size());
        // Digits only, and at most ten of them: std::stol below throws on text it cannot convert
        // and on values out of range.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ignored;
        // A running process may still be writing its file, so only files of ended processes go on
        // to the content check.
        if (!it->is_regular_file(ignored) || bv::processIsRunning(std::stol(digits)))
            continue;
        char magic[8] = {};
        if (FILE* file = std::fopen(it->path().c_str(), "rb")) {
            const size_t got = std::fread(magic, 1, sizeof(magic), file);
            std::fclose(file);
            if (got != sizeof(magic) || std::memcmp(magic, kBVRMagic, sizeof(magic)) != 0)
                continue;
        } else {
            continue;
        }
        if (fs::remove(it->path(), ignored)) {
            BV_LOG_INFO("[BVRStreamWriter] Removed %s, left by a recording writer that died.", it->path().c_str());
            ++removed;
        }
    }
    return removed;
}

} // namespace

BVRStreamWriter::BVRStreamWriter() : m_packets("BVRWriting") {}

BVRStreamWriter::~BVRStreamWriter() { finish(); }

bool BVRStreamWriter::open(const std::string& path, const MetadataDepthSensorInfo& depthSensor,
                           const MetadataColorCaptureInfo& colorCapture)
{
    // One file at a time: a second open() is refused until finish() has cleared m_file.
    if (m_file)
        return false;
    m_path = path;
    m_imageQueueSize = 0;
    // State of the previous recording is dropped here, since fail() records a reason only while
    // m_failed is false. An abandon() called before open() is forgotten as well.
    m_failed = false;
    m_abandoned = false;
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_failure.clear();
    }
    if (isColorVideoCodec(m_codecMode)) {
        // One encoder for each colour stream.
        std::string why;
        m_visibleOptions = ImageEncodingOptions::video(m_codecMode);
        m_colorOptions = ImageEncodingOptions::video(m_codecMode);
        m_visibleOptions.encoder = ColorVideoEncoder::create(m_codecMode, &why);
        m_colorOptions.encoder = ColorVideoEncoder::create(m_codecMode, &why);
        if (!m_visibleOptions.encoder || !m_colorOptions.encoder) {
            BV_LOG_ERROR("[BVRStreamWriter] Cannot record %s colour: %s.",
                         colorVideoCodecName(m_codecMode), why.c_str());
            // Nothing has been created on disk yet, so putting both streams back to closed options
            // is all the cleanup needed, even if one of the two encoders was made.
            m_visibleOptions = m_colorOptions = ImageEncodingOptions::closed();
            return false;
        }
    } else {
        m_visibleOptions = m_colorOptions = ImageEncodingOptions::still(m_codecMode);
    }
    // The recording is written beside its target and renamed over it by finish(): a recording
    // that dies keeps the earlier file whole, and the next recording into the same folder clears
    // what it left.
    // A target that is no regular file (a device, a pipe) is written as it is.
    struct stat target;
    // A path that does not exist makes stat fail and counts as an ordinary target, so it is staged
    // like an existing regular file. Renaming over a device or pipe would replace it instead of
    // writing to it.
    const bool special = ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode);
    if (!special) {
        bv::clearStalePartials(path);
        clearDeadRecordingLeftovers(path);
    }
    // An empty partial path marks a directly written target from here on: finish() and the cleanup
    // below then neither sync, rename nor remove.
    m_partialPath = special ? std::string() : bv::partialPathOf(path);
    const std::string& written = special ? path : m_partialPath;
    m_file = std::fopen(written.c_str(), "wb");
    if (!m_file)
        return fail("cannot create " + written);
    bv::MemoryBlockBuffer depthInfo;
    const int64_t version = kBVRFileVersion;
    const std::vector<uint8_t> colorInfo = colorCapture.serialize();
    // The chain stops at the first step that fails, and its order is the order on file. With 16
    // header bytes per packet, the begin packet fills bytes 0 to 15 and the version packet bytes
    // 16 to 39, so the depth-sensor packet starts at byte 40.
    const bool metadata =
        depthSensor.serialize(depthInfo) > 0 &&
        writePacket(BVRPacketId::MetadataBegin, nullptr, 0) &&
        writePacket(BVRPacketId::MetadataFileVersion, reinterpret_cast<const uint8_t*>(&version),
                    8) &&
        writePacket(BVRPacketId::MetadataDepthSensorInfo, depthInfo.block().data(),
                    depthInfo.block().size()) &&
        writePacket(BVRPacketId::MetadataColorCaptureInfo, colorInfo.data(), colorInfo.size()) &&
        writePacket(BVRPacketId::MetadataEnd, nullptr, 0);
    // The file is closed here and not through finish(), which would add an end-of-file packet to
    // it. With m_file null again, a later finish() returns at once.
    if (!metadata) {
        std::fclose(m_file);
        m_file = nullptr;
        if (!m_partialPath.empty())
            std::remove(m_partialPath.c_str());
        return false;
    }
    return true;
}

void BVRStreamWriter::finish()
{
    if (!m_file)
        return;
    // Running as a block on the packet thread and waiting for it puts the end-of-file packet
    // behind everything queued, and keeps m_file in use by one thread at a time.
    m_packets.sync([this] {
        writePacket(BVRPacketId::EndOfFile, nullptr, 0);
        // The data must reach the disk before the rename, or a crash of the system could leave the
        // target's name on an incomplete file. A directly written target is only flushed, since
        // pipes and many devices do not support fsync.
        if (std::fflush(m_file) != 0 || (!m_partialPath.empty() && ::fsync(::fileno(m_file)) != 0))
            fail("the end of the file could not be written");
        if (std::fclose(m_file) != 0)
            fail("the file could not be closed");
        m_file = nullptr;
        if (m_partialPath.empty())
            return;
        // Checked before the rename, so an abandoned recording never touches the target, even when
        // all its writes succeeded.
        if (m_abandoned.load()) {
            std::remove(m_partialPath.c_str());
            return;
        }
        // Whole: it takes the target's place. Cut short by a failed write: the earlier file stays.
        if (!m_failed.load() && std::rename(m_partialPath.c_str(), m_path.c_str()) != 0)
            fail("it could not be put in place of " + m_path);
        // A separate test and not an else, because the rename above may itself have just failed;
        // the staged file is then removed too.
        if (m_failed.load())
            std::remove(m_partialPath.c_str());
    });
    m_imageQueueSize = 0;
    m_visibleOptions = m_colorOptions = ImageEncodingOptions::closed();
}

bool BVRStreamWriter::writePacket(int32_t id, const uint8_t* payload, uint64_t size)
{
    // After one failure nothing more is appended, not even the end-of-file packet, so a cut
    // recording is not closed off as if it were whole.
    if (m_failed.load() || !m_file)
        return false;
    // The header stores the size as an int32, so a larger payload would be recorded with a wrong
    // length. No system call has failed at this point, hence the explicit reason in place of
    // errno's text.
    if (size > uint64_t(INT32_MAX))
        return fail("a packet could not be written", "it is larger than a packet may be");
    uint8_t header[16];
    encodePacketHeader(id, int32_t(size), header);
    // The size test keeps the null payload of empty packets, such as the begin and end markers,
    // away from fwrite.
    if (std::fwrite(header, 1, 16, m_file) != 16 || (size != 0 && std::fwrite(payload, 1, size, m_file) != size))
        return fail("a write failed");
    return true;
}

bool BVRStreamWriter::fail(const std::string& what, const char* reason)
{
    // errno is read first, because building the string and logging may change it.
    const int error = errno;
    const std::string why = what + ": " + (reason ? reason : std::strerror(error));
    // exchange() returns the earlier value, so only the first failure is stored and logged; with a
    // full disk, the failed flush that may follow in finish() does not replace the original
    // reason.
    if (!m_failed.exchange(true)) {
        {
            std::lock_guard<std::mutex> lock(m_failureMutex);
            m_failure = why;
        }
        BV_LOG_ERROR("[BVRStreamWriter] Could not write the recording %s: %s.", m_path.c_str(), why.c_str());
    }
    return false;
}

std::string BVRStreamWriter::failure() const
{
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_failure;
}

void BVRStreamWriter::queuePacket(int32_t id, std::vector<uint8_t> payload, bool image)
{
    if (!m_file || m_failed.load())
        return;
    // Counted before the block is queued: otherwise the packet thread could count down first and
    // the queue size would dip to -1.
    if (image)
        ++m_imageQueueSize;
    // The block owns the payload by move. It counts down whether or not the write succeeded, so
    // the number of waiting images still falls to zero after a failure.
    m_packets.async([this, id, image, bytes = std::move(payload)] {
        writePacket(id, bytes.data(), bytes.size());
        if (image)
            --m_imageQueueSize;
    });
}

// Accelerometer and gyroscope events share one record layout, so packetId (30 or 31) is all that
// tells them apart on file.
void BVRStreamWriter::writeImuEvent(int32_t packetId, const ImuEventValues& event)
{
    ImuRateRecord record;
    record.event = event;
    bv::MemoryBlockBuffer buffer;
    if (record.serialize(buffer) > 0)
        queuePacket(packetId, bytesOf(buffer), false);
}

void BVRStreamWriter::writeCameraPose(const CameraPoseRecord& pose)
{
    bv::MemoryBlockBuffer buffer;
    if (pose.serialize(buffer) > 0)
        queuePacket(BVRPacketId::CameraPose, bytesOf(buffer), false);
}

void BVRStreamWriter::writeDeviceMotion(const uint8_t record[144])
{
    queuePacket(BVRPacketId::DeviceMotionEvent, std::vector<uint8_t>(record, record + 144), false);
}

void BVRStreamWriter::writeFrameSync(const FrameSyncRecord& record)
{
    // The struct is packed, so its memory is the 20-byte payload without padding: flags at 0,
    // timestamp at 4, syncId at 12.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    queuePacket(BVRPacketId::FrameSync, std::vector<uint8_t>(bytes, bytes + sizeof(record)),
                false);
}

void BVRStreamWriter::writeJsonEntry(const JsonEntryRecord& entry)
{
    bv::MemoryBlockBuffer buffer;
    if (entry.serialize(buffer) > 0)
        queuePacket(BVRPacketId::JsonEntry, bytesOf(buffer), false);
}

void BVRStreamWriter::writeDepthFrame(const DepthFrameData& frame)
{
    bv::MemoryBlockBuffer buffer;
    if (frame.writeTo(buffer) > 0 && !buffer.failed())
        queuePacket(BVRPacketId::SensorDepthFrame, bytesOf(buffer), true);
}

void BVRStreamWriter::writeInfraredFrame(const InfraredFrameData& frame)
{
    bv::MemoryBlockBuffer buffer;
    if (writeInfraredPayload(frame, buffer) > 0 && !buffer.failed())
        queuePacket(BVRPacketId::SensorInfraredFrame, bytesOf(buffer), true);
}

const ImageEncodingOptions& BVRStreamWriter::colorOptions(int colorKind) const
{
    // One coded stream per packet id: a reader decodes each id with its own state, so kind 7
    // (written under the visible id) shares the visible camera's encoder.
    return colorPacketIdForKind(colorKind) == BVRPacketId::SensorVisibleFrame ? m_visibleOptions
                                                                               : m_colorOptions;
}

bool BVRStreamWriter::writeColorFrame(const ColorFrameData& frame)
{
    if (!m_file)
        return false;
    bv::MemoryBlockBuffer buffer;
    // The encoder is chosen by the same id mapping as the packet below. Kind 2 maps to 29 and uses
    // the visible options, kind 5 maps to 21 and uses the colour options.
    if (serializeColorFramePayload(frame, buffer, colorOptions(frame.metadata.cameraKind)) == 0 ||
        buffer.failed())
        return false;
    queuePacket(colorPacketIdForKind(frame.metadata.cameraKind), bytesOf(buffer), true);
    // True means encoded and handed to the queue; a write that fails later shows in failed().
    return true;
}

bool BVRStreamWriter::writeMultiCameraColorFrame(const bv::MultiCameraColorFrame& frame)
{
    // Still-image options for every camera of this frame (frames may carry different camera
    // counts): each camera is its own JPEG image.
    const std::vector<ImageEncodingOptions> options(size_t(std::max(frame.cameraCount(), 0)),
                                                    ImageEncodingOptions::still());
    bv::MemoryBlockBuffer buffer;
    if (frame.serialize(buffer, options) == 0 || buffer.failed())
        return false;
    queuePacket(BVRPacketId::MultiCameraColorFrame, bytesOf(buffer), true);
    return true;
}
