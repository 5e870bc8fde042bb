// The synthetic IMU error options: the unit conversions of the biases and noises, the sensor-axis
// misalignment built from per-axis delta angles, what absent or partly unset values leave alone,
// and the option errors of a misspelt key or a malformed value.

#include "evaluation/ImuSyntheticErrors.h"

#include "base/Exception.h"

#include <json/Json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using bv::ImuSyntheticErrors;
using kvjson::Json;

// Turns a JSON literal into a value. The check is an EXPECT because an ASSERT needs a function
// returning void, so malformed text marks the test as failed but the caller still goes on with
// whatever the parser returned.
Json parse(const std::string& text)
{
    std::string error;
    const Json json = Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << error;
    return json;
}

// Applies the options to a default-constructed record, so a field whose key is absent from the
// text keeps its fresh value and can be checked as unset.
ImuSyntheticErrors read(const std::string& text)
{
    ImuSyntheticErrors errors;
    bv::readImuSyntheticErrors(errors, parse(text));
    return errors;
}

// Runs f and returns the text of a bv::exception as an owned string, which outlives the exception.
// An exception of another type passes through and fails the test by itself.
template <typename F>
std::string messageOf(F&& f)
{
    try {
        f();
    } catch (const bv::exception& e) {
        return e.what();
    }
    // A call that does not throw yields this text, which then shows up in the failure output
    // instead of an empty message.
    return "(no exception)";
}

// True when all nine elements are NaN, the mark of axes that were not set. NaN is unequal to
// itself, so comparing with a NaN array could not answer this; one finite element makes the result
// false.
bool allNaN(const std::array<double, 9>& m)
{
    for (double v : m)
        if (!std::isnan(v))
            return false;
    return true;
}

// The nine values are stored column by column: column 1 occupies the indices 3, 4 and 5. A mix-up
// of rows and columns would show as the transposed matrix here.
void expectColumn(const std::array<double, 9>& m, int column, double x, double y, double z)
{
    EXPECT_NEAR(m[size_t(3 * column)], x, 1e-6) << "column " << column;
    EXPECT_NEAR(m[size_t(3 * column + 1)], y, 1e-6) << "column " << column;
    EXPECT_NEAR(m[size_t(3 * column + 2)], z, 1e-6) << "column " << column;
}

} // namespace

TEST(ImuSyntheticErrors, FreshRecordIsUnsetButForTheIntegers)
{
    const ImuSyntheticErrors errors;
    EXPECT_TRUE(std::isnan(errors.gyroNoiseStdDev));
    EXPECT_TRUE(std::isnan(errors.accelNoiseStdDev));
    EXPECT_TRUE(std::isnan(errors.gyroTimeOffset));
    EXPECT_TRUE(std::isnan(errors.accelTimeOffset));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isnan(errors.gyroBias[size_t(i)]));
        EXPECT_TRUE(std::isnan(errors.accelBias[size_t(i)]));
    }
    // The only members with a usable value in a fresh record; the others checked here start as
    // NaN, which stands for "not set".
    EXPECT_EQ(errors.integers, (std::array<int32_t, 3>{42, 51, 64}));
    EXPECT_TRUE(errors.extrinsicsCalibrationError.hasNaN());
    EXPECT_TRUE(allNaN(errors.gyroAxes));
    EXPECT_TRUE(allNaN(errors.accelAxes));
}

TEST(ImuSyntheticErrors, GyroBiasAloneBecomesRadiansAndLeavesTheRest)
{
    const ImuSyntheticErrors errors = read(R"({"gyroBiasInDegreesPerSec": [1, 2, 3]})");
    // Degrees times π/180: 1°/s gives 0.017453 rad/s and 3°/s gives 0.052360.
    EXPECT_NEAR(errors.gyroBias[0], 0.017453, 1e-6);
    EXPECT_NEAR(errors.gyroBias[1], 0.034907, 1e-6);
    EXPECT_NEAR(errors.gyroBias[2], 0.052360, 1e-6);
    EXPECT_TRUE(std::isnan(errors.gyroNoiseStdDev));
    EXPECT_TRUE(std::isnan(errors.accelBias[0]));
    EXPECT_TRUE(std::isnan(errors.gyroTimeOffset));
    EXPECT_TRUE(errors.extrinsicsCalibrationError.hasNaN());
    EXPECT_TRUE(allNaN(errors.gyroAxes));
    EXPECT_TRUE(allNaN(errors.accelAxes));
}

