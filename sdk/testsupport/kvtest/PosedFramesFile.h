#pragma once

// The frame list the Open3D comparison scripts read: one line a frame, the colour and depth image
// paths, then the camera-to-world pose as its 4x4 matrix row by row.

#include "base/geometry/Pose3.h"

#include <ostream>
#include <string>

namespace kvtest {

// Writes one frame's line (at the stream's precision), ending it.
inline void writePosedFrameLine(std::ostream& out, const std::string& colourPath, const std::string& depthPath,
                                const Pose3f& cameraToWorld)
{
    out << colourPath << ' ' << depthPath;
    const BVVector3<float> t = cameraToWorld.translation();
    const float translation[3] = {t.x, t.y, t.z};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            out << ' ' << double(cameraToWorld.r(row, column));
        out << ' ' << double(translation[row]);
    }
    out << " 0 0 0 1\n";
}

} // namespace kvtest
