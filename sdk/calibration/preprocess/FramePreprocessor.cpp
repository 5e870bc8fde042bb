/*
 * Runs a frame through a CPU stage, a GPU submission and a flush, as picked by a mode number. The
 * CPU stage leaves its results in m_prepared and m_rectifierOutput, and a later submission-only
 * call takes them from there, so the CPU stage has to run first. For frames with a fisheye model,
 * that stage also compares the calibration with that of the current rig and rebuilds rig, camera
 * models and rectifier together when they differ. The two installable factories are process-wide.
 */
#include "calibration/preprocess/FramePreprocessor.h"

#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>

namespace {

constexpr std::int32_t kMultiCameraImplementation = 1;

using Factory = std::function<std::unique_ptr<FramePreprocessor>(const PreprocessorConfig&)>;

// Implementation number → factory, built once on first use.
const std::map<std::int32_t, Factory>& registry()
{
    static const std::map<std::int32_t, Factory> factories = {
        {kMultiCameraImplementation, [](const PreprocessorConfig& config) {
             return std::unique_ptr<FramePreprocessor>(new MultiCameraFramePreprocessor(config));
         }}};
    return factories;
}

std::atomic<FramePreprocessor::FeatureStageFactory> g_featureStageFactory{nullptr};
std::atomic<FramePreprocessor::RectifierFactory> g_rectifierFactory{nullptr};

// The metadata of a camera slot without a payload: no calibration.
const ImageMetadata kNoMetadata;

KV::KBIntrinsics kbIntrinsicsOf(const FisheyeIntrinsics& f)
{
    KV::KBIntrinsics k;
    k.setKBIntrinsics(f.fx, f.fy, f.cx, f.cy, f.k1, f.k2, f.k3, f.k4, f.width, f.height);
    return k;
}

KV::Extrinsics extrinsicsOf(const float pose[7])
{
    KV::Extrinsics e;
    e.setExtrinsics(pose[0], pose[1], pose[2], pose[3], pose[4], pose[5], pose[6]);
    return e;
}

// One NaN among the seven components is enough to make the pose count as not set.
bool extrinsicsAreSet(const KV::Extrinsics& e)
{
    return !(std::isnan(e.getTx()) || std::isnan(e.getTy()) || std::isnan(e.getTz()) ||
             std::isnan(e.getQx()) || std::isnan(e.getQy()) || std::isnan(e.getQz()) ||
             std::isnan(e.getQw()));
}

void storeExtrinsics(const KV::Extrinsics& e, float pose[7])
{
    const float values[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                             e.getQy(), e.getQz(), e.getQw()};
    std::copy(values, values + 7, pose);
}

// The rotation part of a rigid transform, without its translation.
Pose3d rotationOf(const Pose3d& transform)
{
    Pose3d rotation = transform;
    rotation.m[9] = rotation.m[10] = rotation.m[11] = 0.0;
    return rotation;
}

} // namespace

void FramePreprocessor::setFeatureStageFactory(FeatureStageFactory factory)
{
    // Reaches only preprocessors constructed afterwards, because the constructor is the one place
    // that reads it.
    g_featureStageFactory = factory;
}

void FramePreprocessor::setRectifierFactory(RectifierFactory factory)
{
    // Takes effect at the next rig build; a rectifier that already exists is kept until then.
    g_rectifierFactory = factory;
}

std::unique_ptr<FramePreprocessor> FramePreprocessor::create(const PreprocessorConfig& config)
{
    const std::int32_t kind =
        config.implementationKind == 0 ? kMultiCameraImplementation : config.implementationKind;
    const auto& factories = registry();
    const auto found = factories.find(kind);
    return found == factories.end() ? nullptr : found->second(config);
}

void FramePreprocessor::setRectificationParameters(float, float, float) {}

MultiCameraFramePreprocessor::MultiCameraFramePreprocessor(const PreprocessorConfig& config)
    : m_config(config), m_singleImageFrame(std::make_shared<bv::MultiCameraColorFrame>())
{
    // The atomic is read once into a local, so the null test and the call below use the same
    // pointer even if another thread installs a factory in between.
    const FeatureStageFactory factory = g_featureStageFactory;
    if (m_config.gpuFeatureStage && factory) {
        GpuFeatureStageParameters parameters;
        parameters.parameter = m_config.gpuStageParameter;
        // Only the first two flags come from the configuration; the other four keep the defaults
        // of GpuFeatureStageParameters.
        parameters.flags[0] = m_config.gpuStageFlagA;
        parameters.flags[1] = m_config.gpuStageFlagB;
        parameters.flagC = m_config.gpuStageFlagC;
        m_featureStage = factory(parameters);
        // The factory may return null. The preprocessor then works without a feature stage, which
        // submitToGpu and flushGpu both test for.
        if (m_featureStage)
            m_featureStage->setFlags(0, m_config.gpuStageFlagD);
    }
}

MultiCameraFramePreprocessor::~MultiCameraFramePreprocessor() = default;

