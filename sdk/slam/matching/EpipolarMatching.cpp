#include "slam/matching/EpipolarMatching.h"

#include "features/lsh/LshIndex.h"
#include "features/lsh/ParamMap.h"
#include "features/matching/HammingDistance.h"
#include "slam/geometry/CameraPair.h"
#include "slam/geometry/TwoViewMatrices.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/matching/TwoViewRotationBins.h"

#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace epipolar_detail {

constexpr size_t kDescriptorBytes = 32;
constexpr uint32_t kNoDistance = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kNone = KeypointPairMatch::kNone;
// A candidate closer to the epipole than 10 × √(its scale value) pixels (squared: 100 × s) says
// little about depth and is passed over, unless a second camera fixes the depth.
constexpr double kEpipoleExclusionSquared = 100.0;
// The descriptor index's search: buckets visited per query, nearest first.
constexpr int32_t kIndexChecks = 32;
// Octave bounds of a grid query that admit every octave.
constexpr int32_t kAnyMinOctave = -1;
constexpr int32_t kAnyMaxOctave = -1;

// Below this many candidate tests (queries × candidates) the exhaustive scan stays on the
// caller: handing runs to the queue's workers costs more than it saves.
constexpr uint64_t kParallelExhaustiveTests = 256 * 1024;
// Queries a thread scans at a time: runs are taken one at a time by whichever thread is free.
constexpr size_t kExhaustiveRunQueries = 32;
// Below this many queries the grid search stays on the caller (a query costs a few
// microseconds); from there runs of kGridRunQueries queries go to the queue's workers.
constexpr size_t kParallelGridQueries = 256;
constexpr size_t kGridRunQueries = 32;
// Relative margin of the band pre-test: a candidate whose line residual exceeds the band times the
// line norm by this much cannot pass the exact test (residual / norm < band), whose rounding is
// below 1e-15 relative, so it is rejected without the division.
constexpr double kBandRejectMargin = 1e-9;

// States of a candidate in the exhaustive scan (bit flags).
constexpr uint8_t kCandidateExcluded = 1;
constexpr uint8_t kCandidateNearEpipole = 2; // rejected unless the query has a second camera

enum class Strategy { Exhaustive, Grid, Indexed };

bool isExcluded(const KeypointExclusion& bits, size_t k)
{
    return !bits.empty() && bits.at(k);
}

// Whether keypoint k of a record has a second-camera partner.
template <typename Record>
bool hasSecondCameraMatch(const Record& r, size_t k)
{
    const std::vector<KeyPoint>& partners = r.detectedKeypoints.secondaryKeypoints;
    return r.cameraKind == 2 && k < partners.size() && partners[k].size > 0.0f;
}

// The running best and second-best candidate of one query.
struct Ranking {
    uint32_t best = kNoDistance;
    uint32_t second = kNoDistance;
    uint64_t bestIndex = kNone;
    uint64_t secondIndex = kNone;
};

// The second image's keypoints as the exhaustive scan reads them: one array per field, the values
// exactly those the candidate test computes from the keypoint.
struct CandidateColumns {
    std::vector<double> x, y, band;
    std::vector<uint8_t> state;
};

// A query's epipolar line in the second image (a x + b y + c = 0), the norm of (a, b), and
// whether the query has a second-camera partner.
struct QueryLine {
    Eigen::Vector3d line = Eigen::Vector3d::Zero();
    double norm = 0.0;
    bool stereo = false;
};

// What the candidates of every query are tested against.
template <typename Record>
class EpipolarSearch
{
public:
    EpipolarSearch(const KeypointMatchParams& params, const Record& a, const Record& b,
                   const KeypointExclusion& excludedB)
        : m_params(params), m_a(a), m_b(b), m_setA(a.detectedKeypoints),
          m_setB(b.detectedKeypoints), m_excludedB(excludedB),
          m_taken(b.detectedKeypoints.keypoints.size(), false)
    {
        fundamentalFromPoses(search_access::worldFromCamera(a), search_access::worldFromCamera(b),
                             a.primaryIntrinsics, b.primaryIntrinsics, m_fundamental);
        m_epipole = projectCameraCentre(search_access::worldFromCamera(a),
                                        search_access::worldFromCamera(b), b.primaryIntrinsics);
        m_histogram.fill(0);
    }

