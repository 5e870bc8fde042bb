#pragma once

// The live back end's options record and its factory from the engine's two JSON objects: the
// engine settings and the back-end options. The back-end options are completed against the
// back end's defaults (an undeclared key and a missing dense-mapper or place-recognition section
// fail there), read into a LiveBackendOptions in a fixed order, and the tracker section is
// prepared: given directly, or as one booster tracker, with the keyframe models' two distance
// limits taken from the dense mapper. Failures are the option errors (bv::exception).

#include "reloc/loop_closure/LoopCloserRecords.h"

#include <json/Json.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace bv {

class LiveEngineBackend;
class MeshRendererVboGLES2;
class SceneMeshRenderer;

// A keyframe pool's grid cells and capacity (also the per-cell limit).
struct PoolSettings {
    float translationCell = 0.1f; // metres
    float rotationCellDegrees = 15.0f;
    int32_t capacity = 300;
    float maxRotationDegrees = NAN; // NaN: no limit
};

struct LiveBackendOptions {
    LiveBackendOptions();

    bool flag1 = false; // not read by the live back end
    bool flag2 = false;
    // Tracker results are not taken from the tracker set; learned depth does not run.
    bool noResultProcessing = false;
    // Scene export writes the result file and exports without keyframes; keyframe selection
    // runs on every frame but fills neither the keyframe nor the reprocessing pool.
    bool exportMode = false;
    bool extraPoolEnabled = false;
    bool flag6 = false;
    bool flag7 = false;
    // Like exportMode for pool creation and keyframe selection, without its export effects.
    bool poolOnlyMode = false;
    // JSON file of forced keyframe timestamps (smart-path tokens are expanded).
    std::string forcedKeyframeFile;
    bool learnedDepthEnabled = false;
    // "tcp://" and the remote service's endpoint, or a folder of depth images.
    std::string learnedDepthSource;
    std::string learnedDepthModelId = "unspecified";
    kvjson::Json learnedDepthSettings;
    int32_t warmUpResults = 0;
    bool engineFlag1 = false;
    bool useCalibrationExtrinsics = false;
    bool trackOnDownsampledColor = true;
    float depthFocalScale = NAN;
    bool engineFlag2 = false;
    bool poolDecisionFromColorFlags = false;
    bool feedLoopCloserDisabled = false;
    float feedAngleDegrees = 15.0f;
    float feedDistance = 1.0f; // metres
    bool flag21 = false;
    PoolSettings reprocessingPoolSettings{0.1f, 15.0f, 300, NAN};
    PoolSettings keyframePoolSettings{0.1f, 15.0f, 300, NAN};
    PoolSettings extraPoolSettings{0.1f, 10.0f, 500, NAN};
    bool rollingShutterCorrection = false;
    bool flag29 = false;
    bool exportTrackerState = true;
    bool flag32 = false;
    // 0 no colour pool; 1 and 2 enable it.
    int32_t colorPoolMode = 0;
    // What the loop closer reads (its own record's defaults, except those set here).
    LoopCloserOptions loopCloser;
};

class LiveBackendFactory
{
public:
    LiveBackendFactory() = delete;

    // Keys (text numbers) of the sections the factory reads itself.
    static constexpr int kTrackerSectionKey = 677;
    static constexpr int kTrackerBoosterKey = 670;
    static constexpr int kTrackerListKey = 728;
    static constexpr int kLoopCloserModeKey = 667;
    static constexpr int kSubmapCorrectionKey = 250;
    static constexpr int kColorPoolModeKey = 1710;
    static constexpr int kClientIdKey = 379; // of the engine settings
    static constexpr const char* kDefaultClientId = "NO_ID";
    static constexpr const char* kBothTrackerSections = "Can't have both tracker and trackerBooster";

    // What the factory hands the back end.
    struct Prepared {
        LiveBackendOptions options;
        kvjson::Json completedOptions; // the back-end options merged over the defaults
        kvjson::Json trackerSection;
    };

    // The back end's defaults (a new object each call; the two sections without default null).
    static kvjson::Json backendDefaults();
    // The given options over the defaults, checked (undeclared keys, the mandatory sections).
    static kvjson::Json resolveBackendOptions(const kvjson::Json& backEndOptions);
    // Completes, checks and reads both objects; throws before anything is created.
    static Prepared prepare(const kvjson::Json& engineSettings, const kvjson::Json& backEndOptions);

    // The live back end of the two objects, set up: its mapper factory builds the dense-mapper
    // section's volumetric mapper, its tracker-set factory the prepared tracker section's set.
    // The renderer and tracker context are borrowed (the context may be null).
    static std::unique_ptr<LiveEngineBackend> createFromOptions(const kvjson::Json& engineSettings,
                                                                const kvjson::Json& backEndOptions,
                                                                uint64_t engineValue,
                                                                MeshRendererVboGLES2* renderer,
                                                                SceneMeshRenderer* trackerContext);

    // Four-way (-1 for an unlisted text) and three-way (0 for an unlisted text) mode tables.
    static int32_t parseLoopCloserMode(const std::string& text);
    static int32_t parseColorPoolMode(const std::string& text);

    // The record's values by field name, for review (pools as arrays; the keyframe index's
    // settings left out).
    static kvjson::Json dump(const LiveBackendOptions& options);
};

} // namespace bv
