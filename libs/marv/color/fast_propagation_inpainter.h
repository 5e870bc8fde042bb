#pragma once

// marv::FastPropagationInpainter: the graph inpainter that spreads known colours into a patch
// by averaging, most constrained vertex first.

#include <marv/mesh/graph_inpainter.h>

namespace marv {

// Unknown nodes with at least one known neighbour wait in an ordered set (most known neighbours
// first, then the lowest node index). The first one takes the mean of its known neighbours'
// values and becomes known; each unknown neighbour of it then counts one more known neighbour
// and is (re)queued. Edge weights are not read. Nodes without a path to a known node stay
// unknown. Only three-channel (colour) graphs are supported.
class FastPropagationInpainter : public GraphInpainter
{
public:
    FastPropagationInpainter();
    ~FastPropagationInpainter() override;

    bool inpaint() override;
};

} // namespace marv
