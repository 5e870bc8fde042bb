#include "bvr_parser.h"

#include "sensor_depth_frame.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>

#include <uplink/depth_shift.h>
#include <uplink/image_codecs.h>

#include <KV/BVRFrameDecoder.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ntk {

namespace {

constexpr char kMagic[8] = {'b', 'o', 'r', 'v', 'a', 'n', 'e', 'l'};
constexpr size_t kHeaderSize = 16;

enum PacketId : int32_t {
    kMetadataBegin = 1,
    kMetadataEnd = 2,
    kVersionBlock = 3,
    kDepthCameraInfo = 4,
    kColorCameraInfo = 5,
    kEndOfFile = 6,
    kMotion = 10,
    kDepthFrame = 11,
    kInfraredFrame = 12,
    kColorFrame = 13,
    kColorCaptureInfo = 19,
    kDepthFramePacket = 20,
    kIOSColorPacket = 21,
    kInfraredFramePacket = 23,
    kDepthSensorInfo = 24,
    kVisibleColorPacket = 29,
    kMultiCameraColorPacket = 32,
};

// Records of the depth-sensor metadata (24).
constexpr uint32_t kSensorCodeRecord = 1;
constexpr uint32_t kIntrinsicsRecord = 4;
constexpr uint32_t kIntrinsicsRecordSize = 44;

constexpr size_t kVersionSize = 8;
constexpr size_t kFrameHeaderSize = 18;
constexpr size_t kMotionSize = 144;
// Metadata 19 of older recordings is followed by 4 bytes more than it declares.
constexpr int64_t kColorCaptureInfoExtra = 4;
// Raw shift values that carry no depth: none measured, and the 11-bit sensor's invalid value.
constexpr uint16_t kNoShift = 0;
constexpr uint16_t kInvalidShift = 2047;

constexpr uint8_t kDepthCodecPacked = 1;
constexpr uint8_t kColorCodecRaw = 0;
constexpr uint8_t kColorCodecJpeg = 2;
// Frame packets (depth, infrared, colour, multi-camera colour) looked at for a colour stream after
// the metadata, as many as the SDK's reader looks at to learn a recording's streams.
constexpr int kColorScanFramePackets = 1000;
bool isFramePacket(int32_t id)
{
    return id == kDepthFrame || id == kInfraredFrame || id == kDepthFramePacket || id == kIOSColorPacket ||
           id == kInfraredFramePacket || id == kVisibleColorPacket || id == kMultiCameraColorPacket;
}

// Where the sensor SDK's intrinsics put a pixel's centre.
constexpr float kSdkPixelCentre = 0.5f;
// The raw depth unit of recordings of the sensor SDK's recorder (metres): a fifth of a millimetre,
// so that the depth it keeps below a millimetre (the 0.2 mm of a Kinect-class sensor's images)
// survives the 16-bit depth image, up to 13.1 m.
constexpr float kFineDepthUnit = 0.0002f;
constexpr double kFineDepthUnitsPerMillimetre = 5.0;

// The disparity model of the older depth packets, in millimetres.
constexpr double kLegacyShiftNumerator = -299999.99381028704;
constexpr double kLegacyShiftOffset = -1134.8333264558744;

template <class T>
T readLittle(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Millimetres as stored in a depth image: float(value) + 0.5, truncated toward zero. A value that
// is not a depth the image can hold (not finite, not positive, 65536 mm or more) gives 0, no
// depth, rather than a wrapped-around phantom distance.
uint16_t storeDepth(double value)
{
    const float rounded = float(value) + 0.5f;
    if (!(rounded >= 1.0f && rounded < 65536.0f))
        return 0;
    return uint16_t(rounded);
}

// A raw shift converted by `millimetres`; shifts that carry no depth give 0.
template <class Convert>
uint16_t shiftToDepth(uint16_t shift, Convert millimetres)
{
    if (shift == kNoShift || shift == kInvalidShift)
        return 0;
    return storeDepth(millimetres(double(shift)));
}

bool usableFocal(float f) { return std::isfinite(f) && f > 0; }
bool usableCentre(float c) { return std::isfinite(c); }

bool sideOk(int32_t side) { return side > 0 && side <= BvrParser::kMaxSide; }

// Copies size and pinhole of `from` (a depth-sensor record, a depth frame or a colour frame of
// the sensor SDK's recorder) into `camera` when they describe a real camera; false, and `camera`
// untouched, for placeholders. The SDK's intrinsics put pixel centres at +0.5, the toolkit's
// calibrations at whole numbers: the principal point moves by half a pixel.
template <typename Intrinsics>
bool takeUsableIntrinsics(const Intrinsics& from, BvrCameraInfo& camera)
{
    if (!sideOk(from.width) || !sideOk(from.height) || !usableFocal(from.fx) || !usableFocal(from.fy) ||
        !usableCentre(from.cx) || !usableCentre(from.cy))
        return false;
    camera.width = from.width;
    camera.height = from.height;
    camera.fx = from.fx;
    camera.fy = from.fy;
    camera.cx = from.cx - kSdkPixelCentre;
    camera.cy = from.cy - kSdkPixelCentre;
    return true;
}

void printCameraInfo(const BvrCameraInfo& c)
{
    std::fprintf(stderr,
                 "Id=[%d] SensorType=[%d] Size=[%d %d] Focal=[%f %f] Center=[%f %f] k1k2k3=[%f %f %f] "
                 "p1p2=[%f %f]\n",
                 int(c.id), c.sensorType, c.width, c.height, double(c.fx), double(c.fy), double(c.cx),
                 double(c.cy), double(c.k1), double(c.k2), double(c.k3), double(c.p1), double(c.p2));
}

cv::Mat cameraMatrix(const BvrCameraInfo& c)
{
    cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
    k.at<double>(0, 0) = c.fx;
    k.at<double>(1, 1) = c.fy;
    k.at<double>(0, 2) = c.cx;
    k.at<double>(1, 2) = c.cy;
    return k;
}

} // namespace

BvrCameraInfo::BvrCameraInfo()
{
    for (float& value : unused)
        value = std::numeric_limits<float>::quiet_NaN();
}

void BvrCameraInfo::unpack(const uint8_t* b, size_t size)
{
    if (size < kColorRecordSize)
        return;
    id = b[0];
    sensorType = readLittle<int32_t>(b + 1);
    width = readLittle<int32_t>(b + 5);
    height = readLittle<int32_t>(b + 9);
    float* const floats[9] = {&fx, &fy, &cx, &cy, &k1, &k2, &k3, &p1, &p2};
    for (int i = 0; i < 9; ++i)
        *floats[i] = readLittle<float>(b + 13 + 4 * i);
    for (int i = 0; i < 16; ++i)
        unused[i] = readLittle<float>(b + 49 + 4 * i);
    if (size >= kDepthRecordSize) {
        depthStreamType = readLittle<int32_t>(b + 113);
        isRegisteredToRgb = b[117];
    }
}

BvrParser::BvrParser() : m_frames(std::make_unique<KV::BVRFrameDecoder>()) {}
BvrParser::~BvrParser() = default;

bool BvrParser::open(const std::string& path)
{
    close();
    m_file.clear();
    m_openError.clear();
    m_file.open(path, std::ios::binary);
    if (!m_file.is_open()) {
        m_openError = std::string("it cannot be opened: ") + std::strerror(errno);
        return false;
    }
    m_file.seekg(0, std::ios::end);
    m_fileSize = int64_t(m_file.tellg());
    m_file.seekg(0, std::ios::beg);
    if (m_fileSize < 0 || !m_file) {
        m_openError = "it cannot be read";
        return false;
    }
    m_damage.clear();
    if (!magicAt(0)) {
        m_openError = m_fileSize == 0 ? "it is empty, not a sensor recording"
                                      : "it is not a sensor recording: it does not begin with a recording's header";
        ntk_log_error("Bad magic in header.");
        return false;
    }
    if (!readMetadata()) {
        m_openError = "its metadata cannot be read: it is damaged or cut short before its frames";
        return false;
    }
    m_damage = findDamage(path);
    return true;
}

std::string BvrParser::findDamage(const std::string& path)
{
    const int64_t start = position();
    int64_t at = start;
    bool whole = false;
    uint8_t fields[kHeaderSize];
    while (at < m_fileSize && skipTo(at) && readBytes(fields, sizeof(fields)) &&
           std::memcmp(fields, kMagic, sizeof(kMagic)) == 0) {
        const int32_t id = readLittle<int32_t>(fields + 8);
        const int32_t size = readLittle<int32_t>(fields + 12);
        if (size < 0 || int64_t(size) > m_fileSize - position())
            break;
        if (id == kEndOfFile) {
            whole = true;
            break;
        }
        at = position() + size;
    }
    m_file.clear();
    m_file.seekg(start, std::ios::beg);
    if (whole)
        return std::string();
    if (at == m_fileSize)
        return "The recording " + path + " is cut short: it ends at byte " + std::to_string(at) +
               ", after its last whole packet, without its end-of-file packet (its writer did not finish); what came "
               "after is not in the file.";
    return "The recording " + path + " is cut short or damaged: it ends inside the packet at byte " +
           std::to_string(at) + ", without its end-of-file packet.";
}

void BvrParser::close()
{
    if (m_file.is_open())
        m_file.close();
}

int64_t BvrParser::position()
{
    const std::streamoff pos = m_file.tellg();
    return pos < 0 ? m_fileSize : int64_t(pos);
}

bool BvrParser::readBytes(void* out, size_t size)
{
    if (!m_file.is_open() || !m_file.good())
        return false;
    if (int64_t(size) > m_fileSize - position())
        return false;
    m_file.read(static_cast<char*>(out), std::streamsize(size));
    return size_t(m_file.gcount()) == size;
}

bool BvrParser::skipTo(int64_t target)
{
    if (!m_file.good() || target < 0 || target > m_fileSize)
        return false;
    m_file.seekg(target, std::ios::beg);
    return m_file.good();
}

bool BvrParser::magicAt(int64_t at)
{
    const int64_t here = position();
    char magic[sizeof(kMagic)];
    const bool found = skipTo(at) && readBytes(magic, sizeof(magic)) && std::memcmp(magic, kMagic, sizeof(kMagic)) == 0;
    m_file.clear();
    m_file.seekg(here, std::ios::beg);
    return found;
}

bool BvrParser::readPacketHeader(int32_t& id, int32_t& size)
{
    char magic[sizeof(kMagic)];
    // The end of the data is no damaged header: a recording cut there says so once, at open.
    if (m_file.good() && position() == m_fileSize)
        return false;
    if (!readBytes(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        ntk_log_error("Bad magic in header.");
        return false;
    }
    uint8_t fields[8];
    if (!readBytes(fields, sizeof(fields))) {
        ntk_log_error("Could not read identifier and size.");
        return false;
    }
    id = readLittle<int32_t>(fields);
    size = readLittle<int32_t>(fields + 4);
    // A declared size must fit what is left of the file.
    if (size < 0 || int64_t(size) > m_fileSize - position()) {
        ntk_log_error("Could not read identifier and size.");
        return false;
    }
    return true;
}

void BvrParser::finishMetadata()
{
    m_depthUnitsPerMillimetre = m_metadata.depthSensor.present ? kFineDepthUnitsPerMillimetre : 1.0;
    m_metadata.shiftDepth = m_metadata.depth.depthStreamType == 0;
    m_metadata.hasColor = m_metadata.color.sensorType != -1;
    m_depth.width = m_metadata.depth.width;
    m_depth.height = m_metadata.depth.height;
    m_color.width = m_metadata.color.width;
    m_color.height = m_metadata.color.height;
}

bool BvrParser::readMetadata()
{
    int32_t id = 0, size = 0;
    if (!readPacketHeader(id, size))
        return false;
    if (id != kMetadataBegin) {
        ntk_log_error("Metadata expected at beginning of file.");
        return false;
    }
    uint8_t record[BvrCameraInfo::kDepthRecordSize];
    m_metadata.depthSensor = BvrDepthSensorInfo();
    // A colour camera taken from a colour stream is looked for again.
    if (m_metadata.colorStream != 0) {
        m_metadata.color = BvrCameraInfo();
        m_metadata.colorStream = 0;
    }
    while (readPacketHeader(id, size)) {
        switch (id) {
        case kMetadataEnd:
            if (m_metadata.depth.sensorType == -1 && m_metadata.depthSensor.present)
                takeDepthCameraFromSensorInfo();
            if (m_metadata.color.sensorType == -1)
                findColorStream();
            finishMetadata();
            // Each pass decodes its colour stream from its first frame.
            m_frames->reset();
            m_colorFailureLogged = false;
            return true;
        case kVersionBlock:
            if (!readBytes(m_metadata.version, kVersionSize)) {
                ntk_log_error("Could not read file version identifier.");
                return false;
            }
            break;
        case kDepthCameraInfo:
            if (!readBytes(record, BvrCameraInfo::kDepthRecordSize)) {
                ntk_log_error("Could not read depth camera info.");
                return false;
            }
            m_metadata.depth.unpack(record, BvrCameraInfo::kDepthRecordSize);
            std::fprintf(stderr, "DepthStreamType=[%d] isRegisteredToRgb=[%d]\n", m_metadata.depth.depthStreamType,
                         int(m_metadata.depth.isRegisteredToRgb));
            printCameraInfo(m_metadata.depth);
            break;
        case kColorCameraInfo:
            if (!readBytes(record, BvrCameraInfo::kColorRecordSize)) {
                ntk_log_error("Could not read rgb camera info.");
                return false;
            }
            m_metadata.color.unpack(record, BvrCameraInfo::kColorRecordSize);
            printCameraInfo(m_metadata.color);
            break;
        case kColorCaptureInfo: {
            // Older recordings follow this block with 4 bytes it does not count; the sensor SDK's
            // recorder counts every byte. Where the next packet starts tells which.
            const int64_t end = position() + size;
            const bool countsEveryByte = magicAt(end) && !magicAt(end + kColorCaptureInfoExtra);
            const int64_t next = countsEveryByte ? end : end + kColorCaptureInfoExtra;
            if (!skipTo(next)) {
                ntk_log_error("Could not read identifier and size.");
                return false;
            }
            break;
        }
        case kDepthSensorInfo:
            if (!readDepthSensorInfo(size)) {
                ntk_log_error("Could not read depth sensor info.");
                return false;
            }
            break;
        default:
            ntk_log_warning("Unexpected metatdata type. Skipping.");
            if (!skipTo(position() + size))
                return false;
            break;
        }
    }
    return false;
}

bool BvrParser::readDepthSensorInfo(int32_t size)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!readBytes(bytes.data(), bytes.size()))
        return false;
    BvrDepthSensorInfo info;
    info.present = true;
    size_t pos = 0;
    while (bytes.size() - pos >= 8) {
        const uint32_t tag = readLittle<uint32_t>(bytes.data() + pos);
        const uint32_t length = readLittle<uint32_t>(bytes.data() + pos + 4);
        pos += 8;
        if (length > bytes.size() - pos)
            break;
        const uint8_t* p = bytes.data() + pos;
        if (tag == kSensorCodeRecord && length == 4) {
            info.sensorCode = readLittle<int32_t>(p);
        } else if (tag == kIntrinsicsRecord && length == kIntrinsicsRecordSize) {
            info.width = readLittle<int32_t>(p);
            info.height = readLittle<int32_t>(p + 4);
            info.fx = readLittle<float>(p + 8);
            info.fy = readLittle<float>(p + 12);
            info.cx = readLittle<float>(p + 16);
            info.cy = readLittle<float>(p + 20);
        }
        pos += length;
    }
    m_metadata.depthSensor = info;
    return true;
}

