#pragma once

// Collectors of the neighbours of one query. Entries are (distance, row) pairs kept in ascending
// order of distance and then of row number; a pair that is already present is not added again
// (a row reached through several hash tables is listed once).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace bv {

// Hamming distances and row numbers of one answer; an empty answer slot holds kNoRow and
// kNoDistance.
constexpr int32_t kNoRow = -1;
constexpr int32_t kNoDistance = std::numeric_limits<int32_t>::max();

class ResultSet
{
public:
    virtual ~ResultSet() = default;
    // True once the set rejects every candidate that is not better than worstDistance().
    virtual bool isFull() const = 0;
    virtual void add(int32_t distance, uint32_t row) = 0;
    virtual int32_t worstDistance() const = 0;
    virtual void clear() = 0;
    virtual size_t size() const = 0;
    // Writes the first n entries (all when n is negative) in ascending order, row numbers to
    // rows and distances to distances; returns how many were written.
    virtual size_t copyOut(int32_t* rows, int32_t* distances, int64_t n) const = 0;
};

// The k nearest rows. Before the set holds k entries every candidate enters; from then on a
// candidate enters only when strictly nearer than the k-th entry, which it pushes out. At the
// k-th place the candidate found first therefore stays, even against a lower row number.
class KnnResultSet final : public ResultSet
{
public:
    explicit KnnResultSet(uint32_t capacity);

    // Empties the set for a search of another capacity, keeping its room.
    void reset(uint32_t capacity);

    bool isFull() const override { return m_full; }
    void add(int32_t distance, uint32_t row) override;
    int32_t worstDistance() const override { return m_worstDistance; }
    void clear() override;
    size_t size() const override { return m_entries.size(); }
    size_t copyOut(int32_t* rows, int32_t* distances, int64_t n) const override;

private:
    using Entry = std::pair<int32_t, uint32_t>;
    uint32_t m_capacity;
    bool m_full = false;
    int32_t m_worstDistance = kNoDistance;
    std::vector<Entry> m_entries; // sorted; at most capacity + 1 while adding
};

// Every row within a radius (inclusive). Always full; worstDistance() is the radius.
class RadiusResultSet final : public ResultSet
{
public:
    // The radius is truncated toward zero; NaN takes no row, values beyond int32 take all.
    explicit RadiusResultSet(float radius);

    bool isFull() const override { return true; }
    void add(int32_t distance, uint32_t row) override;
    int32_t worstDistance() const override { return m_radius; }
    void clear() override { m_entries.clear(); }
    size_t size() const override { return m_entries.size(); }
    size_t copyOut(int32_t* rows, int32_t* distances, int64_t n) const override;

private:
    int32_t m_radius;
    bool m_takesNothing;
    std::set<std::pair<int32_t, uint32_t>> m_entries;
};

} // namespace bv
