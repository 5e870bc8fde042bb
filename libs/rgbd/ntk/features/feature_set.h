#pragma once

// ntk::FeatureSet: the image features of one RGB-D frame. Keypoints are detected on the frame's
// grey-level image and described by a detector and a descriptor chosen by name; where the frame
// has depth mapped to the colour image each feature carries that depth and, once placed, its 3-D
// point. Another set's descriptors are matched against this one by the nearest-neighbour ratio
// test over a FLANN index built on first use. A set is filled once, then only read (shared
// through pointers); it has no lock.

#include <ntk/utils/xml_serializable.h>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ntk {

class Pose3D;
class RGBDImage;

// How features are found and described.
struct FeatureSetParams
{
    // "FAST" (on a three-level pyramid), "ORB", "SIFTPP" (our CPU SIFT) or "GPUSIFT" (the SIFT
    // kit); "SIFT", "SURF" and "SURF_BIGSCALE" are known names without a detector here.
    std::string detector_type = "FAST";
    // "BRIEF32", "BRIEF64", "ORB" or "SIFT" (with the SIFT detectors); "SURF64" and "SURF128"
    // are known names without an extractor here.
    std::string descriptor_type = "BRIEF64";
    // Keep only keypoints with mapped depth (and, with a depth mask, inside it).
    bool only_features_with_depth = false;
    // Detector threshold; FAST uses it, truncated, when positive and 10 otherwise.
    float threshold = -1;
};

// Descriptor kinds; a set can only be matched with a set of the same kind.
enum FeatureType : uint8_t {
    Feature_SIFT = 0,    // 128 floats, from the SIFT detectors
    Feature_SURF64 = 1,
    Feature_BRIEF32 = 3,
    Feature_BRIEF64 = 4,
    Feature_ORB = 5,
};

// One feature: the OpenCV keypoint fields (position in colour-image pixels, size, angle, response,
// octave, class id) and its depth and 3-D point.
struct FeaturePoint : public cv::KeyPoint
{
    bool has_depth = false;
    float depth = 0;                 // mapped depth at the keypoint, metres
    cv::Point3f p3d = {0, 0, 0};     // set by compute3dLocation, in the frame of its pose
};

class FeatureSet : public XmlSerializable
{
public:
    FeatureSet();
    ~FeatureSet() override;

    // Fills the set from the frame with the given detector and descriptor. A descriptor name that
    // is not "SIFT" with the "GPUSIFT" or "SIFTPP" detector is an assertion failure; a detector or
    // descriptor name outside the known ones ends the program ("Point detector not supported: "
    // or "Point extractor not supported: " and the name, exit status 1). Known names without a
    // detector or extractor leave the set empty.
    void extractFromImage(const RGBDImage& image, const FeatureSetParams& params);

    FeatureType featureType() const { return m_featureType; }
    int descriptorSize() const { return m_descriptorSize; }
    const std::vector<FeaturePoint>& features() const { return m_features; }
    std::vector<FeaturePoint>& featuresRef() { return m_features; }
    // One row per feature, in the same order; 8-bit descriptors are scaled to [0, 1].
    const cv::Mat1f& descriptors() const { return m_descriptors; }
    size_t size() const { return m_features.size(); }

    // Replaces the contents (for sets made elsewhere than from an image); drops the index. The
    // descriptor matrix must have one row per feature.
    void assign(FeatureType type, const std::vector<FeaturePoint>& features, const cv::Mat1f& descriptors);

    // Fills the 3-D point of every feature with depth by back-projecting it through `pose` (the
    // pose of the colour camera the keypoints are in).
    void compute3dLocation(const Pose3D& pose);

    // Appends to `matches` the ratio-test matches of the descriptors of `rhs` (query side)
    // against this set (train side): for each row of `rhs` the two nearest descriptors here, by
    // squared L2 distance; the row matches when d0 / d1 does not exceed `ratio_threshold` (two
    // zero distances match). A match's distance holds that ratio. Matching sets of different
    // types is an assertion failure.
    void matchWith(const FeatureSet& rhs, std::vector<cv::DMatch>& matches, float ratio_threshold);
    // Builds the search index (randomised kd-trees); a set without features gets none.
    void buildDescriptorIndex();
    bool hasDescriptorIndex() const { return bool(m_index); }

    // A feature set writes and reads no XML fields of its own.
    void writeXmlElement(xml::XmlNode& element) const override;

    class DescriptorIndex;

private:
    void extractSiftGpu(const RGBDImage& image, const cv::Mat& gray);
    void extractSiftCpu(const RGBDImage& image, const cv::Mat& gray);
    void fillDepth(const RGBDImage& image);

    std::shared_ptr<DescriptorIndex> m_index;
    FeatureType m_featureType = Feature_BRIEF64;
    int m_descriptorSize = 0;
    std::vector<FeaturePoint> m_features;
    cv::Mat1f m_descriptors;
    FeatureSetParams m_params;
};

} // namespace ntk
