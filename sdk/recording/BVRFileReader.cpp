#include "recording/BVRFileReader.h"

#include "base/Log.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <exception>

#include <sys/stat.h>

namespace {

constexpr double kImuArrival = 0.002;
constexpr double kFrameArrival = 0.03;

// Rounds an added delay to single precision, as live sources keep them.
double single(double seconds) { return double(float(seconds)); }

// Delay of a frame whose timestamp is the start of its exposure, or of a mid-exposure one.
double exposureArrivalDelay(bool startOfExposure, double exposureDuration)
{
    if (!startOfExposure)
        return kFrameArrival;
    const double duration = std::isnan(exposureDuration) ? 0.016 * 2 : exposureDuration;
    return single(duration / 2 + kFrameArrival);
}

double colorLatency(const ImageMetadata& metadata, bool multiCamera = false)
{
    float exposure = float(metadata.exposureDuration);
    double latency = std::isnan(exposure) ? 0.016 : double(exposure);
    latency += metadata.cameraKind == 3 ? 0.011 : multiCamera ? 0.014 : 0.02;
    return single(latency);
}

} // namespace

BVRFileReader::~BVRFileReader() { close(); }

bool BVRFileReader::open(const std::string& path)
{
    close();
    m_file = std::fopen(path.c_str(), "rb");
    if (!m_file) {
        BV_LOG_ERROR("Could not open BVR file: %s", path.c_str());
        return false;
    }
    m_metadataRead = false;
    m_atEnd = false;
    // A new file starts its colour streams afresh.
    m_iosColorState = ColorDecoderState();
    m_visibleColorState = ColorDecoderState();
    multiCameraDecoderStates.clear();
    if (growingFile)
        return true;
    return readMetadata();
}

void BVRFileReader::close()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

int64_t BVRFileReader::tell() const { return m_file ? int64_t(ftello(m_file)) : -1; }

void BVRFileReader::seekTo(int64_t position)
{
    if (!m_file)
        return;
    std::clearerr(m_file);
    m_atEnd = false;
    fseeko(m_file, off_t(position), SEEK_SET);
}

bool BVRFileReader::readPacketHeader(BVRPacketHeader& header)
{
    if (!m_file)
        return false;
    const int64_t start = tell();
    uint8_t magic[8] = {};
    const size_t got = std::fread(magic, 1, 8, m_file);
    if (got < 8 && growingFile) {
        seekTo(start);
        return false;
    }
    if (got == 0 && std::feof(m_file)) {
        // The data ends here, between two packets: the caller knows whether the end-of-file
        // packet was read and says so once (a recording that ends without it was cut short).
        m_atEnd = true;
        return false;
    }
    if (got < 8 || std::memcmp(magic, kBVRMagic, 8) != 0) {
        m_atEnd = got < 8;
        BV_LOG_ERROR("Bad magic in header. Expected:%.8s got:0x%02x%02x%02x%02x%02x%02x%02x%02x",
                     kBVRMagic, magic[0], magic[1], magic[2], magic[3], magic[4], magic[5],
                     magic[6], magic[7]);
        return false;
    }
    int32_t fields[2];
    if (std::fread(fields, 1, 8, m_file) != 8) {
        if (growingFile) {
            seekTo(start);
            return false;
        }
        m_atEnd = true;
        BV_LOG_ERROR("Could not read identifier and size.");
        return false;
    }
    header.id = fields[0];
    header.size = fields[1];
    return true;
}

bool BVRFileReader::readPayload(int64_t size)
{
    if (size < 0 || size > kBVRMaxPacketSize)
        return false;
    // Bytes the file holds beyond the position: a size past them is a cut payload, found before
    // any memory is taken for it.
    struct stat status;
    if (fstat(fileno(m_file), &status) != 0 || tell() + size > int64_t(status.st_size)) {
        m_atEnd = true;
        return false;
    }
    m_payload.resize(size_t(size));
    if (size > 0 && std::fread(m_payload.data(), 1, size_t(size), m_file) != size_t(size)) {
        m_atEnd = true;
        return false;
    }
    return true;
}

