/*
 * Turns a scan into a directory of keyframe images, poses and features in two stages that share
 * one record. Extraction fills the keyframes and one feature set per keyframe, then packing
 * flattens the sets into a feature list and a descriptor matrix whose rows run in parallel.
 * Writing reads only the flat form, so packing must come first and be repeated after a set
 * changes. The keyframe's index ties everything together: it is the feature's class id and the
 * number in the image name. The first failed write ends the export with an exception, and files
 * already written stay on disk.
 */
#include "keyframe_feature_export.h"

#include <marv/reconstruct/keyframe_extractor.h>
#include <marv/scan/scan.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/rgbd_processor.h>
#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/image/image_codec.h>
#include <ntk/utils/debug.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace marv {

namespace {

// An ORB descriptor is 256 bits, hence 32 bytes; the descriptor type chosen in
// keyframeFeatureParams has to agree with this.
constexpr int kDescriptorBytes = 32;
// 4 bytes of keyframe number, 5 floats of 4 bytes and the 32 descriptor bytes: 4 + 20 + 32 = 56.
constexpr int kRecordBytes = 56;
constexpr float kCubeSide = 0.005f; // metres
const cv::Vec3b kCubeColor(255, 0, 0);

[[noreturn]] void cannotWrite(const QString& path)
{
    throw ntk::exception("Cannot write " + QDir::toNativeSeparators(path).toStdString());
}

// Shifts rather than a memory copy fix the byte order whatever the host's is: 0x01020304 is stored
// as 04 03 02 01.
void putLittleEndian32(unsigned char* out, uint32_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

void putFloat(unsigned char* out, float value)
{
    // Takes the float's bit pattern without converting its value: 1.0f is 0x3F800000 and is stored
    // as 00 00 80 3F.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putLittleEndian32(out, bits);
}

void writeAll(QFile& file, const char* data, qint64 size)
{
    // A short write counts as a failure just like the -1 that QFile returns on error.
    if (file.write(data, size) != size)
        cannotWrite(file.fileName());
}

// Features are kept only where the colour image has depth: a keyframe loaded without the depth
// mapped to its colour image is processed again, from its raw planes, with the mapping.
ntk::RGBDImage withMappedDepth(const ntk::RGBDImage& frame)
{
    ntk::RGBDImage copy(frame);
    if (!frame.mappedDepth().empty() || !frame.calibration())
        return copy;
    try {
        ntk::RGBDProcessorParams params;
        params.grabberType = frame.info().grabberType;
        params.computeMapping = true;
        ntk::createRGBDProcessor(params)->processImage(copy);
        // Puts the frame's own info back, so the result carries the same poses and calibration
        // whatever the processing set.
        copy.infoRef() = frame.info();
    } catch (const std::exception& e) {
        // Processing may have stopped halfway, so the copy is filled again from the frame. The
        // failure is only logged, and the export goes on with the other keyframes.
        ntk_log_warning("Keyframe %s keeps no depth for its features: %s", frame.frameName().c_str(), e.what());
        frame.copyTo(copy);
    }
    return copy;
}

} // namespace

ntk::FeatureSetParams keyframeFeatureParams()
{
    ntk::FeatureSetParams params;
    params.detector_type = "ORB";
    params.descriptor_type = "ORB";
    params.only_features_with_depth = true;
    params.threshold = -1;
    return params;
}

void extractKeyframeFeatures(KeyframeFeatureExport& record, Scan& scan, const ntk::Mesh& mesh)
{
    record.keyframes.clear();
    KeyframeExtractor().extractKeyframes(scan, record.keyframes);
    record.mesh = mesh;
    record.featureSets.assign(record.keyframes.size(), nullptr);

    const ntk::FeatureSetParams params = keyframeFeatureParams();
    for (size_t k = 0; k < record.keyframes.size(); ++k) {
        // A keyframe without a frame still gets an empty set, which keeps set k and keyframe k
        // aligned.
        auto set = std::make_shared<ntk::FeatureSet>();
        const ntk::Ptr<ntk::RGBDImage>& frame = record.keyframes[k].frame;
        if (frame) {
            const ntk::RGBDImage withDepth = withMappedDepth(*frame);
            set->extractFromImage(withDepth, params);
            set->compute3dLocation(frame->info().estimatedRgbPose());
        }
        record.featureSets[k] = set;
    }
    packKeyframeFeatures(record);
}

void packKeyframeFeatures(KeyframeFeatureExport& record)
{
    // Counting first lets the list and the matrix be sized once; `row` then runs over all sets
    // without restarting at each keyframe.
    size_t total = 0;
    for (const std::shared_ptr<ntk::FeatureSet>& set : record.featureSets)
        total += set ? set->size() : 0;
    record.features.resize(total);
    record.descriptors.create(int(total), kDescriptorBytes);
    int row = 0;
    for (size_t k = 0; k < record.featureSets.size(); ++k) {
        if (!record.featureSets[k])
            continue;
        ntk::FeatureSet& set = *record.featureSets[k];
        const cv::Mat1f& values = set.descriptors();
        for (size_t i = 0; i < set.size(); ++i) {
            // Set before the feature is copied on the next line, so that the flat list carries the
            // number too.
            set.featuresRef()[i].class_id = int(k);
            record.features[size_t(row)] = set.features()[i];
            unsigned char* bytes = record.descriptors.ptr<unsigned char>(row);
            for (int c = 0; c < kDescriptorBytes; ++c) {
                // The set holds bytes scaled to [0, 1]; truncation recovers them.
                const float v = c < values.cols && int(i) < values.rows ? values(int(i), c) * 255.0f : 0.0f;
                // A value of 0.5 gives 127.5 and is stored as 127. Negative values and NaN become
                // 0, as do bytes beyond the set's rows or columns.
                bytes[c] = v >= 255.0f ? 255 : (v > 0 ? uint8_t(v) : 0);
            }
            ++row;
        }
    }
}

void exportKeyframesForTexturing(const KeyframeFeatureExport& record, const QString& path)
{
    const QString dir = QFileInfo(path).absoluteFilePath();
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
        cannotWrite(dir);
    const QDir target(dir);

    const QString meshPath = target.filePath("mesh.ply");
    if (!record.mesh.saveToBinaryPlyFile(meshPath))
        cannotWrite(meshPath);

    for (size_t k = 0; k < record.keyframes.size(); ++k) {
        char name[32];
        // Pads to four digits, so keyframe 7 is "keyframe-0007.png"; larger numbers just get
        // longer, and the buffer has room for any int.
        std::snprintf(name, sizeof name, "keyframe-%04d.png", int(k));
        const QString imagePath = target.filePath(QString::fromLatin1(name));
        const FrameWithPose& keyframe = record.keyframes[k];
        const cv::Mat empty;
        // Prefers the processed colour image and falls back to the raw one. `empty` is declared
        // outside the expression so that the reference has something to bind to when the keyframe
        // has no frame.
        const cv::Mat& color = !keyframe.frame ? empty
                               : !keyframe.frame->rgb().empty() ? keyframe.frame->rgb()
                                                                : keyframe.frame->rawRgb();
        if (!ntk::saveImageUtf8(imagePath, color))
            cannotWrite(imagePath);
        const QString posePath = imagePath + ".pose";
        if (!keyframe.pose.saveToAvsFile(posePath))
            cannotWrite(posePath);
    }

    QFile text(target.filePath("features.txt"));
    QFile binary(target.filePath("features.bin"));
    if (!text.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        cannotWrite(text.fileName());
    // Opened without the Text flag: on Windows that flag would expand each byte of value 10 to two
    // bytes and shift the records after it.
    if (!binary.open(QIODevice::WriteOnly | QIODevice::Truncate))
        cannotWrite(binary.fileName());

    // The count leads both files. The binary one is then 4 + 56 * N bytes long, 172 for three
    // features.
    const uint32_t count = uint32_t(record.features.size());
    const std::string header = std::to_string(count) + "\n";
    writeAll(text, header.data(), qint64(header.size()));
    unsigned char countBytes[4];
    putLittleEndian32(countBytes, count);
    writeAll(binary, reinterpret_cast<const char*>(countBytes), 4);

    ntk::Mesh debugMesh;
    for (size_t i = 0; i < record.features.size(); ++i) {
        const ntk::FeaturePoint& f = record.features[i];
        debugMesh.addCube(f.p3d, cv::Point3f(kCubeSide, kCubeSide, kCubeSide), kCubeColor);

        char line[160];
        const int n = std::snprintf(line, sizeof line, "%d %f %f %f\n", f.class_id, double(f.p3d.x),
                                    double(f.p3d.y), double(f.p3d.z));
        // snprintf returns the length it wanted, or a negative value on error, so n is clamped to
        // what the buffer can hold.
        std::string lines(line, size_t(std::max(0, std::min(n, int(sizeof line) - 1))));
        const unsigned char* bytes = record.descriptors.ptr<unsigned char>(int(i));
        for (int c = 0; c < kDescriptorBytes; ++c) {
            if (c)
                lines += ' ';
            lines += std::to_string(int(bytes[c]));
        }
        lines += '\n';
        writeAll(text, lines.data(), qint64(lines.size()));

        unsigned char out[kRecordBytes];
        // Offsets within the record: keyframe at 0, keypoint at 4 and 8, point at 12, 16 and 20,
        // descriptor from 24 to 55.
        putLittleEndian32(out, uint32_t(f.class_id));
        putFloat(out + 4, f.pt.x);
        putFloat(out + 8, f.pt.y);
        putFloat(out + 12, f.p3d.x);
        putFloat(out + 16, f.p3d.y);
        putFloat(out + 20, f.p3d.z);
        std::memcpy(out + 24, bytes, kDescriptorBytes);
        writeAll(binary, reinterpret_cast<const char*>(out), kRecordBytes);
    }
    // Flushed explicitly because QFile's close ignores errors of its own flush, and a full disk
    // may show up only when the buffered bytes go out.
    if (!text.flush())
        cannotWrite(text.fileName());
    if (!binary.flush())
        cannotWrite(binary.fileName());
    text.close();
    binary.close();
    if (text.error() != QFileDevice::NoError)
        cannotWrite(text.fileName());
    if (binary.error() != QFileDevice::NoError)
        cannotWrite(binary.fileName());

    const QString debugPath = target.filePath("debug_features_3d.ply");
    if (!debugMesh.saveToBinaryPlyFile(debugPath))
        cannotWrite(debugPath);
}

bool isKeyframeExportPath(const QString& path)
{
    // suffix() is the part after the last dot, so "room.v2.omap" matches and "room.omap.ply" does
    // not.
    return QFileInfo(path).suffix() == QLatin1String("omap");
}

void exportScanKeyframes(Scan& scan, const ntk::Mesh& mesh, const QString& path)
{
    KeyframeFeatureExport record;
    extractKeyframeFeatures(record, scan, mesh);
    exportKeyframesForTexturing(record, path);
}

} // namespace marv