    // Query i's epipolar line in b, and whether it has a second-camera partner.
    QueryLine queryLine(size_t i) const
    {
        const KeyPoint& q = m_setA.keypoints[i];
        QueryLine l;
        l.line = applyToHomogeneousPoint(m_fundamental, ImagePoint(q.x, q.y));
        l.norm = std::sqrt(l.line.x() * l.line.x() + l.line.y() * l.line.y());
        l.stereo = hasSecondCameraMatch(m_a, i);
        return l;
    }

    // Whether keypoint j of b (an index of b's keypoints) lies where the query of line l may
    // take it: away from the epipole, unless one of the two has a second-camera partner, and
    // closer to the line than `band` pixels.
    bool admits(const QueryLine& l, size_t j, float band) const
    {
        const KeyPoint& c = m_setB.keypoints[j];
        if (!l.stereo && !hasSecondCameraMatch(m_b, j)) {
            const double dx = m_epipole.x() - c.x;
            const double dy = m_epipole.y() - c.y;
            if (kEpipoleExclusionSquared * double(c.levelScale) > dx * dx + dy * dy)
                return false;
        }
        const double distance =
            std::abs(l.line.x() * c.x + l.line.y() * c.y + l.line.z()) / l.norm;
        return distance < double(band);
    }

    // Sets up query i: its epipolar line in b.
    void beginQuery(size_t i)
    {
        m_query = i;
        m_current = queryLine(i);
        m_ranking = Ranking{};
    }
    const Eigen::Vector3d& line() const { return m_current.line; }
    const KeypointSet& querySet() const { return m_setA; }
    float queryScale() const { return m_setA.keypoints[m_query].levelScale; }

    // Offers candidate j at descriptor distance d (computed here when d is kNoDistance) with the
    // band half-width `band` in pixels.
    void offer(size_t j, float band, uint32_t d = kNoDistance)
    {
        if (isExcluded(m_excludedB, j) || m_taken.at(j))
            return;
        if (!admits(m_current, j, band))
            return;
        const KeyPoint& c = m_setB.keypoints[j];
        if (d == kNoDistance)
            d = hammingDistance(m_setA.descriptors[m_query].data(), m_setB.descriptors.at(j).data(),
                                kDescriptorBytes);
        if (d < m_ranking.best) {
            m_ranking.second = m_ranking.best;
            m_ranking.secondIndex = m_ranking.bestIndex;
            m_ranking.best = d;
            m_ranking.bestIndex = j;
            if (!m_params.allowReuse)
                m_taken[j] = true;
            if (m_params.checkRotation)
                ++m_histogram[size_t(two_view::rotationBin(m_setA.keypoints[m_query], c,
                                                           m_params.useSecondOrientation))];
        } else if (d < m_ranking.second) {
            m_ranking.second = d;
            m_ranking.secondIndex = j;
        }
    }

    // Decides query i and appends its match when accepted.
    void endQuery(std::vector<KeypointPairMatch>& matches) const
    {
        const Ranking& r = m_ranking;
        if (r.bestIndex == kNone || r.best > m_params.distanceLimit)
            return;
        if (r.secondIndex != kNone && !(m_params.ratio > float(r.best) / float(r.second)))
            return;
        matches.push_back({m_query, r.bestIndex, r.best});
    }

    // The exhaustive scan's table of b's keypoints: position, band s_j × bandFactor, and whether
    // the candidate is excluded or lies near the epipole without a second-camera partner. The
    // exclusion set must cover b's keypoints.
    CandidateColumns candidateColumns() const
    {
        const size_t n = m_setB.keypoints.size();
        CandidateColumns columns;
        columns.x.resize(n);
        columns.y.resize(n);
        columns.band.resize(n);
        columns.state.resize(n);
        for (size_t j = 0; j < n; ++j) {
            const KeyPoint& c = m_setB.keypoints[j];
            columns.x[j] = c.x;
            columns.y[j] = c.y;
            columns.band[j] = double(c.levelScale * m_params.bandFactor);
            uint8_t state = 0;
            if (isExcluded(m_excludedB, j)) {
                state = kCandidateExcluded;
            } else if (!hasSecondCameraMatch(m_b, j)) {
                const double dx = m_epipole.x() - c.x;
                const double dy = m_epipole.y() - c.y;
                if (kEpipoleExclusionSquared * double(c.levelScale) > dx * dx + dy * dy)
                    state = kCandidateNearEpipole;
            }
            columns.state[j] = state;
        }
        return columns;
    }

