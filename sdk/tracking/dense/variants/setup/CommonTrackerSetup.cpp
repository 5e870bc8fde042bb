#include "tracking/dense/variants/setup/CommonTrackerSetup.h"

#include "base/options/JsonOptions.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionReaders.h"
#include "tracking/dense/config/TrackerOptionWords.h"

namespace bv {

namespace key = trackeropt;
namespace words = trackerwords;

void applyCommonTrackerOptions(Tracker& tracker, const kvjson::Json& trackerOptions,
                               bool imuDisabled, bool imuAvailable)
{
    if (imuDisabled || !imuAvailable) {
        tracker.configure(false, false, 0, imuDisabled, imuAvailable);
    } else {
        const bool prediction = requireBoolOption(trackerOptions, key::kMotionPrediction);
        const bool velocity = requireBoolOption(trackerOptions, key::kVelocityPrediction);
        const int historyMode =
            requireWordOption(trackerOptions, key::kPoseHistoryMode, words::kPoseHistoryModeWords);
        tracker.configure(prediction, velocity, historyMode, false, imuAvailable);
    }

    // The base keeps these settings in its option slots: mode B is the tracking mode, mode A the
    // quality mode, flag A model-depth-only, flag D the asynchronous reference update and the
    // synchronous intake flag the synchronous reference update.
    // Tracking mode first: the quality mode's preset depends on it.
    tracker.setOptionModeB(
        requireWordOption(trackerOptions, key::kTrackingMode, words::kTrackingModeWords));
    tracker.setOptionModeA(
        requireWordOption(trackerOptions, key::kQualityMode, words::kQualityModeWords));

    tracker.setOptionFlagA(requireBoolOption(trackerOptions, key::kModelDepthOnly));
    tracker.setOptionFlagD(requireBoolOption(trackerOptions, key::kAsynchronousReferenceUpdate));
    tracker.setSynchronousImuIntake(
        requireBoolOption(trackerOptions, key::kSynchronousReferenceUpdate));
    tracker.setRenderOptionFlag(requireBoolOption(trackerOptions, key::kModelRenderOption));
}

} // namespace bv
