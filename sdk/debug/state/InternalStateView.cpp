/*
 * Keeps recent engine state samples in a queue and draws one of four diagnostic pages from them.
 * addSample appends at the back and drops expired samples at the front. renderState clears the
 * framebuffer, checks that enough samples exist, and then runs the chosen page function inside the
 * overlay's frame. The pages read the shared history through plotSeries, or through eventPoints
 * where a point depends on earlier samples. The text of the IMU page is built apart from its
 * drawing, and every plot of a frame ends at the same clock reading.
 */
#include "debug/state/InternalStateView.h"

#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"
#include "base/profiling/SteadyClock.h"

#include <GL/glew.h>
#include <imgui.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace bv {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// Stands for "no valid period seen yet" in the timing page.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A saturated axis: its angle fell this far short of the reference (degrees).
constexpr double kSaturationDegrees = 15.0;
// The page background and the clear colour left afterwards.
constexpr float kPageBackgroundAlpha = 0.5f;
constexpr float kTitleFontScale = 2.0f;
constexpr float kAxisFontScale = 1.7f;
const uint32_t kDefaultColour = 0xFFFFFFFFu;
const uint32_t kSecondaryColour = 0xFF0000FFu; // red, alpha in the highest byte

// The attribute lets the compiler check the arguments against the pattern; it sits on a separate
// declaration because GCC rejects it on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    // vsnprintf cuts longer text to 255 characters plus the terminator, so a long line is
    // shortened and never overruns the buffer.
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof(text), pattern, arguments);
    va_end(arguments);
    return text;
}

// The first nine of the twelve pose values are the rotation, in the storage order of BVMatrix3;
// the last three are the translation, which poseLines prints itself.
BVMatrix3<double> rotationOf(const double (&pose)[12])
{
    BVMatrix3<double> r;
    std::copy(pose, pose + 9, r.m);
    return r;
}

// A child region holding one plot of the last ten seconds.
struct PlotChild {
    // ImGui requires EndChild whatever BeginChild returns, so the result is ignored and the
    // destructor closes the region on every path.
    PlotChild(const char* id, float width, float height) { ImGui::BeginChild(id, ImVec2(width, height), false, 0); }
    ~PlotChild() { ImGui::EndChild(); }
};

// The subtraction happens in double, and only its result is narrowed to float.
float windowStart(double now) { return float(now - InternalStateView::kHistorySeconds); }

// One plot of a value per sample.
template <typename Value>
void plotSeries(const std::deque<KV::PontraEngineInternalState>& history, const char* child, float width,
                float height, const char* title, int yMin, int yMax, int ticks, double now, Value value,
                std::vector<std::string> labels = {}, float fontScale = kTitleFontScale,
                float axisScale = kAxisFontScale)
{
    // Declared before the plot, so it is destroyed after it: the plot begins and ends inside the
    // child region.
    PlotChild region(child, width, height);
    TimePlot plot(title, windowStart(now), float(now), yMin, yMax, true, ticks, fontScale, axisScale,
                  std::move(labels));
    for (const KV::PontraEngineInternalState& s : history)
        plot.addPoint(s.sampleTime(), value(s), kDefaultColour, 0);
}

// Prints a pose as Euler angles in degrees and a translation. It must run inside an ImGui frame.
void poseLines(const char* heading, const double (&pose)[12])
{
    const BVVector3<double> angles = eulerAnglesFromRotationMatrix3d(rotationOf(pose));
    ImGui::Text("%s", heading);
    ImGui::Text("R: %.2f %.2f %.2f", angles.x * kDegreesPerRadian, angles.y * kDegreesPerRadian,
                angles.z * kDegreesPerRadian);
    ImGui::Text("T: %.3f %.3f %.3f", pose[9], pose[10], pose[11]);
}

} // namespace

// Uses the same clock as renderState, so the age limit here and the plotted time window agree.
void InternalStateView::addSample(const State& state) { addSample(state, nowInSeconds()); }

void InternalStateView::addSample(const State& state, double now)
{
    // Only the newest sample is compared. NaN equals nothing, so a sample with a NaN time passes
    // this test and is turned away by the next one.
    if (!m_history.empty() && state.sampleTime() == m_history.back().sampleTime())
        return;
    if (!std::isnan(state.sampleTime()))
        m_history.push_back(state);
    // Expiry runs even when a NaN sample was just rejected. With now at 112, a sample from 101.5
    // goes (10.5 s old) and one from 102 stays, as exactly 10 s is still allowed. The loop stops
    // at the first sample young enough, so it relies on samples arriving in time order.
    while (!m_history.empty() && now - m_history.front().sampleTime() > kHistorySeconds)
        m_history.pop_front();
}

