/*
 * Finds floor planes by running a plane-height matcher on colour images, optionally guided by a
 * floor mask. prepare() gathers the live colour data, the camera pose, a copy of the settings and
 * shares of the matcher and store into a snapshot. detect() then fills in the mask, feeds the
 * images to the matcher, which reports planes into the store, and turns the stored records into
 * detected planes. The matcher and store carry over from one request to the next until reset()
 * drops them. The option readers at the top fill the settings and the matcher's overrides.
 */
#include "inference/layout/SemanticFloorDetector.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"
#include "frames/images/SharedGrayImage.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"
#include "tracking/records/ReferencedPose.h"

#include <cmath>
#include <map>

namespace bv {
namespace layout {

namespace {

namespace opt = semanticFloorOption;

// A JSON member as the option set of the matcher's settings reader takes it.
OptionValue optionValueOf(const kvjson::Json& value)
{
    switch (value.type()) {
    case kvjson::Json::Type::Bool: return OptionValue(value.boolValue());
    case kvjson::Json::Type::Number:
        // Integers and fractions are kept apart: 3 becomes an integer option and 0.5 a
        // floating-point one. Null, arrays and objects take the default branch and are passed on
        // as JSON.
        return value.isInteger() ? OptionValue(value.intValue()) : OptionValue(value.numberValue());
    case kvjson::Json::Type::String: return OptionValue(value.stringValue());
    default: return OptionValue(value);
    }
}

} // namespace

void PendingPlaneStore::add(const planes::PlaneRecord& record) { m_planes.emplace(record.id, record); }

void PendingPlaneStore::addOrUpdate(const planes::PlaneRecord& record) { m_planes[record.id] = record; }

// A plane withdrawn before the next floor request is therefore never returned. An id that is not
// held is ignored.
void PendingPlaneStore::remove(uint64_t id) { m_planes.erase(id); }

void SemanticFloorDetector::Settings::fromOptions(const kvjson::Json& options, Settings& settings)
{
    // Null or any other non-object leaves the settings as the caller filled them.
    if (!options.isObject())
        return;
    for (const auto& member : options.objectItems()) {
        const std::string& name = member.first;
        const kvjson::Json& value = member.second;
        if (readOptionMember(name, value, {{opt::kFirstCameraOnly, &settings.firstCameraOnly}}) ||
            readOptionMember(name, value, {{opt::kMatcher, &settings.matcherOptions}}))
            continue;
        if (name == opt::kSegmentation) {
            if (!value.isObject())
                throwOptionInvalidValue(name, value.dump() + " is not an object");
            parse(value, settings);
        }
    }
}

void SemanticFloorDetector::Settings::parse(const kvjson::Json& object, Settings& settings)
{
    // Maps the mode words to the numbers stored in Settings::mode, so "remote" is read as 1.
    const std::map<std::string, int32_t> modes{
        {opt::kModeWords[0], 0}, {opt::kModeWords[1], 1}, {opt::kModeWords[2], 2}};
    const kvjson::Json* remote = nullptr;
    for (const auto& member : object.objectItems()) {
        const std::string& name = member.first;
        const kvjson::Json& value = member.second;
        if (name == opt::kRemote) {
            if (!value.isObject())
                throwOptionInvalidValue(name, value.dump() + " is not an object");
            remote = &value;
            continue;
        }
        (void)(readOptionMember(name, value, {{opt::kMode, &settings.mode}}, modes) ||
               readOptionMember(name, value,
                                {{opt::kEndpoint, &settings.endpoint},
                                 {opt::kCacheRoot, &settings.cacheRoot},
                                 {opt::kModelName, &settings.modelName}}) ||
               readOptionMember(name, value, {{opt::kSendGravity, &settings.sendGravity}}) ||
               readOptionMember(name, value, {{opt::kConfidenceThreshold, &settings.confidenceThreshold}}));
    }
    // Read after the loop so that the remote object's endpoint wins over one given directly in the
    // segmentation object, whatever the order of the members.
    if (remote)
        parseRemote(*remote, settings);
}

void SemanticFloorDetector::Settings::parseRemote(const kvjson::Json& object, Settings& settings)
{
    for (const auto& member : object.objectItems())
        (void)(readOptionMember(member.first, member.second,
                                {{opt::kEndpoint, &settings.endpoint},
                                 {opt::kServerPublicKey, &settings.serverPublicKey},
                                 {opt::kClientSecretKey, &settings.clientSecretKey}}) ||
               readOptionMember(member.first, member.second, {{opt::kTimeoutSeconds, &settings.timeoutSeconds}}));
}

SemanticFloorDetector::SemanticFloorDetector() = default;

SemanticFloorDetector::SemanticFloorDetector(const Settings& settings) : m_settings(settings) {}

SemanticFloorDetector::~SemanticFloorDetector() = default;

void SemanticFloorDetector::reset()
{
    // Both go together because ensureHelpers() tests the matcher alone. Planes still waiting in
    // the store are forgotten unless a queued snapshot shares it.
    m_matcher.reset();
    m_store.reset();
}

PlaneMatchingSettings SemanticFloorDetector::defaultMatcherSettings()
{
    // The record's defaults are the detector's; the algorithm is the colour-sampling one.
    PlaneMatchingSettings settings;
    settings.mode = planes::PlaneHeightMatcher::ColorReferenceSampling;
    return settings;
}

void SemanticFloorDetector::ensureHelpers()
{
    if (m_matcher)
        return;
    PlaneMatchingSettings settings = defaultMatcherSettings();
    if (m_settings.matcherOptions.isObject()) {
        OptionSet options;
        for (const auto& member : m_settings.matcherOptions.objectItems())
            options.setOption(Option(member.first, "", optionValueOf(member.second)));
        readPlaneMatchingSettings(options, settings);
    }
    // The matcher is handed only the store's raw pointer, so whoever keeps the matcher must keep
    // the store as well; that is why a snapshot holds shares of both.
    auto store = std::make_shared<PendingPlaneStore>();
    auto matcher = std::make_shared<planes::PlaneHeightMatcher>(settings);
    matcher->setPlaneSink(store.get());
    // The members are set last: if reading the options throws, both stay null and the next call
    // starts over instead of finding half-built helpers.
    m_store = std::move(store);
    m_matcher = std::move(matcher);
}

std::shared_ptr<PlaneDetector::Snapshot> SemanticFloorDetector::prepare(const std::vector<PlaneKind>&,
                                                                        Tracker& tracker)
{
    auto* sparse = dynamic_cast<SparseTracker*>(&tracker);
    if (!sparse || !sparse->world())
        return nullptr;
    std::shared_ptr<ColorFrameData> color;
    std::shared_ptr<MultiCameraColorFrame> multi;
    // Only the shared pointers are taken on the world queue; the pixels are copied after it, which
    // keeps the work there short.
    SparseTracker::runOnWorldQueueReadOnly(
        sparse->config(), sparse->world(), slam::kWorldOperationPriority, "semanticFloorSnapshot",
        [&](const SparseConfig&, const slam::World* world) {
            color = world->frameInput.colorFrame;
            multi = world->frameInput.multiCameraColorFrame;
        });
    // A multi-camera frame with no cameras counts as no colour data. Returning here also means
    // that no matcher is built for a frame that cannot be used.
    if (!color && (!multi || multi->cameraCount() == 0))
        return nullptr;

    auto snapshot = std::make_shared<Snapshot>();
    if (color) {
        snapshot->grayImage = makeSharedGrayImage();
        color->copyPixelsTo(*snapshot->grayImage);
        snapshot->colorData = color;
    }
    if (multi && multi->cameraCount() > 0)
        snapshot->colorFrame = multi;
    ReferencedPose state;
    double time = -1.0;
    sparse->lastFrameState(state, &time);
    // Before its first tracked frame the tracker has no state (time -1): the pose stays unset, so
    // that the matcher takes no made-up pose.
    if (time != -1.0)
        snapshot->cameraPose = state.pose;
    snapshot->settings = m_settings;
    // Must come before the two shares are taken, since the members are null on the first request
    // and after a reset.
    ensureHelpers();
    snapshot->matcher = m_matcher;
    snapshot->store = m_store;
    return snapshot;
}

std::vector<DetectedPlane> SemanticFloorDetector::detect(const std::vector<PlaneKind>& kinds,
                                                         const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot)
{
    // The cast gives null both for a null snapshot and for one made by another detector, and
    // either yields no planes.
    const auto* own = dynamic_cast<const Snapshot*>(snapshot.get());
    if (!own)
        return {};
    // The segmentation is the snapshot's own, filled once per request.
    Snapshot& request = const_cast<Snapshot&>(*own);
    // Has to run before the planes are collected, because collectFloorPlanes() reads the mask from
    // the snapshot.
    segmentFloor(request);
    return planesByKind(kinds, [&request](PlaneKind kind) {
        // The matcher runs only when Floor is asked for; a request without it leaves the store as
        // it is.
        return kind == PlaneKind::Floor ? collectFloorPlanes(request) : std::vector<DetectedPlane>{};
    });
}

std::vector<DetectedPlane> SemanticFloorDetector::collectFloorPlanes(const Snapshot& snapshot)
{
    if (!snapshot.matcher || !snapshot.store)
        return {};
    double t = std::numeric_limits<double>::quiet_NaN();
    // Without a segmentation the matcher is given an empty image in place of a mask.
    const auto maskCopy = [&snapshot] {
        return snapshot.segmentation ? CameraImage(*snapshot.segmentation) : CameraImage();
    };
    if (snapshot.grayImage) {
        t = computeColorFrameTiming(snapshot.grayImage->metadata).midExposure;
        snapshot.matcher->processFrame(*snapshot.grayImage, snapshot.cameraPose, maskCopy());
    }
    // When the snapshot holds both image sources, the gray image is processed first and this frame
    // second, and the planes take their time from this frame's first camera.
    if (snapshot.colorFrame && snapshot.colorFrame->cameraCount() > 0) {
        const MultiCameraColorFrame& frame = *snapshot.colorFrame;
        t = computeColorFrameTiming(frame.cameraAt(0)->metadata).midExposure;
        const CameraImage mask = maskCopy();
        // Only a frame of exactly two cameras is matched as a whole. One camera, three or more, or
        // firstCameraOnly lead to the single-image call, which is skipped when the current camera
        // has no image.
        if (frame.cameraCount() == 2 && !snapshot.settings.firstCameraOnly) {
            snapshot.matcher->processMultiCameraFrame(frame, snapshot.cameraPose, mask);
        } else {
            const std::shared_ptr<CameraImage> image = frame.currentCameraImage()->sharedImage();
            if (image)
                snapshot.matcher->processFrame(*image, snapshot.cameraPose, mask);
        }
    }

    std::vector<DetectedPlane> planes;
    // The store is an unordered map, so the planes come out in no fixed order.
    for (const auto& entry : snapshot.store->planes()) {
        const planes::PlaneRecord& record = entry.second;
        DetectedPlane plane(PlaneKind::Floor);
        plane.id = int64_t(record.id);
        plane.plane = record.plane;
        plane.timestamp = t;
        // The pose is read as three columns and a translation: m[0..2] and m[3..5] are the
        // directions of the two extents, and m[9..11] is the centre of the outline.
        const float* m = record.pose.m;
        const float w = record.extent1 / 2.0f;
        const float h = record.extent2 / 2.0f;
        // For extents 4 and 2 the offsets along the two axes are (-2, -1), (-2, 1), (2, -1) and
        // (2, 1). The first two corners form one side and the last two the opposite side, the
        // triangle-strip order that DetectedPlane::boundary requires.
        for (const float su : {-1.0f, 1.0f})
            for (const float sv : {-1.0f, 1.0f})
                plane.boundary.push_back({m[9] + su * w * m[0] + sv * h * m[3],
                                          m[10] + su * w * m[1] + sv * h * m[4],
                                          m[11] + su * w * m[2] + sv * h * m[5]});
        planes.push_back(std::move(plane));
    }
    // Later snapshots share this store until a reset, so without emptying it the next floor
    // request would return these planes again.
    snapshot.store->clear();
    return planes;
}

} // namespace layout
} // namespace bv
