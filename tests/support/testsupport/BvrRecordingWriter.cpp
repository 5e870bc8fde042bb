/*
 * Assembles sensor recordings as a stream of tagged packets in memory, and converts TUM sequences
 * and synthetic scenes into such recordings or into two other on-disk forms. Small append helpers
 * build the payloads, and writePacket adds them to the writer's one buffer. Nothing reaches the
 * disk before save, so a test can alter the bytes first. The writer does not enforce packet order:
 * callers write the metadata first, then the frames, then the end packet.
 */
#include "BvrRecordingWriter.h"

#include "ReconstructionScenes.h"
#include "TumSequence.h"

#include <uplink/image_codecs.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Appends the bytes of value in the machine's own byte order, without padding. Callers name T
// because it fixes the field width: put<uint8_t>(out, 0) adds one byte, while a deduced int would
// add four.
template <class T>
void put(std::vector<uint8_t>& out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

void putChunk(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& payload)
{
    put<uint32_t>(out, id);
    put<uint32_t>(out, uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

// Serialises a camera as 113 bytes: id, three int32, nine floats, sixteen floats. The depth camera
// adds a stream type and a flag byte, 118 in total. Moving a field shifts whatever follows it.
std::vector<uint8_t> cameraRecord(const BvrCameraRecord& c, uint8_t id, bool depth)
{
    std::vector<uint8_t> out;
    put<uint8_t>(out, id);
    put<int32_t>(out, c.sensorType);
    put<int32_t>(out, c.width);
    put<int32_t>(out, c.height);
    for (float v : {c.fx, c.fy, c.cx, c.cy, 0.f, 0.f, 0.f, 0.f, 0.f})
        put<float>(out, v);
    for (int i = 0; i < 16; ++i)
        put<float>(out, 0.f);
    if (depth) {
        put<int32_t>(out, c.depthStreamType);
        put<uint8_t>(out, c.registeredToRgb ? 1 : 0);
    }
    return out;
}

// Common 18-byte start of packets 11 and 13. Pixel data follows directly without a length of its
// own, so its size is the packet size minus 18.
std::vector<uint8_t> frameHeader(int32_t width, int32_t height, double timestamp, uint8_t codec)
{
    std::vector<uint8_t> out;
    put<int32_t>(out, width);
    put<int32_t>(out, height);
    put<double>(out, timestamp);
    put<uint8_t>(out, 0);
    put<uint8_t>(out, codec);
    return out;
}

} // namespace

std::vector<uint8_t> packDepthShifts(const std::vector<uint16_t>& values)
{
    // The codec gets two bytes per value plus 16 spare, and the buffer is then cut to the size it
    // reports. Zero counts as failure unless there was nothing to encode.
    std::vector<uint8_t> out(values.size() * 2 + 16);
    const size_t size = uplink::encodeDepthShifts(values.data(), values.size(), out.data(), out.size());
    if (size == 0 && !values.empty())
        throw std::runtime_error("depth values do not fit the codec");
    out.resize(size);
    return out;
}

// The header is 16 bytes: marker, id, payload size. writeMetadata relies on the size being the
// last 4 bytes before the payload.
void BvrRecordingWriter::writePacket(int32_t id, const std::vector<uint8_t>& payload)
{
    static const char kMagic[8] = {'b', 'o', 'r', 'v', 'a', 'n', 'e', 'l'};
    m_bytes.insert(m_bytes.end(), kMagic, kMagic + 8);
    put<int32_t>(m_bytes, id);
    put<int32_t>(m_bytes, int32_t(payload.size()));
    m_bytes.insert(m_bytes.end(), payload.begin(), payload.end());
}

void BvrRecordingWriter::writeMetadata(const BvrCameraRecord& depth, const BvrCameraRecord& color,
                                       bool writeColorRecord, int colorCaptureInfoSize)
{
    writePacket(1, {});
    writePacket(3, {1, 0, 0, 0, 2, 0, 0, 0});
    writePacket(4, cameraRecord(depth, 4, true));
    if (writeColorRecord)
        writePacket(5, cameraRecord(color, 5, false));
    if (colorCaptureInfoSize >= 0) {
        // Declares n bytes but n + 4 follow; the filler is all 0xAB so that a misread shows.
        writePacket(19, std::vector<uint8_t>(size_t(colorCaptureInfoSize) + 4, 0xAB));
        // Replaces the stored size n + 4 by n. The field starts 4 bytes before the payload: for n
        // = 10 the payload has 14 bytes, so the field begins 18 bytes from the end. This must run
        // before another packet is appended.
        std::memcpy(m_bytes.data() + m_bytes.size() - size_t(colorCaptureInfoSize) - 8, &colorCaptureInfoSize, 4);
    }
    writePacket(2, {});
}

// Nests the chunks in a single packet 20, in the order 1, 2, 3, 4, 5, 8, 6, 7 less the omitted
// ones; with chunksAfterDepth the tail becomes 7, 42, 6. The scratch vector is shared, so it is
// cleared or reassigned before it is refilled.
void BvrRecordingWriter::writeDepthPacket(const BvrDepthPacket& p)
{
    std::vector<uint8_t> payload;
    std::vector<uint8_t> chunk;
    put<int32_t>(chunk, p.width);
    put<int32_t>(chunk, p.height);
    for (float v : {p.fx, p.fy, p.cx, p.cy})
        put<float>(chunk, v);
    for (int i = 0; i < 5; ++i)
        put<float>(chunk, 0.f);
    putChunk(payload, 1, chunk);
    // Only a decides whether chunk 2 exists; b and c go along with it, whatever they hold.
    if (!std::isnan(p.a)) {
        chunk.clear();
        for (float v : {p.a, p.b, p.c})
            put<float>(chunk, v);
        putChunk(payload, 2, chunk);
    }
    putChunk(payload, 3, std::vector<uint8_t>(12, 0));
    if (p.d != -1) {
        chunk.assign(40, 0);
        std::memcpy(chunk.data(), &p.d, 4);
        putChunk(payload, 4, chunk);
    }
    if (!std::isnan(p.e)) {
        // Chunk 5 is 72 bytes, zero except for the double at offset 56.
        chunk.assign(72, 0);
        std::memcpy(chunk.data() + 56, &p.e, 8);
        putChunk(payload, 5, chunk);
    }
    if (!std::isnan(p.recordedOffset)) {
        chunk.clear();
        put<float>(chunk, p.recordedOffset);
        putChunk(payload, 8, chunk);
    }
    // From here the scratch vector holds the time stamp and must stay untouched until it is
    // written, before or after the depth chunk.
    chunk.clear();
    put<double>(chunk, p.timestamp);
    if (!p.chunksAfterDepth)
        putChunk(payload, 6, chunk);
    // Non-empty packedDepth is stored as given, so a test can supply bytes the codec would not
    // produce; when it is empty, shifts are encoded instead.
    putChunk(payload, 7, p.packedDepth.empty() ? packDepthShifts(p.shifts) : p.packedDepth);
    if (p.chunksAfterDepth) {
        putChunk(payload, 42, std::vector<uint8_t>(5, 0xCD));
        putChunk(payload, 6, chunk);
    }
    writePacket(20, payload);
}

void BvrRecordingWriter::writeLegacyDepth(int32_t width, int32_t height, double timestamp, uint8_t codec,
                                          const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> payload = frameHeader(width, height, timestamp, codec);
    if (codec == 1) {
        const std::vector<uint8_t> packed = packDepthShifts(values);
        payload.insert(payload.end(), packed.begin(), packed.end());
    } else {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(values.data());
        payload.insert(payload.end(), raw, raw + values.size() * 2);
    }
    writePacket(11, payload);
}

void BvrRecordingWriter::writeColor(int32_t width, int32_t height, double timestamp, uint8_t codec,
                                    const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> payload = frameHeader(width, height, timestamp, codec);
    if (codec == 2) {
        cv::Mat bgr;
        // imencode expects blue first, hence the swap. The Mat is a view of rgb, not a copy, so
        // rgb must hold at least width * height * 3 bytes; the view is only read.
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(rgb.data())), bgr, cv::COLOR_RGB2BGR);
        std::vector<uint8_t> jpeg;
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
        payload.insert(payload.end(), jpeg.begin(), jpeg.end());
    } else {
        payload.insert(payload.end(), rgb.begin(), rgb.end());
    }
    writePacket(13, payload);
}