void BvrParser::takeDepthCameraFromSensorInfo()
{
    const BvrDepthSensorInfo& sensor = m_metadata.depthSensor;
    BvrCameraInfo camera;
    if (!takeUsableIntrinsics(sensor, camera) && !firstDepthFrameCamera(camera)) {
        return; // no depth camera to describe: the record stays absent
    }
    camera.sensorType = sensor.sensorCode != -1 ? sensor.sensorCode : 0;
    m_metadata.depth = camera;
    std::fprintf(stderr, "DepthStreamType=[%d] isRegisteredToRgb=[%d]\n", m_metadata.depth.depthStreamType,
                 int(m_metadata.depth.isRegisteredToRgb));
    printCameraInfo(m_metadata.depth);
}

bool BvrParser::firstDepthFrameCamera(BvrCameraInfo& camera)
{
    const int64_t start = position();
    bool found = false;
    uint8_t fields[kHeaderSize];
    while (readBytes(fields, sizeof(fields)) && std::memcmp(fields, kMagic, sizeof(kMagic)) == 0) {
        const int32_t id = readLittle<int32_t>(fields + 8);
        const int32_t size = readLittle<int32_t>(fields + 12);
        if (id == kEndOfFile || size < 0 || int64_t(size) > m_fileSize - position())
            break;
        if (id != kDepthFramePacket) {
            if (!skipTo(position() + size))
                break;
            continue;
        }
        // The first depth frame decides.
        m_packet.resize(size_t(size));
        if (readBytes(m_packet.data(), m_packet.size())) {
            marv::SensorDepthFrame frame;
            frame.deserialize(m_packet.data(), m_packet.size());
            found = takeUsableIntrinsics(frame, camera);
        }
        break;
    }
    m_file.clear();
    m_file.seekg(start, std::ios::beg);
    return found;
}

