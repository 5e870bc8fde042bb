#pragma once

// Mean-shift mode seeking over scene-coordinate votes: the votes that reach a forest leaf
// (points of the map, metres) become the few positions they cluster around. Each climb starts at
// a randomly drawn vote and moves to the kernel-weighted mean of all votes, round after round;
// the climbs' end points, with the number of votes that still had weight in their last round,
// are the modes. The seeker is deterministic: every call reseeds its generator with 0.
//
// Threads: a call touches only its arguments; calls on different result sets may run at once.

#include "reloc/forest/ForestRandom.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace bv::reloc {

template <typename Scalar, int Dim>
class ModeSeeker
{
public:
    using Vector = std::array<Scalar, Dim>;

    // One mode: the support (votes with a positive weight in the climb's last round) and the
    // position. Also the leaf record of a regression tree.
    struct Mode {
        uint32_t support = 0;
        Vector position{};
    };

    // The order of a result set: by support, then by position component by component; records
    // of equal support closer than about 1.09 mm (squared distance below the float epsilon,
    // 1.1920929e-6 m²) are equivalent, so a near-duplicate of a record already found is dropped.
    struct ModeOrder {
        bool operator()(const Mode& a, const Mode& b) const
        {
            if (a.support != b.support)
                return a.support < b.support;
            Scalar squared = 0;
            for (int k = 0; k < Dim; ++k) {
                const Scalar d = a.position[k] - b.position[k];
                squared += d * d;
            }
            if (squared < kSameModeSquaredDistance)
                return false;
            for (int k = 0; k < Dim; ++k) {
                if (a.position[k] != b.position[k])
                    return a.position[k] < b.position[k];
            }
            return false;
        }
    };

    using ModeSet = std::set<Mode, ModeOrder>;
    // The weight of vote (index, vote) for a climb at centre.
    using Kernel = std::function<Scalar(int32_t, const Vector&, const Vector&)>;

    static constexpr Scalar kSameModeSquaredDistance = Scalar(1.1920929e-6);

    // Empties modes and fills it with the end points of `starts` climbs of at most `maxRounds`
    // rounds each. A climb stops early once the norm of its centre (its distance from the
    // origin, not its step) is no longer above stopValue. With maxRounds 0 a climb keeps its
    // starting vote with support 0. No votes give no modes.
    static void findModes(const std::vector<Vector>& votes, uint32_t starts, uint32_t maxRounds,
                          Scalar stopValue, const Kernel& kernel, ModeSet& modes)
    {
        modes.clear();
        if (votes.empty())
            return;
        ForestEngine engine(0);
        const int64_t last = static_cast<int64_t>(votes.size()) - 1;
        for (uint32_t start = 0; start < starts; ++start) {
            Mode mode;
            mode.position = votes[static_cast<size_t>(uniformInteger(engine, 0, last))];
            if (maxRounds != 0) {
                Scalar stop = std::numeric_limits<Scalar>::max();
                for (uint32_t round = 0; stop > stopValue && round < maxRounds; ++round) {
                    Scalar weightSum = 0;
                    Vector weighted{};
                    mode.support = 0;
                    for (size_t j = 0; j < votes.size(); ++j) {
                        const Scalar w = kernel(static_cast<int32_t>(j), votes[j], mode.position);
                        weightSum += w;
                        for (int k = 0; k < Dim; ++k)
                            weighted[k] += w * votes[j][k];
                        if (w > 0)
                            ++mode.support;
                    }
                    Scalar norm = 0;
                    for (int k = 0; k < Dim; ++k) {
                        mode.position[k] = weighted[k] / weightSum;
                        norm += mode.position[k] * mode.position[k];
                    }
                    stop = std::sqrt(norm);
                }
            }
            modes.insert(mode);
        }
    }
};

using ModeSeeker3f = ModeSeeker<float, 3>;
using Mode = ModeSeeker3f::Mode;
using ScenePoint = ModeSeeker3f::Vector;

// The truncated Gaussian kernel: exp(coefficient · d²) for a vote within `cutoff` of the centre
// (d the Euclidean distance; a vote exactly at the cut-off keeps its weight), else 0.
ModeSeeker3f::Kernel gaussianVoteKernel(float cutoff, float coefficient);

// The kernel of leaf training for a bandwidth sigma (metres): cut-off 3 sigma, coefficient
// -0.5 / sigma².
ModeSeeker3f::Kernel gaussianVoteKernelForSigma(float sigma);

} // namespace bv::reloc
