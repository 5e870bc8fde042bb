/*
 * Does the per-frame copying and depth registration on planes the caller has already allocated.
 * Both functions assert the plane's type and that its rows are contiguous, because they address it
 * as one flat array.
 */
#include <marv/sensors/frame_assembly.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace ntk {

namespace {
constexpr int kDepthShift = 3; // packed depth = millimetres << 3
}

size_t copyRgbAsBgr(const void* rgb, size_t bytes, cv::Mat& bgrPlane)
{
    CV_Assert(bgrPlane.type() == CV_8UC3 && bgrPlane.isContinuous());
    const size_t planeBytes = bgrPlane.total() * bgrPlane.elemSize();
    // Dividing before multiplying drops a trailing partial pixel: 10 bytes give 9.
    const size_t copied = std::min(bytes / 3 * 3, planeBytes);
    std::memcpy(bgrPlane.data, rgb, copied);
    cv::cvtColor(bgrPlane, bgrPlane, cv::COLOR_RGB2BGR);
    return copied;
}

void registerDepthToColor(const uint16_t* packedDepth, const long* colorCoordinates, double scale,
                          cv::Mat& registered)
{
    CV_Assert(registered.type() == CV_16UC1 && registered.isContinuous());
    // Targets that no depth pixel reaches must read 0, not a value from an earlier frame.
    registered = cv::Scalar(0);
    const int width = registered.cols;
    const int height = registered.rows;
    auto* out = registered.ptr<uint16_t>();
    const size_t count = registered.total();
    for (size_t i = 0; i < count; ++i) {
        // A packed 8000 gives 1000 mm; 0 means no depth and is skipped.
        const auto millimetres = uint16_t(packedDepth[i] >> kDepthShift);
        if (millimetres == 0)
            continue;
        const int x = int(double(colorCoordinates[2 * i]) * scale);
        const int y = int(double(colorCoordinates[2 * i + 1]) * scale);
        // Mapped coordinates can fall outside the view, and this test keeps the write inside the
        // plane.
        if (x >= 0 && x < width && y >= 0 && y < height)
            out[size_t(y) * size_t(width) + size_t(x)] = millimetres;
    }
}

} // namespace ntk