bool BVRFileReader::skip(int64_t size)
{
    if (size < 0 || size > kBVRMaxPacketSize)
        return false;
    const int64_t end = tell() + size;
    struct stat status;
    if (fstat(fileno(m_file), &status) != 0 || end > int64_t(status.st_size)) {
        m_atEnd = true;
        return false;
    }
    fseeko(m_file, off_t(end), SEEK_SET);
    return true;
}

bool BVRFileReader::rewindIfIncomplete()
{
    if (!growingFile || !m_atEnd)
        return false;
    seekTo(m_packetStart);
    return true;
}

bool BVRFileReader::readMetadata()
{
    BVRPacketHeader header;
    if (!readPacketHeader(header)) {
        BV_LOG_ERROR("Could not parse the metadata.");
        return false;
    }
    if (header.id != BVRPacketId::MetadataBegin) {
        BV_LOG_ERROR("Metadata expected at beginning of file.");
        return false;
    }
    metadata.version = 0;
    for (;;) {
        if (!readPacketHeader(header)) {
            if (m_atEnd && !growingFile)
                BV_LOG_ERROR("Could not parse the metadata.");
            return false;
        }
        switch (header.id) {
        case BVRPacketId::MetadataFileVersion:
            if (header.size < 8 || !readPayload(header.size)) {
                BV_LOG_ERROR("Could not read file version identifier.");
                return false;
            }
            std::memcpy(&metadata.version, m_payload.data(), 8);
            break;
        case BVRPacketId::MetadataColorCaptureInfo:
            if (!readPayload(header.size)) {
                BV_LOG_ERROR("Could not read MetadataColorCaptureInfo.");
                return false;
            }
            if (!metadata.colorCaptureInfo.deserialize(m_payload.data(), m_payload.size())) {
                BV_LOG_ERROR("Could not deserialize MetadataColorCaptureInfo.");
                return false;
            }
            break;
        case BVRPacketId::MetadataDepthSensorInfo: {
            MetadataDepthSensorInfo info;
            if (!readPayload(header.size) ||
                info.deserialize(ByteBuffer::view(m_payload.data(), m_payload.size()), 0) == 0) {
                BV_LOG_ERROR("Could not read MetadataDepthSensorInfo.");
                return false;
            }
            metadata.depthSensorInfo = info;
            break;
        }
        case BVRPacketId::MetadataEnd:
            if (metadata.version != uint64_t(kBVRFileVersion))
                return false;
            scanContent();
            return true;
        default:
            if (!skip(header.size))
                return false;
            break;
        }
    }
}

void BVRFileReader::scanContent()
{
    metadata.contentFlags = 0;
    metadata.firstIOSColorValue = NAN;
    metadata.frameRate = 30.0;
    metadata.deviceModelIndex = -1;
    const int64_t start = tell();
    bool firstIOSColor = true;
    int frames = 0;
    BVRPacketHeader header;
    while (frames < 1000 && readPacketHeader(header)) {
        const int64_t payloadStart = tell();
        bool isFrame = true;
        switch (header.id) {
        case 20:
        case 11: metadata.contentFlags |= BVRContentSensorDepth; break;
        case 23:
        case 12: metadata.contentFlags |= BVRContentSensorInfrared; break;
        case 29: metadata.contentFlags |= BVRContentSensorVisible; break;
        case 32: metadata.contentFlags |= BVRContentMultiCameraColor; break;
        case 21:
            metadata.contentFlags |= BVRContentIOSColor;
            if (firstIOSColor && readPayload(header.size)) {
                firstIOSColor = false;
                ColorFrameData frame;
                try {
                    if (frame.deserialize(ByteBuffer::view(m_payload.data(), m_payload.size()),
                                          0) > 0) {
                        metadata.deviceModelIndex = frame.metadata.deviceModelIndex;
                        if (!std::isnan(frame.metadata.carriedFloat))
                            metadata.firstIOSColorValue = frame.metadata.carriedFloat;
                    }
                } catch (const std::exception&) {
                }
                seekTo(payloadStart);
            }
            break;
        default: isFrame = false; break;
        }
        if (header.id == BVRPacketId::EndOfFile)
            break;
        frames += isFrame ? 1 : 0;
        if (!skip(header.size))
            break;
    }
    seekTo(start);
}

