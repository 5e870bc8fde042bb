#pragma once

// The plane detector that finds the floor with a segmentation network on the remote inference
// service. Each request may send the first camera's colour image (and, when asked, the world's
// vertical axis in camera coordinates) to the service, whose reply labels every pixel; the pixels
// of the class "floor" (or "floor;flooring") form a mask. The current image, the camera pose and
// that mask go to the plane-height matcher, whose horizontal planes collect in a store; each floor
// request returns the planes reported since the previous one, with a four-corner outline. Other
// kinds give nothing.
//
// A failed request (the client cannot be made, the cache folder cannot be set up, the service
// fails or times out, the class map cannot be read) is logged and the request goes on without a
// mask, so that a stopped service never stops plane detection.

#include "inference/layout/PlaneDetector.h"

#include "base/geometry/Pose3.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include <json/Json.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CameraImage;
class ColorFrameData;

namespace bv {

class MultiCameraColorFrame;

namespace layout {

// Option names of the detector's options object and of its segmentation and remote objects.
namespace semanticFloorOption {
constexpr const char* kFirstCameraOnly = "firstCameraOnly";
constexpr const char* kMatcher = "matcher";
constexpr const char* kSegmentation = "segmentation";
constexpr const char* kMode = "mode";
constexpr const char* kEndpoint = "endpoint";
constexpr const char* kCacheRoot = "cacheRoot";
constexpr const char* kModelName = "modelName";
constexpr const char* kSendGravity = "sendGravity";
constexpr const char* kConfidenceThreshold = "confidenceThreshold";
constexpr const char* kRemote = "remote";
constexpr const char* kServerPublicKey = "serverPublicKey";
constexpr const char* kClientSecretKey = "clientSecretKey";
constexpr const char* kTimeoutSeconds = "timeoutSeconds";
// Modes 0, 1 and 2.
constexpr const char* kModeWords[] = {"none", "remote", "provided"};
} // namespace semanticFloorOption

// Keeps the latest record of every plane the matcher reported, by id.
class PendingPlaneStore : public planes::PlaneSink
{
public:
    // A plane already held keeps its first record.
    void add(const planes::PlaneRecord& record) override;
    // Inserts or replaces the record.
    void addOrUpdate(const planes::PlaneRecord& record) override;
    void remove(uint64_t id) override;

    const std::unordered_map<uint64_t, planes::PlaneRecord>& planes() const { return m_planes; }
    void clear() { m_planes.clear(); }

private:
    std::unordered_map<uint64_t, planes::PlaneRecord> m_planes;
};

class SemanticFloorDetector : public PlaneDetector
{
public:
    // The debug view of the labels is shown above this visual-logger level.
    static constexpr int kDebugLevel = 1;

    struct Settings {
        // 0 no segmentation (the matcher gets no mask), 1 remote segmentation, 2 a segmentation
        // provided otherwise (this detector has none, so it works as 0).
        int32_t mode = 0;
        std::string endpoint; // empty: no request
        // CURVE keys (Z85; empty: plaintext, loopback only) and the longest wait for a reply
        // (seconds; not positive: no limit).
        std::string serverPublicKey;
        std::string clientSecretKey;
        double timeoutSeconds = 0.0;
        bool sendGravity = false;
        float confidenceThreshold = std::numeric_limits<float>::quiet_NaN();
        std::string cacheRoot;
        std::string modelName;
        bool firstCameraOnly = false;
        kvjson::Json matcherOptions; // overrides of the matcher's settings (an object, or null)

        // The detector's options object: a boolean (or number) for firstCameraOnly, an object of
        // matcher options, and the segmentation object read with parse(). Other members are
        // ignored; a member of the wrong kind raises OptionInvalidValueException.
        static void fromOptions(const kvjson::Json& options, Settings& settings);
        // The segmentation object; its remote object is read last, with parseRemote().
        static void parse(const kvjson::Json& object, Settings& settings);
        // The remote object: endpoint, keys and timeout.
        static void parseRemote(const kvjson::Json& object, Settings& settings);
    };

    class Snapshot : public PlaneDetector::Snapshot
    {
    public:
        Settings settings;
        std::shared_ptr<CameraImage> grayImage;
        std::shared_ptr<MultiCameraColorFrame> colorFrame;
        // The live frame's colour frame data, the colour image segmentFloor() sends when there is
        // no multi-camera colour frame (a single colour camera); the matcher reads grayImage.
        std::shared_ptr<ColorFrameData> colorData;
        // Filled by segmentFloor(): the 0/1 floor mask; empty without segmentation.
        std::shared_ptr<CameraImage> segmentation;
        Pose3f cameraPose = unsetPose();
        std::shared_ptr<planes::PlaneHeightMatcher> matcher;
        std::shared_ptr<PendingPlaneStore> store;

        static Pose3f unsetPose()
        {
            Pose3f pose;
            pose.setNaN();
            return pose;
        }
    };

    SemanticFloorDetector();
    explicit SemanticFloorDetector(const Settings& settings);
    ~SemanticFloorDetector() override;

    // Drops the matcher and the store; a queued snapshot keeps its own.
    void reset() override;
    // Null when the sparse tracker's live frame has no colour data.
    std::shared_ptr<PlaneDetector::Snapshot> prepare(const std::vector<PlaneKind>& kinds,
                                                     Tracker& tracker) override;
    std::vector<DetectedPlane> detect(const std::vector<PlaneKind>& kinds,
                                      const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot) override;

    const Settings& settings() const { return m_settings; }
    const std::shared_ptr<planes::PlaneHeightMatcher>& matcher() const { return m_matcher; }
    const std::shared_ptr<PendingPlaneStore>& store() const { return m_store; }

    // The matcher's settings before the matcher options apply.
    static PlaneMatchingSettings defaultMatcherSettings();
    // Builds the matcher and the store when there are none.
    void ensureHelpers();
    // Fills the snapshot's segmentation with the floor mask of a remote request (see above), only
    // when the snapshot's matcher wants a mask (it samples inside one).
    static void segmentFloor(Snapshot& snapshot);
    // The floor's label in a class map (a member name in decimal, the class name as value): the
    // first member, in byte order of the names, whose value is exactly "floor" or
    // "floor;flooring"; -1 when none or the map is not an object. A matching name without
    // leading digits raises std::invalid_argument, one outside 32 bits std::out_of_range.
    static int32_t floorLabel(const kvjson::Json& classMap);
    // Runs the matcher on the snapshot and empties its store into planes.
    static std::vector<DetectedPlane> collectFloorPlanes(const Snapshot& snapshot);

private:
    Settings m_settings;
    std::shared_ptr<planes::PlaneHeightMatcher> m_matcher;
    std::shared_ptr<PendingPlaneStore> m_store;
};

} // namespace layout
} // namespace bv