    // Query i against every candidate of the table, as beginQuery, offer for each j in order and
    // endQuery do when nothing is taken (allowReuse), but on state of its own, so that queries
    // may be scanned on several threads at once. Returns the accepted match (query kNone when
    // none) and counts the rotation bins into `histogram`.
    KeypointPairMatch scanExhaustive(size_t i, const CandidateColumns& columns,
                                     two_view::RotationHistogram& histogram) const
    {
        const KeyPoint& q = m_setA.keypoints[i];
        const Eigen::Vector3d line = applyToHomogeneousPoint(m_fundamental, ImagePoint(q.x, q.y));
        const double lx = line.x(), ly = line.y(), lz = line.z();
        const double norm = std::sqrt(lx * lx + ly * ly);
        const double rejectNorm = norm * (1.0 + kBandRejectMargin);
        const uint8_t skipped = hasSecondCameraMatch(m_a, i)
                                    ? kCandidateExcluded
                                    : uint8_t(kCandidateExcluded | kCandidateNearEpipole);
        const uint8_t* query = m_setA.descriptors[i].data();
        const size_t n = columns.state.size();
        Ranking r;
        for (size_t j = 0; j < n; ++j) {
            if (columns.state[j] & skipped)
                continue;
            const double residual = std::abs(lx * columns.x[j] + ly * columns.y[j] + lz);
            if (residual >= columns.band[j] * rejectNorm)
                continue;
            const double distance = residual / norm;
            if (!(distance < columns.band[j]))
                continue;
            const uint32_t d =
                hammingDistance(query, m_setB.descriptors[j].data(), kDescriptorBytes);
            if (d < r.best) {
                r.second = r.best;
                r.secondIndex = r.bestIndex;
                r.best = d;
                r.bestIndex = j;
                if (m_params.checkRotation)
                    ++histogram[size_t(two_view::rotationBin(q, m_setB.keypoints[j],
                                                             m_params.useSecondOrientation))];
            } else if (d < r.second) {
                r.second = d;
                r.secondIndex = j;
            }
        }
        KeypointPairMatch match;
        if (r.bestIndex == kNone || r.best > m_params.distanceLimit)
            return match;
        if (r.secondIndex != kNone && !(m_params.ratio > float(r.best) / float(r.second)))
            return match;
        match.query = i;
        match.index = r.bestIndex;
        match.cost = r.best;
        return match;
    }

    // Adds the counts of an exhaustive scan's rotation histogram.
    void addRotationCounts(const two_view::RotationHistogram& counts)
    {
        for (size_t k = 0; k < counts.size(); ++k)
            m_histogram[k] += counts[k];
    }

    // Keeps only the matches of the dominant rotation bins, bin by bin, each in acceptance order.
    void filterByRotation(std::vector<KeypointPairMatch>& matches) const
    {
        std::vector<int32_t> bins;
        two_view::dominantRotationBins(m_histogram, bins);
        std::vector<KeypointPairMatch> kept;
        for (int32_t bin : bins)
            for (const KeypointPairMatch& m : matches)
                if (two_view::rotationBin(m_setA.keypoints[m.query], m_setB.keypoints[m.index],
                                          m_params.useSecondOrientation) == bin)
                    kept.push_back(m);
        matches.swap(kept);
    }

private:
    const KeypointMatchParams& m_params;
    const Record& m_a;
    const Record& m_b;
    const KeypointSet& m_setA;
    const KeypointSet& m_setB;
    const KeypointExclusion& m_excludedB;
    std::vector<bool> m_taken;
    Eigen::Matrix3d m_fundamental;
    Eigen::Vector2d m_epipole;
    two_view::RotationHistogram m_histogram{};
    size_t m_query = 0;
    QueryLine m_current;
    Ranking m_ranking;
};

// The indexed strategy's neighbours of every query: k per query, row q for the q-th query.
struct IndexAnswers {
    std::vector<int32_t> indices;
    std::vector<int32_t> distances;
    int32_t k = 0;
};

