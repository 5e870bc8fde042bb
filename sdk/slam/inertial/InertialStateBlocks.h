#pragma once

// The parameter blocks of one frame's inertial state in the sliding window, and the listing of
// those blocks that the window's marginalisation works through. The blocks are plain double
// arrays owned by the window: pose 7 (the Se3Pose layout), velocity 3, gyroscope bias 3,
// accelerometer bias 3, gravity 3. The bias and gravity blocks are the frame's own or blocks the
// whole window shares, as the window decides.

#include "slam/window/WindowCovariance.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// Kinds of inertial blocks, in the order a state lists them.
enum InertialBlockKind : int32_t {
    kInertialPoseBlock = 0,
    kInertialVelocityBlock = 1,
    kInertialGyroBiasBlock = 2,
    kInertialAccelBiasBlock = 3,
    kInertialGravityBlock = 4,
};

// One frame's inertial state: its five blocks in kind order.
struct InertialStateBlocks {
    double* pose = nullptr;
    double* velocity = nullptr;
    double* gyroBias = nullptr;
    double* accelBias = nullptr;
    double* gravity = nullptr;
};

// One entry of a block list: the block, the caller's tag byte (stored unchanged, the queried flag
// of the window's covariance list) and the kind. The window's covariance list is such a list.
using InertialBlockEntry = CovarianceBlockEntry;

// Which optional blocks take part, for every state alike.
struct InertialBlockSelection {
    bool includePose = true;
    bool includeGravity = true;
};

// Appends the blocks of each state in order to list, each tagged with tag: the pose when
// selected, the velocity, then (unless skipBiasesAndGravity) the gyroscope and accelerometer
// biases and the gravity when selected. Blocks are listed as given, shared ones once per state.
void appendInertialStateBlocks(const InertialBlockSelection& selection,
                               const std::vector<InertialStateBlocks>& states,
                               std::vector<InertialBlockEntry>& list, bool skipBiasesAndGravity,
                               uint8_t tag);

} // namespace slam
} // namespace bv
