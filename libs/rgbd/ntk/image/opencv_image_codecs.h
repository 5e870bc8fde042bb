#pragma once

// OpenCV's image encoders and decoders, loaded the first time one is called. Debian's codec
// library pulls in about 140 format libraries (GDAL, DICOM, OpenEXR, HDF5...) that a program
// would otherwise load, relocate and initialise at every launch, whether it ever writes an image
// or not. The program's code calls these in place of cv::imencode, cv::imdecode and cv::imwrite
// (same arguments and results); it does not link the codec library itself.
//
// When the library cannot be loaded, the error is logged once and every call fails the way the
// OpenCV call reports a failure: false, or an empty image. Exceptions OpenCV throws pass through.

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace ntk {

bool imencode(const std::string& extension, cv::InputArray image, std::vector<uchar>& encoded,
              const std::vector<int>& params = std::vector<int>());

cv::Mat imdecode(cv::InputArray encoded, int flags);

bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params = std::vector<int>());

// Loads the codec library now if it is not loaded yet; false (with the loader's reason in `error`
// when given) when it cannot be loaded or lacks one of the three entry points.
bool loadImageCodecs(std::string* error = nullptr);

} // namespace ntk