void BvrParser::findColorStream()
{
    const int64_t start = position();
    // The first frame of each colour stream, by stream.
    std::vector<uint8_t> first[2];
    int frames = 0;
    uint8_t fields[kHeaderSize];
    while (frames < kColorScanFramePackets && first[1].empty() && readBytes(fields, sizeof(fields)) &&
           std::memcmp(fields, kMagic, sizeof(kMagic)) == 0) {
        const int32_t id = readLittle<int32_t>(fields + 8);
        const int32_t size = readLittle<int32_t>(fields + 12);
        if (id == kEndOfFile || size < 0 || int64_t(size) > m_fileSize - position())
            break;
        frames += isFramePacket(id) ? 1 : 0;
        std::vector<uint8_t>* slot = id == kVisibleColorPacket ? &first[1]
                                     : id == kIOSColorPacket   ? &first[0]
                                                               : nullptr;
        if (slot && slot->empty()) {
            slot->resize(size_t(size));
            if (!readBytes(slot->data(), slot->size()))
                break;
        } else if (!skipTo(position() + size)) {
            break;
        }
    }
    m_file.clear();
    m_file.seekg(start, std::ios::beg);

    // The sensor's visible camera first; a stream whose first frame does not decode is not shown.
    const int32_t streams[2] = {kVisibleColorPacket, kIOSColorPacket};
    for (int32_t id : streams) {
        const std::vector<uint8_t>& bytes = first[id == kVisibleColorPacket ? 1 : 0];
        KV::BVRFrameDecoder probe;
        KV::ColorFrame frame;
        if (bytes.empty() || !probe.decodeColorPacket(id, bytes.data(), bytes.size(), frame))
            continue;
        const KV::Intrinsics k = frame.intrinsics();
        BvrCameraInfo camera;
        camera.id = uint8_t(id);
        camera.sensorType = 0;
        if (!takeUsableIntrinsics(k, camera))
            continue;
        m_metadata.color = camera;
        m_metadata.colorStream = id;
        printCameraInfo(m_metadata.color);
        return;
    }
}

