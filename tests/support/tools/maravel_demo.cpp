// Runs the program's main job without its user interface, on data it generates (and on the
// recorded TUM excerpt when it is present): a recording is stored as a ".mrvs" scan, loaded back,
// reconstructed offline with the CPU fusion through the reconstructor factory, and the model is
// exported as PLY and OBJ. Prints the frame rate and the trajectory error against the truth. Both
// recordings are also written as frame folders ("body-frames", "tum-frames") with their boxes
// ("body-bbox.yml", "tum-bbox.yml"), for the program to play as its sensor.
//
//   maravel_demo [OUTPUT_FOLDER] [TUM_FOLDER] [QUALITY]
//
// QUALITY is a "reconstruction_quality" of the factory ("medium-quality" when absent). Exit
// status: 0 when both recordings were tracked (a frame the fusion cannot align now and then is
// passed over and said); 1 when a step failed or the tracking was lost (8 frames in a row not
// tracked: the model is written, and the frames used of those given are said); 2 for a bad
// command line.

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
#include <QStringList>
#include <QVector3D>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// This many frames in a row that the fusion could not align: the tracking is lost (as in the
// program's workflow walk), and the model holds only the frames before and after.
constexpr int kLostTrackFrames = 8;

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
    // Frames tracked, and the longest run of frames in a row that were not.
    int tracked = 0, run = 0, longestRun = 0;
    for (int i = 0; i < frames; ++i) {
        const bool posed = size_t(i) < poses.size() && poses[size_t(i)].hasCameraParams();
        tracked += posed ? 1 : 0;
        run = posed ? 0 : run + 1;
        longestRun = std::max(longestRun, run);
    }
    std::printf("%s (%s): %d frames in %.1f s (%.1f frames/s), %zu vertices, %zu faces -> %s\n", name,
                qPrintable(quality), frames, seconds, frames / seconds, mesh.vertices.size(), mesh.faces.size(),
                qPrintable(ply));
    if (estimated.size() >= 3)
        std::printf("%s: trajectory error (RMS after rigid alignment) %.1f mm over %zu of %d frames\n", name,
                    1000.0 * testsupport::absoluteTrajectoryError(estimated, matched), estimated.size(), frames);
    if (longestRun >= kLostTrackFrames) {
        std::fprintf(stderr,
                     "%s: the tracking was lost: %d of %d frames were tracked (%d in a row were not); the model "
                     "holds those alone\n",
                     name, tracked, frames, longestRun);
        return false;
    }
    if (tracked < frames)
        std::printf("%s: %d of %d frames were tracked: the fusion passed over %d frames it could not align, "
                    "at most %d in a row, and went on\n",
                    name, tracked, frames, frames - tracked, longestRun);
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

constexpr int kExitFailed = 1;
constexpr int kExitBadCommandLine = 2;

void printUsage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: maravel_demo [OUTPUT_FOLDER] [TUM_FOLDER] [QUALITY]\n"
                 "\n"
                 "Renders a synthetic orbit around a standing figure and, when TUM_FOLDER holds the recorded\n"
                 "TUM excerpt, takes its frames too; stores each as a scan, reconstructs it with the CPU\n"
                 "fusion and exports the model as PLY and OBJ, printing the frame rate and the trajectory\n"
                 "error. Also writes both as frame folders with their boxes, for maravel to play.\n"
                 "\n"
                 "  OUTPUT_FOLDER  where everything is written (default demo-output)\n"
                 "  TUM_FOLDER     the recorded excerpt (default %s)\n"
                 "  QUALITY        %s (default medium-quality)\n"
                 "\n"
                 "Without TUM_FOLDER the excerpt is taken when it is there and skipped otherwise; a TUM_FOLDER\n"
                 "given must hold a TUM recording (its associations.txt).\n"
                 "\n"
                 "Exit status: 0 when both recordings were tracked (frames the fusion passes over now and\n"
                 "then are said); 1 when a step failed or the tracking was lost (8 frames in a row not\n"
                 "tracked; the frames used of those given are said); 2 for a bad command line, a TUM_FOLDER\n"
                 "without a TUM recording among it.\n",
                 qPrintable(testsupport::TumSequence::sharedExcerptPath()),
                 qPrintable(marv::ReconstructorFactoryParams::qualityNames().join(QStringLiteral(", "))));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ntk::logLevel = ntk::LogWarning;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            printUsage(stdout);
            return 0;
        }
        if (arg.startsWith('-')) {
            std::fprintf(stderr, "maravel_demo: unknown option %s\n\n", argv[i]);
            printUsage(stderr);
            return kExitBadCommandLine;
        }
    }
    if (argc > 4) {
        std::fprintf(stderr, "maravel_demo: at most three arguments\n\n");
        printUsage(stderr);
        return kExitBadCommandLine;
    }
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("demo-output");
    const QString tumFolder = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                       : testsupport::TumSequence::sharedExcerptPath();
    const QString quality = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("medium-quality");
    const QStringList qualities = marv::ReconstructorFactoryParams::qualityNames();
    if (!qualities.contains(quality)) {
        std::fprintf(stderr, "maravel_demo: unknown quality '%s': give one of %s\n", qPrintable(quality),
                     qPrintable(qualities.join(QStringLiteral(", "))));
        return kExitBadCommandLine;
    }
    // A folder the user named must be a recording: skipping it would report a run it never had.
    if (argc > 2) {
        testsupport::TumSequence named;
        std::string why;
        if (!named.open(tumFolder, &why)) {
            std::fprintf(stderr, "maravel_demo: no TUM recording at %s: %s\n", qPrintable(tumFolder), why.c_str());
            return kExitBadCommandLine;
        }
    }
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "maravel_demo: cannot create the output folder %s\n", qPrintable(out));
        return kExitFailed;
    }
    // Both recordings run even when the first loses frames, so that every figure is printed.
    const bool body = syntheticDemo(out, quality);
    const bool tum = tumDemo(out, tumFolder, quality);
    return body && tum ? 0 : kExitFailed;
}