void MultiCameraFramePreprocessor::setRectificationParameters(float a, float b, float c)
{
    // Only stored here: rebuildRig copies the values into the rectifier's parameters, so an
    // existing rectifier keeps those it was made with.
    m_config.rectificationParameters[0] = a;
    m_config.rectificationParameters[1] = b;
    m_config.rectificationParameters[2] = c;
}

void MultiCameraFramePreprocessor::processImage(const std::shared_ptr<ColorFrameData>& image,
                                                std::int32_t mode)
{
    m_singleImageFrame->removeAllCameras();
    m_singleImageFrame->addCamera(image);
    processFrame(m_singleImageFrame, mode);
}

void MultiCameraFramePreprocessor::processFrame(
    const std::shared_ptr<bv::MultiCameraColorFrame>& frame, std::int32_t mode)
{
    // A null frame counts as no cameras: the CPU stage is skipped and m_prepared keeps its earlier
    // content, while a requested flush still runs.
    std::int32_t count = frame ? frame->cameraCount() : 0;
    if (m_config.atMostTwoCameras)
        count = std::min(count, 2);
    // Mode 1 followed by mode 2, or by 3 and then 4, does the same work as a single mode 0. A
    // number outside 0 to 4 runs no stage but is still recorded as the last mode.
    const bool cpu = mode == 0 || mode == 1;
    const bool submit = mode == 0 || mode == 2 || mode == 3;
    const bool flush = mode == 0 || mode == 2 || mode == 4;
    if (cpu && frame)
        prepareImages(*frame, count);
    if (submit)
        submitToGpu(count);
    if (flush)
        flushGpu();
    m_lastMode = mode;
}

bool MultiCameraFramePreprocessor::fisheyeRectificationApplies(
    const bv::MultiCameraColorFrame& frame) const
{
    // Camera 0 decides for the whole frame; the fisheye models of the other cameras are not looked
    // at here.
    if (!m_config.fisheyeRectification || frame.cameraCount() < 1)
        return false;
    const std::shared_ptr<ColorFrameData>& first = frame.cameraAt(0);
    return first && first->metadata.kannalaBrandt.isValid();
}

void MultiCameraFramePreprocessor::prepareImages(bv::MultiCameraColorFrame& frame,
                                                 std::int32_t count)
{
    const bool rectifying = fisheyeRectificationApplies(frame);
    // m_prepared gets exactly one entry per camera handled, and rectify relies on its size for
    // that count. m_halved only grows, so its images survive a frame with fewer cameras.
    m_prepared.resize(size_t(count));
    m_halved.resize(std::max(m_halved.size(), size_t(count)));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::shared_ptr<ColorFrameData>& camera = frame.cameraAt(i);
        // A camera without planes gives a null entry instead of being skipped, which keeps entry i
        // tied to camera i.
        const std::shared_ptr<CameraImage> own =
            camera && camera->planes ? camera->sharedImage() : nullptr;
        // When rectifying, the full-size image goes on, because the rectifier does any halving
        // itself after the warp. Otherwise the limit is inclusive: with a maximum of 960, a
        // 960-pixel-wide image is shared as it is and a 1280-pixel-wide one is halved.
        if (rectifying || !m_config.downscaleWideImages || !own ||
            own->width <= m_config.maxImageWidth) {
            m_prepared[size_t(i)] = own;
            continue;
        }
        std::shared_ptr<CameraImage>& halved = m_halved[size_t(i)];
        if (!halved)
            halved = std::make_shared<CameraImage>();
        own->halfSizeInto(*halved);
        m_prepared[size_t(i)] = halved;
    }
    // Clearing the output of an earlier rectified frame matters, because submitToGpu takes an
    // empty output as the sign to send m_prepared instead.
    if (rectifying)
        rectify(frame);
    else
        m_rectifierOutput.clear();
}