bool BvrParser::rewind()
{
    if (!m_file.is_open())
        return false;
    m_file.clear();
    m_file.seekg(0, std::ios::beg);
    return readMetadata();
}

bool BvrParser::readNextPacket()
{
    int32_t id = 0, size = 0;
    if (!readPacketHeader(id, size))
        return false;
    const int64_t end = position() + size;
    bool ok = true;
    switch (id) {
    case kEndOfFile:
        return false;
    case kMotion:
        ok = readMotionPacket();
        break;
    case kDepthFrame:
        ok = readDepthPacket(size);
        break;
    case kColorFrame:
        ok = readColorPacket(size);
        break;
    case kDepthFramePacket:
        ok = readDepthFramePacket(size);
        break;
    case kIOSColorPacket:
    case kVisibleColorPacket:
        if (id == m_metadata.colorStream)
            ok = readRecordedColorPacket(id, size);
        break;
    default:
        break;
    }
    // Every packet resumes at its declared end, whatever its handler consumed.
    return ok && skipTo(end);
}

bool BvrParser::readMotionPacket()
{
    uint8_t b[kMotionSize];
    if (!readBytes(b, sizeof(b))) {
        ntk_log_error("Could not read motion event.");
        return false;
    }
    if (!delegate)
        return true;
    SensorMotion& m = m_motion;
    std::memcpy(m.attitude, b, sizeof(m.attitude));
    size_t pos = 36;
    auto doubles = [&](double* out) {
        for (int i = 0; i < 3; ++i, pos += 8)
            out[i] = readLittle<double>(b + pos);
    };
    doubles(m.rotationRate);
    doubles(m.gravity);
    doubles(m.userAcceleration);
    m.magneticFieldAccuracy = readLittle<int32_t>(b + pos);
    pos += 4;
    doubles(m.magneticField);
    m.timestamp = readLittle<double>(b + pos);
    delegate->onMotionEvent(m);
    return true;
}

