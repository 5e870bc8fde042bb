/*
 * Writes a small scan folder: rendered frames go into an on-disk sequence under "images", one
 * triangle becomes the reconstructed model, and saveAll's result is returned.
 */
#include "stored_scan.h"

#include <marv/scan/mesh.h>
#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/mesh.h>
#include <testsupport/ReconstructionScenes.h>

#include <QDir>

namespace maraveltest {

// `frames` indexes r.cameras directly, so it must not exceed the number of camera poses in the
// recording.
bool storeScan(const testsupport::SyntheticRecording& r, int frames, const QString& path)
{
    const auto calibration = r.sensor.makeCalibration();
    marv::Scan scan(QDir(path), marv::Scan::CreateNew);
    auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
    sequence->setDirectory(QDir(path).absoluteFilePath("images"));
    scan.setSequence(sequence);
    for (int i = 0; i < frames; ++i)
        sequence->addFrame(ntk::makePtr<ntk::RGBDImage>(
            r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options)));
    ntk::Mesh triangle;
    triangle.vertices = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    triangle.faces.push_back(ntk::Face(0, 1, 2));
    scan.setReconstructedMesh(ntk::makePtr<marv::Mesh>(triangle));
    return scan.saveAll();
}

} // namespace maraveltest