// Gives one point for each sample after the first, so n samples yield n - 1 points. Keyframe
// counts 3, 3, 4, 4 become 0, 1, 0.
std::vector<std::pair<double, double>> InternalStateView::eventPoints(const std::deque<State>& history, Event event)
{
    std::vector<std::pair<double, double>> points;
    if (history.empty())
        return points;
    // Points into the deque, which stays unchanged for the whole loop, so moving the reference
    // copies no sample.
    const State* reference = &history.front();
    for (size_t i = 1; i < history.size(); ++i) {
        const State& s = history[i];
        bool changed = false;
        switch (event) {
        case Event::BundleAdjustment:
            // Stamps 5, NaN, 7, 7 give 1, 1, 0: the NaN sample becomes the reference, and the next
            // valid stamp differs from it too.
            changed = !(s.bundleAdjustmentStamp() == reference->bundleAdjustmentStamp()); // NaN always differs
            break;
        case Event::Keyframe:
            // Any difference counts, so a count that falls back after a restart is marked as well
            // as a rise.
            changed = uint64_t(s.keyframeCount()) != uint64_t(reference->keyframeCount());
            break;
        case Event::KltReference:
            // An id of -1 in either slot draws 0 but still becomes the reference, so the next
            // sample with both ids set shows as a change. Ids (4, 5), (-1, 5), (4, 5) give 0, then
            // 1.
            if (s.kltReferenceIds()[0] == -1 || s.kltReferenceIds()[1] == -1) {
                reference = &s;
                points.emplace_back(s.sampleTime(), 0.0);
                // Continues the for loop, not the switch; otherwise this sample would get a second
                // point below.
                continue;
            }
            changed = s.kltReferenceIds()[0] != reference->kltReferenceIds()[0] ||
                      s.kltReferenceIds()[1] != reference->kltReferenceIds()[1];
            break;
        }
        if (changed)
            reference = &s;
        points.emplace_back(s.sampleTime(), changed ? 1.0 : 0.0);
    }
    return points;
}

