#pragma once

// The colouring scene stored as a scan: its eight colour keyframes with their true poses and
// calibration, and its mesh as the processed mesh, loaded back from disk as the program would.

#include <marv/scan/mesh.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_payloads.h>

#include <testsupport/ColoringScene.h>
#include <testsupport/TempDir.h>

#include <QString>
#include <QVariant>

#include <string>
#include <utility>
#include <vector>

namespace colortest {

// The scene's colour keyframes with their true poses, as the texture mappers take them.
std::vector<marv::FrameWithPose> trueKeyframes(const testsupport::ColoringScene& scene);

// The largest difference of the two colours over their channels, in levels.
int colorError(const cv::Vec3b& a, const cv::Vec3b& b);

// Writes the scene's keyframes into a new scan under `directory` and loads it back with the
// frames' estimated poses set to the true camera poses and `mesh` as processed mesh.
ntk::Ptr<marv::Scan> storeColoringScan(const testsupport::ColoringScene& scene, const ntk::Mesh& mesh,
                                       const QString& directory);

// Runs the scan task of `action` (with `parameters`) through a task manager on its own thread,
// serving the main thread's event loop until it has finished; false on time-out.
bool runAction(const std::string& action, const ntk::Ptr<marv::Scan>& scan,
               const std::vector<std::pair<QString, QVariant>>& parameters = {});

} // namespace colortest
