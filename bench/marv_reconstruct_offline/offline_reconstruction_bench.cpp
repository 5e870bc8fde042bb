// Offline reconstruction of stored scans through the reconstructor factory with the CPU fusion,
// as the reconstruction task runs it: the whole replay (frames read from disk and processed,
// tracked, fused) and the final mesh. Sequences: the synthetic room with a sphere of the Open3D
// reference (30 frames, as `open3d_reference.py synthetic` renders them) and the recorded TUM
// fr1/rpy excerpt (`open3d_reference.py tum DIR`).

#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/reconstruct/reconstructor.h>

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>

#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <ntk/utils/debug.h>

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <QVector3D>

#include <memory>
#include <vector>

namespace {

// Sets the length of the recording, of the stored scan and of its truth list together, so index i
// means the same frame in all three.
constexpr int kSyntheticFrames = 30;

// A recording stored as a scan directory, made once per process.
struct StoredScan
{
    // path lies inside this directory, so the two have to travel together. The unique_ptr also
    // makes a StoredScan movable but not copyable.
    std::unique_ptr<testsupport::TempDir> dir;
    QString path;
    int frames = 0;
    // Entry i belongs to stored frame i; reconstruct() pairs the two by index alone.
    std::vector<Eigen::Vector3d> truth; // camera centres, when known
};

// Calls frameAt once for each index from 0 to count - 1, in order, and hands each frame straight
// to the sequence. truth stays empty: the callers fill it, because only they know the cameras.
template <class FrameSource>
StoredScan storeScan(const char* name, const ntk::BoundingBox& box, int count, FrameSource frameAt)
{
    StoredScan stored;
    stored.dir = std::make_unique<testsupport::TempDir>(name);
    stored.path = stored.dir->file("scan.mrvs");
    stored.frames = count;
    marv::Scan scan(QDir(stored.path), marv::Scan::CreateNew);
    auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
    // Set before the first frame is added, so that the frames go under the scan's own directory.
    sequence->setDirectory(QDir(stored.path).absoluteFilePath("images"));
    scan.setSequence(sequence);
    for (int i = 0; i < count; ++i)
        sequence->addFrame(frameAt(i));
    scan.setBoundingBox(box);
    // Saved last, when the sequence and the box are both attached; reconstruct() takes the box
    // from the scan it loads back.
    scan.saveAll();
    return stored;
}

// The static is built on the first call and shared by both quality variants. Callers fetch it
// before their timed loop, so rendering and storing never count as reconstruction time.
const StoredScan& syntheticScan()
{
    static const StoredScan stored = [] {
        const testsupport::SyntheticRecording r = testsupport::roomWithSphereRecording(kSyntheticFrames);
        const auto calibration = r.sensor.makeCalibration();
        StoredScan s = storeScan("bench-synthetic", r.box, kSyntheticFrames, [&](int i) {
            return ntk::makePtr<ntk::RGBDImage>(
                r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options));
        });
        for (int i = 0; i < kSyntheticFrames; ++i)
            s.truth.push_back(r.cameraCentre(size_t(i)));
        return s;
    }();
    return stored;
}

// Returns null when the excerpt cannot be opened. The static keeps that null too, so later calls
// do not try again.
const StoredScan* tumScan()
{
    static const std::unique_ptr<StoredScan> stored = []() -> std::unique_ptr<StoredScan> {
        testsupport::TumSequence tum;
        if (!tum.open(testsupport::TumSequence::sharedExcerptPath()))
            return nullptr;
        const auto calibration = testsupport::TumSequence::makeCalibration();
        std::vector<size_t> indices;
        auto result = std::make_unique<StoredScan>();
        for (size_t i = 0; i < tum.size(); ++i) {
            // Frames without ground truth are dropped before storing, which keeps truth and the
            // stored frames aligned. If source frame 1 of 0, 1, 2 has none, indices is {0, 2}, and
            // stored frame 1 is source frame 2 with its centre in truth[1].
            if (!tum.frame(i).hasGroundTruth)
                continue;
            indices.push_back(i);
            result->truth.push_back(testsupport::cameraCentre(tum.frame(i).pose));
        }
        const ntk::BoundingBox box = testsupport::TumSequence::deskBox();
        StoredScan s = storeScan("bench-tum", box, int(indices.size()), [&](int i) {
            auto frame = ntk::makePtr<ntk::RGBDImage>(tum.loadFrame(indices[size_t(i)], calibration));
            // Replaced by a default pose, so that a pose from the recording cannot reach the
            // reconstruction through the stored frame.
            frame->infoRef().estimatedPose = ntk::Pose3D();
            return frame;
        });
        // Taken over member by member: result already holds the truth, and assigning s as a whole
        // would replace it with an empty list.
        result->dir = std::move(s.dir);
        result->path = s.path;
        result->frames = s.frames;
        return result;
    }();
    return stored.get();
}

