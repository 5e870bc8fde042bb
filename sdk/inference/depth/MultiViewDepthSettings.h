#pragma once

// Settings of the multi-view depth source, read from one JSON object of the live back end's
// options; endpoint, keys, name and tracker are set by the back end.

#include <json/Json.h>

#include <cstdint>
#include <string>

namespace bv {

class SparseTracker;

namespace inference {

struct MultiViewDepthSettings {
    // Root folder of the reply cache.
    std::string cacheFolderPath = "~/tmp/_remote_cache_dps";
    // Model the service loads.
    std::string modelPath = "[PretrainedModels]/DPSNet/dpsnet_updated.pth.tar";
    // Half-precision inference on the service.
    bool useHalf = false;
    // Only every n-th frame is taken in (below 1 counts as 1).
    int32_t computeDepthFrameStep = 2;
    // Size of the images sent (pixels); a 0 component takes the reference frame's.
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    // Output size asked of the service; 0, 0 asks none.
    int32_t depthWidth = 0;
    int32_t depthHeight = 0;
    // Views per request, reference included.
    int32_t numViews = 5;
    float logitsConfidence = 0.2f;
    // Depth hypotheses of the network: count, spacing, first and last (metres).
    int32_t ndepths = 192;
    float depthInterval = 0.02f;
    float minDepth = 0.3f;
    float maxDepth = 0.0f;
    // Baselines from the x and y components of the relative translation only.
    bool use2DBaselineCheck = true;
    // Least baseline (metres) between a companion and the reference, and between companions.
    float viewMinBaseline1 = 0.1f;
    float viewMinBaseline2 = 0.05f;
    // Largest rotation between two views that may be paired.
    float viewMaxAngleDegrees = 45.0f;
    // Kept for the settings' sake; nothing reads it.
    int32_t viewSearchStep = 3;
    // Views (reference included) that must see a pixel of the returned depth; 1 keeps all.
    int32_t minViewVisibility = 1;
    // Speckle filter of the returned depth: largest speckle (pixels; 0 = off) and the largest
    // difference (metres) within one.
    int32_t maxSpeckleSize = 256;
    float maxSpeckleDiffMeters = 0.01f;
    // Cross-check a view's depth against its neighbours' before it is handed out.
    bool doCrossCheck = true;
    // History limits: age (seconds), distance (metres) and rotation from the current pose.
    float historyMaxTimeSeconds = 5.0f;
    float historyMaxDistanceShiftedMeters = 1.0f;
    float historyMaxAngleRotatedDegrees = 90.0f;
    // Views of a distorted camera are kept undistorted.
    bool useUndistortedColor = true;
    // When set, a folder "<depthDumpPath>\<name>" is created at construction.
    std::string depthDumpPath;
    // Refresh the chosen views' poses from the tracker before a request.
    bool enableFetchingRecentPosesFromTracker = false;

    // Not read from JSON.
    std::string name = "unspecified";
    std::string endpoint = "tcp://127.0.0.1:7788";
    // The service's CURVE public key and the client's secret key (Z85; empty: plaintext, for a
    // loopback endpoint only).
    std::string serverPublicKey;
    std::string clientSecretKey;
    // Longest wait for one reply (seconds); not positive: no limit.
    double timeoutSeconds = 0.0;
    // Not owned; null when the poses are not refreshed.
    SparseTracker* tracker = nullptr;

    // Reads the JSON keys over the defaults: a missing or null key keeps its default, other
    // values are converted (numbers truncated or rounded, non-numbers 0, non-booleans false,
    // non-strings empty). A value that is not an object keeps every default. Throws
    // bv::exception (OptionInvalidValueException) when "frameSize" or "depthSize" is present and
    // not an array of at least two numbers.
    static MultiViewDepthSettings fromJson(const kvjson::Json& value);
};

} // namespace inference
} // namespace bv