bool BvrParser::readFrameHeader(int32_t& width, int32_t& height, double& timestamp, uint8_t& codec)
{
    uint8_t b[kFrameHeaderSize];
    if (!readBytes(b, sizeof(b)))
        return false;
    width = readLittle<int32_t>(b);
    height = readLittle<int32_t>(b + 4);
    timestamp = readLittle<double>(b + 8);
    codec = b[17];
    return sideOk(width) && sideOk(height);
}

bool BvrParser::readDepthPacket(int32_t size)
{
    int32_t width = 0, height = 0;
    double timestamp = 0;
    uint8_t codec = 0;
    if (size_t(size) < kFrameHeaderSize || !readFrameHeader(width, height, timestamp, codec)) {
        ntk_log_error("Could not read depth frame header.");
        return false;
    }
    const size_t count = size_t(width) * size_t(height);
    const size_t payload = size_t(size) - kFrameHeaderSize;
    const bool packed = codec == kDepthCodecPacked;
    if (packed ? count > uplink::maxDepthShiftsIn(payload) : count * 2 > payload) {
        ntk_log_error("Could not read depth frame header.");
        return false;
    }
    if (packed) {
        m_packet.resize(payload);
        // A frame whose codes end before its last value lost part of its depth: refused whole.
        if (!readBytes(m_packet.data(), payload) ||
            !marv::decodeCompressedDepth(m_packet.data(), payload, count, m_depth.values)) {
            ntk_log_error("Could not read depth data.");
            return false;
        }
        if (m_metadata.shiftDepth)
            for (uint16_t& value : m_depth.values)
                value = shiftToDepth(value, [this](double s) {
                    return m_depthUnitsPerMillimetre * (kLegacyShiftNumerator / (s + kLegacyShiftOffset));
                });
    } else {
        m_depth.values.resize(count);
        if (!readBytes(m_depth.values.data(), count * 2)) {
            ntk_log_error("Could not read depth data.");
            return false;
        }
    }
    m_depth.width = width;
    m_depth.height = height;
    m_depth.timestamp = timestamp;
    if (delegate)
        delegate->onDepthFrame(m_depth);
    return true;
}

