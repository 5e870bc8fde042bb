/*
 * Turns an RGB-D frame into keypoints with float descriptors and matches such sets against each
 * other. Extraction reduces the frame to 8-bit grey, then goes either through one of the two SIFT
 * paths or through an OpenCV-style detector, an optional depth filter and an extractor. Each path
 * keeps m_features and the rows of m_descriptors in step, and fillDepth then adds the mapped
 * depth. compute3dLocation needs that depth, so it has to run after extraction. Matching searches
 * a kd-tree index over m_descriptors that is built on demand, so code that replaces the
 * descriptors must also drop m_index.
 */
#include "feature_set.h"

#include "brief_descriptor.h"
#include "sift_gpu.h"
#include "sift_scale_space.h"

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace ntk {

// The FLANN index over a set's descriptors; it keeps the matrix it indexes alive.
class FeatureSet::DescriptorIndex
{
public:
    // The cv::Mat1f copy shares its samples with the caller's matrix, and the trees refer to those
    // samples, so they must not be changed in place while the index exists.
    explicit DescriptorIndex(const cv::Mat1f& descriptors)
        : m_data(descriptors), m_index(m_data, cvflann::KDTreeIndexParams(kTrees))
    {
    }

    // Two nearest rows of `query` (cols floats): indices (-1 when not found) and squared distances.
    void nearestTwo(const float* query, int cols, int indices[2], float distances[2])
    {
        // knnSearch takes its query as a vector, hence the copy of the row.
        std::vector<float> q(query, query + cols);
        std::vector<int> idx(2, -1);
        std::vector<float> dist(2, std::numeric_limits<float>::infinity());
        // The search is approximate: it stops after kChecks leaf checks, so a true neighbour can
        // be missed. The last argument asks for sorted results, which the ratio test needs because
        // it takes slot 0 as the nearest.
        m_index.knnSearch(q, idx, dist, 2, cvflann::SearchParams(kChecks, 0, true));
        for (int i = 0; i < 2; ++i) {
            indices[i] = idx[size_t(i)];
            distances[i] = dist[size_t(i)];
        }
    }

private:
    static constexpr int kTrees = 4;
    static constexpr int kChecks = 64;

    // Must stay declared before m_index: members are initialised in declaration order, and the
    // index is built from this matrix.
    cv::Mat1f m_data;
    cv::flann::GenericIndex<cvflann::L2<float>> m_index;
};

namespace {

constexpr int kDefaultFastThreshold = 10;
constexpr int kFastPyramidLevels = 3; // levels 0 to 2

// The ORB of the "ORB" detector and extractor.
cv::Ptr<cv::ORB> makeOrb()
{
    // Detector and extractor share these settings because ORB's compute step uses the octave
    // stored in each keypoint, which only makes sense with the same scale factor (1.2) and level
    // count (8).
    return cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31);
}

// Gives the integer threshold for cv::FAST: 12.7 becomes 12, 300 becomes 256, and -1, 0 or NaN
// give the default 10. A value between 0 and 1 counts as positive and truncates to 0.
int fastThreshold(float threshold)
{
    // Thresholds beyond a byte's range find nothing anyway; keep the conversion defined.
    if (threshold > 0)
        return threshold < 256.0f ? int(threshold) : 256;
    return kDefaultFastThreshold;
}

// FAST corners with non-maximum suppression on levels 0 to 2 of an image pyramid, scaled back to
// the full image.
void detectFastOnPyramid(const cv::Mat& gray, int threshold, std::vector<cv::KeyPoint>& keypoints)
{
    keypoints.clear();
    // This shares pixels with `gray`; each smaller level is written to a new matrix, so the
    // caller's image is never overwritten.
    cv::Mat level = gray;
    float multiplier = 1.0f;
    for (int l = 0; l < kFastPyramidLevels && !level.empty(); ++l) {
        std::vector<cv::KeyPoint> found;
        cv::FAST(level, found, threshold, true);
        for (cv::KeyPoint kp : found) {
            // Each level halves the image, so level l is scaled by 2^l: a corner at (10, 5) on
            // level 2 is stored at (40, 20), with its size also times 4.
            kp.pt *= multiplier;
            kp.size *= multiplier;
            kp.octave = l;
            keypoints.push_back(kp);
        }
        if (l + 1 < kFastPyramidLevels) {
            if (level.cols < 2 || level.rows < 2)
                break;
            cv::Mat down;
            cv::pyrDown(level, down);
            level = down;
            multiplier *= 2.0f;
        }
    }
}

// Truncates a pixel coordinate; false when it does not fit an int.
bool truncated(float value, int& out)
{
    // Written as a negated comparison so that NaN is rejected too. The 1e9 bound lies inside the
    // range of a 32-bit int, which keeps the cast defined. Truncation goes towards zero, so -0.5
    // becomes 0 while -1.5 becomes -1 and is left for the caller's range check.
    if (!(std::abs(value) < 1e9f))
        return false;
    out = int(value);
    return true;
}

} // namespace

