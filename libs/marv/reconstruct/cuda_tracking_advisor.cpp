/*
 * Turns the tracking result of successive frames into user advice and motion limits. Both hang on
 * one count of consecutive failures: a failure raises it, a tracked frame or a reset clears it.
 * Advice goes out under a single hub key, so each new text replaces the last.
 */
#include <marv/reconstruct/cuda_tracking_advisor.h>

#include <marv/reconstruct/kinfu-cuda/kinfu.h>

#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

namespace marv {

namespace {

constexpr float kDegree = 3.14159265358979323846f / 180.0f;
const char* const kAdviceName = "kinfu_advice";
const char* const kGoBack = "Go back to last pose.";
const char* const kTooFast = "Moved too fast or not enough geometry.";

void advise(const char* text)
{
    ntk::hub::setString(QString::fromLatin1(kAdviceName), QString::fromLatin1(text));
}

} // namespace

void CudaTrackingAdvisor::reset()
{
    m_failureCount = 0;
    advise("");
}

CudaTrackingAdvisor::MotionLimits CudaTrackingAdvisor::limits(const KinectFusion::Params& params) const
{
    // The count must exceed the threshold, so a run of exactly that many failures still gets the
    // normal limits.
    if (m_failureCount <= kFailuresBeforeTighterLimits)
        return MotionLimits{params.maxRotationDegrees * kDegree, params.maxTranslation};
    return MotionLimits{params.maxRotationDegreesAfterFailures * kDegree, params.maxTranslationAfterFailures};
}

void CudaTrackingAdvisor::onTracked()
{
    // Clears the advice only after a failure, sparing a hub write on every tracked frame; the test
    // must precede the reset of the count.
    if (m_failureCount > 0)
        advise("");
    m_failureCount = 0;
}

void CudaTrackingAdvisor::onFailed(unsigned status, bool trackLossDetection)
{
    const int detection = trackLossDetection ? 1 : 0;
    // Only the first failure of a run is logged and explained; later ones stay quiet until
    // tracking succeeds or is reset.
    if (m_failureCount == 0) {
        ntk_log_error("GPU tracking failed: did not converge or not enough depth data. (TrackLossDetectionEnabled:%d)",
                      detection);
        advise(kGoBack);
        const char* reason = "did not converge or not enough depth data";
        const char* advice = kGoBack;
        switch (status) {
        case kfusion::KinFu::kIcpFailed:
            reason = "not fully constrained";
            advice = kTooFast;
            break;
        case kfusion::KinFu::kRotationTooLarge:
        case kfusion::KinFu::kTranslationTooLarge:
            reason = "camera moved too fast";
            advice = kTooFast;
            break;
        default:
            break;
        }
        ntk_log_error("GPU tracking failed: %s. (TrackLossDetectionEnabled:%d)", reason, detection);
        // The person scanning sees the failure too, not only the log.
        ntk::hub::setError(QStringLiteral("GPU tracking failed: %1.").arg(QLatin1String(reason)));
        advise(advice);
    }
    // The count still excludes the current failure here. Past the threshold, this replaces the
    // specific advice given at the start of the run.
    if (m_failureCount > kFailuresBeforeRepeatedAdvice)
        advise(kGoBack);
    ++m_failureCount;
}

} // namespace marv
