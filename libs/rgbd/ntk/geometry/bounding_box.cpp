#include "bounding_box.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/file_storage.h>

#include <opencv2/core.hpp>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <string>

namespace ntk {

namespace {

// Side of the box made from a single point.
constexpr float kPointBoxSize = 1e-5f;

// Grows [low, low + size] to contain p; NaN compares false and leaves the axis as it is.
void extendAxis(float& low, float& size, float p)
{
    const float high = std::max(low + size, p);
    low = std::min(low, p);
    size = high - low;
}

} // namespace

void Box3f::extend(const cv::Point3f& p)
{
    if (isEmpty()) {
        x = p.x;
        y = p.y;
        z = p.z;
        width = height = depth = kPointBoxSize;
        return;
    }
    extendAxis(x, width, p.x);
    extendAxis(y, height, p.y);
    extendAxis(z, depth, p.z);
}

BoundingBox computeBoundingBox(const std::vector<cv::Point3f>& points)
{
    BoundingBox result;
    for (const cv::Point3f& p : points)
        result.box.extend(p);
    return result;
}

BoundingBox loadBoundingBox(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        ntk_throw_exception("Could not find bounding box file.");
    cv::FileStorage storage;
    openFileStorageForReading(storage, path);
    cv::Mat stored(2, 3, CV_32F);
    try {
        readFileStorageField(storage, "bounding_box", stored);
    } catch (...) {
        rethrowAsNtkException(path);
    }
    // Only a 2x3 matrix describes a box; its elements are taken as floats whatever their type.
    if (stored.rows != 2 || stored.cols != 3 || stored.channels() != 1)
        ntk_throw_exception("Could not read field bounding_box from yml file.");
    cv::Mat1f values;
    stored.convertTo(values, CV_32F);

    BoundingBox result;
    result.box = Box3f(values(0, 0), values(0, 1), values(0, 2), values(1, 0), values(1, 1), values(1, 2));
    return result;
}

} // namespace ntk
