/*
 * Flattens the block pointers of several inertial states into one tagged list, state by state.
 */
#include "slam/inertial/InertialStateBlocks.h"

namespace bv {
namespace slam {

void appendInertialStateBlocks(const InertialBlockSelection& selection,
                               const std::vector<InertialStateBlocks>& states,
                               std::vector<InertialBlockEntry>& list, bool skipBiasesAndGravity,
                               uint8_t tag)
{
    for (const InertialStateBlocks& state : states) {
        if (selection.includePose)
            list.push_back({state.pose, tag, kInertialPoseBlock});
        list.push_back({state.velocity, tag, kInertialVelocityBlock});
        // This flag overrides includeGravity. With poses selected, two states add 4 entries when
        // it is set (pose and velocity each) and 10 when it is not and gravity is selected.
        if (skipBiasesAndGravity)
            continue;
        list.push_back({state.gyroBias, tag, kInertialGyroBiasBlock});
        list.push_back({state.accelBias, tag, kInertialAccelBiasBlock});
        if (selection.includeGravity)
            list.push_back({state.gravity, tag, kInertialGravityBlock});
    }
}

} // namespace slam
} // namespace bv
