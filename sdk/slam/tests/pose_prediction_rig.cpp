/*
 * Builds a World around a simulated device whose true motion is known, so that predictions can be
 * compared with the truth. The fixture gives both the IMU events and the true poses, and the
 * World's session state receives the same gyroscope bias that the fixture was given. The
 * constructor sets up session, chain, extrinsic and three consecutive frames, then feeds the
 * samples. Feeding again replaces the World's sample lists, and cutting shortens them, so a cut
 * has to follow the last feed. Truth is expressed for the camera, through the one extrinsic used
 * throughout.
 */
#include "pose_prediction_rig.h"

// The bodies of the fixture in pose_prediction_rig.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

kvtest::ImuFixtureSettings predictiontest::movingDevice(double gyroBias)
{
    kvtest::ImuFixtureSettings s;
    s.startTime = 100.0;
    s.duration = 2.0;
    // R0: a unit quaternion (x, y, z, w) off the identity.
    const double q[4] = {0.1, -0.2, 0.05, 1.0};
    // The four values have length sqrt(1.0525), about 1.026, so they are divided by it to give a
    // unit quaternion.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i)
        s.initialOrientation[i] = q[i] / n;
    // Already of unit length: 0.1296 + 0.2304 + 0.64 = 1.
    s.axis[0] = 0.36;
    s.axis[1] = 0.48;
    s.axis[2] = 0.8;
    s.spinRate = 0.9;
    s.wobbleAmplitude = 0.15;
    s.wobbleFrequency = 0.7;
    s.velocity[0] = 0.3;
    s.velocity[1] = -0.2;
    s.velocity[2] = 0.1;
    s.sway[0] = 0.04;
    s.sway[1] = 0.03;
    s.sway[2] = 0.02;
    s.swayFrequency = 0.5;
    for (double& b : s.gyroBias)
        b = gyroBias;
    return s;
}

// Takes camera coordinates to IMU coordinates. Users needing the other direction invert or
// transpose it, as truePose and bodyRate do.
Pose3d predictiontest::cameraExtrinsic()
{
    return Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d({0.05, -0.1, 0.02})),
        {0.03, -0.05, 0.01});
}