FeatureSet::FeatureSet() = default;
FeatureSet::~FeatureSet() = default;

void FeatureSet::writeXmlElement(xml::XmlNode&) const {}

void FeatureSet::assign(FeatureType type, const std::vector<FeaturePoint>& features, const cv::Mat1f& descriptors)
{
    ntk_assert(size_t(descriptors.rows) == features.size(), "One descriptor row per feature.");
    // The old index refers to the old descriptors, so it goes before they are replaced.
    m_index.reset();
    m_featureType = type;
    m_descriptorSize = descriptors.cols;
    m_features = features;
    // A deep copy, so later writes to the caller's matrix cannot reach this set or an index built
    // on it.
    m_descriptors = descriptors.clone();
}

void FeatureSet::extractFromImage(const RGBDImage& image, const FeatureSetParams& params)
{
    StepTimer timer("FeatureSet::extractFromImage", 1);
    m_params = params;
    m_index.reset();
    m_features.clear();
    m_descriptors.release();

    cv::Mat gray = image.rgbAsGray();
    if (gray.empty() && image.rgb().type() == CV_8UC3)
        cv::cvtColor(image.rgb(), gray, cv::COLOR_BGR2GRAY);
    // Detectors and descriptors work on 8-bit grey levels only.
    if (gray.type() != CV_8UC1)
        gray.release();

    // Without a SIFT GPU instance, control falls through to the code below, where "GPUSIFT" is a
    // known name with no detector and the set ends up empty.
    if (params.detector_type == "GPUSIFT") {
        ntk_assert(params.descriptor_type == "SIFT", "Only SIFT descriptor are supported with GPUSIFT detector");
        if (siftGpuInstance()) {
            extractSiftGpu(image, gray);
            return;
        }
    } else if (params.detector_type == "SIFTPP") {
        ntk_assert(params.descriptor_type == "SIFT", "Only SIFT descriptor are supported with SIFTPP detector");
        extractSiftCpu(image, gray);
        return;
    }

    cv::Ptr<cv::FeatureDetector> detector;
    bool fast = false;
    if (params.detector_type == "FAST")
        fast = true;
    else if (params.detector_type == "ORB")
        detector = makeOrb();
    else if (params.detector_type != "SIFT" && params.detector_type != "GPUSIFT" && params.detector_type != "SURF"
             && params.detector_type != "SURF_BIGSCALE")
        fatalFailure(("Point detector not supported: " + params.detector_type).c_str(), 1);

    cv::Ptr<cv::DescriptorExtractor> extractor;
    if (params.descriptor_type == "BRIEF32") {
        // The number in the name counts bytes: 32 bytes are 256 comparisons and become 32 float
        // columns, one per byte rather than one per bit.
        m_featureType = Feature_BRIEF32;
        extractor = BriefDescriptor::create(32);
    } else if (params.descriptor_type == "BRIEF64") {
        m_featureType = Feature_BRIEF64;
        extractor = BriefDescriptor::create(64);
    } else if (params.descriptor_type == "ORB") {
        m_featureType = Feature_ORB;
        extractor = makeOrb();
    } else if (params.descriptor_type == "SURF64") {
        m_featureType = Feature_SURF64;
    } else if (params.descriptor_type != "SIFT" && params.descriptor_type != "SURF128") {
        fatalFailure(("Point extractor not supported: " + params.descriptor_type).c_str(), 1);
    }
    if (extractor)
        m_descriptorSize = extractor->descriptorSize();

    // Names this system knows but builds nothing for: the set stays empty.
    if ((!fast && !detector) || !extractor || gray.empty()) {
        // Zero rows, but still with the descriptor's width when an extractor was chosen.
        m_descriptors.create(0, m_descriptorSize);
        return;
    }

    std::vector<cv::KeyPoint> keypoints;
    if (fast)
        detectFastOnPyramid(gray, fastThreshold(params.threshold), keypoints);
    else
        detector->detect(gray, keypoints);
    timer.markStep(" -- keypoint extraction -- ");

    if (params.only_features_with_depth) {
        // The mask is in depth-camera pixels while keypoints are in colour pixels, so each
        // keypoint is lifted to 3-D with its mapped depth through the colour pose and projected
        // into the depth camera. Only a zero mask pixel drops it; a point that lands outside the
        // mask is kept.
        const cv::Mat& mask = image.depthMask();
        const bool useMask = !mask.empty() && mask.type() == CV_8UC1 && image.calibration();
        const Pose3D depthPose = image.info().depthPose();
        const Pose3D colorPose = image.info().rgbPose();
        std::vector<cv::KeyPoint> kept;
        kept.reserve(keypoints.size());
        for (const cv::KeyPoint& kp : keypoints) {
            int row = 0, col = 0;
            if (!truncated(kp.pt.x, col) || !truncated(kp.pt.y, row) || !image.isValidDepth(row, col))
                continue;
            if (useMask) {
                const float d = image.mappedDepth().at<float>(row, col);
                const cv::Point3f world = colorPose.unprojectFromImage(kp.pt, d);
                const cv::Point3f p = depthPose.projectToImage(world);
                int u = 0, v = 0;
                if (truncated(p.x, u) && truncated(p.y, v) && u >= 0 && v >= 0 && u < mask.cols && v < mask.rows
                    && mask.at<uchar>(v, u) == 0)
                    continue;
            }
            kept.push_back(kp);
        }
        keypoints.swap(kept);
    }
    timer.markStep(" -- filtering -- ");

    cv::Mat descriptors;
    // The extractor may remove keypoints, for example those too near the border, so the features
    // are built afterwards from the list it leaves. Building them earlier would break the pairing
    // of features and rows.
    extractor->compute(gray, keypoints, descriptors);
    timer.markStep(" -- description computation -- ");

    if (descriptors.empty() || keypoints.empty()) {
        keypoints.clear();
        m_descriptors.create(0, m_descriptorSize);
    } else if (descriptors.depth() == CV_8U) {
        // The index works on floats, so bytes are scaled: 255 becomes 1.0 and 51 becomes 0.2.
        descriptors.convertTo(m_descriptors, CV_32F, 1.0 / 255.0);
    } else {
        descriptors.convertTo(m_descriptors, CV_32F);
    }
    m_features.reserve(keypoints.size());
    for (const cv::KeyPoint& kp : keypoints) {
        FeaturePoint f;
        // Assigns only the cv::KeyPoint part; the depth fields keep their defaults until fillDepth
        // runs.
        static_cast<cv::KeyPoint&>(f) = kp;
        m_features.push_back(f);
    }
    fillDepth(image);
    timer.markStep(" -- finishing -- ");
}

