/*
 * Formats a snapshot of engine state as labelled text lines and writes them to the HUD window, and
 * also appends printf-style lines to a plot file. Small helpers turn single values into text,
 * engineHudLines puts them together in a fixed order, and writeEngineHudPage sends the pairs one
 * by one through writeEngineHudValue. The formatting functions only read their arguments, so they
 * can be used without a logger.
 */
#include "xr/engine/EngineHudPage.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "tracking/tracker/TrackerRecords.h"
#include "xr/engine/EngineHud.h"

#include <cmath>
#include <cstdarg>
#include <limits>

namespace PE {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// The space flag keeps a column for the sign, so 0.5 prints as " 0.5000" and lines up with
// "-0.5000".
constexpr const char* kBiasFormat = "[% 06.4f, % 06.4f, % 06.4f]";

// Rounds each component to single precision and widens it again for the double format. Only the
// two known biases go through this; the estimated ones are printed from their doubles.
std::array<double, 3> asFloats(const std::array<double, 3>& v)
{
    return {{double(float(v[0])), double(float(v[1])), double(float(v[2]))}};
}

} // namespace

const char* trackerAccuracyText(int32_t level)
{
    switch (level) {
    case -1: return "Unavailable";
    case 0: return "VeryLow";
    case 1: return "Low";
    case 2: return "Unstable";
    case 3: return "Approximate";
    case 4: return "High";
    default: return "errorEnumDoesNotExist";
    }
}

std::string trackerHintsText(const bv::TrackerStatusDetails& block)
{
    // The block's flags in its order: lost, model out of view, (value), scene too close, move
    // slowly during recovery, IMU orientation only, then the two quality flags.
    std::string hints;
    // Each hint ends with a space, so flag0 and flag5 together give "[lost] [IMU Orientation Only]
    // ". Callers that compare the text must allow for that trailing space; "[none]" has none.
    // flag4 adds no hint.
    if (block.flag0)
        hints += "[lost] ";
    if (block.flag1)
        hints += "[modelOutOfView] ";
    if (block.flag2)
        hints += "[sceneIsTooClose] ";
    if (block.flag3)
        hints += "[moveSlowlyDuringRecovery] ";
    if (block.flag5)
        hints += "[IMU Orientation Only] ";
    return hints.empty() ? std::string("[none]") : hints;
}

const char* onOffText(bool on)
{
    return on ? "ON" : "OFF";
}

std::string scaleAccuracyText(double percent)
{
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(percent))
        return "NaN %";
    int value;
    // Values beyond the int range are clamped, because casting them is undefined too. In between,
    // the cast truncates toward zero: 12.9 shows as "12 %" and -0.5 as "0 %".
    if (percent >= double(std::numeric_limits<int>::max()))
        value = std::numeric_limits<int>::max();
    else if (percent <= double(std::numeric_limits<int>::min()))
        value = std::numeric_limits<int>::min();
    else
        value = static_cast<int>(percent);
    return bv::formatString("%d %%", value);
}

std::string vector3Text(const std::array<double, 3>& v)
{
    return bv::formatString(kBiasFormat, v[0], v[1], v[2]);
}

std::string gravityAngleText(const std::array<double, 3>& g)
{
    // The angle is measured from the positive y axis, and dividing by the norm makes the vector's
    // length irrelevant. For (3, 4, 0) the norm is 5, the cosine 0.8 and the text "36.87 DEG".
    const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    return bv::formatString("%.2f DEG", std::acos(g[1] / norm) * kDegreesPerRadian);
}

std::string sparseFrameStateText(int32_t state, bool hasCameras, int32_t firstCameraIndex)
{
    switch (state) {
    case 0: return "Uninitialized";
    case 1: return "Initial";
    case 2:
        // firstCameraIndex means something only when there are cameras, so it is not read before
        // this check. Index 0 is MAIN and any other value AUX.
        if (!hasCameras)
            return "Tracking";
        return firstCameraIndex != 0 ? "Tracking  Camera: AUX" : "Tracking  Camera: MAIN";
    case 3: return "Lost";
    default: return "Unknown State Value";
    }
}

