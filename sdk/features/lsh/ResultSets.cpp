/*
 * Collects one query's neighbours in sorted order, either the nearest up to a capacity or those
 * within a radius. The first kind keeps a sorted vector and tightens its worst distance once full,
 * so that add can turn a candidate away with one comparison. The second has a fixed bound and
 * leaves sorting and duplicates to a std::set.
 */
#include "features/lsh/ResultSets.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// Room for the usual few neighbours; a large capacity grows with the candidates found.
constexpr size_t kKnnReservedEntries = 64;

} // namespace

KnnResultSet::KnnResultSet(uint32_t capacity) : m_capacity(capacity)
{
    // One slot more than the capacity, because add inserts first and drops the last entry
    // afterwards.
    m_entries.reserve(std::min<size_t>(capacity, kKnnReservedEntries) + 1);
}

void KnnResultSet::reset(uint32_t capacity)
{
    clear();
    m_capacity = capacity;
    m_entries.reserve(std::min<size_t>(capacity, kKnnReservedEntries) + 1);
}

void KnnResultSet::clear()
{
    m_entries.clear();
    m_worstDistance = kNoDistance;
    m_full = false;
}

void KnnResultSet::add(int32_t distance, uint32_t row)
{
    // With capacity 2 and distances 3 and 5 held, the bound is 5: another 5 is refused, while a 4
    // enters, pushes the 5 out and lowers the bound to 4.
    if (m_capacity == 0 || distance >= m_worstDistance)
        return;
    const Entry entry{distance, row};
    const auto at = std::lower_bound(m_entries.begin(), m_entries.end(), entry);
    if (at != m_entries.end() && *at == entry)
        return;
    m_entries.insert(at, entry);
    if (m_full) {
        if (m_entries.size() > m_capacity) {
            m_entries.pop_back();
            m_worstDistance = m_entries.back().first;
        }
    } else if (m_entries.size() == m_capacity) {
        m_full = true;
        m_worstDistance = m_entries.back().first;
    }
}

size_t KnnResultSet::copyOut(int32_t* rows, int32_t* distances, int64_t n) const
{
    const size_t count = n < 0 ? m_entries.size() : std::min<size_t>(size_t(n), m_entries.size());
    for (size_t i = 0; i < count; ++i) {
        rows[i] = int32_t(m_entries[i].second);
        distances[i] = m_entries[i].first;
    }
    return count;
}

RadiusResultSet::RadiusResultSet(float radius)
    : m_radius(0), m_takesNothing(std::isnan(radius))
{
    // Converting a float outside int32 is undefined, so both ends are clamped before the cast. A
    // radius of 2.9 becomes 2.
    constexpr float kLargestRadius = 2147483520.0f; // the largest float below 2^31
    if (!m_takesNothing)
        m_radius = radius >= kLargestRadius ? kNoDistance
                   : radius <= -kLargestRadius ? -kNoDistance
                                               : int32_t(radius);
}

void RadiusResultSet::add(int32_t distance, uint32_t row)
{
    if (!m_takesNothing && distance <= m_radius)
        m_entries.emplace(distance, row);
}

size_t RadiusResultSet::copyOut(int32_t* rows, int32_t* distances, int64_t n) const
{
    const size_t count = n < 0 ? m_entries.size() : std::min<size_t>(size_t(n), m_entries.size());
    size_t i = 0;
    for (auto it = m_entries.begin(); i < count; ++it, ++i) {
        rows[i] = int32_t(it->second);
        distances[i] = it->first;
    }
    return count;
}

} // namespace bv
