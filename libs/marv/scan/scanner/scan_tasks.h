#pragma once

// The tasks that work on a scan: offline reconstruction, one mesh refinement, one colouring and
// one scan input/output step. Each owns its processing object, which it deletes when its run ends.

#include <marv/scan/scanner/task.h>

#include <memory>
#include <mutex>
#include <string>

namespace marv {

class KeyframeTextureMapper;
class MeshRefiner;
class Reconstructor;
class Scan;
class ScanIO;

class ScanTask : public Task
{
public:
    ScanTask();
    ~ScanTask() override;

    ntk::Ptr<Scan> scan() const { return m_scan; }
    void setScan(const ntk::Ptr<Scan>& scan) { m_scan = scan; }

private:
    ntk::Ptr<Scan> m_scan;
};

// Reconstructs the scan's recorded frames with the reconstructor its parameters name (the
// reconstruction defaults, then the task's parameters; never real-time, no track-loss detection).
// With "reconstruction_max_fps", only frames that far apart are used. On success the frames get
// their poses and the scan its sensor poses and reconstructed mesh; in every case the keyframe
// cache is cleared and all frames are selected again. A stop request ends the replay early.
class ReconstructionTask : public ScanTask
{
public:
    ReconstructionTask();
    ~ReconstructionTask() override;

    int type() const override { return ReconstructionType; }
    void run(const TaskPtr& self) override;
    void onStopRequest() override;

private:
    std::mutex m_reconstructorMutex;
    std::unique_ptr<Reconstructor> m_reconstructor; // only while running
};

// Runs one refiner on a copy of the scan's processed mesh and stores the result as the processed
// mesh. A refiner that needs the reconstructed mesh as reference gets it (or nothing happens,
// with the hub error "No reconstructed mesh to use as a reference."); one that works in the
// scan's frame gets the mesh moved there and back.
class RefineTask : public ScanTask
{
public:
    // Takes ownership of `refiner` (null: the command is not available in this program, which the
    // run reports as a hub error). `action` names the command in that error.
    RefineTask(MeshRefiner* refiner, const std::string& action);
    ~RefineTask() override;

    int type() const override { return RefineType; }
    void run(const TaskPtr& self) override;

private:
    std::unique_ptr<MeshRefiner> m_refiner;
    std::string m_action;
};

// Colours (or textures) a copy of the scan's processed mesh from the scan's keyframes and stores
// it as the processed mesh; without a keyframe that has colour it says so on the hub
// (kNoKeyframes).
class ColorizeTask : public ScanTask
{
public:
    // The hub error of a run without a keyframe that has colour: nothing is coloured.
    static constexpr const char* kNoKeyframes =
        "Nothing to colour with: the scan has no keyframe with colour (a recording of depth alone has none).";

    // Takes ownership of `mapper` (null: not available, reported on run).
    ColorizeTask(KeyframeTextureMapper* mapper, const std::string& action);
    ~ColorizeTask() override;

    int type() const override { return ColorizeType; }
    void run(const TaskPtr& self) override;

private:
    std::unique_ptr<KeyframeTextureMapper> m_mapper;
    std::string m_action;
};

// Runs one scan I/O object (export, load, recording import, sync) with the task's parameters; its
// result scan is kept for the task's owner.
class ScanIOTask : public ScanTask
{
public:
    // Takes ownership of `io`.
    explicit ScanIOTask(ScanIO* io);
    ~ScanIOTask() override;

    int type() const override { return ScanIOType; }
    void run(const TaskPtr& self) override;

    ntk::Ptr<Scan> resultScan() const;

private:
    std::unique_ptr<ScanIO> m_io;
    mutable std::mutex m_resultMutex;
    ntk::Ptr<Scan> m_resultScan;
};

} // namespace marv
