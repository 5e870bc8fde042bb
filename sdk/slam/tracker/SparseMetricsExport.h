#pragma once

// The sparse tracker's metrics: what a run recorded in the World's registry and what the map
// holds, copied into a caller's registry or summarised as histogram statistics, as the
// configuration's enabled-flag list asks. The tracker runs it as a World task, so it never reads
// the World while another task changes it.

class MetricsRegistry;

namespace bv {

struct SparseConfig;

namespace slam {
class World;
}

// Empties `out`, then fills it from the World. Missing World entries are skipped, except the
// double series of metrics 1011, 1012, 1013 and 1183, which are created empty in the World when
// absent and exported empty. The World's statistics record 1010 has its statistics recomputed
// in place.
void exportSparseMetrics(const SparseConfig& config, slam::World& world, ::MetricsRegistry& out);

} // namespace bv