IndexAnswers searchIndex(const KeypointMatchParams& params, const KeypointSet& setA,
                         const KeypointSet& setB, const std::vector<size_t>& queries,
                         ThreadPool* pool)
{
    if (!setB.descriptorIndex)
        throw std::invalid_argument(
            "epipolar matching by index: the second image's keypoints have no descriptor index");
    if (params.neighbourCount < 1)
        throw std::invalid_argument("epipolar matching by index: neighbourCount must be positive");
    std::vector<uint8_t> rows(queries.size() * kDescriptorBytes);
    for (size_t q = 0; q < queries.size(); ++q) {
        const Descriptor& d = setA.descriptors.at(queries[q]);
        std::copy(d.begin(), d.end(), rows.begin() + std::ptrdiff_t(q * kDescriptorBytes));
    }
    IndexAnswers answers;
    answers.k = params.neighbourCount;
    answers.indices.resize(queries.size() * size_t(answers.k));
    answers.distances.resize(answers.indices.size());
    const DescriptorMatrix queryMatrix(rows.data(), queries.size(), kDescriptorBytes);
    IndexMatrix indexMatrix(answers.indices.data(), queries.size(), uint64_t(answers.k));
    IndexMatrix distanceMatrix(answers.distances.data(), queries.size(), uint64_t(answers.k));
    setB.descriptorIndex->knnSearch(queryMatrix, indexMatrix, distanceMatrix, answers.k,
                                    makeLshSearchParams(kIndexChecks, 0.0f, true), pool);
    return answers;
}

// The exhaustive strategy when nothing is taken: the queries are independent, so runs of them
// are scanned on the caller and, when the scan is large enough to pay for it, on the global
// queue's workers; the matches go out in query order and the rotation counts are summed, so the
// result does not depend on the split.
template <typename Record>
void scanExhaustive(EpipolarSearch<Record>& search, const std::vector<size_t>& queries,
                    size_t candidateCount, std::vector<KeypointPairMatch>& matches)
{
    const CandidateColumns columns = search.candidateColumns();
    const size_t runs = (queries.size() + kExhaustiveRunQueries - 1) / kExhaustiveRunQueries;
    const unsigned cpus = std::max(1u, hardwareThreadCount());
    const bool parallel = cpus > 1 && runs > 1 &&
                          uint64_t(queries.size()) * candidateCount >= kParallelExhaustiveTests;
    if (!parallel) {
        two_view::RotationHistogram counts{};
        for (size_t i : queries) {
            const KeypointPairMatch m = search.scanExhaustive(i, columns, counts);
            if (m.query != kNone)
                matches.push_back(m);
        }
        search.addRotationCounts(counts);
        return;
    }
    std::vector<KeypointPairMatch> perQuery(queries.size());
    std::vector<two_view::RotationHistogram> counts(runs, two_view::RotationHistogram{});
    const uint32_t helpers = uint32_t(std::min<size_t>(processConcurrentDispatchWorkerCount(),
                                                       size_t(cpus) - 1));
    cxx_dispatch_apply_dynamic(runs, helpers, cxx_dispatch_get_global_queue(), [&](uint64_t run) {
        const size_t begin = size_t(run) * kExhaustiveRunQueries;
        const size_t end = std::min(queries.size(), begin + kExhaustiveRunQueries);
        for (size_t k = begin; k < end; ++k)
            perQuery[k] = search.scanExhaustive(queries[k], columns, counts[size_t(run)]);
    });
    for (const KeypointPairMatch& m : perQuery)
        if (m.query != kNone)
            matches.push_back(m);
    for (const two_view::RotationHistogram& c : counts)
        search.addRotationCounts(c);
}

// A candidate the grid gave a query, with its descriptor distance (kNoDistance: left to offer).
struct GridCandidate {
    uint64_t index;
    uint32_t distance;
};

// The grid strategy, its queries in order on the caller: b's grid along each epipolar line, every
// keypoint found offered in the grid's order.
template <typename Record>
void searchGrid(EpipolarSearch<Record>& search, const KeypointMatchParams& params, const Record& b,
                const std::vector<size_t>& queries, std::vector<KeypointPairMatch>& matches)
{
    std::vector<KeyPoint> found;
    std::vector<uint64_t> indices;
    for (size_t i : queries) {
        search.beginQuery(i);
        const float band = search.queryScale() * params.bandFactor;
        const Eigen::Vector3d& l = search.line();
        b.featureGrid.featuresNearLine(float(l.x()), float(l.y()), float(l.z()), band,
                                       kAnyMinOctave, kAnyMaxOctave, found, indices);
        for (uint64_t j : indices)
            search.offer(size_t(j), band);
        search.endQuery(matches);
    }
}

