// Runs the program's main job without its user interface, on data it generates (and on the
// recorded TUM excerpt when it is present): a recording is stored as a ".mrvs" scan, loaded back,
// reconstructed offline with the CPU fusion through the reconstructor factory, and the model is
// exported as PLY and OBJ. Prints the frame rate and the trajectory error against the truth. Both
// recordings are also written as frame folders ("body-frames", "tum-frames") with their boxes
// ("body-bbox.yml", "tum-bbox.yml"), for the program to play as its sensor.
//
//   maravel_demo [OUTPUT_FOLDER] [TUM_FOLDER] [QUALITY]
//
// QUALITY is a "reconstruction_quality" of the factory ("medium-quality" when absent).

#include <marv/reconstruct/reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>

#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/Trajectory.h>
#include <testsupport/TumSequence.h>

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <Eigen/Geometry>

#include <QCoreApplication>
#include <QDir>
#include <QVector3D>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Stores `count` frames as a scan at `path`.
bool storeScan(const QString& path, const ntk::BoundingBox& box, int count,
               const std::function<ntk::Ptr<ntk::RGBDImage>(int)>& frameAt)
{
    QDir(path).removeRecursively();
    marv::Scan scan(QDir(path), marv::Scan::CreateNew);
    auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
    sequence->setDirectory(QDir(path).absoluteFilePath("images"));
    scan.setSequence(sequence);
    for (int i = 0; i < count; ++i)
        sequence->addFrame(frameAt(i));
    scan.setBoundingBox(box);
    return scan.saveAll();
}

// Loads the scan, reconstructs it and exports the model beside it. Returns false on failure.
bool reconstructScan(const char* name, const QString& scanPath, const char* scene, const QString& quality,
                     const QString& outputPrefix, const std::vector<Eigen::Vector3d>& truth)
{
    const ntk::Ptr<marv::Scan> scan =
        marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(scanPath));
    if (!scan || !scan->sequence()) {
        std::fprintf(stderr, "%s: could not load the scan %s\n", name, qPrintable(scanPath));
        return false;
    }
    marv::ReconstructorFactoryParams params;
    params.setParameter("reconstruction_method", "kinect_fusion_cpu");
    params.setParameter("scene_type", scene);
    params.setParameter("reconstruction_quality", quality);
    params.setParameter("kinect_fusion_realtime", false);
    std::unique_ptr<marv::Reconstructor> reconstructor(params.createReconstructor());
    if (!reconstructor) {
        std::fprintf(stderr, "%s: no reconstructor for kinect_fusion_cpu\n", name);
        return false;
    }
    reconstructor->setBoundingBox(scan->boundingBox());

    const uint64_t start = ntk::currentTimeMsecs();
    if (!reconstructor->reconstructFromSequence(*scan->sequence())) {
        std::fprintf(stderr, "%s: the reconstruction failed\n", name);
        return false;
    }
    const double seconds = double(ntk::currentTimeMsecs() - start) / 1000.0;

    // The fusion's model has the shape alone: its vertex colours are a placeholder (all white), so
    // the files carry no colours rather than that one.
    ntk::Mesh mesh = reconstructor->mesh();
    mesh.colors.clear();
    const QString ply = outputPrefix + ".ply";
    const QString obj = outputPrefix + ".obj";
    if (!mesh.saveToPlyFile(ply, true) || !mesh.saveToObjFile(obj)) {
        std::fprintf(stderr, "%s: could not write %s\n", name, qPrintable(ply));
        return false;
    }

    std::vector<Eigen::Vector3d> estimated, matched;
    const auto& poses = reconstructor->framePoses();
    for (size_t i = 0; i < poses.size() && i < truth.size(); ++i) {
        if (!poses[i].hasCameraParams())
            continue;
        estimated.push_back(testsupport::cameraCentre(poses[i]));
        matched.push_back(truth[i]);
    }
    const int frames = int(scan->sequence()->size());
    std::printf("%s (%s): %d frames in %.1f s (%.1f frames/s), %zu vertices, %zu faces -> %s\n", name,
                qPrintable(quality), frames, seconds, frames / seconds, mesh.vertices.size(), mesh.faces.size(),
                qPrintable(ply));
    if (estimated.size() >= 3)
        std::printf("%s: trajectory error (RMS after rigid alignment) %.1f mm over %zu frames\n", name,
                    1000.0 * testsupport::absoluteTrajectoryError(estimated, matched), estimated.size());
    return true;
}

