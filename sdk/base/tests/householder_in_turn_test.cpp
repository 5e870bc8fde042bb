// The one-at-a-time application of Householder reflectors that the shared fixed-size solvers use
// in place of Eigen's blocked form: the same product as the blocked form, and the same bits as
// Eigen's own one-at-a-time form, which is what runs at the sizes the replacement is declared for.
#include "base/estimation/SharedDecompositions.h"

#include <gtest/gtest.h>

#include <Eigen/QR>

#include <random>

namespace householder_in_turn_test {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

MatrixXd randomMatrix(Index rows, Index cols, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    MatrixXd m(rows, cols);
    for (Index c = 0; c < cols; ++c)
        for (Index r = 0; r < rows; ++r)
            m(r, c) = value(random);
    return m;
}

// Reflectors of a QR decomposition of a random rows x count matrix: unit lower vectors and their
// coefficients, as Eigen stores them.
struct Reflectors {
    MatrixXd vectors;
    VectorXd coefficients;
};

Reflectors randomReflectors(Index rows, Index count, unsigned seed)
{
    const Eigen::HouseholderQR<MatrixXd> qr(randomMatrix(rows, count, seed));
    return {qr.matrixQR(), qr.hCoeffs()};
}

struct Shape {
    Index rows;
    Index count; // reflectors
    Index cols;  // of the matrix they act on
};

// Eigen's blocked form, compiled for dynamic blocks (only fixed-size blocks are replaced), gives
// the same product up to rounding, in both orders; 60 reflectors are a case where Eigen itself
// takes the blocked form.
TEST(HouseholderInTurn, GivesTheProductOfEigensBlockedForm)
{
    const Shape shapes[] = {{1, 1, 3}, {2, 1, 1}, {6, 5, 6}, {9, 8, 9}, {12, 4, 7}, {70, 60, 5}};
    unsigned seed = 11;
    for (const Shape& shape : shapes) {
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " by " << shape.count
                                            << (forward ? " forward" : " backward"));
            Reflectors h = randomReflectors(shape.rows, shape.count, ++seed);
            const MatrixXd start = randomMatrix(shape.rows, shape.cols, ++seed);

            MatrixXd blocked = start;
            MatrixXd inTurn = start;
            Eigen::Block<MatrixXd> blockedView(blocked, 0, 0, shape.rows, shape.cols);
            Eigen::Block<MatrixXd> inTurnView(inTurn, 0, 0, shape.rows, shape.cols);
            const Eigen::Block<MatrixXd> vectors(h.vectors, 0, 0, shape.rows, shape.count);
            const Eigen::VectorBlock<const VectorXd> coefficients(h.coefficients, 0, shape.count);
            Eigen::internal::apply_block_householder_on_the_left(blockedView, vectors, coefficients, forward);
            bv::householder::applyInTurn(inTurnView, vectors, coefficients, forward);

            EXPECT_LT((inTurn - blocked).cwiseAbs().maxCoeff(), 1e-13 * shape.rows);
            if (shape.rows > 1) { // a single row has no reflection (its coefficient is 0)
                EXPECT_GT((inTurn - start).cwiseAbs().maxCoeff(), 1e-3);
            }
        }
    }
}

// Forward, it is the order Eigen's sequences use below 48 reflectors, operation for operation:
// the same bits. Backward is the reverse order.
TEST(HouseholderInTurn, MatchesEigensOneAtATimeFormBitForBit)
{
    Reflectors h = randomReflectors(9, 8, 3);
    const MatrixXd start = randomMatrix(9, 9, 4);
    const Eigen::HouseholderSequence<MatrixXd, VectorXd> sequence(h.vectors, h.coefficients);

    const MatrixXd expectedForward = sequence * start;
    const MatrixXd expectedBackward = sequence.adjoint() * start;

    MatrixXd forward = start;
    MatrixXd backward = start;
    Eigen::Block<MatrixXd> forwardView(forward, 0, 0, 9, 9);
    Eigen::Block<MatrixXd> backwardView(backward, 0, 0, 9, 9);
    const Eigen::Block<MatrixXd> vectors(h.vectors, 0, 0, 9, 8);
    const Eigen::VectorBlock<const VectorXd> coefficients(h.coefficients, 0, 8);
    bv::householder::applyInTurn(forwardView, vectors, coefficients, true);
    bv::householder::applyInTurn(backwardView, vectors, coefficients, false);

    for (Index c = 0; c < 9; ++c)
        for (Index r = 0; r < 9; ++r) {
            EXPECT_EQ(forward(r, c), expectedForward(r, c)) << r << "," << c;
            EXPECT_EQ(backward(r, c), expectedBackward(r, c)) << r << "," << c;
        }
}

} // namespace householder_in_turn_test