// Attitude goes out as floats, the other vectors as doubles. The accuracy stands before the
// magnetic field, and the time stamp comes last.
void BvrRecordingWriter::writeMotion(const ntk::SensorMotion& m)
{
    std::vector<uint8_t> payload;
    for (float v : m.attitude)
        put<float>(payload, v);
    for (const double* v : {m.rotationRate, m.gravity, m.userAcceleration})
        for (int i = 0; i < 3; ++i)
            put<double>(payload, v[i]);
    put<int32_t>(payload, m.magneticFieldAccuracy);
    for (int i = 0; i < 3; ++i)
        put<double>(payload, m.magneticField[i]);
    put<double>(payload, m.timestamp);
    writePacket(10, payload);
}

void BvrRecordingWriter::writeEnd() { writePacket(6, {}); }

void BvrRecordingWriter::save(const QString& path) const
{
    std::ofstream file(path.toStdString(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(m_bytes.data()), std::streamsize(m_bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.toStdString());
}

namespace {

BvrCameraRecord cameraRecord(const CameraIntrinsics& k)
{
    BvrCameraRecord camera;
    camera.width = k.width;
    camera.height = k.height;
    camera.fx = float(k.fx);
    camera.fy = float(k.fy);
    camera.cx = float(k.cx);
    camera.cy = float(k.cy);
    return camera;
}

// Appends one frame of the older kind: raw 16-bit depth in millimetres at `seconds`, and the BGR
// picture as JPEG colour 4 ms later.
void writeMillimetreFrame(BvrRecordingWriter& writer, const cv::Mat& millimetres16, const cv::Mat& bgr,
                          double seconds)
{
    if (millimetres16.empty() || bgr.empty() || millimetres16.type() != CV_16UC1 || bgr.type() != CV_8UC3)
        throw std::runtime_error("a recorded frame needs 16-bit depth and 8-bit colour");
    // The vector below is built from one pointer range, which fits only rows without gaps between
    // them, so a cropped view is cloned first.
    const cv::Mat depth = millimetres16.isContinuous() ? millimetres16 : millimetres16.clone();
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    writer.writeLegacyDepth(depth.cols, depth.rows, seconds, 0,
                            std::vector<uint16_t>(depth.ptr<uint16_t>(), depth.ptr<uint16_t>() + depth.total()));
    writer.writeColor(rgb.cols, rgb.rows, seconds + 0.004, 2,
                      std::vector<uint8_t>(rgb.data, rgb.data + rgb.total() * 3));
}

void requireRegisteredMillimetres(const SyntheticSensor& sensor)
{
    // The files carry neither a depth unit nor a depth-to-colour transform, so any other sensor
    // would give a recording with wrong geometry.
    if (std::abs(sensor.depthUnitInMeters - 0.001f) > 1e-9f || !sensor.depthToColor.isApprox(Eigen::Isometry3d::Identity()))
        throw std::runtime_error("a recording holds millimetre depth registered to colour");
}

} // namespace

void writeTumRecording(const TumSequence& sequence, size_t count, const QString& path)
{
    const BvrCameraRecord camera = cameraRecord(TumSequence::intrinsics());
    BvrCameraRecord depth = camera;
    depth.depthStreamType = 1; // millimetres, not shifts
    BvrRecordingWriter writer;
    writer.writeMetadata(depth, camera);
    // Times are relative to the first frame, which gets 0. It is read before the loop, so the
    // sequence needs a frame even when count is 0.
    const double start = sequence.frame(0).depthTimestamp;
    for (size_t i = 0; i < count && i < sequence.size(); ++i) {
        const cv::Mat depth16 = sequence.loadDepth16(i);
        const cv::Mat bgr = sequence.loadColor(i);
        if (depth16.empty() || bgr.empty())
            throw std::runtime_error("unreadable TUM frame");
        cv::Mat millimetres;
        // Scales raw units to millimetres: at 0.0002 m per unit the factor is 0.2 and a raw 5000
        // becomes 1000.
        depth16.convertTo(millimetres, CV_16UC1, TumSequence::kDepthUnitInMeters * 1000.0);
        writeMillimetreFrame(writer, millimetres, bgr, sequence.frame(i).depthTimestamp - start);
    }
    writer.writeEnd();
    writer.save(path);
}

void writeSyntheticRecording(const SyntheticRecording& recording, size_t count, const QString& path)
{
    const SyntheticSensor& sensor = recording.sensor;
    requireRegisteredMillimetres(sensor);
    BvrCameraRecord depth = cameraRecord(sensor.depthIntrinsics);
    depth.depthStreamType = 1; // millimetres, not shifts
    BvrRecordingWriter writer;
    writer.writeMetadata(depth, cameraRecord(sensor.colorIntrinsics));
    const auto calibration = sensor.makeCalibration();
    // A count beyond the available cameras is cut silently. With an interval of 33 ms, frame 2
    // gets depth at 0.066 s and colour at 0.070 s.
    for (size_t i = 0; i < count && i < recording.cameras.size(); ++i) {
        const int milliseconds = int(i) * recording.frameIntervalMsecs;
        const ntk::RGBDImage frame =
            sensor.capture(recording.scene, recording.cameras[i], calibration, milliseconds, recording.options);
        writeMillimetreFrame(writer, frame.rawDepth16bits(), frame.rawRgb(), milliseconds / 1000.0);
    }
    writer.writeEnd();
    writer.save(path);
}

// No packets here: a 24-byte header, then frames of 8 + width * height * 5 bytes, which is 1536008
// at 640 x 480. The number of frames is not stored.
void writeSdkFramesFile(const SyntheticRecording& recording, size_t count, const QString& path)
{
    const SyntheticSensor& sensor = recording.sensor;
    requireRegisteredMillimetres(sensor);
    std::ofstream out(path.toStdString(), std::ios::binary);
    const BvrCameraRecord camera = cameraRecord(sensor.depthIntrinsics);
    const int32_t size[2] = {camera.width, camera.height};
    const float pinhole[4] = {camera.fx, camera.fy, camera.cx, camera.cy};
    out.write(reinterpret_cast<const char*>(size), sizeof(size));
    out.write(reinterpret_cast<const char*>(pinhole), sizeof(pinhole));
    const auto calibration = sensor.makeCalibration();
    for (size_t i = 0; i < count && i < recording.cameras.size(); ++i) {
        const int milliseconds = int(i) * recording.frameIntervalMsecs;
        const ntk::RGBDImage frame =
            sensor.capture(recording.scene, recording.cameras[i], calibration, milliseconds, recording.options);
        const cv::Mat1w depth = frame.rawDepth16bits();
        const cv::Mat3b colour = frame.rawRgb();
        // The size stands in the header once, so a frame of another size would shift everything
        // after it.
        if (depth.size() != cv::Size(camera.width, camera.height) || colour.size() != depth.size())
            throw std::runtime_error("a recording holds depth and colour of one size");
        const double seconds = milliseconds / 1000.0;
        out.write(reinterpret_cast<const char*>(&seconds), sizeof(seconds));
        // Written row by row, so that padding between matrix rows stays out of the file.
        for (int y = 0; y < depth.rows; ++y)
            out.write(reinterpret_cast<const char*>(depth.ptr(y)), std::streamsize(depth.cols * 2));
        for (int y = 0; y < colour.rows; ++y)
            out.write(reinterpret_cast<const char*>(colour.ptr(y)), std::streamsize(colour.cols * 3));
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.toStdString());
}

void writeTumFrameDirectories(const TumSequence& sequence, size_t count, const QString& dir)
{
    const auto calibration = TumSequence::makeCalibration();
    // As a sensor records them: no estimated pose.
    FrameDirectoryLayout layout;
    layout.pose = false;
    for (size_t i = 0; i < count && i < sequence.size(); ++i) {
        ntk::RGBDImage frame = sequence.loadFrame(i, calibration);
        frame.infoRef().estimatedPose = ntk::Pose3D();
        // Frame 7 goes to view0007; writeFrameDirectory creates missing parent directories.
        writeFrameDirectory(frame, QDir(dir).filePath(QString::asprintf("view%04d", int(i))), layout);
    }
}

} // namespace testsupport
