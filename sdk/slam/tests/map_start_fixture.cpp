/*
 * Builds the synthetic frames, poses and point sets that the map start's tests feed to the code
 * under test. makeScene ties the pieces together: it creates two frames through makeFrame,
 * projects each point into both, and keeps only points seen by both, so the true correspondences
 * are known. Keypoints and descriptors are parallel arrays in a frame, and whatever adds to one
 * must add to the other. Random numbers come from a seed or from the caller's generator, so adding
 * or reordering draws changes the later data.
 */
#include "map_start_fixture.h"

// The bodies of the fixture in map_start_fixture.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

Pose3d map_start_test::scenePose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            pose.r(k, c) = r(k, c);
    for (int k = 0; k < 3; ++k)
        pose.m[9 + k] = t[k];
    return pose;
}

Eigen::Matrix3d map_start_test::sceneRotation(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    return r;
}

std::shared_ptr<bv::slam::Frame> map_start_test::makeFrame(uint64_t index, double time,
                                                           const Pose3d& pose)
{
    auto f = bv::slam::makeSharedFrame();
    f->id = bv::slam::FrameId{kSession, index};
    f->cameraKind = 1;
    f->primaryIntrinsics = KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0f,
                                          kHeight / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    f->primaryMetadata.cameraKind = 0;
    f->primaryMetadata.instantExposure = 1;
    f->primaryMetadata.timestamp = time;
    // Scales grow by 1.2 per level from 1.0 at level 0: 1, 1.2, 1.44 and so on to about 3.58 at
    // level 7.
    for (int32_t level = 0; level < kLevels; ++level)
        f->levelScales.push_back(std::pow(kLevelFactor, level));
    f->setPose(pose);
    return f;
}

void map_start_test::addLoneKeypoints(bv::slam::Frame& f, size_t count, std::mt19937& random)
{
    std::uniform_real_distribution<double> u(10.0, kWidth - 10.0), v(10.0, kHeight - 10.0);
    for (size_t i = 0; i < count; ++i) {
        f.detectedKeypoints.keypoints.push_back(keypointAt({u(random), v(random)}));
        f.detectedKeypoints.descriptors.push_back(randomDescriptor(random));
    }
}

bool map_start_test::project(const Eigen::Vector3d& x, Eigen::Vector2d& pixel)
{
    // Rejects points behind or almost at the camera before the division by depth. In that case
    // `pixel` is left unwritten, whereas a point that merely misses the image still gets its pixel
    // written.
    if (x.z() <= 0.1)
        return false;
    pixel = {kFocal * x.x() / x.z() + kWidth / 2.0, kFocal * x.y() / x.z() + kHeight / 2.0};
    return pixel.x() > 1.0 && pixel.x() < kWidth - 1.0 && pixel.y() > 1.0 &&
           pixel.y() < kHeight - 1.0;
}

map_start_test::StartScene map_start_test::makeScene(const std::vector<Eigen::Vector3d>& points,
                                                     const Pose3d& liveFromReference,
                                                     const Pose3d& referencePose, uint32_t seed)
{
    std::mt19937 random(seed);
    StartScene s;
    s.liveFromReference = liveFromReference;
    s.reference = makeFrame(0, 1.0, referencePose);
    // World from live is world from reference times reference from live, hence the inverse. With
    // an identity reference and a motion of (-0.3, 0, 0), the live camera stands at x = +0.3.
    s.live = makeFrame(1, 1.5, referencePose * liveFromReference.inversed());
    const Eigen::Matrix3d r = sceneRotation(liveFromReference);
    const Eigen::Vector3d t = sceneTranslation(liveFromReference);
    std::vector<std::pair<bv::KeyPoint, bv::slam::Descriptor>> liveEntries;
    for (const Eigen::Vector3d& x : points) {
        Eigen::Vector2d p1, p2;
        // A point missing from either view is dropped before its descriptor is drawn, so reference
        // keypoint i stays the projection of truth[i].
        if (!project(x, p1) || !project(r * x + t, p2))
            continue;
        const bv::slam::Descriptor d = randomDescriptor(random);
        s.reference->detectedKeypoints.keypoints.push_back(keypointAt(p1));
        s.reference->detectedKeypoints.descriptors.push_back(d);
        liveEntries.emplace_back(keypointAt(p2), d);
        s.truth.push_back(x);
    }
    // Each keypoint moves together with its descriptor, so the pairing survives while equal
    // indices in the two views no longer mean a match.
    std::shuffle(liveEntries.begin(), liveEntries.end(), random);
    for (const auto& e : liveEntries) {
        s.live->detectedKeypoints.keypoints.push_back(e.first);
        s.live->detectedKeypoints.descriptors.push_back(e.second);
    }
    return s;
}

std::vector<Eigen::Vector3d> map_start_test::boxPoints(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    // The box is wider than the view up close: x = 2.5 at depth 3 lands at pixel 736.7, outside
    // 640. makeScene may therefore keep fewer points than `count` unless the caller narrows x and
    // y.
    std::uniform_real_distribution<double> x(-2.5, 2.5), y(-2.0, 2.0), z(3.0, 7.0);
    std::vector<Eigen::Vector3d> out;
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(x(random), y(random), z(random));
    return out;
}

std::vector<Eigen::Vector3d> map_start_test::planePoints(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(-3.0, 3.0), y(-2.2, 2.2);
    std::vector<Eigen::Vector3d> out;
    for (size_t i = 0; i < count; ++i) {
        const double px = x(random), py = y(random);
        // Over the sampled x and y the depth stays between 2.66 and 5.34, in front of the
        // reference camera.
        out.emplace_back(px, py, 4.0 + 0.3 * px - 0.2 * py);
    }
    return out;
}

bv::SparseConfig map_start_test::monocularConfig(int32_t mode)
{
    bv::SparseConfig config;
    config.worldMode = 1;
    config.mapInitMode = mode;
    config.sensorMode = 1;
    return config;
}

