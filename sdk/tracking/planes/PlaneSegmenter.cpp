#include "tracking/planes/PlaneSegmenter.h"

#include "frames/camera/UndistortionMapCache.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace {

// Residual of a cell without valid points: such a cell never seeds.
constexpr float kEmptyResidual = std::numeric_limits<float>::max();
// A pixel with a normal joins only a plane within about 73° of it.
constexpr float kMinNormalAgreement = 0.3f;
// Plane indices must fit the 8-bit label image beside its "no plane" value.
constexpr std::int32_t kMaxPlaneIndex = 254;
constexpr size_t kMaxPlanes = 5;
constexpr size_t kMaxPlanesExtended = 8;

// x², xy, y², xz, yz, z² of one point.
using Moments = std::array<float, 6>;

struct Fit
{
    Eigen::Vector3f normal{0.0f, 0.0f, 1.0f};
    float smallestEigenvalue = 0.0f;
};

// The plane through mean of the points with these summed moments: its normal is the scatter
// matrix's eigenvector of the smallest eigenvalue (the scatter matrix is symmetric and positive
// semi-definite, so its eigenvalues are its singular values).
Fit fitScatter(const double sums[6], double count, const Eigen::Vector3d& mean)
{
    Eigen::Matrix3d scatter;
    scatter(0, 0) = sums[0] - count * mean.x() * mean.x();
    scatter(0, 1) = scatter(1, 0) = sums[1] - count * mean.x() * mean.y();
    scatter(1, 1) = sums[2] - count * mean.y() * mean.y();
    scatter(0, 2) = scatter(2, 0) = sums[3] - count * mean.x() * mean.z();
    scatter(1, 2) = scatter(2, 1) = sums[4] - count * mean.y() * mean.z();
    scatter(2, 2) = sums[5] - count * mean.z() * mean.z();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    Fit fit;
    fit.normal = solver.eigenvectors().col(0).cast<float>();
    fit.smallestEigenvalue = float(std::max(0.0, solver.eigenvalues()(0)));
    return fit;
}

struct Grid
{
    std::int32_t cellSize = 1;
    std::int32_t columns = 0, rows = 0; // cells
    std::int32_t width = 0, height = 0; // pixels

    std::int32_t index(std::int32_t cx, std::int32_t cy) const { return cy * columns + cx; }
    std::int32_t x0(std::int32_t cx) const { return cx * cellSize; }
    std::int32_t x1(std::int32_t cx) const { return std::min(width, (cx + 1) * cellSize); }
    std::int32_t y0(std::int32_t cy) const { return cy * cellSize; }
    std::int32_t y1(std::int32_t cy) const { return std::min(height, (cy + 1) * cellSize); }
};

struct CellStatistics
{
    std::vector<Eigen::Vector3f> mean;
    std::vector<Eigen::Vector3f> normal;
    std::vector<float> residual;
    std::vector<Moments> pixelMoments; // per pixel, zero where invalid
};

void computeCellStatistics(const Grid& grid, const float* xyz, CellStatistics& stats)
{
    const size_t cells = size_t(grid.columns) * size_t(grid.rows);
    stats.mean.assign(cells, Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN()));
    stats.normal.assign(cells, Eigen::Vector3f::Zero());
    stats.residual.assign(cells, kEmptyResidual);
    stats.pixelMoments.assign(size_t(grid.width) * size_t(grid.height), Moments{});
    for (std::int32_t cy = 0; cy < grid.rows; ++cy)
        for (std::int32_t cx = 0; cx < grid.columns; ++cx) {
            double sum[3] = {0, 0, 0}, moments[6] = {0, 0, 0, 0, 0, 0};
            std::int64_t n = 0;
            for (std::int32_t y = grid.y0(cy); y < grid.y1(cy); ++y)
                for (std::int32_t x = grid.x0(cx); x < grid.x1(cx); ++x) {
                    const std::int64_t pixel = std::int64_t(y) * grid.width + x;
                    const float* p = xyz + pixel * 3;
                    if (std::isnan(p[0]))
                        continue;
                    const Moments m = {p[0] * p[0], p[0] * p[1], p[1] * p[1],
                                       p[0] * p[2], p[1] * p[2], p[2] * p[2]};
                    stats.pixelMoments[size_t(pixel)] = m;
                    for (int k = 0; k < 3; ++k)
                        sum[k] += p[k];
                    for (int k = 0; k < 6; ++k)
                        moments[k] += m[size_t(k)];
                    ++n;
                }
            if (n == 0)
                continue;
            const Eigen::Vector3d mean(sum[0] / double(n), sum[1] / double(n), sum[2] / double(n));
            const Fit fit = fitScatter(moments, double(n), mean);
            const size_t cell = size_t(grid.index(cx, cy));
            stats.mean[cell] = mean.cast<float>();
            stats.normal[cell] = fit.normal;
            stats.residual[cell] = fit.smallestEigenvalue / float(n);
        }
}