bool BvrParser::readColorPacket(int32_t size)
{
    int32_t width = 0, height = 0;
    double timestamp = 0;
    uint8_t codec = 0;
    if (size_t(size) < kFrameHeaderSize || !readFrameHeader(width, height, timestamp, codec)) {
        ntk_log_error("Could not read rgb frame header.");
        return false;
    }
    const size_t bytes = size_t(width) * size_t(height) * 3;
    const size_t payload = size_t(size) - kFrameHeaderSize;
    if (codec == kColorCodecRaw && bytes > payload) {
        ntk_log_error("Could not read rgb frame header.");
        return false;
    }
    if (codec != kColorCodecRaw && codec != kColorCodecJpeg) {
        // Nothing to show for a codec we cannot read; the packet is passed over.
        ntk_log_warning("Unknown colour codec %d. Skipping frame.", int(codec));
        return true;
    }
    if (codec == kColorCodecRaw) {
        m_color.pixels.resize(bytes);
        if (!readBytes(m_color.pixels.data(), bytes)) {
            ntk_log_error("Could not read rgb data.");
            return false;
        }
    } else {
        m_packet.resize(payload);
        if (!readBytes(m_packet.data(), payload)) {
            ntk_log_error("Could not read jpeg rgb data.");
            return false;
        }
        // The picture's own header must declare the frame's size before anything is sized for
        // it; one that does not decode to that size is passed over like an unknown codec.
        std::vector<uint8_t> rgb;
        if (!uplink::decodeJpeg(m_packet.data(), payload, width, height, rgb) || rgb.size() != bytes) {
            ntk_log_warning("Could not decode a %dx%d jpeg rgb frame. Skipping frame.", int(width), int(height));
            return true;
        }
        m_color.pixels.swap(rgb);
    }
    m_color.width = width;
    m_color.height = height;
    m_color.timestamp = timestamp;
    if (delegate)
        delegate->onColorFrame(m_color);
    return true;
}

