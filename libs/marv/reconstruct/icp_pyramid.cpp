#include "icp_pyramid.h"

#include <marv/reconstruct/parallel_work.h>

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
// Rows of an image per work item of the pool.
constexpr int kRowsPerItem = 8;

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

namespace {

// Back-projects depth rows [begin, end) with the inverse projection `inv` (column-major 4 × 4) of
// the level's camera, dropping depths beyond maxDepth first: the toolkit's unprojection of the
// whole image, row by row, so that rows can be shared out.
void unprojectRows(const double* inv, cv::Mat& depth, float maxDepth, cv::Mat& points, int begin,
                   int end)
{
    for (int r = begin; r < end; ++r) {
        float* in = depth.ptr<float>(r);
        float* out = points.ptr<float>(r);
        for (int c = 0; c < depth.cols; ++c) {
            if (in[c] > maxDepth)
                in[c] = 0.0f;
            const double d = in[c];
            const double x = c * d, y = r * d;
            float* o = out + 3 * c;
            for (int k = 0; k < 3; ++k)
                o[k] = static_cast<float>(inv[k] * x + inv[k + 4] * y + inv[k + 8] * d + inv[k + 12]);
        }
    }
}

// Normals of rows [begin, end) from the points of those rows and the next one, as the toolkit's
// normal image computes them: (right − p) × (p − below), unit length; NaN in the last row and
// column and where a point is missing.
void normalRows(const cv::Mat& points, cv::Mat& normals, int begin, int end)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Vec3f none(nan, nan, nan);
    for (int r = begin; r < end; ++r) {
        cv::Vec3f* out = normals.ptr<cv::Vec3f>(r);
        if (r == points.rows - 1 || points.cols == 0) {
            std::fill(out, out + points.cols, none);
            continue;
        }
        const cv::Vec3f* row = points.ptr<cv::Vec3f>(r);
        const cv::Vec3f* below = points.ptr<cv::Vec3f>(r + 1);
        for (int c = 0; c < points.cols - 1; ++c) {
            const cv::Vec3f& p = row[c];
            const cv::Vec3f& a = row[c + 1];
            const cv::Vec3f& b = below[c];
            if (std::isnan(p[0]) || std::isnan(a[0]) || std::isnan(b[0])) {
                out[c] = none;
                continue;
            }
            const cv::Vec3f n = (a - p).cross(p - b);
            const float length = float(cv::norm(n));
            out[c] = n * (1.0f / length);
        }
        out[points.cols - 1] = none;
    }
}

// Calls body(begin, end) on bands of kRowsPerItem rows covering [0, rows).
template <typename Body>
void forRowBands(vortk::WorkerThreadPool* pool, int rows, const Body& body)
{
    const int bands = (rows + kRowsPerItem - 1) / kRowsPerItem;
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        const int begin = band * kRowsPerItem;
        body(begin, std::min(rows, begin + kRowsPerItem));
    });
}

} // namespace

void initializeFromRawDepthMap(IcpPyramid& pyramid, int levels, const cv::Mat& depth,
                               const ntk::Pose3D& pose, float maxDepth, bool medianFilter,
                               vortk::WorkerThreadPool* pool)
{
    CV_Assert(depth.type() == CV_32FC1);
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

    ntk::Pose3D levelPose = pose;
    for (int l = 0; l < levels; ++l) {
        cv::Mat& levelDepth = pyramid.depths[size_t(l)];
        if (l > 0) {
            levelPose.shrinkIntrinsics(2);
            ntk::downsampleDepthImage(pyramid.depths[size_t(l - 1)], levelDepth, 2,
                                      kDownsampleTolerance);
        }
        cv::Mat& points = pyramid.points[size_t(l)];
        cv::Mat& normals = pyramid.normals[size_t(l)];
        points.create(levelDepth.size(), CV_32FC3);
        normals.create(levelDepth.size(), CV_32FC3);
        const double* inv = levelPose.matrixViews().invProjection;
        // Depths beyond maxDepth are dropped from the first level, before it is downsampled.
        const float levelMaxDepth = l == 0 ? maxDepth : std::numeric_limits<float>::infinity();
        forRowBands(pool, levelDepth.rows, [&](int begin, int end) {
            unprojectRows(inv, levelDepth, levelMaxDepth, points, begin, end);
        });
        forRowBands(pool, levelDepth.rows,
                    [&](int begin, int end) { normalRows(points, normals, begin, end); });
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
