#include "features/distribution/KeypointCellPyramid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bv {

namespace {

// Finest grid side allowed (16.7 million counters): areas wider than 40,960 pixels stop there.
constexpr int32_t kMaxGridSide = 4096;

// A response as the cell stores it: its integer part, low 8 bits (0 for NaN or huge values).
uint8_t responseByte(float response)
{
    const float t = std::trunc(response);
    if (!(std::fabs(t) < 9.0e18f))
        return 0;
    return uint8_t(int64_t(t) & 0xFF);
}

// Orders NaN responses below every number.
float sortKey(float response) { return std::isnan(response) ? -INFINITY : response; }

int32_t cellIndex(float position, float cellsPerPixel, int32_t side)
{
    const float cell = std::trunc(position * cellsPerPixel);
    return int32_t(std::clamp(cell, 0.0f, float(side - 1)));
}

} // namespace

std::unique_ptr<KeypointCellPyramid> KeypointCellPyramid::create()
{
    return std::unique_ptr<KeypointCellPyramid>(new KeypointCellPyramid());
}

std::vector<int32_t> KeypointCellPyramid::levelSides() const
{
    std::vector<int32_t> sides;
    for (const Level& level : m_levels)
        sides.push_back(level.side);
    return sides;
}

void KeypointCellPyramid::reset(float x_, float y_, float width_, float height_)
{
    x = x_;
    y = y_;
    width = width_;
    height = height_;
    m_levels.clear();
    float s = 1.0f;
    do {
        s *= 2.0f;
        Level level;
        level.scaleX = s / width;
        level.scaleY = s / height;
        level.side = int32_t(s);
        level.counts.assign(size_t(level.side) * size_t(level.side), 0);
        m_levels.push_back(std::move(level));
    } while (double(width / s) > 2.0 * double(minCellSize) && s < float(kMaxGridSide));

    const int32_t finest = m_levels.back().side;
    if (m_baseSide != finest) {
        m_baseSide = finest;
        m_base.assign(size_t(finest) * size_t(finest), BaseCell());
    }
}

void KeypointCellPyramid::select(const std::vector<KeyPoint>& input, int32_t n,
                                 std::vector<KeyPoint>& output)
{
    output.clear();
    if (m_levels.empty())
        return;
    for (Level& level : m_levels)
        std::fill(level.counts.begin(), level.counts.end(), uint16_t(0));
    std::fill(m_base.begin(), m_base.end(), BaseCell());

    const size_t levelCount = m_levels.size();
    Level& finest = m_levels.back();
    const int32_t side = finest.side;

    // Occupancy: one take per keypoint that a cell accepts, counted at every level.
    for (size_t i = 0; i < input.size(); ++i) {
        const KeyPoint& k = input[i];
        if (!(x <= k.x && y <= k.y && k.x < x + width && k.y < y + height))
            continue;
        const float kx = k.x - x, ky = k.y - y;
        const int32_t col = cellIndex(kx, finest.scaleX, side);
        const int32_t row = cellIndex(ky, finest.scaleY, side);
        const size_t cell = size_t(row) * size_t(side) + size_t(col);
        BaseCell& base = m_base[cell];
        if (!(finest.counts[cell] == 0 || k.response > float(base.response)))
            continue;
        base.index = uint16_t(i & 0xFFFF);
        base.response = responseByte(k.response);
        for (Level& level : m_levels) {
            const int32_t r = cellIndex(ky, level.scaleY, level.side);
            const int32_t c = cellIndex(kx, level.scaleX, level.side);
            uint16_t& count = level.counts[size_t(r) * size_t(level.side) + size_t(c)];
            if (count < UINT16_MAX)
                ++count;
        }
    }

    const auto append = [&](const BaseCell& cell) {
        if (cell.index >= input.size())
            throw std::out_of_range("invalid vector<T> subscript");
        output.push_back(input[cell.index]);
    };

    // Isolated keypoints, coarse to fine (the finest level is never walked here).
    std::vector<BaseCell> candidates;
    for (size_t k = 0; k + 1 < levelCount && int64_t(output.size()) < int64_t(n); ++k) {
        candidates.clear();
        Level& coarse = m_levels[k];
        for (int32_t r0 = 0; r0 < coarse.side; ++r0) {
            for (int32_t c0 = 0; c0 < coarse.side; ++c0) {
                uint16_t& count = coarse.counts[size_t(r0) * size_t(coarse.side) + size_t(c0)];
                if (count != 1)
                    continue;
                count = 0;
                int32_t row = r0, col = c0;
                for (size_t j = k + 1; j < levelCount; ++j) {
                    Level& finer = m_levels[j];
                    row *= 2;
                    col *= 2;
                    const int32_t children[4][2] = {
                        {row, col}, {row, col + 1}, {row + 1, col}, {row + 1, col + 1}};
                    for (const auto& child : children) {
                        uint16_t& c =
                            finer.counts[size_t(child[0]) * size_t(finer.side) + size_t(child[1])];
                        if (c == 1) {
                            c = 0;
                            row = child[0];
                            col = child[1];
                            break;
                        }
                    }
                }
                candidates.push_back(m_base[size_t(row) * size_t(side) + size_t(col)]);
            }
        }
        const size_t room = size_t(int64_t(n) - int64_t(output.size()));
        if (candidates.size() > room) {
            std::partial_sort(candidates.begin(), candidates.begin() + ptrdiff_t(room),
                              candidates.end(), [](const BaseCell& a, const BaseCell& b) {
                                  return a.response > b.response;
                              });
            candidates.resize(room);
        }
        for (const BaseCell& cell : candidates)
            append(cell);
    }

    // Fill-up by response from the cells still counted at the finest level.
    const int64_t room = int64_t(n) - int64_t(output.size());
    if (room <= 0)
        return;
    std::vector<KeyPoint> rest;
    for (size_t cell = 0; cell < finest.counts.size(); ++cell) {
        if (finest.counts[cell] == 0)
            continue;
        if (m_base[cell].index >= input.size())
            throw std::out_of_range("invalid vector<T> subscript");
        rest.push_back(input[m_base[cell].index]);
    }
    const auto stronger = [](const KeyPoint& a, const KeyPoint& b) {
        return sortKey(a.response) > sortKey(b.response);
    };
    if (int64_t(rest.size()) > room) {
        std::partial_sort(rest.begin(), rest.begin() + ptrdiff_t(room), rest.end(), stronger);
        rest.resize(size_t(room));
    }
    output.insert(output.end(), rest.begin(), rest.end());
}

} // namespace bv
