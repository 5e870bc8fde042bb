#include "calibration/live/ToneCurveCache.h"

#include "calibration/kernels/ToneCurves.h"

#include <map>
#include <mutex>
#include <utility>

namespace bv {

const std::vector<uint8_t>& toneLut10For(bool apply, int blackLevel)
{
    // Node-based: references to built curves stay valid while others are added.
    static std::mutex mutex;
    static std::map<std::pair<bool, int>, std::vector<uint8_t>> curves;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t>& curve = curves[{apply, blackLevel}];
    if (curve.empty())
        buildToneLut10(apply, blackLevel, curve);
    return curve;
}

} // namespace bv