// Makes no ImGui calls, so it can run without a context or a frame. A leading newline in a line
// leaves a blank row before it on the page.
std::vector<std::string> InternalStateView::imuPageLines(const State& s)
{
    std::vector<std::string> lines;
    // A: the reference camera-from-IMU rotation; B: the live one (inverse of the quaternion).
    Pose3f reference;
    // A raw byte copy: the sample's array must hold floats in the layout of Pose3f and be at least
    // as long.
    std::memcpy(reference.m, s.referenceImuFromCamera(), sizeof(reference.m));
    const Pose3f cameraFromImu = reference.inversed();
    BVMatrix3<float> a;
    std::copy(cameraFromImu.m, cameraFromImu.m + 9, a.m);
    const double* q = s.liveImuFromCameraRotation();
    // The inverse of a quaternion is its conjugate over its squared norm, with the scalar part in
    // q[3]. The comparison is false for zero and for NaN, so both give a zero quaternion instead
    // of a division.
    const double norm2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    const BVVector4<double> inverse = norm2 > 0.0 ? BVVector4<double>{-q[0] / norm2, -q[1] / norm2, -q[2] / norm2,
                                                                      q[3] / norm2}
                                                  : BVVector4<double>{0.0, 0.0, 0.0, 0.0};
    const BVMatrix3<double> b = rotationMatrixFromQuaternion3d(inverse);
    BVMatrix3<float> c;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            float sum = 0.0f;
            // b is indexed (col, k), which transposes it. For a rotation the transpose is the
            // inverse, so c = A * B^T is the rotation left between the two estimates, and the
            // identity when they agree.
            for (int k = 0; k < 3; ++k)
                sum += a(row, k) * float(b(col, k));
            c(row, col) = sum;
        }
    const BVVector4<float> qc = quaternionFromRotationMatrix3f(c);
    // The angle is 2 * atan2(|v|, w), which stays accurate near zero, where an arccosine would
    // not. For 10 degrees |v| is 0.0872 and w is 0.9962, giving 2 * 5. As |v| is never negative,
    // the result lies between 0 and 360 degrees.
    const float vectorNorm = std::sqrt(qc.x * qc.x + qc.y * qc.y + qc.z * qc.z);
    lines.push_back(format("Ref Cam from Imu rotation (%.2f deg)",
                           double(2.0f * std::atan2(vectorNorm, qc.w)) * kDegreesPerRadian));
    const BVVector3<float> anglesA = eulerAnglesFromRotationMatrix3f(a);
    lines.push_back(format("Ref  R = [ %.2f %.2f %.2f ]", anglesA.x * kDegreesPerRadian, anglesA.y * kDegreesPerRadian,
                           anglesA.z * kDegreesPerRadian));
    const BVVector3<double> anglesB = eulerAnglesFromRotationMatrix3d(b);
    if (std::isnan(anglesB.x))
        lines.push_back("Live estimation disabled? Hit 'i' to enable");
    else
        lines.push_back(format("Est. R = [ %.2f %.2f %.2f ]", anglesB.x * kDegreesPerRadian,
                               anglesB.y * kDegreesPerRadian, anglesB.z * kDegreesPerRadian));
    lines.push_back("\nRef Camera from Imu translation (m)");
    lines.push_back(format("T = [%.3f %.3f %.3f]", double(cameraFromImu.m[9]), double(cameraFromImu.m[10]),
                           double(cameraFromImu.m[11])));
    lines.push_back(format("\nGyroTimeFromImage: %.1f ms", s.gyroTimeFromImage() * 1000.0));
    if (!std::isnan(s.gyroScale()[0]))
        lines.push_back(format("GyroScale: %.3f %.3f %.3f", s.gyroScale()[0], s.gyroScale()[1], s.gyroScale()[2]));
    if (!std::isnan(s.saturationAngles()[0])) {
        // Starts below every number so that the first axis replaces it. std::max(largest, d) keeps
        // largest when d is NaN, so such an axis is passed over and its flag stays 0.
        double largest = -std::numeric_limits<double>::infinity();
        int flags[3];
        for (int i = 0; i < 3; ++i) {
            // The difference is signed: only an angle below its reference counts. Reference 90
            // with angle 70 gives 20 and sets the flag; angle 80 gives 10 and does not.
            const double d = s.saturationReferenceAngles()[i] - s.saturationAngles()[i];
            largest = std::max(largest, d);
            flags[i] = d > kSaturationDegrees ? 1 : 0;
        }
        if (largest > kSaturationDegrees)
            lines.push_back(format("!! Saturation: %.1f %.1f %.1f deg [%d %d %d]", s.saturationAngles()[0],
                                   s.saturationAngles()[1], s.saturationAngles()[2], flags[0], flags[1], flags[2]));
    }
    if (std::isnan(s.liveStereoCalibration()[0]) || std::isnan(s.liveStereoCalibration()[1]) ||
        std::isnan(s.liveStereoCalibration()[2])) {
        lines.push_back("\nLive Stereo Calibration Disabled? Hit 'i' to enable");
    } else {
        lines.push_back(format("\nOnline Stereo Calibration Check (%.2f)", s.stereoCheckScore()));
        // The second number is the change of the pixel error against its reference value, so it is
        // negative when the error has shrunk.
        lines.push_back(format("%.2f %.2f pix  %.2f %.2f corr  %.2f deg", s.stereoCheckPixelError(),
                               s.stereoCheckPixelError() - s.stereoCheckPixelErrorReference(),
                               s.stereoCheckCorrelationA(), s.stereoCheckCorrelationB(), s.stereoCheckAngleDeg()));
    }
    return lines;
}

void InternalStateView::renderState(int32_t preset, int width, int height)
{
    // Returns before any GL call, which is what leaves the framebuffer untouched for other
    // presets.
    if (preset < 1 || preset > 4)
        return;
    // The clear comes before the history check, so a page without enough samples still shows its
    // background.
    glClearColor(0.0f, 0.0f, 0.0f, kPageBackgroundAlpha);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    // The tracking page needs two samples because its event plots start with the second one.
    const size_t needed = preset == 2 ? 2 : 1;
    if (m_history.size() < needed)
        return;
    const State newest = m_history.back();
    // Read once, so that all plots of the page share the same time window.
    const double now = nowInSeconds();
    // The lambda captures locals by reference, so it has to run before renderState returns.
    m_overlay.renderFrame(width, height, "default", [&] {
        switch (preset) {
        case 1: drawImuPage(newest, now); break;
        case 2: drawTrackingPage(newest, now); break;
        case 3: drawTimingPage(now); break;
        default: drawPredictionPage(now); break;
        }
    });
}

void InternalStateView::drawImuPage(const State& newest, double now)
{
    {
        // The braces end the larger font before the plot, which sets its own scales.
        FontScaleScope scale(1.5f);
        // TextUnformatted prints the line as it is, so a percent sign in it is not taken as a
        // format.
        for (const std::string& line : imuPageLines(newest))
            ImGui::TextUnformatted(line.c_str());
    }
    plotSeries(m_history, "Plot Prediction Quality Translation", 450, 130, "Translation prediction Error 100ms (%)",
               0, 100, 5, now,
               [](const State& s) {
                   const float* e = s.translationPredictionError100ms();
                   // std::max returns its first argument when a comparison involves NaN, so a NaN
                   // in e[0] reaches the test below and is drawn as 0. A largest error of 0.07 is
                   // drawn as 7 percent.
                   const float largest = std::max(e[0], std::max(e[1], e[2]));
                   return std::isnan(largest) ? 0.0 : 100.0 * double(largest);
               },
               {}, 1.5f, 1.5f);
}