bool BvrParser::readRecordedColorPacket(int32_t id, int32_t size)
{
    m_packet.resize(size_t(size));
    if (!readBytes(m_packet.data(), m_packet.size())) {
        ntk_log_error("Could not read rgb data.");
        return false;
    }
    KV::ColorFrame frame;
    const bool decoded = m_frames->decodeColorPacket(id, m_packet.data(), m_packet.size(), frame);
    const int32_t width = frame.width(), height = frame.height();
    if (!decoded || !sideOk(width) || !sideOk(height)) {
        // A damaged frame, or a video frame whose keyframe is missing: the next frames decode
        // again from the stream's next keyframe.
        if (!m_colorFailureLogged)
            ntk_log_warning("Could not decode a colour frame of the recording (packet %d). Skipping it.", int(id));
        m_colorFailureLogged = true;
        return true;
    }
    const size_t pixels = size_t(width) * size_t(height);
    m_color.width = width;
    m_color.height = height;
    // The time the recording gives the frame (the SDK's reader's), as depth frames keep theirs.
    m_color.timestamp = frame.presentationTimestamp();
    const uint8_t* rgb = frame.rgbData();
    if (rgb && frame.rgbSize() >= pixels * 3) {
        m_color.pixels.assign(rgb, rgb + pixels * 3);
    } else {
        // A grey camera has no chroma: its luma in all three channels.
        const uint8_t* luma = frame.yData();
        if (!luma || frame.ySize() < pixels)
            return true;
        m_color.pixels.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i)
            m_color.pixels[3 * i] = m_color.pixels[3 * i + 1] = m_color.pixels[3 * i + 2] = luma[i];
    }
    if (delegate)
        delegate->onColorFrame(m_color);
    return true;
}

bool BvrParser::convertRecordedDepth(BvrDepthFrame& depth)
{
    KV::DepthFrame frame;
    if (!m_frames->decodeDepthPacket(m_packet.data(), m_packet.size(), frame))
        return false;
    const int32_t width = frame.width(), height = frame.height();
    const float* millimetres = frame.depthInMillimeters();
    if (!sideOk(width) || !sideOk(height) || !millimetres)
        return false;
    const size_t count = size_t(width) * size_t(height);
    depth.width = width;
    depth.height = height;
    depth.values.resize(count);
    for (size_t i = 0; i < count; ++i)
        depth.values[i] = storeDepth(m_depthUnitsPerMillimetre * double(millimetres[i]));
    return true;
}

