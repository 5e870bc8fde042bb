// The records of the inertial window component and their mapping onto a frame's estimate block.

#include "slam/window/LocalBaInertialComponent.h"

#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"

#include <cstdint>
#include <limits>

namespace bv {
namespace slam {

namespace {

// Expected row and column count of the newest frame's square-root information, and the length of
// its residual; fillFromFrame checks both against it.
constexpr int kInertialNewestStateRows = 18;

// NaN marks a value as unset. Zero could not do so, being a possible bias or velocity.
void fillWithNaN(double* values, int count)
{
    for (int i = 0; i < count; ++i)
        values[i] = kNaN;
}

// Copies in the matrix's own storage order without mapping rows and columns. copyArrayOut does the
// same, so a value written and read back lands in the same place. N has to equal the matrix's
// coefficient count.
template <typename Matrix, size_t N>
void copyArrayInto(const std::array<double, N>& source, Matrix& target)
{
    for (int i = 0; i < int(N); ++i)
        target.data()[i] = source[size_t(i)];
}

template <typename Matrix, size_t N>
void copyArrayOut(const Matrix& source, std::array<double, N>& target)
{
    for (int i = 0; i < int(N); ++i)
        target[size_t(i)] = source.data()[i];
}

WindowMatrix windowMatrixOf(const OwnedMatrix& m)
{
    // An empty source gives an empty matrix, which then fails the shape test in fillFromFrame.
    if (m.rows() <= 0 || m.columns() <= 0)
        return WindowMatrix();
    WindowMatrix out(m.rows(), m.columns());
    for (int c = 0; c < m.columns(); ++c)
        for (int r = 0; r < m.rows(); ++r)
            out(r, c) = m.at(r, c);
    return out;
}

// Goes element by element through (row, column), so the two matrix types need not share a storage
// order.
OwnedMatrix ownedMatrixOf(const WindowMatrix& m)
{
    OwnedMatrix out(int32_t(m.rows()), int32_t(m.cols()));
    for (int c = 0; c < out.columns(); ++c)
        for (int r = 0; r < out.rows(); ++r)
            out.at(r, c) = m(r, c);
    return out;
}

// The bias and velocity markers share the estimate block's 64-bit id: velocity in the high word,
// biases in the low one (both unset: -1).
int64_t packMarkerPair(int32_t biases, int32_t velocity)
{
    // The casts through uint32_t prevent sign extension. Biases -1 with velocity 0 pack to
    // 0x00000000ffffffff; widening -1 directly would set the high word as well and turn the
    // velocity marker into -1.
    return int64_t((uint64_t(uint32_t(velocity)) << 32) | uint64_t(uint32_t(biases)));
}

} // namespace

// Starts as NaN so that a block no solve has filled cannot pass for a covariance of zero, which
// would mean a perfectly known value.
InertialCovariances::InertialCovariances()
{
    gyro.setConstant(kNaN);
    accelGravity.setConstant(kNaN);
    velocity.setConstant(kNaN);
    pose.setConstant(kNaN);
}

InertialGroupCovariance::InertialGroupCovariance()
{
    gyro.setConstant(kNaN);
    accelGravity.setConstant(kNaN);
}

InertialGroupState::InertialGroupState()
{
    fillWithNaN(gyroBias, 3);
    fillWithNaN(accelBias, 3);
    fillWithNaN(gravity, 3);
}

InertialFrameState::InertialFrameState() : timestamp(kNaN)
{
    fillWithNaN(frameVelocity, 3);
    fillWithNaN(frameAngularVelocity, 3);
    fillWithNaN(gyroBias, 3);
    fillWithNaN(accelBias, 3);
    fillWithNaN(gravity, 3);
    fillWithNaN(velocity, 3);
}

// The exact mirror of writeStoredCovariances: a change to where a block or marker is kept has to
// be made in both.
InertialCovariances readStoredCovariances(const Frame& frame)
{
    const EstimateBlock& block = frame.estimateBlock;
    InertialCovariances out;
    for (int i = 0; i < 9; ++i)
        out.gyro.data()[i] = block.values[i];
    copyArrayInto(block.blockA, out.accelGravity);
    copyArrayInto(block.blockB, out.velocity);
    copyArrayInto(block.blockC, out.pose);
    // Narrowing through uint32_t gives the signed marker back: a low word of 0xffffffff reads as
    // -1.
    out.biasMarker = int32_t(uint32_t(uint64_t(block.id) & 0xffffffffu));
    out.velocityMarker = int32_t(uint32_t(uint64_t(block.id) >> 32));
    out.poseMarker = block.indexA;
    return out;
}

void writeStoredCovariances(const InertialCovariances& covariances, Frame& frame)
{
    EstimateBlock& block = frame.estimateBlock;
    for (int i = 0; i < 9; ++i)
        block.values[i] = covariances.gyro.data()[i];
    copyArrayOut(covariances.accelGravity, block.blockA);
    copyArrayOut(covariances.velocity, block.blockB);
    copyArrayOut(covariances.pose, block.blockC);
    block.id = packMarkerPair(covariances.biasMarker, covariances.velocityMarker);
    block.indexA = covariances.poseMarker;
}

// The joint matrix has a marker and flags of its own, apart from the single-block covariances. The
// two flags tell which optional parts, pose and gravity, its rows and columns cover.
InertialJointCovariance readStoredJointCovariance(const Frame& frame)
{
    const EstimateBlock& block = frame.estimateBlock;
    InertialJointCovariance out;
    out.covariance.matrix = windowMatrixOf(block.matrixA);
    out.covariance.includePose = block.flags[0] != 0;
    out.covariance.includeGravity = block.flags[1] != 0;
    out.marker = block.indexB;
    return out;
}

void writeStoredJointCovariance(const InertialJointCovariance& joint, Frame& frame)
{
    EstimateBlock& block = frame.estimateBlock;
    block.matrixA = ownedMatrixOf(joint.covariance.matrix);
    block.flags[0] = joint.covariance.includePose ? 1 : 0;
    block.flags[1] = joint.covariance.includeGravity ? 1 : 0;
    block.indexB = joint.marker;
}

// Fills the three fields that fillFromFrame reads back as the newest frame's prior: matrix,
// residual and validity.
void writeNewestFrameInformation(const WindowMatrix& sqrtInformation, const WindowMatrix& residual,
                                 int32_t valid, Frame& frame)
{
    EstimateBlock& block = frame.estimateBlock;
    block.matrixB = ownedMatrixOf(sqrtInformation);
    block.matrixC = ownedMatrixOf(residual);
    block.indexC = valid;
}

void InertialFrameState::fillFromFrame(const Frame& frame, const InertialState& state,
                                       bool withStoredPriors)
{
    id = frame.id;
    timestamp = frameTimestamp(frame);
    for (int k = 0; k < 3; ++k) {
        frameVelocity[k] = frame.linearVelocity[size_t(k)];
        frameAngularVelocity[k] = frame.angularVelocity[size_t(k)];
        gyroBias[k] = frame.imuBiases.gyroBias[size_t(k)];
        accelBias[k] = frame.imuBiases.accelBias[size_t(k)];
        gravity[k] = frame.imuBiases.gravity[size_t(k)];
    }
    // Converts the frame's velocity to that of the sensor, using the extrinsic in state, so the
    // World's inertial state must be loaded before. applyToWorld converts back with the same
    // extrinsic.
    const Vector3 sensor = frame.sensorVelocityInWorld(state.imuFromColor);
    for (int k = 0; k < 3; ++k)
        velocity[k] = sensor[size_t(k)];
    // The stored members then stay as they were; nothing is read from the estimate block.
    if (!withStoredPriors)
        return;
    storedCovariances = readStoredCovariances(frame);
    storedJointPrior = readStoredJointCovariance(frame);
    const EstimateBlock& block = frame.estimateBlock;
    newestSqrtInformation = windowMatrixOf(block.matrixB);
    newestResidual = windowMatrixOf(block.matrixC);
    // The shape test below lowers a validity of 1 to 0 and leaves other values alone, so an unset
    // -1 is not turned into 0.
    newestInformationValid = block.indexC;
    // Information of another shape cannot make the marginalisation prior.
    if (newestSqrtInformation.rows() != kInertialNewestStateRows ||
        newestSqrtInformation.cols() != kInertialNewestStateRows ||
        newestResidual.size() != kInertialNewestStateRows)
        newestInformationValid = newestInformationValid == 1 ? 0 : newestInformationValid;
}

} // namespace slam
} // namespace bv
