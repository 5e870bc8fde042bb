#pragma once

// Collects results that worker threads produce and hands them over in one step: three lists,
// the first of plain fixed-size records, the other two of records that hold shared references.
// Producers add under the accumulator's lock; the consumer drains everything at once, so it sees
// either all of a producer's addition or none of it.

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace bv {

template <typename Plain, typename SharedA, typename SharedB>
class GuardedAccumulator
{
public:
    // Where the collected records go.
    struct Lists
    {
        std::vector<Plain> first;
        std::vector<SharedA> second;
        std::vector<SharedB> third;
    };

    void addFirst(Plain record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists.first.push_back(std::move(record));
    }
    void addSecond(SharedA record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists.second.push_back(std::move(record));
    }
    void addThird(SharedB record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists.third.push_back(std::move(record));
    }

    // Appends every collected record to the matching list of `output`, in the order collected,
    // and empties the accumulator (its shared references move to the output). Holds the lock for
    // the whole step; an exception (out of memory) releases it and leaves the lists as they were.
    void drainInto(Lists& output)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        output.first.reserve(output.first.size() + m_lists.first.size());
        output.second.reserve(output.second.size() + m_lists.second.size());
        output.third.reserve(output.third.size() + m_lists.third.size());
        appendAll(m_lists.first, output.first);
        appendAll(m_lists.second, output.second);
        appendAll(m_lists.third, output.third);
    }

private:
    template <typename T>
    static void appendAll(std::vector<T>& from, std::vector<T>& to)
    {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    }

    std::mutex m_mutex;
    Lists m_lists;
};

} // namespace bv
