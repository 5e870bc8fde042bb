#pragma once

// Image features of one RGB-D frame: corners of the colour image with binary descriptors and,
// where the frame measured depth, their 3-D locations.

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <string>
#include <vector>

namespace ntk {

class Pose3D;
class RGBDImage;

// How features are found and described.
struct FeatureSettings
{
    std::string detectorType = "FAST";
    std::string descriptorType = "BRIEF64";
    // Keep only features with a depth measurement.
    bool onlyFeaturesWithDepth = false;
    // Detector threshold; negative: the detector's default.
    float threshold = -1.0f;
};

class FeatureSet
{
public:
    // Finds corners of the frame's colour image (the "FAST" detector; other names fall back to
    // it) and describes them with 256-bit binary descriptors. Depth is looked up in the depth
    // image registered to the colour image (mappedDepth, or depth when it has the colour image's
    // size). Returns the number of features kept.
    int extract(const RGBDImage& frame, const FeatureSettings& settings);

    // Fills `locations` with the world points of the features seen by the colour camera
    // `colorPose` (NaN for features without depth).
    void computeLocations(const Pose3D& colorPose);

    size_t size() const { return keypoints.size(); }

    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;             // one CV_8U row per keypoint
    std::vector<float> depths;       // metres, 0 without measurement
    std::vector<cv::Point3f> locations;
};

} // namespace ntk