std::string imuExtrinsicsText(const std::optional<Pose3f>& latestFirstTransform)
{
    return latestFirstTransform ? poseToString(*latestFirstTransform) : std::string("ERROR: NOT FOUND");
}

std::vector<std::pair<std::string, std::string>> engineHudLines(const EngineHudPage& page)
{
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("sensorFusionIsInitialized", onOffText(page.sensorFusionInitialized));
    lines.emplace_back("motionIsInitialized", onOffText(page.motionInitialized));
    lines.emplace_back("Scale Accuracy", scaleAccuracyText(page.scaleAccuracyPercent));
    lines.emplace_back("Tracker", page.trackerName);
    lines.emplace_back("IMU Extrinsics", imuExtrinsicsText(page.imuExtrinsics));
    if (page.filter) {
        const EngineHudPage::Filter& filter = *page.filter;
        lines.emplace_back("Post-tracker UKF Filter", onOffText(!filter.disabled));
        lines.emplace_back("UKF Gyro Bias", vector3Text(filter.gyroBias));
        lines.emplace_back("UKF Accel Bias", vector3Text(filter.accelBias));
        // Printed as the inverse of the stored transform, unlike "Sparse imuFromColor" below,
        // which is printed as stored.
        lines.emplace_back("UKF imuFromFrame", poseToString(filter.frameTransform.inversed()));
    } else {
        // The filter's ON/OFF line is present with or without a filter; the bias and transform
        // lines need one.
        lines.emplace_back("Post-tracker UKF Filter", onOffText(false));
    }
    if (page.sparse) {
        const EngineHudPage::Sparse& sparse = *page.sparse;
        lines.emplace_back("Sparse Gyro Bias", vector3Text(sparse.gyroBias));
        lines.emplace_back("Sparse Accel Bias", vector3Text(sparse.accelBias));
        lines.emplace_back("Sparse imuFromColor", poseToString(sparse.imuFromColor));
        lines.emplace_back("Sparse Known Gyro Bias", vector3Text(asFloats(sparse.knownGyroBias)));
        lines.emplace_back("Sparse Known Accel Bias", vector3Text(asFloats(sparse.knownAccelBias)));
        lines.emplace_back("Sparse Gravity Angle", gravityAngleText(sparse.gravity));
        // The other sparse lines do not depend on a live frame, so only this one is left out
        // without it.
        if (sparse.hasLiveFrame)
            lines.emplace_back("Sparse Frame State",
                               sparseFrameStateText(sparse.frameState, sparse.hasCameras,
                                                    sparse.firstCameraIndex));
    }
    lines.emplace_back("Accel Temperature", bv::formatString("%.3f", page.accelTemperature));
    return lines;
}

void writeEngineHudValue(const std::string& key, const std::string& value)
{
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    if (logger.verbosity() > 0)
        logger.logValue(value, key, kEngineHudWindow);
}

void writeEngineHudPage(const EngineHudPage& page)
{
    // Checked before the lines are built, so a quiet logger costs no formatting.
    // writeEngineHudValue checks again because it can be called on its own.
    if (bv::VisualLogger::instance().verbosity() <= 0)
        return;
    for (const auto& line : engineHudLines(page))
        writeEngineHudValue(line.first, line.second);
}

// The arguments must match the format as for printf, since nothing here checks them. Without an
// open file the call does nothing.
void writePlotLine(PlotFile& plot, const char* format, ...)
{
    if (!plot.file)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(plot.file, format, args);
    va_end(args);
    // Flushing hands each line to the system at once, so it outlives a crash of the process, at
    // the price of a write per line.
    if (plot.flushEachLine)
        std::fflush(plot.file);
}

} // namespace PE