// One growing plane: its current fit and the sums it is refitted from.
class PlaneModel
{
public:
    PlaneModel(const PlaneSegmenterConfig& config, const Eigen::Vector3f& normal,
               const Eigen::Vector3f& centroid)
        : m_quadratic(float(config.noiseQuadratic)),
          m_linear(float(config.noiseLinear)),
          m_constant(float(config.noiseConstant)),
          m_depthNoise(config.noiseQuadratic != 0.0 || config.noiseLinear != 0.0 ||
                       config.noiseConstant != 0.0),
          m_normal(normal),
          m_offset(-normal.dot(centroid))
    {
    }

    // Euclidean: |n·p + d|. With depth noise σ(z) along the ray, a point may lie up to |n.z|·σ
    // off the plane by noise alone: the distance is 0 within that band and |n·p + d| − |n.z|·σ
    // beyond it. (Measuring beyond the band from ±σ instead would make points just outside the
    // band of a tilted plane seem farther than points well outside it, and would keep the exact
    // points of a plane seen edge-on from joining it.)
    float distance(const float* p) const
    {
        const float c = m_normal.x() * p[0] + m_normal.y() * p[1] + m_normal.z() * p[2] + m_offset;
        if (!m_depthNoise)
            return std::fabs(c);
        const float sigma = (m_quadratic * p[2] + m_linear) * p[2] + m_constant;
        const float bound = std::fabs(m_normal.z() * sigma);
        return std::max(0.0f, std::fabs(c) - bound);
    }

    void add(const float* p, const Moments& m)
    {
        for (int k = 0; k < 3; ++k)
            m_pointSum[k] += p[k];
        for (int k = 0; k < 6; ++k)
            m_momentSum[k] += m[size_t(k)];
        ++m_count;
    }

    void refit()
    {
        if (m_count == 0)
            return;
        const double n = double(m_count);
        const Eigen::Vector3d centroid(m_pointSum[0] / n, m_pointSum[1] / n, m_pointSum[2] / n);
        const Fit fit = fitScatter(m_momentSum, n, centroid);
        m_normal = fit.normal;
        m_offset = -m_normal.dot(centroid.cast<float>());
    }

    const Eigen::Vector3f& normal() const { return m_normal; }
    float offset() const { return m_offset; }
    std::int32_t count() const { return m_count; }

private:
    float m_quadratic, m_linear, m_constant;
    bool m_depthNoise;
    Eigen::Vector3f m_normal;
    float m_offset;
    double m_pointSum[3] = {0, 0, 0};
    double m_momentSum[6] = {0, 0, 0, 0, 0, 0};
    std::int32_t m_count = 0;
};

struct QueuedCell
{
    float residual;
    std::int32_t cell;
    bool operator>(const QueuedCell& other) const { return residual > other.residual; }
};

} // namespace

void segmentPlanes(const PlaneSegmenterConfig& config, const PointImage& points,
                   PlaneSegmentation& out, const PlaneSegmenterFlags& flags)
{
    segmentPlanesWithNormals(config, points, nullptr, out, flags);
}

