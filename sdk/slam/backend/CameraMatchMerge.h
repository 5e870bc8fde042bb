#pragma once

// The live frame's combined matches from its camera records. A multi-camera live frame is
// tracked camera by camera, each record collecting its own point and line matches; the merge
// builds the live-frame slot's lists from them so that pose solving and the keyframe decision
// see every landmark at most once. Runs on the World's queue; no lock of its own.

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Rebuilds the live slot's four match lists and four counts from the live frame's camera
// records, in record order; records with the default role take no part. Within a record the
// point matches come before its rejected point matches (the same for lines), and the first
// occurrence of a landmark in that order wins: later occurrences are removed from the record's
// own lists (the rest keep their order) before the lists are appended to the slot's, and the
// record's counts are added to the slot's. When the last record that took part is not the
// reference camera, every record's lists are emptied and its counts zeroed afterwards; otherwise
// they keep their deduplicated content. The landmark sets are borrowed from the World's scratch
// pools and return empty. Without a live slot nothing happens; a slot without a frame or camera
// records ends with empty lists and zero counts. std::logic_error when the World has no scratch
// pools.
void mergeCameraMatches(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv
