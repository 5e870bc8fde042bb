#pragma once

// Multi-label energy minimisation on a general graph of sites: data costs per site and label,
// smoothness costs per label pair scaled by a weight per neighbouring pair, minimised by alpha
// expansion (each move a minimum cut). Integer energies; totals are summed in 64 bits and an
// energy that the cut could not represent raises GCException instead of overflowing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class GCException : public std::runtime_error
{
public:
    explicit GCException(const std::string& message) : std::runtime_error(message) {}
};

class GCoptimizationGeneralGraph
{
public:
    using EnergyType = std::int64_t;

    // Every site starts at label 0. Throws GCException for counts below 1.
    GCoptimizationGeneralGraph(int numSites, int numLabels);

    // numSites * numLabels costs, site-major (cost of site s taking label l at s * numLabels + l).
    // Costs must not be negative.
    void setDataCost(const int* costs);
    // numLabels * numLabels costs (pair (a, b) at a * numLabels + b); V(a, a) must be 0 and
    // V(a, b) + V(b, c) >= V(a, c) for the expansion moves to be exact.
    void setSmoothCost(const int* costs);
    void setLabel(int site, int label);
    // Declares sites i and j neighbours with a non-negative weight; declaring a pair twice
    // counts it twice.
    void setNeighbors(int i, int j, int weight);

    // Alpha expansion: cycles over all labels, each label's best expansion move taken when it
    // lowers the energy, until a cycle changes nothing or `maxCycles` cycles ran (-1: no limit).
    // Returns the final energy.
    EnergyType expansion(int maxCycles = -1);
    // One expansion move on `label`: every site may switch to it; the best such labelling is
    // taken when it lowers the energy. Returns the energy afterwards.
    EnergyType alphaExpansion(int label);

    int whatLabel(int site) const;
    EnergyType computeEnergy() const;
    EnergyType computeEnergy(const std::vector<int>& labels) const;

    int numSites() const { return m_sites; }
    int numLabels() const { return m_labels; }

private:
    struct Neighbor
    {
        int i, j, weight;
    };
    void checkSite(int site) const;
    void checkLabel(int label) const;
    int data(int site, int label) const { return m_data.empty() ? 0 : m_data[size_t(site) * size_t(m_labels) + size_t(label)]; }
    int smooth(int a, int b) const { return m_smooth.empty() ? 0 : m_smooth[size_t(a) * size_t(m_labels) + size_t(b)]; }

    int m_sites;
    int m_labels;
    std::vector<int> m_data;
    std::vector<int> m_smooth;
    std::vector<int> m_current;
    std::vector<Neighbor> m_neighbors;
};
