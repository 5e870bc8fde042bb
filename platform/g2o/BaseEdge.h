#pragma once

// Edges with an error of D values, a measurement of type E and an information matrix (identity at
// construction) on one (BaseUnaryEdge) or two (BaseBinaryEdge) typed vertices. Without an analytic
// cost the optimiser differentiates computeError centrally through each vertex's oplus.

#include "g2o/OptimizableGraph.h"

#include <Eigen/Core>

namespace g2o {

template <int D, typename E>
class BaseEdge : public OptimizableEdge
{
public:
    static constexpr int Dimension = D;
    using Measurement = E;
    using ErrorVector = Eigen::Matrix<double, D, 1>;
    using InformationType = Eigen::Matrix<double, D, D, Eigen::RowMajor>;

    int dimension() const override { return D; }
    const double* errorData() const override { return _error.data(); }
    const double* informationData() const override { return _information.data(); }

    const ErrorVector& error() const { return _error; }
    const InformationType& information() const { return _information; }
    void setInformation(const InformationType& information) { _information = information; }

    const E& measurement() const { return _measurement; }
    virtual void setMeasurement(const E& measurement) { _measurement = measurement; }

protected:
    explicit BaseEdge(std::size_t vertexCount) : OptimizableEdge(vertexCount)
    {
        _error.setZero();
        _information.setIdentity();
    }

    E _measurement{};
    ErrorVector _error;
    InformationType _information;
};

template <int D, typename E, typename VertexXi>
class BaseUnaryEdge : public BaseEdge<D, E>
{
public:
    using VertexXiType = VertexXi;
    BaseUnaryEdge() : BaseEdge<D, E>(1) {}

protected:
    const VertexXi* vertexXi() const { return static_cast<const VertexXi*>(this->_vertices[0]); }
};

template <int D, typename E, typename VertexXi, typename VertexXj>
class BaseBinaryEdge : public BaseEdge<D, E>
{
public:
    using VertexXiType = VertexXi;
    using VertexXjType = VertexXj;
    BaseBinaryEdge() : BaseEdge<D, E>(2) {}

protected:
    const VertexXi* vertexXi() const { return static_cast<const VertexXi*>(this->_vertices[0]); }
    const VertexXj* vertexXj() const { return static_cast<const VertexXj*>(this->_vertices[1]); }
};

} // namespace g2o
