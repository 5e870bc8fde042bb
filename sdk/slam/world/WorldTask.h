#pragma once

// The shape of every operation on the sparse SLAM world: a callable taking the read-only
// configuration and the World. Tracker operations, per-frame and low-priority tasks, deferred
// completions of background jobs and the World's frame callback all have this form.

#include <functional>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

using WorldTask = std::function<void(const SparseConfig&, World*)>;

} // namespace slam
} // namespace bv