// One offline reconstruction per iteration; reports frames per second of the whole replay with
// the final mesh, and, when the truth is known, the trajectory error.
void reconstruct(benchmark::State& state, const StoredScan& stored, const char* scene, const char* quality,
                 const QVector3D* volumeSize)
{
    // The log level is global to the process, so the old value is put back after the loop.
    const int previousLogLevel = ntk::logLevel;
    ntk::logLevel = ntk::LogWarning;
    size_t faces = 0;
    double ate = -1;
    for (auto _ : state) {
        // Loading and set-up stay outside the clock. Each iteration gets a new scan and a new
        // reconstructor, so no fused volume or pose carries over from the one before.
        state.PauseTiming();
        const ntk::Ptr<marv::Scan> scan =
            marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(stored.path));
        marv::ReconstructorFactoryParams params;
        params.setParameter("reconstruction_method", "kinect_fusion_cpu");
        params.setParameter("scene_type", scene);
        params.setParameter("reconstruction_quality", quality);
        // Without a size the parameter stays unset, and the choice is left to the factory.
        if (volumeSize)
            params.setParameter("kinect_fusion_volume_size_in_meters", *volumeSize);
        params.setParameter("kinect_fusion_realtime", false);
        params.setParameter("kinect_fusion_track_loss_detection", false);
        std::unique_ptr<marv::Reconstructor> reconstructor(params.createReconstructor());
        reconstructor->setBoundingBox(scan->boundingBox());
        state.ResumeTiming();

        if (!reconstructor->reconstructFromSequence(*scan->sequence()))
            state.SkipWithError("the reconstruction failed");

        state.PauseTiming();
        faces = reconstructor->mesh().faces.size();
        std::vector<Eigen::Vector3d> estimated, truth;
        // Stops at the shorter list. With no truth the loop does not run, ate stays -1 and no
        // error is reported.
        for (size_t i = 0; i < reconstructor->framePoses().size() && i < stored.truth.size(); ++i) {
            const ntk::Pose3D& pose = reconstructor->framePoses()[i];
            // Skipped in both lists at once, so that estimated[k] and truth[k] remain the same
            // frame.
            if (!pose.hasCameraParams())
                continue;
            estimated.push_back(testsupport::cameraCentre(pose));
            truth.push_back(stored.truth[i]);
        }
        if (estimated.size() > 2)
            ate = testsupport::absoluteTrajectoryError(estimated, truth);
        state.ResumeTiming();
    }
    ntk::logLevel = previousLogLevel;
    // kIsRate divides by the elapsed time, which is wall time here because of UseRealTime(). Three
    // iterations of 30 frames give 90; over 45 s that reads 2 frames/s.
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()) * stored.frames, benchmark::Counter::kIsRate);
    state.counters["frames"] = stored.frames;
    state.counters["faces"] = double(faces);
    // -1 means that no error was computed, while 0 is a valid result. An error of 0.012 is shown
    // as 1.2.
    if (ate >= 0)
        state.counters["ATE_cm"] = ate * 100.0;
}

void BM_OfflineSynthetic(benchmark::State& state, const char* quality)
{
    const StoredScan& stored = syntheticScan();
    // The room's 2.4 m edge chooses the room preset's truncation and ICP limits.
    const QVector3D size(2.4f, 2.4f, 2.4f);
    reconstruct(state, stored, "room", quality, &size);
}
// Iterations() fixes the number of replays instead of letting the library repeat until its minimum
// time is reached.
BENCHMARK_CAPTURE(BM_OfflineSynthetic, medium, "medium-quality")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_OfflineSynthetic, high, "high-quality")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_OfflineTum(benchmark::State& state, const char* quality)
{
    const StoredScan* stored = tumScan();
    if (!stored) {
        state.SkipWithError("the recorded sequence is not on this machine");
        // Once the run is marked as skipped, this loop makes no passes.
        for (auto _ : state) {
        }
        return;
    }
    reconstruct(state, *stored, "small-object", quality, nullptr);
}
BENCHMARK_CAPTURE(BM_OfflineTum, medium, "medium-quality")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_OfflineTum, high, "high-quality")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
