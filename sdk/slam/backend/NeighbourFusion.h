#pragma once

// Reconciling a new keyframe with the keyframes around it: its point landmarks are searched in
// each neighbour keyframe and the neighbours' landmarks in it, so that duplicate landmarks of one
// physical point are merged and missing observations added; the line counterpart offers line
// landmarks to the other side's segments. The neighbours are the keyframe's strongest covisible
// keyframes, each followed by its own strongest ones not yet listed. On the World's queue,
// without locks; nothing is kept between runs.

#include "slam/records/FrameId.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// The neighbour list of `keyframe` over covisibility table `kind` (0 points, 1 lines): up to
// triangulationNeighboursMono (World mode 1) or triangulationNeighbours first-order neighbours
// of weight at least minTriangulationCovisibility, strongest first, each followed by up to
// secondOrderNeighbours of its own neighbours of that weight that are not yet listed; a
// first-order neighbour already listed is not expanded again; the keyframe itself is never
// listed. `out` is replaced.
void gatherNeighbourKeyframes(const SparseConfig& config, const World& world, int kind,
                              const FrameId& keyframe, std::vector<FrameId>& out);

// The landmarks `keyframe` observes, fused into every neighbour in the map in list order (one
// candidate list serving them all, with what each fusion changed in it).
void fuseKeyframeLandmarksIntoNeighbours(const SparseConfig& config, const FrameId& keyframe,
                                         const std::vector<FrameId>& neighbours, World& world);

// The landmarks the neighbours observe, each once (the first neighbour's observation), fused into
// the keyframe in one request.
void fuseNeighbourLandmarksIntoKeyframe(const SparseConfig& config, const Frame& keyframe,
                                        const std::vector<FrameId>& neighbours, World& world);

// The stage body after the keyframe insertion (with neighbourFusionEnabled): with at least two
// keyframes in the map, the keyframe (with holdTriangulatedKeyframe the settled frame of the
// largest index instead; none: nothing) and its point neighbours fuse both ways.
void fuseWithNeighbourKeyframes(const SparseConfig& config, World& world, const FrameId& keyframe);

// The line landmarks `keyframe` observes, offered to every neighbour in the map.
void associateKeyframeLinesWithNeighbours(const SparseConfig& config, const FrameId& keyframe,
                                          const std::vector<FrameId>& neighbours, World& world);

// The line landmarks the neighbours observe, each once (the first neighbour's record), offered to
// the keyframe together.
void associateNeighbourLinesWithKeyframe(const SparseConfig& config, const Frame& keyframe,
                                         const std::vector<FrameId>& neighbours, World& world);

// The line stage body (with linesEnabled and lineNeighbourAssociation): the keyframe chosen as
// for the point fusion, its neighbours from the line table in landmark mode 2 (lines only), else
// from the point table, and both directions of the association.
void associateLinesWithNeighbourKeyframes(const SparseConfig& config, World& world,
                                          const FrameId& keyframe);

} // namespace slam
} // namespace bv
