/*
 * Turns the scan settings into a working setup for each kind of scene. Each newScan lets the base
 * class start the scan, fills the factory parameters, settles the depth range and then chooses a
 * scanning box from the settings, the scan or, for body and room, a default. The order matters,
 * because the near depth from applyDepthRange helps to place the box. RoomScanner builds its
 * reconstructor last, since the volume size comes from the finished box; the other two build
 * theirs before it.
 */
#include "scene_scanners.h"

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/sensors/grabber_set.h>

#include <QVector3D>

namespace marv {

namespace {

QString qualityName(ScannerParameters::FeedbackQuality quality)
{
    switch (quality) {
    case ScannerParameters::LowQuality:
        return "low-quality";
    case ScannerParameters::MediumQuality:
        return "medium-quality";
    case ScannerParameters::HighQuality:
        return "high-quality";
    case ScannerParameters::VeryHighQuality:
        return "very-high-quality";
    default:
        return "invalid-quality";
    }
}

// Both ends are accepted. The unset value -1 fails the test, and so does NaN, since its
// comparisons are false.
bool inUnitRange(float value)
{
    return value >= 0.0f && value <= 1.0f;
}

void setNearMode(const ntk::Ptr<GrabberSet>& grabbers, bool nearMode)
{
    if (grabbers)
        grabbers->setNearMode(nearMode);
}

} // namespace

// Reads the settings and the grabber set as they are at the call; changing either afterwards does
// not alter params that are already filled.
void SceneScanner::fillReconstructionParameters(ReconstructorFactoryParams& params, const QString& sceneType) const
{
    const ScannerParameters& p = parameters();
    params.setParameter("scene_type", sceneType);
    params.setParameter("reconstruction_quality", qualityName(p.feedbackQuality));
    switch (p.feedbackMode) {
    case ScannerParameters::NoFeedback:
        params.setParameter("reconstruction_method", "dummy_reconstructor");
        break;
    case ScannerParameters::CPUFeedback:
        params.setParameter("reconstruction_method", "kinect_fusion_cpu");
        break;
    case ScannerParameters::GPUFeedback:
        params.setParameter("reconstruction_method", "kinect_fusion");
        break;
    case ScannerParameters::OpenCLFeedback:
        params.setParameter("reconstruction_method", "kinect_fusion_opencl");
        break;
    // Any other mode leaves the method unset, so the factory parameters keep whatever they held
    // before.
    default:
        break;
    }
    params.setParameter("kinfu_enable_surfels_modeler", p.enableSurfelsLiveModeler);
    params.setParameter("kinect_fusion_track_loss_detection", p.enableDetectTrackLoss);
    // Frames played in lock-step wait for the modelling anyway: each one is fused before the
    // next is tracked, so that a loaded machine builds the same model.
    const ntk::Ptr<GrabberSet> grabbers = grabberSet();
    params.setParameter("kinect_fusion_lock_step", grabbers && grabbers->isLockStep());
}

// Fills in unset depths, publishes both and returns the near depth, which the callers use to place
// the box. The results are written back into the settings, so a later call finds them already set.
float SceneScanner::applyDepthRange(float defaultMin, float defaultMax, bool raiseMaxTo)
{
    ScannerParameters& p = mutableParameters();
    if (p.minDepth < 0)
        p.minDepth = defaultMin;
    // With raiseMaxTo the default is a floor: for a default of 3, both -1 and 2 become 3 while 4
    // stays. Without it only a negative value is replaced, so 2 stays 2.
    if (raiseMaxTo ? !(p.maxDepth > defaultMax) : p.maxDepth < 0)
        p.maxDepth = defaultMax;
    // The settings object and the parameter set are separate stores; the pipeline blocks share the
    // latter, so the range has to be written there too.
    setParameter("min_depth", p.minDepth);
    setParameter("max_depth", p.maxDepth);
    return p.minDepth;
}

// Sets the box's lower y edge so that the origin lies at a given fraction of its height. A
// fraction stored in the scan wins over the one in the settings; without a valid one the box keeps
// its y.
void SceneScanner::placeVertically(BoundingBox& box, bool useParameter)
{
    const ntk::Ptr<Scan> current = scan();
    const float stored = current ? current->boundingBoxYCenterAsHeightPercent() : -1.0f;
    if (inUnitRange(stored)) {
        // A fraction of 0.25 and a height of 2 give y = -0.5, so the box runs from -0.5 to 1.5.
        box.box.y = -(stored * box.box.height);
        return;
    }
    const float wanted = parameters().boundingBoxYCenterAsHeightPercent;
    if (useParameter && inUnitRange(wanted)) {
        box.box.y = -(wanted * box.box.height);
        // Stored in the scan so that the next placement for this scan finds the same fraction
        // there.
        if (current)
            current->setBoundingBoxYCenterAsHeightPercent(wanted);
    }
}

void SceneScanner::createReconstructor(const ReconstructorFactoryParams& params)
{
    setReconstructor(ntk::Ptr<IncrementalReconstructor>(params.createIncrementalReconstructor()));
}

// --- Body ---

BodyScanner::BodyScanner() : SceneScanner("BodyScanner") {}

BodyScanner::~BodyScanner()
{
    // Stopped here and not just in a base destructor: by then the derived part would be gone while
    // the thread could still call its virtual methods.
    stopAndWait();
}

void BodyScanner::newScan(const QDir& directory)
{
    // Must come first, because the box and the height fraction used below are read from the scan
    // that is current after this call.
    GenericSLAMScanner::newScan(directory);
    ReconstructorFactoryParams params;
    fillReconstructionParameters(params, "body");
    createReconstructor(params);
    const float d = applyDepthRange(kMinDepth, kMaxDepth, true);

    const ntk::Ptr<Scan> current = scan();
    BoundingBox box = current ? current->boundingBox() : boundingBox();
    ScannerParameters& p = mutableParameters();
    if (p.boundingBoxSizeX > 0) {
        // Centred in x and y, with the near face at the minimum depth along negative z: a depth of
        // 1 and d = 0.4 give a z range from -1.4 to -0.4.
        box.box = ntk::Box3f(-p.boundingBoxSizeX / 2, -p.boundingBoxSizeY / 2, -(p.boundingBoxSizeZ + d),
                             p.boundingBoxSizeX, p.boundingBoxSizeY, p.boundingBoxSizeZ);
    } else if (box.box.width > 0) {
        // The scan already has a box: it keeps its position, and its sizes go into the settings so
        // that both agree.
        p.boundingBoxSizeX = box.box.width;
        p.boundingBoxSizeY = box.box.height;
        p.boundingBoxSizeZ = box.box.depth;
    } else {
        // No size anywhere: a one-metre cube whose near face is at -d. The size settings stay
        // unset in this case.
        box.box = ntk::Box3f(-0.5f, -0.5f, -1.0f - d, 1.0f, 1.0f, 1.0f);
    }
    placeVertically(box, true);
    setBoundingBox(box);
}

void BodyScanner::configureGrabbers()
{
    setNearMode(grabberSet(), true);
}

// --- Small object ---

SmallObjectScanner::SmallObjectScanner() : SceneScanner("SmallObjectScanner") {}

SmallObjectScanner::~SmallObjectScanner()
{
    stopAndWait();
}

void SmallObjectScanner::newScan(const QDir& directory)
{
    GenericSLAMScanner::newScan(directory);
    ReconstructorFactoryParams params;
    fillReconstructionParameters(params, "small-object");
    createReconstructor(params);
    // Passing false keeps a maximum depth set by the user even when it is below the default,
    // unlike the body scanner.
    const float d = applyDepthRange(kMinDepth, kMaxDepth, false);

    const ntk::Ptr<Scan> current = scan();
    BoundingBox box = current ? current->boundingBox() : boundingBox();
    ScannerParameters& p = mutableParameters();
    if (p.boundingBoxSizeX > 0) {
        box.box = ntk::Box3f(-p.boundingBoxSizeX / 2, -p.boundingBoxSizeY / 2, -(p.boundingBoxSizeZ + d),
                             p.boundingBoxSizeX, p.boundingBoxSizeY, p.boundingBoxSizeZ);
    } else {
        // Without a size in the settings the existing box is taken over as it is, and its sizes
        // are copied into the settings.
        p.boundingBoxSizeX = box.box.width;
        p.boundingBoxSizeY = box.box.height;
        p.boundingBoxSizeZ = box.box.depth;
    }
    placeVertically(box, true);
    setBoundingBox(box);
}

void SmallObjectScanner::configureGrabbers()
{
    setNearMode(grabberSet(), true);
}

// --- Room ---

RoomScanner::RoomScanner() : SceneScanner("RoomScanner") {}

RoomScanner::~RoomScanner()
{
    stopAndWait();
}

QString RoomScanner::roomMode() const
{
    return getParameter("room-mode", QString()).toString();
}

// Derived from the "room-mode" parameter at each call, so the mode has to be set before newScan
// for the scan to get the matching id. An empty or unknown mode counts as a plain room.
int RoomScanner::scannerId() const
{
    const QString mode = roomMode();
    if (mode == "half-room")
        return ScannerParameters::HalfRoomScannerId;
    if (mode == "open-space")
        return ScannerParameters::OpenSpaceScannerId;
    return ScannerParameters::RoomScannerId;
}

void RoomScanner::newScan(const QDir& directory)
{
    GenericSLAMScanner::newScan(directory);
    const QString mode = roomMode();
    ReconstructorFactoryParams params;
    fillReconstructionParameters(params, mode == "half-room" || mode == "open-space" ? mode : QString("room"));
    // Overrides the method chosen from the feedback mode, whether CPU, GPU or OpenCL; with
    // NoFeedback the dummy reconstructor stays.
    if (mode == "open-space" && parameters().feedbackMode != ScannerParameters::NoFeedback) {
        params.setParameter("reconstruction_method", "rgbd_slam");
        params.setParameter("image_segmentor", "none");
    }
    const float d = applyDepthRange(kMinDepth, kMaxDepth, false);

    const ntk::Ptr<Scan> current = scan();
    BoundingBox box = current ? current->boundingBox() : boundingBox();
    ScannerParameters& p = mutableParameters();
    // Written as negated comparisons so that NaN counts as no size too. The scan's box is used
    // only when all three of its sides are positive.
    if (!(p.boundingBoxSizeX > 0) && !(box.box.width > 0 && box.box.height > 0 && box.box.depth > 0)) {
        // No size anywhere: a default room, placed as a room of that size would be.
        p.boundingBoxSizeX = kDefaultRoomWidth;
        p.boundingBoxSizeY = kDefaultRoomHeight;
        p.boundingBoxSizeZ = kDefaultRoomDepth;
    }
    if (p.boundingBoxSizeX > 0) {
        // A plain room is centred on the origin in depth and then moved away by d: a depth of 4
        // and d = 0.5 give z from -2.5 to 1.5. A half-room is placed by its fraction of the depth
        // alone, without d.
        const float z = mode == "half-room" ? -kHalfRoomDepthFraction * p.boundingBoxSizeZ
                                            : -0.5f * p.boundingBoxSizeZ - d;
        box.box = ntk::Box3f(-p.boundingBoxSizeX / 2, -p.boundingBoxSizeY / 2, z, p.boundingBoxSizeX,
                             p.boundingBoxSizeY, p.boundingBoxSizeZ);
    } else {
        p.boundingBoxSizeX = box.box.width;
        p.boundingBoxSizeY = box.box.height;
        p.boundingBoxSizeZ = box.box.depth;
    }
    // The height fraction in the settings is ignored for rooms; only one stored in the scan moves
    // the box.
    placeVertically(box, false);
    setBoundingBox(box);

    // The getter returns a copy; binding a reference to its member keeps that temporary alive
    // until the end of the method.
    const ntk::Box3f& b = boundingBox().box;
    params.setParameter("kinect_fusion_volume_size_in_meters", QVector3D(b.width, b.height, b.depth));
    createReconstructor(params);
}

void RoomScanner::configureGrabbers()
{
    setNearMode(grabberSet(), false);
}

} // namespace marv
