#pragma once

// The TUM freiburg1_rpy excerpt of the shared data folder for the feature tests: the associated
// frame list, grey frames and camera images over them. Tests skip when the folder is absent.

#include "FeatureTestImages.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace featuretest {

struct TumFrame {
    double rgbTime = 0;
    std::string rgbFile;
    double depthTime = 0;
    std::string depthFile;
};

inline std::string tumDirectory()
{
    return std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
}

// The associated frames in time order; empty when the excerpt is absent.
inline std::vector<TumFrame> tumFrames()
{
    std::vector<TumFrame> frames;
    std::ifstream list(tumDirectory() + "/associations.txt");
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        TumFrame f;
        if (fields >> f.rgbTime >> f.rgbFile >> f.depthTime >> f.depthFile)
            frames.push_back(f);
    }
    return frames;
}

// The frame's colour image as 8-bit grey (empty when it cannot be read).
inline cv::Mat tumGrey(const TumFrame& frame)
{
    const cv::Mat colour = cv::imread(tumDirectory() + "/" + frame.rgbFile, cv::IMREAD_COLOR);
    cv::Mat grey;
    if (!colour.empty())
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// A packed camera image holding a copy of an 8-bit matrix.
inline void fillFromMat(CameraImage& image, const cv::Mat& grey)
{
    image.allocate8bit(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(image.pixels.data() + size_t(y) * size_t(grey.cols), grey.ptr<uint8_t>(y),
                    size_t(grey.cols));
}

} // namespace featuretest