void FeatureSet::extractSiftGpu(const RGBDImage& image, const cv::Mat& gray)
{
    m_descriptorSize = SiftScaleSpace::kDescriptorSize;
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat1f descriptors;
    if (!gray.empty())
        detectSiftGpu(gray, keypoints, descriptors);

    m_features.clear();
    // Source row of each kept feature: if keypoints 0 and 2 of three survive, this holds {0, 2}
    // and those rows become rows 0 and 1.
    std::vector<int> keptRows;
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const cv::KeyPoint& kp = keypoints[i];
        int row = 0, col = 0;
        if (m_params.only_features_with_depth
            && (!truncated(kp.pt.x, col) || !truncated(kp.pt.y, row) || !image.isValidDepth(row, col)))
            continue;
        FeaturePoint f;
        static_cast<cv::KeyPoint&>(f) = kp;
        m_features.push_back(f);
        keptRows.push_back(int(i));
    }
    fillDepth(image);
    // Sized before the copy, so that copyTo finds a destination row of matching size and type and
    // writes into the matrix itself.
    m_descriptors.create(int(keptRows.size()), m_descriptorSize);
    for (size_t i = 0; i < keptRows.size(); ++i)
        descriptors.row(keptRows[i]).copyTo(m_descriptors.row(int(i)));
    m_featureType = Feature_SIFT;
}

