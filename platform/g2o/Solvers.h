#pragma once

// The parts of an optimisation algorithm, assembled as g2o assembles them: a linear solver inside
// a block solver inside the Levenberg-Marquardt algorithm, which the optimiser then owns. Here they
// only choose how the solver works: LinearSolverDense factorises the damped normal equations as
// one dense matrix (Cholesky); the block sizes of the block solver are left dynamic.

#include <Eigen/Core>

#include <memory>

namespace g2o {

class LinearSolverBase
{
public:
    enum class Kind { DenseCholesky, SparseCholesky };
    virtual ~LinearSolverBase() = default;
    virtual Kind kind() const = 0;
};

template <typename MatrixType>
class LinearSolverDense : public LinearSolverBase
{
public:
    Kind kind() const override { return Kind::DenseCholesky; }
};

// Sparse Cholesky of the damped normal equations (Eigen's simplicial factorisation).
template <typename MatrixType>
class LinearSolverEigen : public LinearSolverBase
{
public:
    Kind kind() const override { return Kind::SparseCholesky; }
};

class Solver
{
public:
    explicit Solver(std::unique_ptr<LinearSolverBase> linearSolver)
        : _linearSolver(std::move(linearSolver))
    {
    }
    virtual ~Solver() = default;
    const LinearSolverBase* linearSolver() const { return _linearSolver.get(); }

private:
    std::unique_ptr<LinearSolverBase> _linearSolver;
};

// Block sizes of the pose and landmark blocks; -1 is dynamic.
template <int PoseDim, int LandmarkDim>
struct BlockSolverTraits {
    static constexpr int PoseDimension = PoseDim;
    static constexpr int LandmarkDimension = LandmarkDim;
    using PoseMatrixType = Eigen::Matrix<double, PoseDim, PoseDim>;
};

template <typename Traits>
class BlockSolver : public Solver
{
public:
    using PoseMatrixType = typename Traits::PoseMatrixType;
    using Solver::Solver;
};

using BlockSolverX = BlockSolver<BlockSolverTraits<-1, -1>>;

class OptimizationAlgorithm
{
public:
    virtual ~OptimizationAlgorithm() = default;
};

class OptimizationAlgorithmLevenberg : public OptimizationAlgorithm
{
public:
    explicit OptimizationAlgorithmLevenberg(std::unique_ptr<Solver> solver)
        : _solver(std::move(solver))
    {
    }
    const Solver* solver() const { return _solver.get(); }

private:
    std::unique_ptr<Solver> _solver;
};

} // namespace g2o
