#pragma once

// A vertex with a typed estimate and an update of D values: derived types implement oplusImpl,
// setToOriginImpl and the estimate-data conversions.

#include "g2o/OptimizableGraph.h"

#include <vector>

namespace g2o {

template <int D, typename T>
class BaseVertex : public OptimizableVertex
{
public:
    static constexpr int Dimension = D;
    using EstimateType = T;

    int dimension() const override { return D; }

    const T& estimate() const { return _estimate; }
    void setEstimate(const T& estimate) { _estimate = estimate; }

    void push() override { _backup.push_back(_estimate); }
    // Restores the last pushed estimate; does nothing on an empty stack.
    void pop() override
    {
        if (_backup.empty())
            return;
        _estimate = _backup.back();
        _backup.pop_back();
    }
    void discardTop() override
    {
        if (!_backup.empty())
            _backup.pop_back();
    }
    int stackSize() const override { return int(_backup.size()); }

protected:
    T _estimate{};

private:
    std::vector<T> _backup;
};

} // namespace g2o
