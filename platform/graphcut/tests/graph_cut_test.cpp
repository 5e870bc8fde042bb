// Alpha expansion against brute force on small seeded problems, and the refusals of the kit.

#include <graphcut/graph_cut.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <random>

namespace {

// The plain inputs of one case, kept apart from the optimiser so that build can load them with any
// starting labelling. The two cost tables use the layouts that setDataCost and setSmoothCost read.
struct Problem
{
    int sites = 0, labels = 0;
    std::vector<int> data, smooth;
    struct Pair
    {
        int i, j, w;
    };
    std::vector<Pair> pairs;
};

// Random data costs 0..20, neighbours with weights 1..5 (some pairs twice), Potts (100 apart
// scaled down to 7) or truncated-linear smoothness.
Problem randomProblem(std::mt19937& rng, int sites, int labels, bool potts)
{
    Problem p;
    p.sites = sites;
    p.labels = labels;
    // The coin gives 0, 1 or 2, so about two in three site pairs become neighbours, and about one
    // in three of those are declared a second time.
    std::uniform_int_distribution<int> cost(0, 20), weight(1, 5), coin(0, 2);
    for (int i = 0; i < sites * labels; ++i)
        p.data.push_back(cost(rng));
    // Both tables satisfy the triangle inequality the expansion move relies on. The truncated one
    // gives 2 for labels one apart and 3 for labels two apart, and 2 + 2 >= 3.
    for (int a = 0; a < labels; ++a)
        for (int b = 0; b < labels; ++b)
            p.smooth.push_back(a == b ? 0 : potts ? 7 : std::min(2 * std::abs(a - b), 3));
    for (int i = 0; i < sites; ++i)
        for (int j = i + 1; j < sites; ++j)
            if (coin(rng) > 0) {
                p.pairs.push_back({i, j, weight(rng)});
                // The repeat is reversed and draws its own weight, so it checks that both
                // declarations count and that the order of the sites does not matter.
                if (coin(rng) == 0)
                    p.pairs.push_back({j, i, weight(rng)});
            }
    return p;
}

GCoptimizationGeneralGraph build(const Problem& p, const std::vector<int>& labels)
{
    GCoptimizationGeneralGraph g(p.sites, p.labels);
    g.setDataCost(p.data.data());
    g.setSmoothCost(p.smooth.data());
    for (int s = 0; s < p.sites; ++s)
        g.setLabel(s, labels[size_t(s)]);
    for (const auto& pair : p.pairs)
        g.setNeighbors(pair.i, pair.j, pair.w);
    return g;
}

// Every labelling, by counting in base `labels`.
std::int64_t globalMinimum(const GCoptimizationGeneralGraph& g)
{
    std::vector<int> labels(size_t(g.numSites()), 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    while (true) {
        best = std::min(best, g.computeEnergy(labels));
        int s = 0;
        // Site 0 is the fastest digit: a digit that reaches the label count returns to 0 and
        // carries to the next site. With two sites and three labels, (2, 0) is followed by (0, 1).
        // A carry past the last site means every labelling was seen.
        while (s < g.numSites() && ++labels[size_t(s)] == g.numLabels())
            labels[size_t(s++)] = 0;
        if (s == g.numSites())
            return best;
    }
}

// The best energy among all moves that switch any subset of sites to `alpha`.
std::int64_t bestExpansion(const GCoptimizationGeneralGraph& g, const std::vector<int>& current, int alpha)
{
    std::int64_t best = g.computeEnergy(current);
    // Each bit of the mask decides whether one site switches, and mask 0 keeps them all. The shift
    // needs fewer sites than unsigned has bits; the tests use at most 6, which gives 64 masks.
    for (unsigned mask = 0; mask < (1u << g.numSites()); ++mask) {
        std::vector<int> labels = current;
        for (int s = 0; s < g.numSites(); ++s)
            if (mask & (1u << s))
                labels[size_t(s)] = alpha;
        best = std::min(best, g.computeEnergy(labels));
    }
    return best;
}

TEST(GraphCut, everyExpansionMoveIsTheBestMove)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        // Sites run from 2 to 6 and labels from 2 to 3, small enough to enumerate. Every third
        // trial uses the truncated-linear costs instead of Potts.
        const int sites = 2 + trial % 5, labels = 2 + trial % 2;
        const Problem p = randomProblem(rng, sites, labels, trial % 3 != 0);
        std::vector<int> start(static_cast<size_t>(sites));
        for (int& l : start)
            l = int(rng() % unsigned(labels));
        GCoptimizationGeneralGraph g = build(p, start);
        // The second cycle starts from labels the first has already improved, so it also covers
        // moves with little or nothing left to gain.
        for (int cycle = 0; cycle < 2; ++cycle)
            for (int alpha = 0; alpha < labels; ++alpha) {
                std::vector<int> current(static_cast<size_t>(sites));
                for (int s = 0; s < sites; ++s)
                    current[size_t(s)] = g.whatLabel(s);
                const std::int64_t before = g.computeEnergy();
                // This has to be computed before the move, which may change g. It evaluates
                // candidate labellings through the const computeEnergy and leaves g as it was.
                const std::int64_t expected = bestExpansion(g, current, alpha);
                const std::int64_t after = g.alphaExpansion(alpha);
                EXPECT_EQ(after, expected) << "trial " << trial << " alpha " << alpha;
                EXPECT_LE(after, before);
                // Recomputing from the stored labels shows that the returned energy belongs to the
                // labelling actually kept.
                EXPECT_EQ(after, g.computeEnergy());
            }
    }
}