void segmentPlanesWithNormals(const PlaneSegmenterConfig& config, const PointImage& points,
                              const PointImage* normals, PlaneSegmentation& out,
                              const PlaneSegmenterFlags& flags)
{
    out.planes.clear();
    out.pixelCounts.clear();
    out.centralPlanes.clear();
    const bool sized = points.width > 0 && points.height > 0 &&
                       points.xyz.size() >= size_t(points.width) * size_t(points.height) * 3;
    out.width = sized ? points.width : 0;
    out.height = sized ? points.height : 0;
    out.labels.assign(size_t(out.width) * size_t(out.height), PlaneSegmentation::kNoPlane);
    if (!sized || config.cellSize <= 0)
        return;
    if (normals && (normals->width != points.width || normals->height != points.height ||
                    normals->xyz.size() < points.xyz.size()))
        normals = nullptr;

    Grid grid;
    grid.cellSize = config.cellSize;
    grid.width = points.width;
    grid.height = points.height;
    grid.columns = (points.width + config.cellSize - 1) / config.cellSize;
    grid.rows = (points.height + config.cellSize - 1) / config.cellSize;
    const float* xyz = points.xyz.data();
    std::uint8_t* labels = out.labels.data();

    CellStatistics stats;
    computeCellStatistics(grid, xyz, stats);

    std::vector<std::int32_t> seeds;
    if (flags.centreSeedOnly) {
        const std::int32_t centre = grid.index(grid.columns / 2, grid.rows / 2);
        if (stats.residual[size_t(centre)] != kEmptyResidual)
            seeds.push_back(centre);
    } else {
        for (std::int32_t cell = 0; cell < grid.columns * grid.rows; ++cell)
            if (stats.residual[size_t(cell)] != kEmptyResidual)
                seeds.push_back(cell);
    }
    std::stable_sort(seeds.begin(), seeds.end(), [&](std::int32_t a, std::int32_t b) {
        return stats.residual[size_t(a)] < stats.residual[size_t(b)];
    });

    const std::int32_t wx0 = grid.columns / 2 - config.windowCellsX / 2;
    const std::int32_t wx1 = wx0 + config.windowCellsX;
    const std::int32_t wy0 = grid.rows / 2 - config.windowCellsY / 2;
    const std::int32_t wy1 = wy0 + config.windowCellsY;
    const auto inWindow = [&](std::int32_t cx, std::int32_t cy) {
        return cx >= wx0 && cx <= wx1 && cy >= wy0 && cy <= wy1;
    };

    const size_t cellCount = size_t(grid.columns) * size_t(grid.rows);
    std::vector<std::uint8_t> claimed(cellCount, 0), visited(cellCount, 0);
    const float threshold = float(config.distanceThreshold);
    const float seedBound = float(config.distanceThreshold * config.distanceThreshold);
    const std::int32_t minPixels =
        flags.restrictToWindow ? config.minPlanePixels / 4 : config.minPlanePixels;
    const size_t maxPlanes = flags.extended ? kMaxPlanesExtended : kMaxPlanes;

    std::int32_t planeIndex = 0;
    size_t nextSeed = 0;
    for (;;) {
        while (nextSeed < seeds.size() && claimed[size_t(seeds[nextSeed])])
            ++nextSeed;
        if (nextSeed == seeds.size())
            break;
        const std::int32_t seed = seeds[nextSeed];
        // The seeds are sorted: every later one is rougher still.
        if (stats.residual[size_t(seed)] > seedBound)
            break;
        const std::int32_t seedX = seed % grid.columns, seedY = seed / grid.columns;
        if (flags.restrictToWindow && !inWindow(seedX, seedY)) {
            claimed[size_t(seed)] = 1;
            continue;
        }

        const std::uint8_t label = std::uint8_t(planeIndex);
        PlaneModel model(config, stats.normal[size_t(seed)], stats.mean[size_t(seed)]);
        std::fill(visited.begin(), visited.end(), 0);
        std::priority_queue<QueuedCell, std::vector<QueuedCell>, std::greater<QueuedCell>> queue;
        queue.push({stats.residual[size_t(seed)], seed});
        claimed[size_t(seed)] = 1;

        while (!queue.empty()) {
            const std::int32_t cell = queue.top().cell;
            queue.pop();
            const std::int32_t cx = cell % grid.columns, cy = cell / grid.columns;
            const std::int32_t px0 = grid.x0(cx), px1 = grid.x1(cx);
            const std::int32_t py0 = grid.y0(cy), py1 = grid.y1(cy);
            std::int32_t joined = 0;
            for (std::int32_t y = py0; y < py1; ++y)
                for (std::int32_t x = px0; x < px1; ++x) {
                    const std::int64_t pixel = std::int64_t(y) * grid.width + x;
                    const float* p = xyz + pixel * 3;
                    if (std::isnan(p[0]) || labels[pixel] != PlaneSegmentation::kNoPlane)
                        continue;
                    if (!(model.distance(p) < threshold))
                        continue;
                    if (normals) {
                        const float* q = normals->xyz.data() + pixel * 3;
                        const float agreement = std::fabs(model.normal().x() * q[0] +
                                                          model.normal().y() * q[1] +
                                                          model.normal().z() * q[2]);
                        if (!(agreement > kMinNormalAgreement))
                            continue;
                    }
                    model.add(p, stats.pixelMoments[size_t(pixel)]);
                    labels[pixel] = label;
                    ++joined;
                }
            model.refit();
            if (joined > (px1 - px0) * (py1 - py0) / 2)
                claimed[size_t(cell)] = 1;
            visited[size_t(cell)] = 1;

            const auto columnHolds = [&](std::int32_t x) {
                for (std::int32_t y = py0; y < py1; ++y)
                    if (labels[std::int64_t(y) * grid.width + x] == label)
                        return true;
                return false;
            };
            const auto rowHolds = [&](std::int32_t y) {
                const std::uint8_t* row = labels + std::int64_t(y) * grid.width;
                return std::find(row + px0, row + px1, label) != row + px1;
            };
            const auto push = [&](std::int32_t nx, std::int32_t ny) {
                const std::int32_t neighbour = grid.index(nx, ny);
                if (visited[size_t(neighbour)])
                    return;
                if (flags.restrictToWindow && !inWindow(nx, ny))
                    return;
                queue.push({stats.residual[size_t(neighbour)], neighbour});
            };
            if (cx >= 1 && columnHolds(px0))
                push(cx - 1, cy);
            if (cx < grid.columns - 1 && columnHolds(px1 - 1))
                push(cx + 1, cy);
            if (cy >= 1 && rowHolds(py0))
                push(cx, cy - 1);
            if (cy < grid.rows - 1 && rowHolds(py1 - 1))
                push(cx, cy + 1);
        }

        if (model.count() == 0)
            continue;
        if (model.count() < minPixels) {
            // Give the pixels of a dropped plane back.
            for (size_t cell = 0; cell < cellCount; ++cell) {
                if (!visited[cell])
                    continue;
                const std::int32_t cx = std::int32_t(cell) % grid.columns;
                const std::int32_t cy = std::int32_t(cell) / grid.columns;
                for (std::int32_t y = grid.y0(cy); y < grid.y1(cy); ++y)
                    for (std::int32_t x = grid.x0(cx); x < grid.x1(cx); ++x) {
                        std::uint8_t& l = labels[std::int64_t(y) * grid.width + x];
                        if (l == label)
                            l = PlaneSegmentation::kNoPlane;
                    }
            }
            continue;
        }

        ++planeIndex;
        if (planeIndex > kMaxPlaneIndex)
            break;
        bool central = flags.extended;
        for (std::int32_t cy = std::max(0, wy0); !central && cy < std::min(grid.rows, wy1); ++cy)
            for (std::int32_t cx = std::max(0, wx0); cx < std::min(grid.columns, wx1); ++cx)
                if (visited[size_t(grid.index(cx, cy))]) {
                    central = true;
                    break;
                }
        if (central)
            out.centralPlanes.push_back(std::int32_t(out.planes.size()));
        Eigen::Vector3f n = model.normal();
        float d = model.offset();
        if (n.z() > 0.0f) {
            n = -n;
            d = -d;
        }
        out.planes.push_back({n.x(), n.y(), n.z(), d});
        out.pixelCounts.push_back(model.count());
        if (out.planes.size() == maxPlanes)
            break;
    }
}
