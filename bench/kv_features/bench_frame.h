#pragma once

// The grey frame the feature benchmarks run on: the first colour frame of the shared TUM
// stretch, or the test support's corner texture of the same size when the data is absent.

#include "kvtest/SyntheticImages.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace featurebench {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

inline cv::Mat benchFrame()
{
    static const cv::Mat grey = [] {
        const std::string dir =
            std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
        std::ifstream list(dir + "/associations.txt");
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream fields(line);
            std::string stamp, rgb;
            if (line.empty() || line[0] == '#' || !(fields >> stamp >> rgb))
                continue;
            const cv::Mat colour = cv::imread(dir + "/" + rgb, cv::IMREAD_COLOR);
            if (colour.empty())
                break;
            cv::Mat g;
            cv::cvtColor(colour, g, cv::COLOR_BGR2GRAY);
            return g;
        }
        const std::vector<uint8_t> pixels = kvtest::cornerTexture(kFrameWidth, kFrameHeight, 7);
        return cv::Mat(kFrameHeight, kFrameWidth, CV_8UC1, const_cast<uint8_t*>(pixels.data())).clone();
    }();
    return grey;
}

} // namespace featurebench
