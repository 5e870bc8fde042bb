/*
 * Fills the unknown nodes of a colour graph in place, working outward from the known ones through
 * an ordered queue. Each filled node raises the priority of its unknown neighbours, so values
 * computed earlier feed later means. The loop ends because a node becomes known at most once and
 * only that step queues more entries.
 */
#include "fast_propagation_inpainter.h"

#include <ntk/utils/debug.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace marv {

FastPropagationInpainter::FastPropagationInpainter() = default;

FastPropagationInpainter::~FastPropagationInpainter() = default;

bool FastPropagationInpainter::inpaint()
{
    const int num_color_channels = m_channels;
    ntk_assert(num_color_channels == 3, "Only color valued graphs are supported.");
    const int count = static_cast<int>(m_nodes.size());

    // (-known neighbours, node): the set's first entry is the most constrained node.
    using Key = std::pair<int, int>;
    std::set<Key> pending;
    // Relies on knownNeighborCount being filled in beforehand; nodes at zero can enter later, when
    // a neighbour becomes known.
    for (int n = 0; n < count; ++n) {
        if (!m_nodes[n].known && m_nodes[n].knownNeighborCount > 0)
            pending.insert(Key(-int(m_nodes[n].knownNeighborCount), n));
    }

    while (!pending.empty()) {
        const int n = pending.begin()->second;
        pending.erase(pending.begin());
        InpaintingNode& node = m_nodes[n];
        if (node.known)
            continue;
        float sum[3] = {0, 0, 0};
        // Counted afresh for the mean; the stored count only sets the order.
        int known = 0;
        for (const auto& edge : node.edges) {
            if (edge.first >= count || !m_nodes[edge.first].known)
                continue;
            for (int k = 0; k < 3; ++k)
                sum[k] += m_values[std::size_t(edge.first) * 3 + k];
            ++known;
        }
        if (known == 0)
            continue;
        for (int k = 0; k < 3; ++k)
            m_values[std::size_t(n) * 3 + k] = sum[k] / float(known);
        node.known = true;
        for (const auto& edge : node.edges) {
            if (edge.first >= count)
                continue;
            InpaintingNode& neighbor = m_nodes[edge.first];
            if (neighbor.known)
                continue;
            // The key contains the count, so the old entry must go before the count changes: a
            // node going from 2 to 3 leaves as (-2, n) and returns as (-3, n).
            pending.erase(Key(-int(neighbor.knownNeighborCount), edge.first));
            if (neighbor.knownNeighborCount < std::numeric_limits<std::uint16_t>::max())
                ++neighbor.knownNeighborCount;
            pending.insert(Key(-int(neighbor.knownNeighborCount), edge.first));
        }
    }
    return true;
}

} // namespace marv