void MultiCameraFramePreprocessor::rectify(bv::MultiCameraColorFrame& frame)
{
    bv::CameraCalibrationSet calibration;
    for (size_t i = 0; i < m_prepared.size(); ++i) {
        const std::shared_ptr<ColorFrameData>& camera = frame.cameraAt(std::int32_t(i));
        // A slot without a payload still adds an entry to each list below, so index i means the
        // same camera in all of them and in m_prepared.
        const ImageMetadata& metadata = camera ? camera->metadata : kNoMetadata;
        const FisheyeIntrinsics& fisheye = metadata.kannalaBrandt;
        calibration.fisheye.push_back(kbIntrinsicsOf(fisheye));
        // The target camera keeps the size and centre of the fisheye image but scales its focal
        // lengths. With the default scale of 0.7, an fx of 500 becomes 350, so the same number of
        // pixels covers a wider view.
        calibration.polynomial.emplace_back(fisheye.width, fisheye.height,
                                            fisheye.fx * m_config.focalScale,
                                            fisheye.fy * m_config.focalScale, fisheye.cx,
                                            fisheye.cy, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        calibration.extrinsics.push_back(extrinsicsOf(metadata.cameraPose));
    }
    // The rig stays while the calibration does, but is built again until the registry holds
    // extrinsics refined by it.
    if (!m_rectifier || !(calibration == m_rigCalibration) ||
        !DeviceCalibrationRegistry::instance().hasLatestExtrinsics())
        rebuildRig(calibration);
    // An installed factory may give no rectifier. The output is then empty, the unrectified images
    // are submitted, and the null pointer makes the next rectified frame build the rig again.
    m_rectifierOutput = m_rectifier ? m_rectifier->process(frame, m_prepared) : GpuRectifier::Output();
    frame.setRectificationPose(m_rig.isSet() ? m_rig.rectifiedFromCamera0.toFloat()
                                             : Pose3f::identity());
}

void MultiCameraFramePreprocessor::rebuildRig(const bv::CameraCalibrationSet& calibration)
{
    m_rig = computeStereoRectification(calibration.polynomial, calibration.extrinsics, true);
    // Recorded even when no stereo pair was found, so that an unchanged calibration does not by
    // itself cause another build.
    m_rigCalibration = calibration;
    ++m_rigBuilds;

    // Cameras 0 and 1 become the rectified pair; the others (and both, when the pair cannot be
    // rectified) keep their own distortion-free camera and orientation.
    size_t count = calibration.polynomial.size();
    if (m_config.atMostTwoCameras)
        count = std::min<size_t>(count, 2);
    RectifiedCameraModels models;
    for (size_t i = 0; i < count; ++i) {
        auto model = std::make_shared<RectifiedCameraModel>();
        KV::Intrinsics target = calibration.polynomial[i];
        KV::Extrinsics pose = calibration.extrinsics[i];
        if (i < 2 && m_rig.isSet()) {
            // Both cameras of the pair share these intrinsics and differ only in their rotation;
            // with equal cameras, matching points can fall on the same image row.
            target = m_rig.rectifiedIntrinsics;
            model->rotation = rotationOf(i == 0 ? m_rig.rectifiedFromCamera0
                                                : m_rig.rectifiedFromCamera1);
            // The rectification's own pose replaces the calibrated one only if it exists and has
            // no NaN component.
            if (i < m_rig.rectifiedExtrinsics.size() &&
                extrinsicsAreSet(m_rig.rectifiedExtrinsics[i]))
                pose = m_rig.rectifiedExtrinsics[i];
        }
        storeExtrinsics(pose, model->pose);
        // The grid is computed from model->rotation, so the rotation must be final before this
        // call. Once pushed, the model is shared as const.
        buildWarpGrid(*model, RectifiedCameraModel::kGridSize, RectifiedCameraModel::kGridSize,
                      calibration.fisheye[i], target);
        models.push_back(std::move(model));
    }
    m_models = models;

    GpuRectifierParameters parameters;
    parameters.enabled = true;
    parameters.poolSize = 6;
    parameters.halfSizeOutput = m_config.downscaleWideImages;
    parameters.halfSizeThreshold = m_config.maxImageWidth;
    parameters.rectifierFlag = m_config.rectifierFlag;
    std::copy(m_config.rectificationParameters, m_config.rectificationParameters + 3,
              parameters.rectificationParameters);
    const RectifierFactory factory = g_rectifierFactory;
    // Destroys the old rectifier before the new one is made, so the two never exist side by side.
    // A plain assignment would build the new one first.
    m_rectifier.reset();
    m_rectifier = factory ? factory(m_models, parameters)
                          : std::make_unique<WarpGridRectifier>(m_models, parameters);
}

void MultiCameraFramePreprocessor::submitToGpu(std::int32_t count)
{
    if (!m_config.gpuFeatureStage || !m_featureStage)
        return;
    // Camera 1 is the stereo partner of camera 0; the features come from the others.
    if (m_rectifierOutput.empty()) {
        // Both bounds are needed: in a submission-only call the count comes from the frame passed
        // now, while m_prepared may stem from an earlier frame with fewer cameras.
        for (std::int32_t i = 0; i < count && size_t(i) < m_prepared.size(); ++i) {
            if (i == 1)
                continue;
            m_featureStage->processImage(m_prepared[size_t(i)],
                                         std::make_shared<std::vector<float>>());
        }
        return;
    }
    auto batch = std::make_unique<GpuImageBatch>();
    for (std::int32_t i = 0; i < count && size_t(i) < m_rectifierOutput.size(); ++i) {
        // Leaving out camera 1 closes the gap, so a batch slot is not a camera index: cameras 0, 2
        // and 3 land in slots 0, 1 and 2. Images beyond the batch's capacity are not submitted.
        if (i == 1 || batch->count == GpuImageBatch::kMaxImages)
            continue;
        const std::shared_ptr<CameraImage>& image = m_rectifierOutput[size_t(i)];
        // Only slot 0 supplies the metadata. A null image still takes its slot, so if the first
        // one is null the batch keeps default metadata.
        if (batch->count == 0 && image)
            batch->metadata = image->metadata;
        batch->images[batch->count] = image;
        batch->results[batch->count] = std::make_unique<std::vector<float>>();
        ++batch->count;
    }
    m_featureStage->submitBatch(std::move(batch));
}

void MultiCameraFramePreprocessor::flushGpu()
{
    if (m_config.gpuFeatureStage && m_featureStage)
        m_featureStage->flush();
}
