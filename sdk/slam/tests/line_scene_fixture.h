#pragma once

// Grey images of flat polygons for the line matchers' tests: polygons given in pixels (or as 3-D
// quads projected through a pinhole camera) are filled with OpenCV's fillPoly at eight times the
// resolution, averaged down (exact pixel coverage) and blurred a little, so that their edges are
// smooth ramps whose position is known to a small fraction of a pixel. Pixel i covers [i, i + 1)
// (its centre at i + 0.5, as the matchers' bilinear samples assume).

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"
#include "features/lines/ImageLineSegment.h"
#include "frames/images/CameraImage.h"

#include <KV/Intrinsics.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace line_scene {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kFocal = 300.0f;
constexpr int kSupersample = 8;
constexpr int kSubpixelBits = 8;
constexpr double kBlurSigma = 1.0;

inline KV::Intrinsics pinhole()
{
    return KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0f, kHeight / 2.0f, 0, 0, 0,
                          0, 0);
}

struct Pixel {
    double x;
    double y;
};

// A polygon filled with `value` (pixel coordinates).
struct Polygon {
    std::vector<Pixel> corners;
    uint8_t value;
};

// The camera image of the polygons drawn in order over `background`.
inline std::shared_ptr<CameraImage> renderPolygons(const std::vector<Polygon>& polygons,
                                                   uint8_t background, double timestamp,
                                                   const KV::Intrinsics& intrinsics = pinhole())
{
    cv::Mat big(kHeight * kSupersample, kWidth * kSupersample, CV_8UC1, cv::Scalar(background));
    for (const Polygon& polygon : polygons) {
        std::vector<cv::Point> points;
        for (const Pixel& p : polygon.corners) {
            // fillPoly puts integer coordinates at pixel centres.
            const double bx = p.x * kSupersample - 0.5;
            const double by = p.y * kSupersample - 0.5;
            points.emplace_back(int(std::lround(bx * (1 << kSubpixelBits))),
                                int(std::lround(by * (1 << kSubpixelBits))));
        }
        const cv::Point* data = points.data();
        const int count = int(points.size());
        cv::fillPoly(big, &data, &count, 1, cv::Scalar(polygon.value), cv::LINE_8, kSubpixelBits);
    }
    cv::Mat small;
    cv::resize(big, small, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(small, small, cv::Size(0, 0), kBlurSigma);

    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(kWidth, kHeight);
    for (int r = 0; r < kHeight; ++r)
        std::memcpy(image->pixels.data() + int64_t(r) * image->stride, small.ptr(r), size_t(kWidth));
    image->metadata.intrinsics = intrinsics;
    image->metadata.timestamp = timestamp;
    return image;
}

// An image of one grey value.
inline std::shared_ptr<CameraImage> uniformImage(uint8_t value, double timestamp)
{
    return renderPolygons({}, value, timestamp);
}

// The pixel of a camera-frame point through the zero-distortion pinhole.
inline Pixel project(const BVVector3<double>& p)
{
    return {kFocal * p.x / p.z + kWidth / 2.0, kFocal * p.y / p.z + kHeight / 2.0};
}

// A quad of 3-D corners (world coordinates) seen by a camera (camera from world).
inline Polygon projectQuad(const std::vector<BVVector3<double>>& corners, const Pose3d& cameraFromWorld,
                           uint8_t value)
{
    Polygon polygon{{}, value};
    for (const BVVector3<double>& c : corners)
        polygon.corners.push_back(project(cameraFromWorld * c));
    return polygon;
}

// The perpendicular distance of a point from the infinite line through p and q, pixels.
inline double distanceFromLine(double x, double y, Pixel p, Pixel q)
{
    const double dx = q.x - p.x;
    const double dy = q.y - p.y;
    return std::abs((x - p.x) * dy - (y - p.y) * dx) / std::sqrt(dx * dx + dy * dy);
}

inline Pose3d translation(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// A rotation by `angle` radians about the camera's y axis, then the translation.
inline Pose3d rotationY(double angle, double x, double y, double z)
{
    Pose3d pose = translation(x, y, z);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    pose.r(0, 0) = c;
    pose.r(0, 2) = s;
    pose.r(2, 0) = -s;
    pose.r(2, 2) = c;
    return pose;
}

} // namespace line_scene
