/*
 * Builds the colouring scene's inputs in two ways, as keyframes in memory and as a scan written to
 * disk and loaded back, and runs scan tasks on such a scan. Both ways render frame i from camera i
 * and take its pose from that same camera. Successive runAction calls on one scan build on each
 * other, since each task gets the same scan object.
 */
#include "coloring_scan.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scanner/action_factory.h>
#include <marv/scan/scanner/task.h>
#include <marv/scan/scanner/task_manager.h>

#include <ntk/camera/rgbd_image.h>

#include <testsupport/SyntheticCamera.h>

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace colortest {

std::vector<marv::FrameWithPose> trueKeyframes(const testsupport::ColoringScene& scene)
{
    std::vector<marv::FrameWithPose> keyframes;
    const auto calibration = scene.sensor.makeCalibration();
    for (size_t i = 0; i < scene.cameras.size(); ++i)
        keyframes.emplace_back(ntk::makePtr<ntk::RGBDImage>(scene.capture(i, calibration)),
                               testsupport::SyntheticCamera(scene.sensor.depthIntrinsics,
                                                            scene.cameras[i].worldToCamera()).toPose());
    return keyframes;
}

// Both colours need the same channel order: (10, 200, 30) against (14, 190, 30) gives 10.
int colorError(const cv::Vec3b& a, const cv::Vec3b& b)
{
    int worst = 0;
    for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int(a[c]) - int(b[c])));
    return worst;
}

ntk::Ptr<marv::Scan> storeColoringScan(const testsupport::ColoringScene& scene, const ntk::Mesh& mesh,
                                       const QString& directory)
{
    const ntk::Ptr<ntk::RGBDCalibration> calibration = scene.sensor.makeCalibration();
    {
        // This scan ends with the block, so the load below works from the files and not from live
        // objects.
        marv::Scan scan(QDir(directory), marv::Scan::CreateNew);
        auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
        sequence->setDirectory(QDir(directory).absoluteFilePath("images"));
        scan.setSequence(sequence);
        for (size_t i = 0; i < scene.cameras.size(); ++i)
            sequence->addFrame(ntk::makePtr<ntk::RGBDImage>(scene.capture(i, calibration)));
        if (!scan.saveAll())
            return ntk::Ptr<marv::Scan>();
    }
    ntk::Ptr<marv::Scan> scan =
        marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(directory));
    if (!scan || !scan->sequence())
        return ntk::Ptr<marv::Scan>();
    marv::RgbdSequence& sequence = *scan->sequence();
    for (int i = 0; i < sequence.size(); ++i) {
        // The entry is a local copy, so its new pose takes effect only through setInfoByName.
        // Entry i must be the frame of camera i.
        marv::RgbdSequenceEntry entry = sequence.infoAt(i);
        entry.info.estimatedPose =
            testsupport::SyntheticCamera(scene.sensor.depthIntrinsics, scene.cameras[size_t(i)].worldToCamera()).toPose();
        sequence.setInfoByName(entry.name, entry.info);
    }
    scan->setProcessedMesh(ntk::makePtr<marv::Mesh>(mesh));
    return scan;
}

bool runAction(const std::string& action, const ntk::Ptr<marv::Scan>& scan,
               const std::vector<std::pair<QString, QVariant>>& parameters)
{
    const marv::TaskPtr task = marv::createTaskForAction(action, scan);
    if (!task)
        return false;
    for (const auto& parameter : parameters)
        task->setParameter(parameter.first, parameter.second);
    marv::TaskManager manager;
    manager.start();
    manager.addTask(task);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // A finished task is not enough: the manager is a local and should have no active task left
    // when it is destroyed on return.
    while (!(task->isFinished() && manager.numActiveTasks() == 0)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Requests from the task thread for offscreen surfaces are served here; without this call
        // a GL task would wait for them until the deadline.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // True means that the task ended, not that its result is right; callers check the mesh.
    return true;
}

} // namespace colortest
