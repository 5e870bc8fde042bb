/*
 * Assigns one label to each site so that the sum of data costs and weighted smoothness costs falls
 * step by step. The setters fill the cost tables, the neighbour list and the current labelling;
 * expansion then runs alphaExpansion for each label in turn, and each run solves the choice
 * between keeping and switching as a minimum cut in the maxflow library. Moves read and replace
 * the same current labelling. Costs and neighbours belong in place before the first move, because
 * a cost table that was not set counts as zero.
 */
#include "graph_cut.h"

#include <maxflow.h>

#include <algorithm>
#include <limits>

namespace {

using Graph = maxflow::Graph<int, int, int>;
using Energy = GCoptimizationGeneralGraph::EnergyType;
constexpr Energy kMaxCapacity = std::numeric_limits<int>::max();

// Passed to the graph as its error callback; throwing means control does not return to the library
// after a failure.
void graphError(const char* message)
{
    throw GCException(std::string("Graph cut: ") + message);
}

// A capacity of the cut graph; the sum of all of them bounds the flow.
int capacity(Energy value, Energy& total)
{
    if (value < 0 || value > kMaxCapacity)
        throw GCException("Graph cut: an energy term does not fit the cut's integer capacities.");
    // Both operands are at most kMaxCapacity here, so the 64-bit sum cannot overflow before the
    // check below.
    total += value;
    if (total > kMaxCapacity)
        throw GCException("Graph cut: the energy of an expansion move does not fit the cut's integer capacities.");
    return int(value);
}

} // namespace

GCoptimizationGeneralGraph::GCoptimizationGeneralGraph(int numSites, int numLabels)
    : m_sites(numSites), m_labels(numLabels)
{
    if (numSites < 1 || numLabels < 1)
        throw GCException("Graph cut: at least one site and one label are needed.");
    m_current.assign(size_t(numSites), 0);
}

void GCoptimizationGeneralGraph::checkSite(int site) const
{
    if (site < 0 || site >= m_sites)
        throw GCException("Graph cut: site " + std::to_string(site) + " out of range.");
}

void GCoptimizationGeneralGraph::checkLabel(int label) const
{
    if (label < 0 || label >= m_labels)
        throw GCException("Graph cut: label " + std::to_string(label) + " out of range.");
}

void GCoptimizationGeneralGraph::setDataCost(const int* costs)
{
    m_data.assign(costs, costs + size_t(m_sites) * size_t(m_labels));
    if (std::any_of(m_data.begin(), m_data.end(), [](int c) { return c < 0; }))
        throw GCException("Graph cut: negative data cost.");
}

void GCoptimizationGeneralGraph::setSmoothCost(const int* costs)
{
    m_smooth.assign(costs, costs + size_t(m_labels) * size_t(m_labels));
    if (std::any_of(m_smooth.begin(), m_smooth.end(), [](int c) { return c < 0; }))
        throw GCException("Graph cut: negative smoothness cost.");
}

void GCoptimizationGeneralGraph::setLabel(int site, int label)
{
    checkSite(site);
    checkLabel(label);
    m_current[size_t(site)] = label;
}

void GCoptimizationGeneralGraph::setNeighbors(int i, int j, int weight)
{
    checkSite(i);
    checkSite(j);
    if (weight < 0)
        throw GCException("Graph cut: negative neighbour weight.");
    // A self-pair or a zero weight is accepted but not stored, so it adds neither energy nor an
    // edge to the cut.
    if (i != j && weight > 0)
        m_neighbors.push_back({i, j, weight});
}

int GCoptimizationGeneralGraph::whatLabel(int site) const
{
    checkSite(site);
    return m_current[size_t(site)];
}

GCoptimizationGeneralGraph::EnergyType GCoptimizationGeneralGraph::computeEnergy() const
{
    return computeEnergy(m_current);
}

GCoptimizationGeneralGraph::EnergyType GCoptimizationGeneralGraph::computeEnergy(const std::vector<int>& labels) const
{
    Energy energy = 0;
    for (int s = 0; s < m_sites; ++s)
        energy += data(s, labels[size_t(s)]);
    // The weight is widened before the multiplication, so the product is formed in 64 bits. The
    // labels index the smoothness table unchecked and must lie in range.
    for (const Neighbor& n : m_neighbors)
        energy += Energy(n.weight) * smooth(labels[size_t(n.i)], labels[size_t(n.j)]);
    return energy;
}

