/*
 * Traces rays from the rectified pinhole camera back into the fisheye camera to fill a coarse grid
 * of source positions, then produces the rectified pixels on the CPU from that grid. buildWarpGrid
 * must run before rectifyImageCpu, which takes the grid and both image sizes from the model.
 */
#include "calibration/preprocess/RectifiedCameraModel.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Beyond this angle from the optical axis (radians) a fisheye model is no longer trusted: its
// polynomial may fold back on itself.
constexpr double kMaxRayAngle = 1.7;

KannalaBrandtModel modelOf(const KV::KBIntrinsics& k)
{
    return {k.getFx(), k.getFy(), k.getCx(), k.getCy(), k.getK1(), k.getK2(), k.getK3(), k.getK4()};
}

} // namespace

RectifiedCameraModel::RectifiedCameraModel() : rotation(Pose3d::identity())
{
    // NaN marks the pose as not set until the rig stores one.
    for (float& value : pose)
        value = std::numeric_limits<float>::quiet_NaN();
}

WarpGridView RectifiedCameraModel::gridView() const
{
    WarpGridView view;
    view.nodes = grid.data();
    view.columns = gridColumns;
    view.rows = gridRows;
    // The last node lies on the far edge, not on the last pixel: a width of 640 with 64 columns
    // gives steps of 640 / 63, about 10.16 pixels, and pixel 639 still falls inside the last cell.
    // The view points into grid and is valid only until that is reassigned.
    view.stepX = gridColumns > 1 ? float(target.width) / float(gridColumns - 1) : 1.0f;
    view.stepY = gridRows > 1 ? float(target.height) / float(gridRows - 1) : 1.0f;
    return view;
}

void buildWarpGrid(RectifiedCameraModel& model, std::int32_t columns, std::int32_t rows,
                   const KV::KBIntrinsics& fisheye, const KV::Intrinsics& target)
{
    model.fisheye = fisheye;
    model.target = target;
    // At least two nodes per axis keep the divisions by columns − 1 and rows − 1 below from
    // dividing by zero.
    model.gridColumns = std::max(columns, 2);
    model.gridRows = std::max(rows, 2);
    // Every node starts as NaN, so those skipped in the loop stay marked as having no source.
    model.grid.assign(size_t(model.gridColumns) * size_t(model.gridRows) * 2,
                      std::numeric_limits<float>::quiet_NaN());
    const KannalaBrandtModel kb = modelOf(fisheye);
    const Pose3d& r = model.rotation;
    for (std::int32_t j = 0; j < model.gridRows; ++j)
        for (std::int32_t i = 0; i < model.gridColumns; ++i) {
            const double x = double(i) * target.width / double(model.gridColumns - 1);
            const double y = double(j) * target.height / double(model.gridRows - 1);
            // The ray in the rectified frame, then in the raw camera (rotation transposed).
            const double rx = (x - target.cx) / target.fx, ry = (y - target.cy) / target.fy;
            // The ray's third component is 1, which is why the last term of each sum has no
            // factor.
            const double cx = r.r(0, 0) * rx + r.r(1, 0) * ry + r.r(2, 0);
            const double cy = r.r(0, 1) * rx + r.r(1, 1) * ry + r.r(2, 1);
            const double cz = r.r(0, 2) * rx + r.r(1, 2) * ry + r.r(2, 2);
            // Written as a negated comparison so that a NaN angle is skipped too. The limit of 1.7
            // radians is about 97 degrees, so rays slightly behind the image plane still count.
            if (!(std::atan2(std::sqrt(cx * cx + cy * cy), cz) <= kMaxRayAngle))
                continue;
            float* node = model.grid.data() + 2 * (size_t(j) * size_t(model.gridColumns) + size_t(i));
            projectKannalaBrandt(kb, cx, cy, cz, node[0], node[1]);
        }
}

void rectifyImageCpu(const RectifiedCameraModel& model, const std::uint8_t* source,
                     std::int64_t sourceStride, std::int32_t sourceWidth,
                     std::int32_t sourceHeight, std::uint8_t* target, std::int64_t targetStride)
{
    const WarpGridView view = model.gridView();
    // Grid positions are in pixels of the calibrated fisheye image. A 640-pixel-wide source of a
    // 1280-pixel-wide calibration gives a scale of 0.5.
    const float scaleX = float(sourceWidth) / float(model.fisheye.getWidth());
    const float scaleY = float(sourceHeight) / float(model.fisheye.getHeight());
    // Each block writes only its own rows, so no lock is needed. The captures by reference require
    // that the call returns only after the last block has finished.
    cxx_dispatch_apply(0, model.target.height, cxx_dispatch_get_global_queue(),
                       [&](std::uint64_t begin, std::uint64_t end, std::uint64_t) {
                           for (std::int32_t y = std::int32_t(begin); y < std::int32_t(end); ++y) {
                               std::uint8_t* row = target + std::int64_t(y) * targetStride;
                               for (std::int32_t x = 0; x < model.target.width; ++x)
                                   row[x] = rectifyPixel(view, source, sourceStride, sourceWidth,
                                                         sourceHeight, scaleX, scaleY, x, y);
                           }
                       });
}
