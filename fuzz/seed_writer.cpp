// Writes the seed corpus of every fuzz target below the folder given: files made by the program's
// own writers, and the crafted inputs that once broke the loaders.

#include <marv/scan/scan.h>

#include <vortk/zip_archive.h>

#include <testsupport/MatYaml.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/raw_image_files.h>
#include <ntk/mesh/mesh.h>

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {

// A file that cannot be opened reads as an empty array, just as an empty file does, so callers
// cannot tell the two apart.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, because opening a QFile does not create them. Truncation makes
// a rerun replace a seed of the same name. If the open fails, nothing is written or reported.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// The corpus folder of one target. Numbering starts at 0 in each object, so a second object for
// the same target would overwrite the first one's seeds, and inserting an add() call renames the
// seeds after it.
class Seeds
{
public:
    Seeds(const QString& root, const char* target) : m_dir(root + "/" + target) { QDir().mkpath(m_dir); }
    void add(const QByteArray& bytes) { writeFile(m_dir + QString("/seed-%1").arg(m_count++, 3, 10, QChar('0')), bytes); }
    // The selector is stored as a raw byte value, not as a digit character: add(3, x) puts byte
    // 0x03 before x.
    void add(char selector, const QByteArray& bytes) { add(QByteArray(1, selector) + bytes); }

private:
    QString m_dir;
    int m_count = 0;
};

// Packs one folder entry as index byte, 16-bit little-endian length, then content. Content of 300
// bytes (0x012C) gets the length bytes 2C 01. Entries carry no separator, so a folder is their
// plain concatenation.
QByteArray packFile(char index, const QByteArray& content)
{
    // Two bytes hold at most 65535, so longer content is cut to that and the stored length still
    // matches the bytes that follow.
    const int length = std::min(content.size(), 0xFFFF);
    QByteArray out(1, index);
    out.append(char(length & 0xFF)).append(char(length >> 8));
    return out + content.left(length);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir scratch;
    const QString tmp = scratch.path();

    // PLY
    {
        Seeds seeds(root, "ply");
        ntk::Mesh mesh;
        mesh.addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(1, 2, 3));
        mesh.saveToPlyFile(tmp + "/a.ply", false);
        mesh.saveToBinaryPlyFile(tmp + "/b.ply");
        // The PLY target takes its whole input as the mesh file, so these seeds carry no selector
        // byte.
        seeds.add(readFile(tmp + "/a.ply"));
        seeds.add(readFile(tmp + "/b.ply"));
    }

    // Depth files
    {
        Seeds seeds(root, "depth");
        cv::Mat1f depth(3, 4, 1.5f);
        cv::Mat1w depth16(3, 4, uint16_t(1500));
        ntk::writeRawFloatImage(tmp + "/d.raw", depth);
        ntk::writeRaw16Image(tmp + "/d16.raw", depth16);
        ntk::writeLzfDepth16Image(tmp + "/d.lzf", depth16);
        seeds.add(0, readFile(tmp + "/d.raw"));
        seeds.add(1, readFile(tmp + "/d16.raw"));
        seeds.add(2, readFile(tmp + "/d.lzf"));
        seeds.add(0, QByteArray("\xff\xff\xff\x7f\xff\xff\xff\x7f", 8) + QByteArray(16, 0));
        // The explicit length keeps the embedded zeros; without it the array would end at the
        // first zero and be empty.
        seeds.add(3, QByteArray("\0\0\x40\0\0\0\x40\0\0\0\0\x03\0\0\0", 15));
        seeds.add(4, QByteArray("\xff\x00\x10\xe0\x05\xf1", 6));
    }

    // YAML and XML storage
    {
        Seeds seeds(root, "storage");
        ntk::RGBDCalibration calibration;
        calibration.rgb_intrinsics = (cv::Mat1d(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
        // Assigning a cv::Mat shares its data, so clone() gives the depth intrinsics a matrix of
        // their own.
        calibration.depth_intrinsics = calibration.rgb_intrinsics.clone();
        calibration.rgb_distortion = cv::Mat1d::zeros(1, 5);
        calibration.depth_distortion = cv::Mat1d::zeros(1, 5);
        calibration.R = cv::Mat1d::eye(3, 3);
        calibration.T = cv::Mat1d::zeros(3, 1);
        calibration.rgb_size = calibration.raw_rgb_size = calibration.depth_size = calibration.raw_depth_size =
            cv::Size(640, 480);
        calibration.saveToFile(tmp + "/c.yml");
        calibration.saveToFile(tmp + "/c.xml");
        seeds.add(0, readFile(tmp + "/c.yml"));
        seeds.add(1, readFile(tmp + "/c.xml"));
        {
            // The inner scope destroys the storage, which finishes the file before it is read
            // below.
            cv::FileStorage box((tmp + "/box.yml").toStdString(), cv::FileStorage::WRITE);
            box << "bounding_box" << (cv::Mat1f(2, 3) << -0.5f, -0.5f, 0.2f, 1, 1, 1.5f);
        }
        seeds.add(3, readFile(tmp + "/box.yml"));
        testsupport::writeMatYaml(tmp + "/plane.yml", cv::Mat1f(3, 4, 2.0f));
        seeds.add(6, readFile(tmp + "/plane.yml"));
        seeds.add(0, "<?xml version=");
        // 50000 opened lists, none closed, which makes the nesting deep while the text stays
        // small.
        seeds.add(0, "%YAML:1.0\na: " + QByteArray(50000, '['));
        seeds.add(6, "%YAML:1.0\na:!!binary |IAgICAgICAgICAgICAg9AH7AQICCQIQD");
        seeds.add(3, "%YAML:1.0\n   s:3\n   :");
    }

    // Encoded images
    {
        Seeds seeds(root, "image");
        const cv::Mat image(6, 8, CV_8UC3, cv::Scalar(10, 200, 30));
        ntk::saveImageUtf8(tmp + "/i.png", image);
        ntk::saveImageUtf8Jpeg(tmp + "/i.jpg", image, 0.9f);
        ntk::saveImageUtf8Bmp(tmp + "/i.bmp", image);
        for (const char* name : {"/i.png", "/i.jpg", "/i.bmp"})
            seeds.add(readFile(tmp + name));
    }

    // Frame folders
    {
        Seeds seeds(root, "frame_folder");
        ntk::writeRawFloatImage(tmp + "/f.raw", cv::Mat1f(6, 8, 1.0f));
        ntk::saveImageUtf8(tmp + "/f.png", cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
        QByteArray folder = packFile(4, readFile(tmp + "/f.raw")) + packFile(0, readFile(tmp + "/f.png"))
                            + packFile(14, "SIM") + packFile(16, "33");
        seeds.add(folder);
        // The same folder again, with the calibration saved by the storage block as one more
        // entry.
        seeds.add(folder + packFile(13, readFile(tmp + "/c.yml")));
    }

    // Scan properties
    {
        Seeds seeds(root, "properties");
        {
            // QSettings writes its pending values when destroyed, so the scope must end before
            // p.ini is read.
            QSettings settings(tmp + "/p.ini", QSettings::IniFormat);
            settings.setValue("bounding-box-x", -0.5f);
            settings.setValue("bounding-box-width", 1.0f);
            settings.setValue("scanner-id", "body");
            settings.setValue("processed-mesh-transform-ty", 0.25f);
            settings.setValue("DepthSensor/focal-x", "525");
        }
        seeds.add(readFile(tmp + "/p.ini"));
        // The doubled backslashes put a backslash and the digit 0 in the text, not zero bytes, so
        // the conversion from a C string keeps the whole line.
        seeds.add("[General]\nbounding-box-x=@Variant(\\0\\0\\0I)\n");
    }

    // Scan archives
    {
        Seeds seeds(root, "scan_zip");
        const QString scan = tmp + "/scan";
        writeFile(scan + "/properties.ini", readFile(tmp + "/p.ini"));
        writeFile(scan + "/version", "1\n");
        writeFile(scan + "/info.txt", "notes\n");
        writeFile(scan + "/images/SIM/view-00000033/raw/depth.raw", readFile(tmp + "/f.raw"));
        writeFile(scan + "/images/SIM/view-00000033/timestamp", "33");
        // Zipped only after every file is in place. The archive lies beside the folder, so it
        // cannot include itself.
        vortk::zipDirectory(scan, tmp + "/scan.zip");
        seeds.add(readFile(tmp + "/scan.zip"));
    }

    // JSON options
    {
        Seeds seeds(root, "json");
        seeds.add("{\"a\": [1, 2.5, -3e4], \"b\": {\"c\": true, \"d\": null}, \"e\": \"t\\u00e9xt\"}");
        // Comments and trailing commas are what the lenient mode accepts; the JSON target tries
        // each input in both modes.
        seeds.add("// comment\n{\"a\": [1, 2,], /* block */ \"b\": 1,}");
        seeds.add(QByteArray(3000, '['));
    }

    // Tagged records
    {
        Seeds seeds(root, "tagged_records");
        // Builds a record of tag and payload length, four little-endian bytes each, then the
        // payload. record(1, "text") gives 01 00 00 00, 04 00 00 00 and the four letters, 12 bytes
        // in all.
        auto record = [](uint32_t tag, const QByteArray& payload) {
            QByteArray out(8, 0);
            const uint32_t length = uint32_t(payload.size());
            for (int i = 0; i < 4; ++i) {
                out[i] = char(tag >> (8 * i));
                out[4 + i] = char(length >> (8 * i));
            }
            return out + payload;
        };
        seeds.add(record(0, QByteArray(8, 7)) + record(1, "text") + record(2, QByteArray(16, 1)));
        // A whole record followed by a bare header: its length field announces a payload, but the
        // input ends there.
        seeds.add(record(1, QByteArray(12, 0)) + QByteArray("\x01\0\0\0\xff\xff\xff\x7f", 8));
    }
    std::printf("seeds written below %s\n", argv[1]);
    return 0;
}
