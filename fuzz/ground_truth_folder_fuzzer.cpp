// A ground-truth folder: the first byte chooses the configuration (where the poses come from,
// their unit, inversion, an alignment), the rest is a list of files, each a name byte (an index
// into the files below), a 16-bit little-endian length and the content. The folder is loaded
// as an evaluation loads it; nothing may throw.

#include "fuzz_common.h"

#include "base/Exception.h"
#include "calibration/groundtruth/GroundTruthConfig.h"
#include "calibration/groundtruth/GroundTruthData.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>


namespace {

const char* const kFiles[] = {
    "ground_truth.csv", "velocities.txt", "extra_a.csv", "extra.csv", "dataset.bvr",
    "dataset_options.json", "algorithm_options.json",
};

// The whole file, or an empty text.
std::string fileText(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    return file.readAll().toStdString();
}
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString folder = fuzz::freshFolder() + "/dataset";
    auto path = [&](size_t index) { return QFile::encodeName(folder + "/" + kFiles[index]).toStdString(); };
    fuzz::writeInput(folder, kFiles[0], nullptr, 0);
    fuzz::writePackedFiles(folder, data + 1, size - 1, kFiles, kFileCount);
    const uint8_t choice = data[0];
    GroundTruthConfig config;
    config.type = choice & 1 ? GroundTruthConfig::Type::RecordingPoses
                             : GroundTruthConfig::Type::PoseTrajectory;
    config.format = GroundTruthConfig::Format((choice >> 1) % 3);
    config.datasetPath = path(4);
    config.groundTruthPath = choice & 8 ? path(0) : std::string();
    config.velocityPath = path(1);
    config.extraTrajectoryPathA = path(2);
    config.extraTrajectoryPaths = {path(3)};
    config.posesInverted = choice & 16;
    config.timestampsInSeconds = choice & 32;
    if (choice & 64) {
        config.timeOffset = 0.25;
        config.bodyAlignment = Pose3d::identity();
        config.worldAlignment = Pose3d::identity();
        config.extraTrajectoryTransform = Pose3d::identity();
    }
    if (choice & 128) {
        // The evaluation's settings as a user writes them: refused with an option error, or
        // read whole (bounded histograms, a positive finite grid step); the files stay the folder's.
        std::string error;
        const kvjson::Json dataset = kvjson::Json::parse(fileText(path(5)), error);
        const kvjson::Json algorithm = kvjson::Json::parse(fileText(path(6)), error);
        GroundTruthConfig read;
        try {
            GroundTruthConfig::fromJson(read, dataset, algorithm, path(4));
        } catch (const bv::exception&) {
            return 0;
        }
        if (read.alignmentPairA.second < 0 || read.alignmentPairA.second > GroundTruthConfig::kMaxHistogramBins ||
            read.alignmentPairB.second < 0 || read.alignmentPairB.second > GroundTruthConfig::kMaxHistogramBins ||
            !(read.resamplingPeriod > 0.0) || !std::isfinite(read.resamplingPeriod))
            std::abort();
        const size_t repeats = std::min<size_t>(read.extraTrajectoryPaths.size(), 64);
        read.datasetPath = config.datasetPath;
        read.groundTruthPath = config.groundTruthPath;
        read.velocityPath = config.velocityPath;
        read.extraTrajectoryPathA = config.extraTrajectoryPathA;
        read.extraTrajectoryPathB = read.extraTrajectoryPathC = std::string();
        read.extraTrajectoryPaths.assign(repeats, path(3));
        config = read;
    }
    GroundTruthData groundTruth;
    GroundTruthData::load(groundTruth, config);
    // Queries over whatever was loaded.
    for (const StampedPose& stamped : groundTruth.trajectory)
        groundTruth.poseAt(stamped.timestamp, {}, 0.01);
    if (!groundTruth.trajectory.empty()) {
        groundTruth.trajectoryIn(bv::FrameOfReference::Depth);
        groundTruth.relativePose(groundTruth.trajectory.front().timestamp, groundTruth.trajectory.back().timestamp,
                           bv::FrameOfReference::Depth, {1, 0}, 0.5);
    }
    return 0;
}
