#pragma once

// Objects the sparse tracker attaches to its World: the World only holds them. Of their kinds,
// the metrics export reads the metric recorders: each keeps named lists of values, which the
// export appends to the double series of the same names when the configuration asks for it.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

class WorldAttachment
{
public:
    virtual ~WorldAttachment() = default;
};

class WorldMetricRecorder : public WorldAttachment
{
public:
    using Entry = std::pair<std::string, std::vector<double>>;

    // Calls `visitor` with (entry name, value) for every value: entries in list order, each
    // entry's values in order. An empty visitor raises std::bad_function_call.
    void visitValues(const std::function<void(const std::string&, double)>& visitor) const
    {
        for (const Entry& entry : entries)
            for (double value : entry.second)
                visitor(entry.first, value);
    }

    std::vector<Entry> entries;
};

} // namespace slam
} // namespace bv