TEST(ImuSyntheticErrors, BodyAccelBiasIsStoredInNegatedGAndScoredInMetres)
{
    const ImuSyntheticErrors errors = read(R"({"bodyAccelBiasInMetersPerSecSquared": [0.981, 0, -1.962]})");
    // The value is divided by −9.81: 0.981 becomes −0.1 and −1.962 becomes 0.2.
    EXPECT_NEAR(errors.accelBias[0], -0.1, 1e-6);
    // Zero and negative zero compare equal, so the sign that the division leaves needs the
    // separate signbit check.
    EXPECT_EQ(errors.accelBias[1], 0.0f);
    EXPECT_TRUE(std::signbit(errors.accelBias[1])); // -0/9.81
    EXPECT_NEAR(errors.accelBias[2], 0.2, 1e-6);

    // Going back to metres multiplies by 9.81 without undoing the negation, so −0.1 gives −0.981:
    // the opposite sign of the option that was read.
    const std::array<float, 3> truth = errors.accelBiasMetersPerSecondSquared();
    EXPECT_NEAR(truth[0], -0.981, 1e-5);
    EXPECT_EQ(truth[1], 0.0f);
    EXPECT_NEAR(truth[2], 1.962, 1e-5);
}

TEST(ImuSyntheticErrors, NoisesTimeOffsetsAndExtrinsicsError)
{
    const ImuSyntheticErrors errors = read(R"({
        "gyroNoiseStandardDeviationInDegreesPerSec": 180,
        "accelNoiseStandardDeviationInMetersPerSecSquared": 0.0981,
        "gyroTimeOffset": 0.25, "accelTimeOffset": -0.5,
        "extrinsicsCalibrationError": [0, 0, 0, 0.1, 0.2, 0.3]})");
    EXPECT_NEAR(errors.gyroNoiseStdDev, 3.14159265, 1e-6);
    // 0.0981 / 9.81 = 0.01. The noise is scaled to g like the bias but keeps its positive sign.
    EXPECT_NEAR(errors.accelNoiseStdDev, 0.01, 1e-7);
    EXPECT_EQ(errors.gyroTimeOffset, 0.25f);   // taken as given
    EXPECT_EQ(errors.accelTimeOffset, -0.5f);
    ASSERT_FALSE(errors.extrinsicsCalibrationError.hasNaN());
    const Pose3f& pose = errors.extrinsicsCalibrationError;
    // The first nine elements are the rotation; i % 4 == 0 picks the diagonal 0, 4 and 8. The
    // three zeros of the option give the identity, and its last three values land in the elements
    // 9 to 11 as the translation.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(pose.m[i], (i % 4 == 0) ? 1.0 : 0.0, 1e-6) << i; // no rotation
    EXPECT_NEAR(pose.m[9], 0.1, 1e-6);
    EXPECT_NEAR(pose.m[10], 0.2, 1e-6);
    EXPECT_NEAR(pose.m[11], 0.3, 1e-6);
}

