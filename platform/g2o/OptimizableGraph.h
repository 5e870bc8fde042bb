#pragma once

// The two element kinds of a graph optimisation problem: a vertex (one variable with its estimate,
// updated by oplus in its tangent space) and an edge (a constraint on one or more vertices with an
// error vector and an information matrix; chi2 = errorᵀ · information · error). Typed vertices and
// edges derive from the templates of BaseVertex.h and BaseEdge.h; SparseOptimizer owns and solves
// them.

#include <cstddef>
#include <iosfwd>
#include <vector>

namespace ceres {
class CostFunction;
}

namespace g2o {

class OptimizableVertex
{
public:
    virtual ~OptimizableVertex() = default;

    int id() const { return _id; }
    void setId(int id) { _id = id; }
    // A fixed vertex takes no update.
    bool fixed() const { return _fixed; }
    void setFixed(bool fixed) { _fixed = fixed; }

    // Size of the update (tangent space).
    virtual int dimension() const = 0;
    // x ⊞ δ with an update of dimension() values.
    void oplus(const double* update) { oplusImpl(update); }
    void setToOrigin() { setToOriginImpl(); }

    // The estimate as a flat array of estimateDimension() values (the form the solver stores).
    virtual bool getEstimateData(double* estimate) const = 0;
    virtual int estimateDimension() const = 0;
    bool setEstimateData(const double* estimate) { return setEstimateDataImpl(estimate); }
    virtual bool getMinimalEstimateData(double* estimate) const = 0;
    virtual int minimalEstimateDimension() const = 0;

    // Backup stack of estimates.
    virtual void push() = 0;
    virtual void pop() = 0;
    virtual void discardTop() = 0;
    virtual int stackSize() const = 0;

    virtual bool read(std::istream& stream) = 0;
    virtual bool write(std::ostream& stream) const = 0;

    // Writes (estimate ⊞ update) of the estimate data x into out (estimateDimension() values)
    // without changing this vertex. The default goes through setEstimateData and oplus on the
    // backup stack; vertices with a closed form override it.
    virtual void plusOnData(const double* x, const double* update, double* out);
    // The derivative of plusOnData at update 0, row-major estimateDimension() × dimension().
    // The default differentiates plusOnData centrally.
    virtual void plusJacobianOnData(const double* x, double* jacobian);

protected:
    virtual void oplusImpl(const double* update) = 0;
    virtual void setToOriginImpl() = 0;
    virtual bool setEstimateDataImpl(const double* estimate) = 0;

private:
    int _id = -1;
    bool _fixed = false;
};

class OptimizableEdge
{
public:
    virtual ~OptimizableEdge() = default;

    int level() const { return _level; }

    const std::vector<OptimizableVertex*>& vertices() const { return _vertices; }
    void setVertex(std::size_t i, OptimizableVertex* vertex) { _vertices[i] = vertex; }

    // Size of the error vector.
    virtual int dimension() const = 0;
    virtual void computeError() = 0;
    virtual const double* errorData() const = 0;
    // Row-major (symmetric) dimension() × dimension().
    virtual const double* informationData() const = 0;
    // errorᵀ · information · error of the last computeError.
    double chi2() const;
    // The upper-triangular square root W of the information (Wᵀ·W = information), row-major;
    // the weighted residual is W · error. An information that is not positive definite gives
    // the square roots of its diagonal, clamped at zero.
    void informationSqrt(double* out) const;

    virtual bool setMeasurementData(const double* measurement) = 0;
    virtual bool getMeasurementData(double* measurement) const = 0;
    virtual int measurementDimension() const = 0;
    virtual bool setMeasurementFromState() { return false; }
    virtual void initialEstimate() {}

    virtual bool read(std::istream& stream) = 0;
    virtual bool write(std::ostream& stream) const = 0;

    // The solver's cost of this edge when it is not differentiated numerically: a new cost over
    // the vertices' estimate data (one parameter block per vertex, in vertex order) whose residual
    // is √information · error; the caller owns it. Null (the default) selects central differences
    // through the vertices' oplus.
    virtual ceres::CostFunction* createAnalyticCost() const { return nullptr; }

protected:
    explicit OptimizableEdge(std::size_t vertexCount) : _vertices(vertexCount, nullptr) {}

    std::vector<OptimizableVertex*> _vertices;

private:
    int _id = -1;
    int _level = 0;
};

} // namespace g2o
