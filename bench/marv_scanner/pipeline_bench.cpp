// Frame vectors per second through the live pipeline (grabber, synchronizer, processor, SLAM
// block, scanner) against the same reconstructor fed the same frames on one thread.
//
// Argument 0: a reconstructor that does nothing (the pipeline's own cost); 1: the CPU fusion.
// The sensor plays a 30-frame orbit (6 degrees) forth and back as fast as it can; the pipeline
// drops what it cannot take (tracking survives the skips), so its rate is what reaches the SLAM
// block.

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/grabber_set.h>

#include <testsupport/ReconstructionScenes.h>
#include <testsupport/SimulatedGrabber.h>
#include <testsupport/TempDir.h>

#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/utils/debug.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Frames of the way forth only; orbitFrames() returns 58 with the way back.
constexpr int kOrbitFrames = 30;
constexpr int kVectorsPerIteration = 30;

class NullReconstructor : public marv::IncrementalReconstructor
{
public:
    NullReconstructor() : marv::IncrementalReconstructor("null") {}
    bool addNewImage(const ntk::RGBDImage&, const ntk::Pose3D&) override { return true; }
    bool updateCurrentMesh() override { return false; }
};

// Counts the modeler's frame updates.
class CountingController : public marv::ScannerController
{
public:
    void onScanUpdate(const ntk::Ptr<marv::ScanUpdate>& update) override
    {
        // changes is a bit mask: an update counts once whatever other bits it carries, and not at
        // all without this one.
        if (update->changes & marv::ScanUpdate::SensorPosesChanged)
            ++frameUpdates;
    }
    // Atomic because the benchmark's thread polls it while the running scanner delivers updates.
    std::atomic<int> frameUpdates{0};
};

// The orbit forth and back, raw as the sensor gives it.
const std::vector<ntk::RGBDImage>& orbitFrames()
{
    static const std::vector<ntk::RGBDImage> frames = [] {
        const testsupport::SyntheticRecording r = testsupport::bodyRecording(kOrbitFrames, 6.0);
        const auto calibration = r.sensor.makeCalibration();
        std::vector<ntk::RGBDImage> forth;
        for (int i = 0; i < kOrbitFrames; ++i)
            forth.push_back(r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * 33, r.options));
        std::vector<ntk::RGBDImage> all = forth;
        // The way back runs from frame 28 down to 1 and leaves out both ends: 30 + 28 = 58 frames.
        // Played in a loop, the list then never shows the same view twice in a row, and each step,
        // the wrap from frame 1 to 0 included, is one orbit step.
        for (int i = kOrbitFrames - 2; i > 0; --i)
            all.push_back(forth[size_t(i)]);
        return all;
    }();
    return frames;
}

// Only the box is read, so two frames are enough; the 6 degrees match orbitFrames().
ntk::BoundingBox orbitBox()
{
    return testsupport::bodyRecording(2, 6.0).box;
}

// Kind 0 gives the reconstructor that does nothing, and every other value the CPU fusion. The
// returned Ptr takes ownership of what the factory creates.
ntk::Ptr<marv::IncrementalReconstructor> makeReconstructor(int kind)
{
    if (kind == 0)
        return ntk::makePtr<NullReconstructor>();
    marv::ReconstructorFactoryParams params;
    params.setParameter("reconstruction_method", "kinect_fusion_cpu");
    params.setParameter("scene_type", "body");
    return ntk::Ptr<marv::IncrementalReconstructor>(params.createIncrementalReconstructor());
}

void BM_PipelineToSlamBlock(benchmark::State& state)
{
    ntk::logLevel = ntk::LogWarning;
    const std::vector<ntk::RGBDImage>& frames = orbitFrames();
    testsupport::TempDir dir("pipeline-bench");
    auto grabber = ntk::makePtr<testsupport::SimulatedGrabber>(frames, 0.0);
    grabber->setCalibration(frames.front().calibration());
    grabber->connectToDevice();
    auto grabbers = ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber});

    // Declared before the scanner, which is given its address: locals are destroyed in reverse
    // order, so the controller outlives the scanner.
    CountingController controller;
    marv::GenericSLAMScanner scanner("bench");
    scanner.setScannerController(&controller);
    scanner.setGrabberSet(grabbers);
    marv::ScannerParameters parameters;
    // Keeps the writing of frames to disk out of the measured rate.
    parameters.recordingMode = marv::ScannerParameters::NoRecording;
    scanner.setParameters(parameters);
    scanner.newScan(QDir(dir.file("bench.mrvs")));
    scanner.setBoundingBox(orbitBox());
    scanner.setReconstructor(makeReconstructor(int(state.range(0))));
    scanner.setModelingPaused(false);
    // Started only now that the scan, box and reconstructor are set, so the first frames already
    // meet a complete configuration.
    grabber->start();
    scanner.start();

    for (auto _ : state) {
        // Relative to the count at this moment, so updates from before the loop are not credited.
        // Starting at 47, the iteration ends once the count reaches 77; if it is already 78 by
        // then, the next target is 108.
        const int target = controller.frameUpdates.load() + kVectorsPerIteration;
        // Sleeping between polls leaves the processor to the pipeline's threads, at the price of
        // noticing the target a little late.
        while (controller.frameUpdates.load() < target)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    scanner.stopAndWait();
    grabber->stopAndWait();
    state.SetItemsProcessed(state.iterations() * kVectorsPerIteration);
    state.counters["vectors_per_s"] =
        benchmark::Counter(double(state.iterations() * kVectorsPerIteration), benchmark::Counter::kIsRate);
}

void BM_ReconstructorFedDirectly(benchmark::State& state)
{
    ntk::logLevel = ntk::LogWarning;
    // Processed once, beforehand: this is the reconstructor's own cost.
    std::vector<ntk::RGBDImage> frames = orbitFrames();
    ntk::RGBDProcessorParams params;
    // One sensor made all the frames, so the first one's type selects the processor for the whole
    // list.
    params.grabberType = frames.front().info().grabberType;
    const auto processor = ntk::createRGBDProcessor(params);
    for (ntk::RGBDImage& frame : frames)
        processor->processImage(frame);
    const ntk::Ptr<marv::IncrementalReconstructor> reconstructor = makeReconstructor(int(state.range(0)));
    reconstructor->setBoundingBox(orbitBox());
    // The list describes the single sensor by the first frame's type, serial and calibration, and
    // is handed over before initialize().
    auto sensors = ntk::makePtr<marv::SensorList>();
    sensors->emplace_back(params.grabberType, frames.front().info().serial, frames.front().calibration());
    reconstructor->setSensors(sensors);
    reconstructor->initialize();
    // Lives outside the timed loop, so the orbit continues from one iteration to the next. The
    // first feeds frames 0 to 29, the second 30 to 57 and then 0 and 1. Restarting at 0 each time
    // would make the camera jump from one end of the orbit to the other.
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kVectorsPerIteration; ++i) {
            reconstructor->addNewImage(frames[next], ntk::Pose3D());
            // Called after each image, so its cost is part of the reported rate.
            reconstructor->updateCurrentMesh();
            next = (next + 1) % frames.size();
        }
    }
    state.SetItemsProcessed(state.iterations() * kVectorsPerIteration);
    state.counters["vectors_per_s"] =
        benchmark::Counter(double(state.iterations() * kVectorsPerIteration), benchmark::Counter::kIsRate);
}

// Wall time is essential here: the benchmark's own thread mostly sleeps while other threads work,
// so a rate based on its CPU time would come out far too high.
BENCHMARK(BM_PipelineToSlamBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReconstructorFedDirectly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