// For x the turn is about z, then about y, both by the same angle. With 10° the first turn gives
// (cos, sin, 0) and the second (cos·cos, sin, −cos·sin) = (0.969846, 0.173648, −0.171010). With
// 90° the first turn already puts x on the y axis, which the second leaves alone.
TEST(ImuSyntheticErrors, DeltaAnglesMisalignTheAxes)
{
    struct Case {
        const char* angles;
        double firstColumn[3];
    } kCases[] = {
        {"[0, 0, 0]", {1, 0, 0}},
        {"[10, 0, 0]", {0.969846, 0.173648, -0.171010}},
        {"[90, 0, 0]", {0, 1, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.angles);
        // The same angles go to both sensors, so the loop below can hold both matrices to one
        // expectation.
        const ImuSyntheticErrors errors =
            read(std::string(R"({"gyroPerAxisDeltaAngleDegrees": )") + c.angles +
                 R"(, "accelPerAxisDeltaAngleDegrees": )" + c.angles + "}");
        for (const std::array<double, 9>* axes : {&errors.gyroAxes, &errors.accelAxes}) {
            expectColumn(*axes, 0, c.firstColumn[0], c.firstColumn[1], c.firstColumn[2]);
            expectColumn(*axes, 1, 0, 1, 0);
            expectColumn(*axes, 2, 0, 0, 1);
        }
    }

    // Each column turns by its own angle: y about z, then x; z about y, then x.
    const std::array<double, 9> axes = bv::misalignedAxes({0, 90, 90});
    expectColumn(axes, 0, 1, 0, 0);
    // y turns about z to (−1, 0, 0) and z turns about y to (1, 0, 0). Both then lie on the x axis,
    // so the second turn about x does not move them.
    expectColumn(axes, 1, -1, 0, 0);
    expectColumn(axes, 2, 1, 0, 0);
}

TEST(ImuSyntheticErrors, PartlyUnsetVectorsKeepTheMember)
{
    ImuSyntheticErrors errors = read(R"({"gyroBiasInDegreesPerSec": [1, 2, 3],
        "bodyAccelBiasInMetersPerSecSquared": [0.981, 0, 0], "gyroPerAxisDeltaAngleDegrees": [10, 0, 0]})");
    // The compared members are set before the copy is taken, because a NaN in them would make the
    // equality checks below fail even when nothing had changed.
    const ImuSyntheticErrors before = errors;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    bv::ImuSyntheticErrorInputs inputs;
    // One NaN is enough to reject the whole vector: the 4 and the 6 are not stored either, so a
    // bias is never a mix of old and new components.
    inputs.gyroBiasDegreesPerSecond = {4, nan, 6};
    inputs.bodyAccelBiasMetersPerSecondSquared = {nan, 1, 1};
    inputs.gyroDeltaAnglesDegrees = {0, 0, nan};
    inputs.accelDeltaAnglesDegrees = {nan, nan, nan};
    bv::applyImuSyntheticErrorInputs(inputs, errors);
    EXPECT_EQ(errors.gyroBias, before.gyroBias);
    EXPECT_EQ(errors.accelBias, before.accelBias);
    EXPECT_EQ(errors.gyroAxes, before.gyroAxes);
    EXPECT_TRUE(allNaN(errors.accelAxes));

    // A second read without the keys leaves what the first one set.
    bv::readImuSyntheticErrors(errors, parse(R"({"gyroTimeOffset": 1})"));
    EXPECT_EQ(errors.gyroBias, before.gyroBias);
    EXPECT_EQ(errors.gyroTimeOffset, 1.0f);
}

TEST(ImuSyntheticErrors, BadOptionsRaiseTheOptionErrors)
{
    struct Case {
        const char* document;
        const char* message;
    } kCases[] = {
        {R"({"gyroNoise": 0.1})", "OptionNotRecognizedException: Option key `gyroNoise' is not supported"},
        {R"({"gyroBiasInDegreesPerSec": [1, 2]})",
         "OptionInvalidValueException: The value for option key `gyroBiasInDegreesPerSec' is invalid"},
        {R"({"extrinsicsCalibrationError": [1, 2, 3]})",
         "OptionInvalidValueException: The value for option key `extrinsicsCalibrationError' is invalid"},
    };
    for (const Case& c : kCases) {
        // A new record for each case, so that nothing read in one case carries into the next.
        ImuSyntheticErrors errors;
        const std::string message = messageOf([&] { bv::readImuSyntheticErrors(errors, parse(c.document)); });
        // rfind with position 0 matches only at the start and returns 0 on success, so text that
        // follows the expected prefix in the message is accepted.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.document << " gave " << message;
    }
}