bool BvrParser::readDepthFramePacket(int32_t size)
{
    m_packet.resize(size_t(size));
    if (!readBytes(m_packet.data(), size_t(size))) {
        ntk_log_error("Could not read depth data.");
        return false;
    }
    marv::SensorDepthFrame frame;
    frame.deserialize(m_packet.data(), m_packet.size());
    const size_t count = size_t(std::max(frame.width, 0)) * size_t(std::max(frame.height, 0));
    const bool ownDepth = sideOk(frame.width) && sideOk(frame.height) &&
                          (frame.depth.size() == count || frame.millimetres.size() == count);
    // Depth of the other kinds the SDK records (stereo disparities, compact shifts, LiDAR):
    // converted by the SDK, at the size of its own depth image. A shift image of our own kind
    // that is cut short is not handed on: the SDK would fill its missing values with zeros.
    if (!ownDepth && !frame.hasDepthChunk && convertRecordedDepth(m_depth)) {
        m_depth.timestamp = frame.timestamp;
        if (delegate)
            delegate->onDepthFrame(m_depth);
        return true;
    }
    // Without a usable size, or without a whole depth image of that size (none recorded, or one
    // cut short), the frame has no depth to deliver.
    if (!ownDepth) {
        ntk_log_error("Could not read depth data.");
        return false;
    }
    m_depth.width = frame.width;
    m_depth.height = frame.height;
    m_depth.timestamp = frame.timestamp;
    if (frame.depth.size() == count) {
        m_depth.values.swap(frame.depth);
        if (m_metadata.shiftDepth) {
            // Recorders that store the offset of their own conversion (chunk 8) convert with it;
            // older recordings carry only the one of chunk 5.
            const float offset =
                std::isfinite(frame.recordedDepthOffset) ? frame.recordedDepthOffset : float(frame.depthOffset);
            DepthShiftParameters p;
            setDepthShiftParameters(p, frame.emitterDistance, frame.referenceDistance, frame.planePixelSize,
                                    frame.pixelSizeFactor, double(offset));
            for (uint16_t& value : m_depth.values)
                value = shiftToDepth(value, [&p, this](double s) {
                    return m_depthUnitsPerMillimetre * (p.k1 / (s + p.k2) + p.offset);
                });
        }
    } else if (frame.millimetres.size() == count) {
        // Frames recorded as millimetres, without the sensor's raw depth.
        m_depth.values.resize(count);
        for (size_t i = 0; i < count; ++i)
            m_depth.values[i] = storeDepth(m_depthUnitsPerMillimetre * double(frame.millimetres[i]));
    }
    if (delegate)
        delegate->onDepthFrame(m_depth);
    return true;
}

Ptr<RGBDCalibration> BvrParser::buildCalibration() const
{
    Ptr<RGBDCalibration> calibration(new RGBDCalibration());
    RGBDCalibration& c = *calibration;
    const BvrCameraInfo& depth = m_metadata.depth;
    const BvrCameraInfo& color = m_metadata.color.sensorType != -1 ? m_metadata.color : depth;
    if (depth.sensorType != -1) {
        c.depth_intrinsics = cameraMatrix(depth);
        c.depth_size = c.raw_depth_size = cv::Size(depth.width, depth.height);
        c.raw_depth_unit_in_meters = m_depthUnitsPerMillimetre == 1.0 ? 0.001f : kFineDepthUnit;
    }
    c.rgb_intrinsics = cameraMatrix(color);
    c.rgb_size = c.raw_rgb_size = cv::Size(color.width, color.height);
    // A recording without a depth record still gets a complete calibration (its poses need both
    // matrices); it delivers no frame anyway.
    if (depth.sensorType == -1)
        c.depth_intrinsics = c.rgb_intrinsics.clone();
    if (depth.isRegisteredToRgb && depth.width > 0) {
        const double ratio = double(float(color.width) / float(depth.width));
        c.depth_intrinsics = c.rgb_intrinsics.clone();
        c.depth_intrinsics.at<double>(0, 0) /= ratio;
        c.depth_intrinsics.at<double>(1, 1) /= ratio;
        c.depth_intrinsics.at<double>(0, 2) /= ratio;
        c.depth_intrinsics.at<double>(1, 2) /= ratio;
    }
    c.depth_distortion = cv::Mat::zeros(1, 5, CV_64F);
    c.rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    c.zero_depth_distortion = true;
    c.zero_rgb_distortion = true;
    c.R = cv::Mat::eye(3, 3, CV_64F);
    c.T = cv::Mat::zeros(3, 1, CV_64F);
    c.depth_pose = std::make_unique<Pose3D>();
    c.rgb_pose = std::make_unique<Pose3D>();
    c.updatePoses();
    return calibration;
}

} // namespace ntk