void InternalStateView::drawTrackingPage(const State& newest, double now)
{
    // There is one label for each whole number from 0 to 3, the first empty. A further strategy
    // value needs the range, the tick count and the labels extended together.
    plotSeries(m_history, "Tracking Strategy", 300, 130, "Tracking Strat", 0, 3, 4, now,
               [](const State& s) { return double(s.trackingStrategy()); }, {"", "ORB", "DIR", "KLT"});
    ImGui::SameLine(0, -1);
    plotSeries(m_history, "Number of Inliers", 300, 130, "Nb Inliers", 0, 500, 5, now,
               [](const State& s) { return s.inlierCount(); });
    ImGui::NewLine();
    // plotSeries takes a value from one sample alone, while an event depends on the samples before
    // it, so these plots take their points from eventPoints, recomputed on each frame.
    auto eventPlot = [&](const char* child, const char* title, Event event) {
        PlotChild region(child, 300, 70);
        TimePlot plot(title, windowStart(now), float(now), 0, 1, true, 2, kTitleFontScale, kAxisFontScale);
        for (const std::pair<double, double>& p : eventPoints(m_history, event))
            plot.addPoint(p.first, p.second, kDefaultColour, 0);
    };
    eventPlot("BA Performed", "BA Performed", Event::BundleAdjustment);
    ImGui::SameLine(0, -1);
    eventPlot("Keyframe Added", "Added Keyframe", Event::Keyframe);
    eventPlot("KLT Changes", "KLT Changed", Event::KltReference);
    ImGui::NewLine();
    FontScaleScope scale(1.6f);
    poseLines("Last worldFromColor:", newest.worldFromColor());
    poseLines("Delta Pose With LH:", newest.deltaPoseWithLH());
}

void InternalStateView::drawTimingPage(double now)
{
    // The period plots carry the last valid pair of periods forward.
    auto periodPlot = [&](const char* title, double State::Record::*primary, double State::Record::*secondary) {
        PlotChild region(title, 300, 120);
        TimePlot plot(title, windowStart(now), float(now), 0, 6, true, 4, kTitleFontScale, kAxisFontScale);
        // Local to one plot and one frame: the carried values are rebuilt from the oldest sample
        // on each draw.
        double keptPrimary = kNaN, keptSecondary = kNaN;
        for (const State& s : m_history) {
            // The primary period decides for both: when it is NaN, the pair kept from an earlier
            // sample is drawn again. Primaries NaN, 5, NaN draw nothing, 5, 5.
            if (std::isnan(s.record().*primary)) {
                if (std::isnan(keptPrimary))
                    continue;
            } else {
                // Passing through float rounds the period to single precision before it is
                // plotted.
                keptPrimary = double(float(s.record().*primary));
                keptSecondary = double(float(s.record().*secondary));
            }
            plot.addPoint(s.sampleTime(), keptPrimary, kDefaultColour, 0);
            plot.addPoint(s.sampleTime(), keptSecondary, kSecondaryColour, 1);
        }
    };
    // Pointers to members let the one lambda read either sensor's fields from the record.
    periodPlot("Gyro Period (ms)", &State::Record::gyroPeriodMs, &State::Record::gyroPeriodSecondaryMs);
    ImGui::SameLine(0, -1);
    periodPlot("Accel Period (ms)", &State::Record::accelPeriodMs, &State::Record::accelPeriodSecondaryMs);
    ImGui::NewLine();
    plotSeries(m_history, "EOE To Start Tracking (ms)", 300, 120, "EOE To Start Tracking (ms)", 0, 70, 5, now,
               [](const State& s) { return s.eoeToStartTrackingMs(); });
    ImGui::SameLine(0, -1);
    plotSeries(m_history, "Tracking Speed (ms)", 300, 120, "Tracking Speed (ms)", 0, 30, 5, now,
               [](const State& s) { return s.trackingDurationMs(); });
    ImGui::NewLine();
    plotSeries(m_history, "Time between to tracking calls", 300, 120, "Tracking Period (ms)", 0, 50, 5, now,
               [](const State& s) { return s.trackingPeriodMs(); });
}

void InternalStateView::drawPredictionPage(double now)
{
    plotSeries(m_history, "Prediction Period (ms)", 400, 140, "Prediction Period (ms)", 0, 3, 5, now,
               [](const State& s) { return s.predictionPeriodMs(); });
    ImGui::NewLine();
    plotSeries(m_history, "Prediction Gap (ms)", 400, 140, "Prediction Gap (ms)", 0, 100, 5, now,
               [](const State& s) { return s.predictionGapMs(); });
}

} // namespace bv