TEST(GraphCut, twoLabelsReachTheMinimumAndPottsStaysWithinTwice)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        const int sites = 2 + trial % 5;
        const Problem binary = randomProblem(rng, sites, 2, true);
        GCoptimizationGeneralGraph g = build(binary, std::vector<int>(size_t(sites), 0));
        // From all zeros, a move on label 1 can reach every two-label assignment, so a single move
        // must find the global minimum. globalMinimum does not depend on the current labels, so
        // the evaluation order of the two arguments does not matter.
        EXPECT_EQ(g.alphaExpansion(1), globalMinimum(g)) << "trial " << trial;

        const Problem potts = randomProblem(rng, sites, 3, true);
        GCoptimizationGeneralGraph h = build(potts, std::vector<int>(size_t(sites), 0));
        const std::int64_t energy = h.expansion(-1);
        // For Potts costs, a labelling that no expansion move improves is known to cost at most
        // twice the minimum.
        EXPECT_LE(energy, 2 * globalMinimum(h)) << "trial " << trial;
        // Converged: no single move helps any more.
        for (int alpha = 0; alpha < 3; ++alpha)
            EXPECT_EQ(h.alphaExpansion(alpha), energy);
    }
}

TEST(GraphCut, refusesWhatItCannotRepresent)
{
    EXPECT_THROW(GCoptimizationGeneralGraph(0, 2), GCException);
    GCoptimizationGeneralGraph g(3, 2);
    // With 3 sites and 2 labels the valid indices are 0 to 2 and 0 to 1, so site 3 and label 2 are
    // the first values past each end.
    EXPECT_THROW(g.setLabel(3, 0), GCException);
    EXPECT_THROW(g.setLabel(0, 2), GCException);
    EXPECT_THROW(g.setNeighbors(0, 5, 1), GCException);
    EXPECT_THROW(g.whatLabel(-1), GCException);
    // Costs too large for the cut's integer capacities: an error, not an overflow.
    const int huge[6] = {0, INT_MAX, 0, INT_MAX, 0, INT_MAX};
    g.setDataCost(huge);
    const int smooth[4] = {0, 100, 100, 0};
    g.setSmoothCost(smooth);
    // Starting every site on its expensive label makes the first move, to label 0, need a capacity
    // of INT_MAX per site. The first site just fits, and the second pushes the total over the
    // limit.
    for (int s = 0; s < 3; ++s)
        g.setLabel(s, 1);
    EXPECT_EQ(g.computeEnergy(), 3ll * INT_MAX); // summed in 64 bits
    EXPECT_THROW(g.expansion(2), GCException);
    // Non-metric smoothness makes a move non-submodular.
    GCoptimizationGeneralGraph h(2, 3);
    // Going from label 0 to 2 costs 10 directly but only 1 + 1 through label 1. With the sites at
    // 0 and 2 and alpha 1, the edge weight is 1 + 1 - 10 - 0 = -8, which the move refuses.
    const int bad[9] = {0, 1, 10, 1, 0, 1, 10, 1, 0};
    h.setSmoothCost(bad);
    h.setLabel(0, 0);
    h.setLabel(1, 2);
    h.setNeighbors(0, 1, 1);
    EXPECT_THROW(h.alphaExpansion(1), GCException);
}

} // namespace
