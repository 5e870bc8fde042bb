#pragma once

// The live-frame creation step, the World's frame callback: turns the World's frame input into
// the live frame slot. This is its least form: the previous live slot becomes the previous
// frame's slot and a new slot with a new frame takes the next FrameId of the current session;
// building the cameras, depth, biases and keypoints from the input is the front end's to add.

#include "slam/world/WorldTask.h"

namespace bv {
namespace slam {

// Throws std::invalid_argument for a null World.
void createLiveFrame(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