// The grid strategy when there are enough queries to pay for the queue's workers. The costly part
// of a query, the walk through the grid, the epipole and band tests and the descriptor distances,
// reads only the two images, so runs of queries gather their candidates on several threads; then
// the caller offers each query's candidates, in query order and in the grid's order, to the same
// ranking as searchGrid. Whatever takes a candidate or counts a rotation happens there, one query
// after the other, so the matches are those of searchGrid, with or without reuse.
template <typename Record>
void searchGridSplit(EpipolarSearch<Record>& search, const KeypointMatchParams& params,
                     const Record& b, const std::vector<size_t>& queries,
                     const KeypointExclusion& excludedB, unsigned cpus,
                     std::vector<KeypointPairMatch>& matches)
{
    const KeypointSet& setA = search.querySet();
    const KeypointSet& setB = b.detectedKeypoints;
    const size_t runs = (queries.size() + kGridRunQueries - 1) / kGridRunQueries;
    // Candidates of run r in perRun[r]; those of its k-th query end at ends[k].
    std::vector<std::vector<GridCandidate>> perRun(runs);
    std::vector<uint32_t> ends(queries.size());
    const uint32_t helpers = uint32_t(std::min<size_t>(processConcurrentDispatchWorkerCount(),
                                                       size_t(cpus) - 1));
    cxx_dispatch_apply_dynamic(runs, helpers, cxx_dispatch_get_global_queue(), [&](uint64_t run) {
        std::vector<KeyPoint> found;
        std::vector<uint64_t> indices;
        std::vector<GridCandidate>& out = perRun[size_t(run)];
        const size_t begin = size_t(run) * kGridRunQueries;
        const size_t end = std::min(queries.size(), begin + kGridRunQueries);
        for (size_t k = begin; k < end; ++k) {
            const size_t i = queries[k];
            const QueryLine l = search.queryLine(i);
            const float band = setA.keypoints[i].levelScale * params.bandFactor;
            b.featureGrid.featuresNearLine(float(l.line.x()), float(l.line.y()),
                                           float(l.line.z()), band, kAnyMinOctave, kAnyMaxOctave,
                                           found, indices);
            for (uint64_t j : indices) {
                // An index outside b's keypoints or its exclusion set is passed on untested, for
                // offer to refuse as the serial search does.
                if (j >= setB.keypoints.size() || (!excludedB.empty() && j >= excludedB.size())) {
                    out.push_back({j, kNoDistance});
                    continue;
                }
                if (isExcluded(excludedB, size_t(j)) || !search.admits(l, size_t(j), band))
                    continue;
                out.push_back({j, hammingDistance(setA.descriptors[i].data(),
                                                  setB.descriptors[size_t(j)].data(),
                                                  kDescriptorBytes)});
            }
            ends[k] = uint32_t(out.size());
        }
    });
    for (size_t run = 0; run < runs; ++run) {
        const std::vector<GridCandidate>& candidates = perRun[run];
        size_t next = 0;
        const size_t begin = run * kGridRunQueries;
        const size_t end = std::min(queries.size(), begin + kGridRunQueries);
        for (size_t k = begin; k < end; ++k) {
            search.beginQuery(queries[k]);
            const float band = search.queryScale() * params.bandFactor;
            for (; next < ends[k]; ++next)
                search.offer(size_t(candidates[next].index), band, candidates[next].distance);
            search.endQuery(matches);
        }
    }
}