GCoptimizationGeneralGraph::EnergyType GCoptimizationGeneralGraph::alphaExpansion(int alpha)
{
    checkLabel(alpha);
    // Binary choice per site: 0 (source side) keeps the current label, 1 (sink side) takes alpha.
    // Unary terms go to the terminal edges, pair terms A B / C D (keep-keep, keep-alpha, ...) to
    // unaries plus one edge of weight B + C - A - D >= 0.
    std::vector<Energy> keep(static_cast<size_t>(m_sites)), take(static_cast<size_t>(m_sites));
    for (int s = 0; s < m_sites; ++s) {
        keep[size_t(s)] = data(s, m_current[size_t(s)]);
        take[size_t(s)] = data(s, alpha);
    }
    struct Edge
    {
        int p, q;
        Energy weight;
    };
    std::vector<Edge> edges;
    for (const Neighbor& n : m_neighbors) {
        // Example with Potts cost 7, weight 2, labels 0 and 1, alpha 2: a = b = c = 14 and d = 0.
        // Site i's take gains 0, site j's take gains -14 and the edge weighs 14. If both switch,
        // the pair costs 14 - 14 = 0; if only j switches, it costs 14 - 14 + 14 = 14.
        const int fp = m_current[size_t(n.i)], fq = m_current[size_t(n.j)];
        const Energy a = Energy(n.weight) * smooth(fp, fq);
        const Energy b = Energy(n.weight) * smooth(fp, alpha);
        const Energy c = Energy(n.weight) * smooth(alpha, fq);
        const Energy d = Energy(n.weight) * smooth(alpha, alpha);
        // E = A + (C - A) x_p + (D - C) x_q + (B + C - A - D) (1 - x_p) x_q
        take[size_t(n.i)] += c - a;
        take[size_t(n.j)] += d - c;
        const Energy w = b + c - a - d;
        // A cut cannot hold a negative edge. The throw comes before m_current is touched, so the
        // labelling survives a refused move.
        if (w < 0)
            throw GCException("Graph cut: the smoothness costs are not a metric; the expansion move is not submodular.");
        if (w > 0)
            edges.push_back({n.i, n.j, w});
    }
    Graph graph(m_sites, int(edges.size()) + 1, graphError);
    graph.add_node(m_sites);
    Energy total = 0;
    for (int s = 0; s < m_sites; ++s) {
        // Shift both terminal costs to be non-negative; the shift is the same for every cut.
        const Energy low = std::min(keep[size_t(s)], take[size_t(s)]);
        // The source edge is cut when the site lands on the sink side, so it carries the cost of
        // taking alpha, and the sink edge carries the cost of keeping. With keep 5 and take -3,
        // low is -3 and the capacities are 0 and 8.
        graph.add_tweights(s, capacity(take[size_t(s)] - low, total), capacity(keep[size_t(s)] - low, total));
    }
    for (const Edge& e : edges)
        graph.add_edge(e.p, e.q, capacity(e.weight, total), 0);
    graph.maxflow();

    std::vector<int> proposal = m_current;
    for (int s = 0; s < m_sites; ++s)
        if (graph.what_segment(s) == Graph::SINK)
            proposal[size_t(s)] = alpha;
    const Energy before = computeEnergy(m_current);
    const Energy after = computeEnergy(proposal);
    // The strict comparison leaves the labelling alone on a tie, so labellings of equal energy
    // cannot alternate and keep expansion running.
    if (after < before) {
        m_current.swap(proposal);
        return after;
    }
    return before;
}

GCoptimizationGeneralGraph::EnergyType GCoptimizationGeneralGraph::expansion(int maxCycles)
{
    Energy energy = computeEnergy();
    // With no limit the loop still ends: every cycle that continues has lowered an integer energy
    // that cannot fall below zero. A limit of 0 returns the current energy without a move.
    for (int cycle = 0; maxCycles < 0 || cycle < maxCycles; ++cycle) {
        const Energy start = energy;
        for (int alpha = 0; alpha < m_labels; ++alpha)
            energy = alphaExpansion(alpha);
        if (energy >= start)
            break;
    }
    return energy;
}
