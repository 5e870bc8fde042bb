/*
 * Computes the factor that scales a camera image's brightness to a reference exposure. The model's
 * values are copied in by assign; gain then runs the first factor through the formula of the
 * current mode and replaces an unusable result by 1.
 */
#include "render/mixedreality/ExposureGainSettings.h"

#include <cmath>
#include <limits>

namespace bv {

namespace {

// Smallest denominator of the linear model.
constexpr float kLinearMinimumDenominator = 1e-8f;
// 8-bit white.
constexpr float kWhiteLevel = 255.0f;

// x + 1 computed in double and rounded back, as the model defines its sums.
float plusOne(float x) { return static_cast<float>(static_cast<double>(x) + 1.0); }

// A value at its reference has gain 1 (also for a reference of 0, where the quotients are NaN).
float ratioFactor(float x, float ref, float strength)
{
    if (x == ref)
        return 1.0f;
    // With reference 100 and strength 0.5, a value of 200 gives (2 − 1) × 0.5 + 1 = 1.5, and a
    // value of 50 gives 1 / 1.5, about 0.67: the two sides mirror each other.
    if (x > ref)
        return plusOne((x / ref - 1.0f) * strength);
    return 1.0f / plusOne((ref / x - 1.0f) * strength);
}

float powerFactor(float x, float ref, float strength) { return x == ref ? 1.0f : std::pow(x / ref, strength); }

bool isCompensatingMode(int32_t mode)
{
    return mode == ExposureGainModel::kLinear || mode == ExposureGainModel::kRatio ||
           mode == ExposureGainModel::kPower;
}

} // namespace

void ExposureGainSettings::assign(const ExposureGainModel& model)
{
    mode = model.mode;
    reserved = model.reserved;
    scale = model.scale;
    firstReference = model.firstReference;
    secondReference = model.secondReference;
    storedFirstStrength = model.firstStrength;
    storedSecondStrength = model.secondStrength;
}

float ExposureGainSettings::firstStrength() const
{
    // The NaN does no harm in combinedGain, because exposureGainFactor returns 1 for such a mode
    // without using the strength.
    return isCompensatingMode(mode) ? storedFirstStrength : std::numeric_limits<float>::quiet_NaN();
}

float ExposureGainSettings::secondStrength() const
{
    return isCompensatingMode(mode) ? storedSecondStrength : std::numeric_limits<float>::quiet_NaN();
}

float exposureGainFactor(const ExposureGainSettings& settings, float x, float ref, float strength)
{
    switch (settings.mode) {
    case ExposureGainModel::kLinear: {
        const float numerator = plusOne((x - settings.firstReference) * strength);
        float denominator = plusOne((ref - settings.firstReference) * strength);
        // Keeps the quotient from dividing by zero or changing sign when the reference lies far
        // below firstReference.
        if (denominator < kLinearMinimumDenominator)
            denominator = kLinearMinimumDenominator;
        return numerator * (1.0f / denominator);
    }
    case ExposureGainModel::kRatio:
        return ratioFactor(x, ref, strength);
    case ExposureGainModel::kPower:
        return powerFactor(x, ref, strength);
    default:
        return 1.0f;
    }
}

float ExposureGainSettings::combinedGain(float a, float b) const
{
    // The reference passed is firstReference itself, so in linear mode the denominator is 1: with
    // reference 100 and strength 0.01, a value of 150 gives 1.5.
    const float first = exposureGainFactor(*this, a, firstReference, firstStrength());
    float second = 1.0f;
    if (mode == ExposureGainModel::kRatio)
        second = ratioFactor(b, secondReference, secondStrength());
    else if (mode == ExposureGainModel::kPower)
        second = powerFactor(b, secondReference, secondStrength());
    return second * first;
}

float ExposureGainSettings::gain(float x) const
{
    if (!enabled)
        return 1.0f;
    // Passing the second reference as its own value makes the second factor 1.
    const float value = combinedGain(x, secondReference);
    return std::isfinite(value) && value > 0.0f ? value : 1.0f;
}

float ExposureGainSettings::intensityScale() const
{
    // The negated comparison and the finite test catch NaN, infinity, zero and negative scales; a
    // scale of 510 gives 0.5.
    if (!std::isfinite(scale) || !(scale > 0.0f))
        return 1.0f;
    return kWhiteLevel / scale;
}

} // namespace bv