std::shared_ptr<ColorFrameData> decodeRecordedColorPacket(int32_t packetId, const uint8_t* payload,
                                                          uint64_t size, ColorDecoderState* state)
{
    auto frame = ColorFrameData::create();
    if (frame->deserializeDecoding(ByteBuffer::view(payload, size), 0, state) == 0 ||
        !frame->lumaIsWhole())
        return nullptr;
    if (frame->metadata.cameraKind == ImageMetadata::kUnknownCameraKind) {
        ImageMetadata m = frame->metadata;
        m.cameraKind = packetId == BVRPacketId::IOSColorFrame ? 0 : 2;
        frame->setMetadata(m);
    }
    return frame;
}

std::shared_ptr<DepthFrameData> readRecordedDepthPacket(const uint8_t* payload, uint64_t size)
{
    auto frame = std::make_shared<DepthFrameData>();
    if (frame->readFrom(ByteBuffer::view(payload, size), 0) == 0)
        return nullptr;
    return frame;
}

ColorDecoderState* BVRFileReader::colorDecoderState(int32_t packetId, int32_t cameraIndex)
{
    switch (packetId) {
    case BVRPacketId::IOSColorFrame: return &m_iosColorState;
    case BVRPacketId::SensorVisibleFrame: return &m_visibleColorState;
    case BVRPacketId::MultiCameraColorFrame:
        return cameraIndex >= 0 && size_t(cameraIndex) < multiCameraDecoderStates.size()
                   ? &multiCameraDecoderStates[size_t(cameraIndex)]
                   : nullptr;
    default: return nullptr;
    }
}

double BVRFileReader::imuDelay() const
{
    return imuDelayLookup ? imuDelayLookup(metadata.deviceModelIndex) : 0.0;
}

bool BVRFileReader::readImu(RecordedEvent& event, const BVRPacketHeader& header)
{
    const int32_t id = header.id;
    const bool gyro = id == BVRPacketId::GyroSample || id == BVRPacketId::GyroEvent ||
                      id == BVRPacketId::GyroRate;
    auto payload = std::make_shared<ImuEventPayload>();
    ImuEventValues& e = payload->event;
    if (id == BVRPacketId::GyroRate || id == BVRPacketId::AccelRate) {
        if (!readPayload(header.size)) {
            if (rewindIfIncomplete())
                return false;
            BV_LOG_ERROR(gyro ? "Could not read gyro rate data." : "Could not read accel rate data.");
            return false;
        }
        ImuRateRecord record;
        if (record.deserialize(ByteBuffer::view(m_payload.data(), m_payload.size()), 0) == 0) {
            BV_LOG_ERROR(gyro ? "Could not deserialize gyro rate." : "Could not deserialize accel rate.");
            return false;
        }
        e = record.event;
        if (e.deviceCode == 0)
            e.setTimestamp(e.deviceTimestamp, imuDelay());
    } else {
        const int64_t fixed = (id == BVRPacketId::GyroEvent || id == BVRPacketId::AccelEvent) ? 36 : 32;
        if (header.size < fixed || !readPayload(header.size)) {
            if (header.size >= fixed && rewindIfIncomplete())
                return false;
            BV_LOG_ERROR(gyro ? "Could not read gyro event." : "Could not read accel event.");
            return false;
        }
        double values[4];
        std::memcpy(values, m_payload.data(), 32);
        e.x = values[0];
        e.y = values[1];
        e.z = values[2];
        int32_t code = 0;
        if (fixed == 36)
            std::memcpy(&code, m_payload.data() + 32, 4);
        e.setTimestamp(values[3], code != 0 ? 0.0 : imuDelay());
    }
    event.kind = gyro ? RecordedGyroscope : RecordedAccelerometer;
    event.timestamp = e.correctedTimestamp;
    event.arrivalTime = e.correctedTimestamp + kImuArrival;
    event.payload = std::move(payload);
    return true;
}

