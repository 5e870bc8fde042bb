#include "icp_pyramid.h"

#include <ntk/image/depth_filters.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace marv {

namespace {

constexpr int kMaxLevels = 3;
constexpr int kCoarsestRows = 110;
constexpr int kMedianSize = 3;
constexpr float kDownsampleTolerance = 0.1f; // metres

uint64_t nextRevision()
{
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

} // namespace

int icpLevelCount(int rows)
{
    int count = 0;
    do {
        rows /= 2;
        ++count;
    } while (rows > kCoarsestRows);
    return std::max(1, std::min(kMaxLevels, count));
}

void initializeFromRawDepthMap(IcpPyramid& pyramid, int levels, const cv::Mat& depth,
                               const ntk::Pose3D& pose, float maxDepth, bool medianFilter)
{
    pyramid.points.resize(size_t(levels));
    pyramid.normals.resize(size_t(levels));
    pyramid.depths.resize(size_t(levels));
    pyramid.revision = nextRevision();
    pyramid.pose = pose;

    cv::Mat& working = pyramid.depths[0];
    if (medianFilter)
        cv::medianBlur(depth, working, kMedianSize);
    else
        depth.copyTo(working);
    for (int r = 0; r < working.rows; ++r) {
        float* d = working.ptr<float>(r);
        for (int c = 0; c < working.cols; ++c) {
            if (d[c] > maxDepth)
                d[c] = 0.0f;
        }
    }

    ntk::Pose3D levelPose = pose;
    const cv::Mat noMask;
    for (int l = 0; l < levels; ++l) {
        if (l > 0) {
            levelPose.shrinkIntrinsics(2);
            ntk::downsampleDepthImage(pyramid.depths[size_t(l - 1)], pyramid.depths[size_t(l)], 2,
                                      kDownsampleTolerance);
        }
        levelPose.unprojectDepthImageToPoints3(pyramid.depths[size_t(l)], noMask,
                                               pyramid.points[size_t(l)]);
        ntk::computeNormalImage(pyramid.points[size_t(l)], pyramid.normals[size_t(l)]);
    }
}

void buildReferencePyramid(IcpPyramid& pyramid, int levels, const ntk::Pose3D& pose,
                           const cv::Mat& points, const cv::Mat& normals)
{
    pyramid.points.resize(size_t(levels));
    pyramid.normals.resize(size_t(levels));
    pyramid.depths.clear();
    pyramid.revision = nextRevision();
    pyramid.pose = pose;
    points.copyTo(pyramid.points[0]);
    normals.copyTo(pyramid.normals[0]);
    for (int l = 1; l < levels; ++l) {
        halvePointImage(pyramid.points[size_t(l - 1)], pyramid.points[size_t(l)], false);
        halvePointImage(pyramid.normals[size_t(l - 1)], pyramid.normals[size_t(l)], true);
    }
}

void halvePointImage(const cv::Mat& src, cv::Mat& dst, bool normalize)
{
    const int rows = src.rows / 2, cols = src.cols / 2;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    dst.create(rows, cols, CV_32FC3);
    dst.setTo(cv::Scalar::all(nan));
    for (int r = 0; r < rows; ++r) {
        const cv::Vec3f* a = src.ptr<cv::Vec3f>(2 * r);
        const cv::Vec3f* b = src.ptr<cv::Vec3f>(2 * r + 1);
        cv::Vec3f* out = dst.ptr<cv::Vec3f>(r);
        for (int c = 0; c < cols; ++c) {
            if (r == rows - 1 || c == cols - 1) {
                out[c] = a[2 * c];
                continue;
            }
            const cv::Vec3f& p0 = a[2 * c];
            const cv::Vec3f& p1 = a[2 * c + 1];
            const cv::Vec3f& p2 = b[2 * c];
            const cv::Vec3f& p3 = b[2 * c + 1];
            if (std::isnan(p0[0]) || std::isnan(p1[0]) || std::isnan(p2[0]) || std::isnan(p3[0]))
                continue;
            cv::Vec3f mean = (p0 + p1 + p2 + p3) * 0.25f;
            if (normalize)
                mean *= 1.0f / float(cv::norm(mean));
            out[c] = mean;
        }
    }
}

} // namespace marv
