#pragma once

// The colour frame the inference benchmarks send: the first colour frame of the shared TUM
// stretch (640 × 480 × 3), or a noisy gradient of the same size when the data is absent.

#include "kvtest/TumStretch.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace inferencebench {

inline cv::Mat benchImage()
{
    static const cv::Mat image = [] {
        kvtest::TumStretch stretch;
        if (stretch.open(kvtest::TumStretch::slowStretchPath()) && stretch.size() > 0) {
            const cv::Mat colour = cv::imread(stretch.frame(0).colourPath, cv::IMREAD_COLOR);
            if (colour.size() == cv::Size(640, 480))
                return colour;
        }
        cv::Mat synthetic(480, 640, CV_8UC3);
        for (int y = 0; y < synthetic.rows; ++y)
            for (int x = 0; x < synthetic.cols; ++x)
                synthetic.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x / 3), uint8_t(y / 2), uint8_t((x ^ y) & 255));
        cv::Mat noise(480, 640, CV_8UC3);
        cv::randu(noise, 0, 16);
        return cv::Mat(synthetic + noise);
    }();
    return image;
}

} // namespace inferencebench