bool BVRFileReader::readNextPacket(RecordedEvent& event, const PacketFilter& filter)
{
    if (!m_file)
        return false;
    if (growingFile && !m_metadataRead) {
        const int64_t start = tell();
        m_metadataRead = readMetadata();
        if (!m_metadataRead) {
            seekTo(start);
            return false;
        }
    }
    m_packetStart = tell();
    m_atEnd = false;
    BVRPacketHeader header;
    if (!readPacketHeader(header)) {
        // At the end of the data there is nothing more to parse; the caller reports a missing
        // end-of-file packet.
        if (!growingFile && !m_atEnd)
            BV_LOG_ERROR("Could not parse the next packet.");
        return false;
    }
    event.reset();
    const PacketFilterAction action = filter ? filter(header.id) : PacketDeliver;
    const int32_t id = header.id;
    try {
        if (action == PacketSkip || (action == PacketDecodeOnly && id != 21 && id != 29 && id != 28 &&
                                     id != BVRPacketId::MultiCameraColorFrame)) {
            if (!skip(header.size)) {
                rewindIfIncomplete();
                return false;
            }
            return true;
        }
        // Reads a sized payload; a short read is a failure with the packet's text (or, while
        // the file grows, no packet yet).
        auto readSized = [&](const char* failure) {
            if (readPayload(header.size))
                return true;
            if (!rewindIfIncomplete())
                BV_LOG_ERROR("%s", failure);
            return false;
        };
        switch (id) {
        case BVRPacketId::EndOfFile:
            BV_LOG_INFO("End of file.");
            event.kind = RecordedEndOfFile;
            return true;
        case BVRPacketId::AccelSample:
        case BVRPacketId::GyroSample:
        case BVRPacketId::GyroEvent:
        case BVRPacketId::AccelEvent:
        case BVRPacketId::GyroRate:
        case BVRPacketId::AccelRate:
            return readImu(event, header);
        case BVRPacketId::DeviceMotionEvent: {
            if (header.size < 144) {
                BV_LOG_ERROR("Could not read motion event.");
                return false;
            }
            if (!readSized("Could not read motion event."))
                return false;
            auto payload = std::make_shared<DeviceMotionPayload>();
            std::memcpy(payload->record, m_payload.data(), 144);
            double time;
            std::memcpy(&time, payload->record + 136, 8);
            event.kind = RecordedDeviceMotion;
            event.timestamp = time;
            event.arrivalTime = time + 0.02;
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::SensorDepthFrame: {
            if (!readSized("Could not read depth data."))
                return false;
            std::shared_ptr<DepthFrameData> frame =
                readRecordedDepthPacket(m_payload.data(), m_payload.size());
            if (!frame) {
                BV_LOG_ERROR("Could not deserialize the depth image.");
                return false;
            }
            const DepthImageMetadata& m = frame->metadata;
            event.kind = RecordedDepthFrame;
            event.timestamp = m.recordedTimestamp;
            event.arrivalTime =
                m.recordedTimestamp +
                exposureArrivalDelay(m.depthSource == kDepthSourceStereo,
                                     m.recordedExposureDuration);
            auto payload = std::make_shared<DepthFramePayload>();
            payload->frame = std::move(frame);
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::SensorInfraredFrame: {
            if (!readSized("Could not read depth data."))
                return false;
            auto frame = std::make_shared<InfraredFrameData>();
            if (!readInfraredPayload(*frame, m_payload.data(), m_payload.size())) {
                BV_LOG_ERROR("Could not deserialize the infrared image.");
                return false;
            }
            const InfraredFrameMetadata& m = frame->metadata;
            event.kind = RecordedInfraredFrame;
            event.timestamp = m.timestamp;
            event.arrivalTime =
                m.timestamp + exposureArrivalDelay(m.timingKind == 1, m.exposureDuration);
            auto payload = std::make_shared<InfraredFramePayload>();
            payload->frame = std::move(frame);
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::IOSColorFrame:
        case BVRPacketId::SensorVisibleFrame: {
            if (!readSized("Could not read depth data."))
                return false;
            std::shared_ptr<ColorFrameData> frame = decodeRecordedColorPacket(
                id, m_payload.data(), m_payload.size(), colorDecoderState(id));
            if (!frame) {
                BV_LOG_ERROR("Could not deserialize the color image.");
                return false;
            }
            if (action == PacketDecodeOnly)
                return true;
            // The stream's default colour kind (0 or 2) never takes the latency of kind 3, so
            // the latency is the one of the kind stored in the file.
            const ImageMetadata& m = frame->metadata;
            const bool ios = id == BVRPacketId::IOSColorFrame;
            double delay;
            if (ios)
                delay = (m.intrinsics.width == 1280 && m.intrinsics.height == 720) ? 0.01 : 0.036;
            else
                delay = colorLatency(m);
            event.kind = ios ? RecordedIOSColorFrame : RecordedVisibleFrame;
            event.timestamp = m.timestamp;
            event.arrivalTime = m.timestamp + delay;
            auto payload = std::make_shared<ColorFramePayload>();
            payload->frame = std::move(frame);
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::MultiCameraColorFrame: {
            if (!readSized("Could not read depth data."))
                return false;
            auto frame = std::make_shared<bv::MultiCameraColorFrame>();
            if (frame->deserialize(ByteBuffer::view(m_payload.data(), m_payload.size()), 0) == 0 ||
                frame->cameraCount() == 0) {
                BV_LOG_ERROR(action == PacketDecodeOnly
                                 ? "Could not deserialize the stereo color image."
                                 : "Could not deserialize the multi camera color image.");
                return false;
            }
            if (action == PacketDecodeOnly)
                return true;
            const ImageMetadata& m = frame->currentCameraImage()->metadata;
            event.kind = RecordedMultiCameraColorFrame;
            event.timestamp = m.timestamp;
            event.arrivalTime = m.timestamp + colorLatency(m, true);
            auto payload = std::make_shared<MultiCameraColorPayload>();
            payload->frame = std::move(frame);
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::CameraPose: {
            if (!readSized("Could not read camera pose data."))
                return false;
            auto payload = std::make_shared<CameraPosePayload>();
            if (payload->pose.deserialize(ByteBuffer::view(m_payload.data(), m_payload.size()),
                                          0) == 0) {
                BV_LOG_ERROR("Could not deserialize camera pose.");
                return false;
            }
            event.kind = RecordedCameraPose;
            event.timestamp = payload->pose.timestamp;
            event.arrivalTime = payload->pose.timestamp;
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::JsonEntry: {
            if (!readSized("Could not read JSON data."))
                return false;
            auto payload = std::make_shared<JsonEntryPayload>();
            if (payload->entry.deserialize(ByteBuffer::view(m_payload.data(), m_payload.size()),
                                           0) == 0) {
                BV_LOG_ERROR("Could not deserialize the json entry.");
                return false;
            }
            event.kind = RecordedJsonEntry;
            event.timestamp = payload->entry.timestamp;
            event.arrivalTime = payload->entry.timestamp;
            event.payload = std::move(payload);
            return true;
        }
        case BVRPacketId::FrameSync: {
            if (header.size < int32_t(sizeof(FrameSyncRecord))) {
                BV_LOG_ERROR("Could not read frame sync data.");
                return false;
            }
            if (!readSized("Could not read frame sync data."))
                return false;
            std::memcpy(&lastFrameSync, m_payload.data(), sizeof(FrameSyncRecord));
            event.kind = RecordedFrameSync;
            event.timestamp = lastFrameSync.timestamp;
            event.arrivalTime = lastFrameSync.timestamp;
            return true;
        }
        case BVRPacketId::StopMarker:
            return false;
        default:
            BV_LOG_WARNING("Unknown BVR event identifier: '%d'.", id);
            if (!skip(header.size)) {
                if (!rewindIfIncomplete())
                    BV_LOG_ERROR("Could not parse the next packet.");
                return false;
            }
            event.kind = RecordedUnknown;
            return true;
        }
    } catch (const std::exception& error) {
        BV_LOG_ERROR("Could not decode packet %d: %s", id, error.what());
        event.reset();
        return false;
    }
}

std::string recordingDamage(const std::string& path, int64_t packetStart)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && packetStart >= 0 && uintmax_t(packetStart) == size)
        return "The recording " + path + " is cut short: it ends at byte " + std::to_string(packetStart) +
               ", after its last whole packet, without its end-of-file packet (its writer did not finish); " +
               "what came after is not in the file.";
    return "The recording " + path + " is cut short or damaged: it ends inside the packet at byte " +
           std::to_string(packetStart) + ", without its end-of-file packet.";
}