bool syntheticDemo(const QString& out, const QString& quality)
{
    const int frames = 60;
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(frames);
    const auto calibration = r.sensor.makeCalibration();
    const QString scanPath = QDir(out).absoluteFilePath("body.mrvs");
    // The same frames as frame folders, which the program plays as its sensor (--directory).
    const QString framesPath = QDir(out).absoluteFilePath("body-frames");
    QDir(framesPath).removeRecursively();
    std::printf("body: rendering %d frames into %s and %s\n", frames, qPrintable(scanPath), qPrintable(framesPath));
    if (!storeScan(scanPath, r.box, frames, [&](int i) {
            auto frame = ntk::makePtr<ntk::RGBDImage>(
                r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options));
            testsupport::writeFrameDirectory(*frame, QStringLiteral("%1/view%2").arg(framesPath).arg(i, 4, 10, QChar('0')));
            return frame;
        }))
        return false;
    testsupport::writeBoundingBoxFile(r.box, QDir(out).absoluteFilePath("body-bbox.yml"));
    std::vector<Eigen::Vector3d> truth;
    for (int i = 0; i < frames; ++i)
        truth.push_back(r.cameraCentre(size_t(i)));
    return reconstructScan("body", scanPath, "body", quality, QDir(out).absoluteFilePath("body"), truth);
}

bool tumDemo(const QString& out, const QString& folder, const QString& quality)
{
    testsupport::TumSequence tum;
    if (!tum.open(folder)) {
        std::printf("tum: no recording at %s, skipped\n", qPrintable(folder));
        return true;
    }
    const auto calibration = testsupport::TumSequence::makeCalibration();
    std::vector<size_t> indices;
    std::vector<Eigen::Vector3d> truth;
    for (size_t i = 0; i < tum.size(); ++i) {
        if (!tum.frame(i).hasGroundTruth)
            continue;
        indices.push_back(i);
        truth.push_back(testsupport::cameraCentre(tum.frame(i).pose));
    }
    const ntk::BoundingBox box = testsupport::TumSequence::deskBox();
    const QString scanPath = QDir(out).absoluteFilePath("tum.mrvs");
    // The recording as frame folders too, which the program plays as its sensor (--directory).
    const QString framesPath = QDir(out).absoluteFilePath("tum-frames");
    QDir(framesPath).removeRecursively();
    std::printf("tum: storing %zu recorded frames into %s and %s\n", indices.size(), qPrintable(scanPath),
                qPrintable(framesPath));
    if (!storeScan(scanPath, box, int(indices.size()), [&](int i) {
            auto frame = ntk::makePtr<ntk::RGBDImage>(tum.loadFrame(indices[size_t(i)], calibration));
            frame->infoRef().estimatedPose = ntk::Pose3D();
            tum.writeFrameDirectory(indices[size_t(i)], QStringLiteral("%1/view%2").arg(framesPath).arg(i, 4, 10, QChar('0')),
                                    calibration);
            return frame;
        }))
        return false;
    testsupport::writeBoundingBoxFile(box, QDir(out).absoluteFilePath("tum-bbox.yml"));
    return reconstructScan("tum", scanPath, "room", quality, QDir(out).absoluteFilePath("tum"), truth);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ntk::logLevel = ntk::LogWarning;
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("demo-output");
    const QString tumFolder = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                       : testsupport::TumSequence::sharedExcerptPath();
    const QString quality = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("medium-quality");
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
        return 1;
    }
    if (!syntheticDemo(out, quality))
        return 1;
    if (!tumDemo(out, tumFolder, quality))
        return 1;
    return 0;
}