template <typename Record>
bool matchEpipolar(Strategy strategy, const KeypointMatchParams& params, const Record& a,
                   const Record& b, const KeypointExclusion& excludedA,
                   const KeypointExclusion& excludedB, std::vector<KeypointPairMatch>& matches,
                   ThreadPool* pool = nullptr)
{
    matches.clear();
    const KeypointSet& setA = a.detectedKeypoints;
    const KeypointSet& setB = b.detectedKeypoints;
    if (setA.keypoints.empty() || setB.keypoints.empty())
        return false;
    if (setA.descriptors.size() < setA.keypoints.size() ||
        setB.descriptors.size() < setB.keypoints.size())
        throw std::out_of_range("epipolar matching: fewer descriptors than keypoints");

    std::vector<size_t> queries;
    queries.reserve(setA.keypoints.size());
    for (size_t i = 0; i < setA.keypoints.size(); ++i)
        if (!isExcluded(excludedA, i))
            queries.push_back(i);
    if (queries.empty())
        return false;

    EpipolarSearch<Record> search(params, a, b, excludedB);
    switch (strategy) {
    case Strategy::Exhaustive:
        if (params.allowReuse) {
            if (!excludedB.empty() && excludedB.size() < setB.keypoints.size())
                throw std::out_of_range(
                    "epipolar matching: the second image's exclusion set is shorter than its "
                    "keypoints");
            scanExhaustive(search, queries, setB.keypoints.size(), matches);
            break;
        }
        for (size_t i : queries) {
            search.beginQuery(i);
            for (size_t j = 0; j < setB.keypoints.size(); ++j)
                search.offer(j, setB.keypoints[j].levelScale * params.bandFactor);
            search.endQuery(matches);
        }
        break;
    case Strategy::Grid: {
        const unsigned cpus = std::max(1u, hardwareThreadCount());
        if (cpus > 1 && queries.size() >= kParallelGridQueries)
            searchGridSplit(search, params, b, queries, excludedB, cpus, matches);
        else
            searchGrid(search, params, b, queries, matches);
        break;
    }
    case Strategy::Indexed: {
        const IndexAnswers answers = searchIndex(params, setA, setB, queries, pool);
        const size_t k = size_t(answers.k);
        for (size_t q = 0; q < queries.size(); ++q) {
            const int32_t* rowIndices = answers.indices.data() + q * k;
            const int32_t* rowDistances = answers.distances.data() + q * k;
            if (rowIndices[0] < 0 || uint32_t(rowDistances[0]) > params.distanceLimit)
                continue;
            if (k >= 2 && rowIndices[1] >= 0 &&
                float(rowDistances[0]) / float(rowDistances[1]) > params.ratio)
                continue;
            search.beginQuery(queries[q]);
            for (size_t n = 0; n < k; ++n) {
                if (rowIndices[n] < 0)
                    continue;
                const size_t j = size_t(rowIndices[n]);
                search.offer(j, setB.keypoints.at(j).levelScale * params.bandFactor,
                             uint32_t(rowDistances[n]));
            }
            search.endQuery(matches);
        }
        break;
    }
    }
    if (params.checkRotation)
        search.filterByRotation(matches);
    return !matches.empty();
}

} // namespace epipolar_detail

bool matchEpipolarExhaustive(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                             const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                             std::vector<KeypointPairMatch>& matches)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Exhaustive, params, a, b, excludedA, excludedB, matches);
}

bool matchEpipolarExhaustive(const KeypointMatchParams& params, const Frame::ImageData& a,
                             const Frame::ImageData& b, const KeypointExclusion& excludedA,
                             const KeypointExclusion& excludedB,
                             std::vector<KeypointPairMatch>& matches)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Exhaustive, params, a, b, excludedA, excludedB, matches);
}

bool matchEpipolarGrid(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                       const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                       std::vector<KeypointPairMatch>& matches)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Grid, params, a, b, excludedA, excludedB, matches);
}

bool matchEpipolarGrid(const KeypointMatchParams& params, const Frame::ImageData& a,
                       const Frame::ImageData& b, const KeypointExclusion& excludedA,
                       const KeypointExclusion& excludedB, std::vector<KeypointPairMatch>& matches)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Grid, params, a, b, excludedA, excludedB, matches);
}

bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                          const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Indexed, params, a, b, excludedA, excludedB, matches);
}

bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame::ImageData& a,
                          const Frame::ImageData& b, const KeypointExclusion& excludedA,
                          const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Indexed, params, a, b, excludedA, excludedB, matches);
}

bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                          const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches, ThreadPool* pool)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Indexed, params, a, b,
                                          excludedA, excludedB, matches, pool);
}

bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame::ImageData& a,
                          const Frame::ImageData& b, const KeypointExclusion& excludedA,
                          const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches, ThreadPool* pool)
{
    return epipolar_detail::matchEpipolar(epipolar_detail::Strategy::Indexed, params, a, b,
                                          excludedA, excludedB, matches, pool);
}

} // namespace slam
} // namespace bv