void FeatureSet::extractSiftCpu(const RGBDImage& image, const cv::Mat& gray)
{
    m_featureType = Feature_SIFT;
    m_descriptorSize = SiftScaleSpace::kDescriptorSize;
    m_features.clear();
    if (gray.empty() || gray.type() != CV_8UC1) {
        m_descriptors.create(0, m_descriptorSize);
        return;
    }
    cv::Mat1f image01;
    // convertTo allocates a new, continuous matrix. The engine below needs that, as it receives
    // only a pointer, a width and a height, with no row stride.
    gray.convertTo(image01, CV_32F, 1.0 / 255.0);

    SiftScaleSpace::Params params;
    // The shorter side sets the octave count. For 640 x 480: ln(480) is about 6.17, divided by
    // 1.4427 gives 4.28, floored to 4, minus 2 leaves 2 octaves. Small images still get one.
    const int smallest = std::min(gray.cols, gray.rows);
    // The natural logarithm divided by log2(e), as the engine has always sized its pyramid.
    params.numOctaves = std::max(1, int(std::floor(std::log(double(smallest)) / 1.4426950408889634)) - 2);
    params.firstOctave = -1;
    params.levelsPerOctave = 3;
    params.firstLevel = -1;
    params.lastLevel = 4;
    params.nominalSigma = 0.5f;
    params.baseSigma = 1.6f * std::pow(2.0f, 1.0f / 3.0f);
    SiftScaleSpace sift(image01.ptr<float>(0), image01.cols, image01.rows, params);
    sift.findKeypoints(0.01f, 10.0f);
    sift.setMagnification(3.0f);
    sift.setNormalization(true);

    std::vector<SiftScaleSpace::Keypoint> kept;
    kept.reserve(sift.keypoints().size());
    for (const SiftScaleSpace::Keypoint& k : sift.keypoints()) {
        int row = 0, col = 0;
        if (m_params.only_features_with_depth
            && (!truncated(k.x, col) || !truncated(k.y, row) || !image.isValidDepth(row, col)))
            continue;
        kept.push_back(k);
    }
    // Orientations and descriptors of all kept keypoints at once, the same as one at a time.
    std::vector<SiftScaleSpace::Orientations> orientations;
    // Flat array of descriptors, one per orientation, in keypoint order and then orientation
    // order. The loop below must add features in that same order. Orientation counts of 2, 0 and 1
    // give three features, the first two at the same position.
    std::vector<float> rows;
    sift.describeKeypoints(kept, orientations, rows);
    for (size_t i = 0; i < kept.size(); ++i) {
        const SiftScaleSpace::Keypoint& k = kept[i];
        for (int a = 0; a < orientations[i].count; ++a) {
            FeaturePoint f;
            f.pt = cv::Point2f(k.x, k.y);
            f.size = 16.0f * k.sigma;
            f.angle = orientations[i].angles[a];
            f.octave = k.octave;
            f.response = 0;
            f.class_id = -1;
            m_features.push_back(f);
        }
    }
    m_descriptors.create(int(m_features.size()), m_descriptorSize);
    // With no features there is no row 0 to point at. Otherwise the matrix was just created and is
    // continuous, so one copy fills all the rows.
    if (!rows.empty())
        std::copy(rows.begin(), rows.end(), m_descriptors.ptr<float>(0));
    fillDepth(image);
}

void FeatureSet::fillDepth(const RGBDImage& image)
{
    // Features outside the depth image or on invalid depth keep has_depth false, and
    // compute3dLocation then skips them.
    for (FeaturePoint& f : m_features) {
        int row = 0, col = 0;
        if (truncated(f.pt.x, col) && truncated(f.pt.y, row) && image.isValidDepth(row, col)) {
            f.has_depth = true;
            f.depth = image.mappedDepth().at<float>(row, col);
        }
    }
}

void FeatureSet::compute3dLocation(const Pose3D& pose)
{
    for (FeaturePoint& f : m_features)
        if (f.has_depth)
            f.p3d = pose.unprojectFromImage(f.pt, f.depth);
}

void FeatureSet::buildDescriptorIndex()
{
    if (m_features.empty() || m_descriptors.rows == 0)
        return;
    // OpenCV's FLANN wrapper accepts only continuous data.
    if (!m_descriptors.isContinuous())
        m_descriptors = m_descriptors.clone();
    m_index = std::make_shared<DescriptorIndex>(m_descriptors);
}

void FeatureSet::matchWith(const FeatureSet& rhs, std::vector<cv::DMatch>& matches, float ratio_threshold)
{
    ntk_assert(featureType() == rhs.featureType(), "Cannot match with different feature type.");
    // The first match builds the index and so modifies this set; `rhs` is only read and needs no
    // index.
    if (!m_index)
        buildDescriptorIndex();
    if (!m_index)
        return;
    // Sets of one type built elsewhere could still differ in width; the index reads whole rows.
    if (rhs.m_descriptors.cols != m_descriptors.cols)
        return;
    // No row has two neighbours in a set of one (and the index refuses to look for them).
    if (m_descriptors.rows < 2)
        return;
    for (int i = 0; i < rhs.m_descriptors.rows; ++i) {
        int indices[2];
        float distances[2];
        m_index->nearestTwo(rhs.m_descriptors.ptr<float>(i), rhs.m_descriptors.cols, indices, distances);
        if (indices[0] < 0 || indices[1] < 0)
            continue;
        // Squared distances 0.3 and 0.6 give 0.5, which passes a threshold of 0.64. Two zero
        // distances give NaN, for which the comparison below is false, so the pair is accepted;
        // turning the test round would reject it.
        const float ratio = distances[0] / distances[1];
        if (ratio > ratio_threshold)
            continue;
        // The query index is the row in `rhs` and the train index the row in this set.
        matches.push_back(cv::DMatch(i, indices[0], -1, ratio));
    }
}

} // namespace ntk
