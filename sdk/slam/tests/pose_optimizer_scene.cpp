/*
 * Builds synthetic problems with a known answer for the frame pose optimiser. makeScene draws
 * landmarks in the reference camera's frame, moves them to the world with the true pose and
 * projects them with noise, so a landmark, its observation and its outlier flag share one index.
 * addSideCamera works on a finished scene and relies on those indices and on the true pose. The
 * random draws come from one generator seeded by the settings, so adding, removing or reordering a
 * draw changes everything drawn after it for the same seed.
 */
#include "pose_optimizer_scene.h"

// The bodies of the fixture in pose_optimizer_scene.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

bv::slam::PoseOptimizerCamera pose_scene::cameraFor(SceneKind kind, double baseline)
{
    bv::slam::PoseOptimizerCamera camera;
    camera.primary = primaryIntrinsics();
    camera.second = primaryIntrinsics();
    camera.third = primaryIntrinsics();
    camera.extrinsic = Pose3d::identity();
    camera.secondPose = Pose3d::identity();
    camera.kind = bv::slam::PoseOptimizerCamera::kPlainCamera;
    if (kind == SceneKind::RectifiedStereo) {
        camera.kind = bv::slam::PoseOptimizerCamera::kStereoPair;
        // Maps points from the first camera's frame to the second's. With a baseline of 0.1, the
        // point (0, 0, 2) becomes (-0.1, 0, 2) and lands 500 * 0.1 / 2 = 25 pixels further left.
        // The other kinds ignore `baseline`.
        camera.secondPose = poseFrom(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-baseline, 0, 0));
    } else if (kind == SceneKind::Rig) {
        camera.kind = bv::slam::PoseOptimizerCamera::kStereoPair;
        camera.second = rigSecondIntrinsics();
        camera.secondPose = rigSecondPose();
    } else if (kind == SceneKind::Depth) {
        camera.kind = bv::slam::PoseOptimizerCamera::kDepthCamera;
        // With both offsets zero the model is the scale divided by the depth: 2 m gives 50 / 2 =
        // 25.
        camera.depthModel = {kDepthModelScale, 0.0, 0.0};
    }
    return camera;
}

Pose3d pose_scene::sceneTruePose()
{
    // The axis is normalised because AngleAxisd expects a unit vector.
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, -0.8, 0.2).normalized()).toRotationMatrix();
    return poseFrom(r, Eigen::Vector3d(0.5, -0.2, 1.0));
}

