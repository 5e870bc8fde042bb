#pragma once

// Frame planes as OpenCV YAML files, the form older frame folders hold, for the readers' tests.

#include <QString>

#include <opencv2/core.hpp>

namespace testsupport {

// Stores `image` as the only entry of an OpenCV YAML file, named after the file's base name.
// Throws when the file cannot be written.
void writeMatYaml(const QString& path, const cv::Mat& image);

} // namespace testsupport