// Forms the relative rotation, a transposed times b. Half its antisymmetric part has the sine of
// the angle as length, and its trace gives the cosine.
double predictiontest::angleBetween(const Pose3d& a, const Pose3d& b)
{
    const BVMatrix3<double> ra = a.rotation(), rb = b.rotation();
    double d[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            d[i][j] = ra(0, i) * rb(0, j) + ra(1, i) * rb(1, j) + ra(2, i) * rb(2, j);
    const double sx = (d[2][1] - d[1][2]) / 2.0, sy = (d[0][2] - d[2][0]) / 2.0,
                 sz = (d[1][0] - d[0][1]) / 2.0;
    const double cosine = (d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0;
    // atan2 stays accurate for tiny angles, where the cosine rounds to 1 and an arc cosine would
    // return zero; one test compares at 1e-12 rad.
    return std::atan2(std::sqrt(sx * sx + sy * sy + sz * sz), cosine);
}

double predictiontest::distanceBetween(const Pose3d& a, const Pose3d& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

predictiontest::Rig::Rig(const kvtest::ImuFixtureSettings& settings)
    : fixture(settings), world(std::make_unique<World>(bv::SparseConfig()))
{
    world->sessionId = kSession;
    bv::slam::SessionState session;
    // Must match the bias in the fixture's settings, or corrected readings would drift from the
    // true motion.
    session.biases.gyroBias = {settings.gyroBias[0], settings.gyroBias[1], settings.gyroBias[2]};
    session.biases.accelBias = {0.0, 0.0, 0.0};
    session.biases.gravity = {0.0, 0.0, -kGravity};
    world->sessionStates.emplace(kSession, session);
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    // An interval appended by a test has to begin at this frame.
    chain->start(FrameId{kSession, 0});
    world->imuChains.emplace(kSession, chain);
    world->inertialState.imuFromColor = cameraExtrinsic();

    previous = frameAt(kPreviousIndex);
    live = frameAt(kPreviousIndex + 1);
    holder = frameAt(kPreviousIndex - 1);
    world->previousFrameSlot = slotOf(previous);
    world->liveFrameSlot = slotOf(live);
    // The live frame comes with no pose or velocity of its own.
    live->setPose(Pose3d());
    live->linearVelocity = bv::slam::kNaNVector3;
    // The first window slot holds the frame before the previous one.
    world->windowSlots = {slotOf(holder), world->previousFrameSlot};
    // Comes last, when the session and the frames are in place.
    feedSamplesUntil(liveTime() + kSampleLead);
}

Pose3d predictiontest::Rig::truePose(double t) const
{
    return fixture.cameraPoseAt(t, cameraExtrinsic().inversed());
}

// The derivative of the steady motion plus a sine sway. At 100.5 s the phase is a quarter turn,
// the cosine vanishes and only the steady velocity (0.3, -0.2, 0.1) remains.
bv::slam::Vector3 predictiontest::Rig::imuVelocity(double t) const
{
    const kvtest::ImuFixtureSettings& s = fixture.settings();
    const double phase = kTwoPi * s.swayFrequency * (t - s.startTime);
    const double rate = kTwoPi * s.swayFrequency * std::cos(phase);
    return {s.velocity[0] + s.sway[0] * rate, s.velocity[1] + s.sway[1] * rate,
            s.velocity[2] + s.sway[2] * rate};
}

bv::slam::Vector3 predictiontest::Rig::bodyRate(double t) const
{
    double w[3];
    fixture.bodyRateAt(t, w);
    const BVMatrix3<double> r = cameraExtrinsic().rotation(); // IMU from camera
    Vector3 out;
    // Multiplies by the transpose, taking the rate from IMU axes to camera axes.
    for (int i = 0; i < 3; ++i)
        out[i] = r(0, i) * w[0] + r(1, i) * w[1] + r(2, i) * w[2];
    return out;
}

// Gives a frame with its full true state; the constructor afterwards clears pose and velocity of
// the live one.
std::shared_ptr<bv::slam::Frame> predictiontest::Rig::frameAt(int index)
{
    const double t = frameTime(index);
    auto frame = imutest::makeFrame(FrameId{kSession, uint64_t(index)}, t, truePose(t));
    frame->angularVelocity = bodyRate(t);
    frame->setLinearVelocityFromCamera(imuVelocity(t), cameraExtrinsic());
    return frame;
}

// Makes a new slot per call, so the constructor reuses previousFrameSlot in the window instead of
// calling this again for the same frame.
std::shared_ptr<bv::slam::LiveFrameSlot>
predictiontest::Rig::slotOf(const std::shared_ptr<Frame>& frame)
{
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = frame;
    return slot;
}

// Starts again from the fixture's first event. Accelerometer events run 10 ms longer, so that
// there are readings around the last gyroscope time.
void predictiontest::Rig::feedSamplesUntil(double t)
{
    bv::slam::ImuInputBuffer buffer;
    for (const kvtest::ImuFixture::Event& e : fixture.events()) {
        if (e.kind == kvtest::ImuFixture::Gyroscope && e.time <= t)
            buffer.addGyroscope(e.values);
        else if (e.kind == kvtest::ImuFixture::Accelerometer && e.time <= t + 0.01)
            buffer.addAccelerometer(e.values);
    }
    world->imuSamples.clear();
    world->imuSamplesAux.clear();
    buffer.take(world->imuSamples, world->imuSamplesAux, true);
}

// One index serves both lists, so they must be paired sample by sample, and end must lie after the
// first sample and not after the last.
void predictiontest::Rig::cutSamplesAt(double end)
{
    std::vector<ImuEventValues>& g = world->imuSamples;
    std::vector<ImuEventValues>& a = world->imuSamplesAux;
    size_t i = 0;
    while (i < g.size() && g[i].correctedTimestamp < end)
        ++i;
    ASSERT_TRUE(i > 0 && i < g.size()) << "end lies outside the samples";
    // Interpolated before the resize, which drops the sample at i. Both lists then finish with a
    // sample exactly at end.
    const ImuEventValues gyroAtEnd = bv::slam::interpolateImuSample(g[i - 1], g[i], end);
    const ImuEventValues accelAtEnd = bv::slam::interpolateImuSample(a[i - 1], a[i], end);
    g.resize(i);
    a.resize(i);
    g.push_back(gyroAtEnd);
    a.push_back(accelAtEnd);
}