std::unique_ptr<pose_scene::Scene> pose_scene::makeScene(const SceneSettings& settings)
{
    auto scene = std::make_unique<Scene>();
    SceneGenerator gen(settings.seed);
    bv::slam::FramePoseOptimizer& o = scene->optimizer;
    const bv::slam::PoseOptimizerCamera camera = cameraFor(settings.kind, settings.baseline);
    o.cameras[kReferenceCamera] = camera;
    o.referenceCamera = kReferenceCamera;
    scene->truePose = sceneTruePose();
    const KV::Intrinsics& k = camera.primary;

    for (int i = 0; i < settings.points; ++i) {
        const Eigen::Vector3d x = gen.cameraPoint(k);
        o.points.push_back(apply(scene->truePose, x));
        const bool outlier = gen.uniform(0.0, 1.0) < settings.outlierShare;
        // The shift is drawn for outliers only, so another outlier share also changes the later
        // points of the same seed.
        const Eigen::Vector2d gross =
            outlier ? gen.shift(settings.minOutlierShift, settings.maxOutlierShift)
                    : Eigen::Vector2d::Zero();
        // With maxOctave 1 the draw lies between 0 and 2 and truncates to 0 or 1 with equal
        // chance. The std::min below covers a draw rounded up to the upper bound.
        const int octave = static_cast<int>(gen.uniform(0.0, settings.maxOctave + 1.0));
        const Eigen::Vector2d pixel = project(k, x) + gross +
                                      Eigen::Vector2d(gen.normal(settings.pixelNoise),
                                                      gen.normal(settings.pixelNoise));
        bv::slam::OptimizerPointObservation observation;
        observation.keypoint = bv::KeyPoint(float(pixel.x()), float(pixel.y()), 7.0f, 0.0f, 1.0f);
        observation.keypoint.octave = std::min(octave, settings.maxOctave);
        observation.cameraIndex = kReferenceCamera;
        observation.keypointIndex = i;
        if (settings.kind == SceneKind::RectifiedStereo || settings.kind == SceneKind::Rig) {
            const Eigen::Vector3d y = apply(camera.secondPose, x);
            // The right pixel gets the same gross shift as the left but noise of its own, so an
            // outlier is displaced alike in both images.
            const Eigen::Vector2d right = project(camera.second, y) + gross +
                                          Eigen::Vector2d(gen.normal(settings.pixelNoise),
                                                          gen.normal(settings.pixelNoise));
            observation.rightKeypoint =
                bv::KeyPoint(float(right.x()), float(right.y()), 7.0f, 0.0f, 1.0f);
        }
        // The noise grows with the depth: at 4 m the default 0.002 means a deviation of 8 mm.
        if (settings.kind == SceneKind::Depth)
            observation.depth = x.z() * (1.0 + gen.normal(settings.depthNoise));
        o.pointObservations.push_back(observation);
        scene->pointOutlier.push_back(outlier);
    }

    for (int j = 0; j < settings.lines; ++j) {
        const Eigen::Vector3d a = gen.cameraPoint(k);
        const Eigen::Vector3d b = gen.cameraPoint(k);
        o.lines.push_back({apply(scene->truePose, a), apply(scene->truePose, b)});
        // The observed segment covers part of the line, with noise across it.
        const Eigen::Vector3d s1 = a + gen.uniform(0.0, 0.2) * (b - a);
        // The ends come from the first and the last fifth of the line, so the segment spans at
        // least 0.6 of it.
        const Eigen::Vector3d s2 = a + gen.uniform(0.8, 1.0) * (b - a);
        Eigen::Vector2d q1 = project(k, s1), q2 = project(k, s2);
        const Eigen::Vector2d along = (q2 - q1).normalized();
        const Eigen::Vector2d across(-along.y(), along.x());
        // Noise is added only across the segment, since moving an endpoint along the line would
        // not change its distance to it.
        q1 += gen.normal(settings.lineNoise) * across;
        q2 += gen.normal(settings.lineNoise) * across;
        const bool outlier = gen.uniform(0.0, 1.0) < settings.outlierShare;
        if (outlier) {
            const Eigen::Vector2d gross = gen.shift(settings.minOutlierShift,
                                                    settings.maxOutlierShift);
            q1 += gross;
            q2 += gross;
        }
        bv::slam::OptimizerLineObservation observation;
        observation.x1 = float(q1.x());
        observation.y1 = float(q1.y());
        observation.x2 = float(q2.x());
        observation.y2 = float(q2.y());
        observation.cameraIndex = kReferenceCamera;
        o.lineObservations.push_back(observation);
        scene->lineOutlier.push_back(outlier);
    }

    // The turn has exactly the configured angle about a random axis. It is multiplied on the right
    // and so acts in the camera's frame, while `dt` is added in the world frame.
    const Eigen::Matrix3d dr =
        Eigen::AngleAxisd(settings.startRotationDegrees * M_PI / 180.0, gen.unitVector())
            .toRotationMatrix();
    const Eigen::Vector3d dt = settings.startTranslation * gen.unitVector();
    o.initialPose = poseFrom(rotationOf(scene->truePose) * dr, translationOf(scene->truePose) + dt);
    return scene;
}

int pose_scene::addSideCamera(Scene& scene, int32_t index, double offset, double turnDegrees,
                              size_t step)
{
    bv::slam::FramePoseOptimizer& o = scene.optimizer;
    // A copy, so the side camera keeps the reference camera's kind and intrinsics and differs only
    // in its extrinsic.
    bv::slam::PoseOptimizerCamera side = o.cameras.at(kReferenceCamera);
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(turnDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
    side.extrinsic = poseFrom(turn, Eigen::Vector3d(offset, 0.0, 0.0));
    o.cameras[index] = side;
    const Pose3d sideFromReference = side.extrinsic.inversed();
    const Pose3d cameraFromWorld = scene.truePose.inversed();
    int moved = 0;
    // `step` must be at least 1; with 0 the index would never advance.
    for (size_t i = 0; i < o.points.size(); i += step) {
        // Reprojecting an outlier would erase its gross shift while its flag still said outlier.
        if (scene.pointOutlier[i])
            continue;
        const Eigen::Vector3d x = apply(sideFromReference, apply(cameraFromWorld, o.points[i]));
        // At zero depth the projection would divide by zero, and behind the camera it would give a
        // mirrored pixel.
        if (x.z() <= 0.0)
            continue;
        const Eigen::Vector2d pixel = project(side.primary, x);
        // The new pixel carries no noise and may lie outside the image, as only the depth was
        // checked. Octave and keypoint index stay as they were.
        o.pointObservations[i].keypoint.x = float(pixel.x());
        o.pointObservations[i].keypoint.y = float(pixel.y());
        o.pointObservations[i].cameraIndex = index;
        ++moved;
    }
    return moved;
}

