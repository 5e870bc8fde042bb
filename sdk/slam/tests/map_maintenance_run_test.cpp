// Map maintenance over a long run: 300 frames of a camera moving past a field of landmarks, a
// keyframe every third frame that observes most of what it sees (the rest is left for the fusion
// to find) and now and then a duplicate of a landmark it sees; after each keyframe the recent
// point culling, the fusion with the neighbour keyframes and the keyframe culling with a limit of
// 20 keyframes run. After every stage the observation index agrees with itself, with the frames'
// slots and with the covisibility weights; the keyframe count never exceeds the limit, and every
// injected duplicate is merged by the fusion that follows its keyframe.

#include "slam/backend/KeyframeMaintenanceTasks.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace map_maintenance_run_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::World;

constexpr int kFrames = 300;
constexpr int kKeyframeSpacing = 3;
constexpr int kLandmarks = 700;
constexpr int kKeyframeLimit = 20;
constexpr double kFrameTime = 1.0 / 30.0;
constexpr double kMaintenanceFocal = 500.0;
constexpr double kObservedShare = 0.8; // what tracking would have found; fusion finds the rest

Pose3d cameraPose(int frame)
{
    // Along x with a slow turn about y, looking down +z.
    const double t = double(frame) / double(kFrames);
    const double yaw = (t - 0.5) * 0.3;
    Pose3d pose = Pose3d::identity();
    pose.m[0] = std::cos(yaw);
    pose.m[2] = -std::sin(yaw);
    pose.m[6] = std::sin(yaw);
    pose.m[8] = std::cos(yaw);
    pose.m[9] = -2.0 + 4.0 * t;
    pose.m[10] = 0.1 * std::sin(6.0 * t);
    pose.m[11] = 0.0;
    return pose;
}

class MaintenanceRun
{
public:
    MaintenanceRun()
    {
        config.pointCullingEnabled() = true;
        config.neighbourFusionEnabled() = true;
        config.maxKeyframes = kKeyframeLimit;
        config.minTriangulationCovisibility = 1;
        config.cullingCovisibleMinWeight = 1;
        world.createTaskSlots(false);
        world.sessionId = 0;
        std::mt19937 random(11);
        std::uniform_real_distribution<double> x(-5.0, 5.0), y(-1.5, 1.5), z(3.0, 7.0);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < kLandmarks; ++i) {
            points.push_back({x(random), y(random), z(random)});
            bv::slam::Descriptor d;
            for (uint8_t& b : d)
                b = uint8_t(byte(random));
            descriptors.push_back(d);
        }
    }
    ~MaintenanceRun() { world.drainQueues(); }

    // Inserts frame `index` as a keyframe and returns its id.
    FrameId insertKeyframe(int index, std::mt19937& random)
    {
        auto frame = std::make_shared<Frame>();
        frame->id = FrameId{0, uint64_t(index)};
        frame->cameraKind = 1;
        frame->keyframeStatus = 2;
        frame->primaryIntrinsics = intrinsics();
        frame->primaryMetadata.intrinsics = frame->primaryIntrinsics;
        frame->levelScales = {1.0, 1.2, 1.44, 1.728};
        frame->setPose(cameraPose(index));
        std::vector<std::pair<int, int32_t>> seen; // landmark, keypoint
        for (int i = 0; i < kLandmarks; ++i) {
            const BVVector3<double> c =
                frame->inversePose * BVVector3<double>{points[i][0], points[i][1], points[i][2]};
            const double u = kMaintenanceFocal * c.x / c.z + 320.0, v = kMaintenanceFocal * c.y / c.z + 240.0;
            if (c.z <= 0.1 || u < 5.0 || u > 635.0 || v < 5.0 || v > 475.0)
                continue;
            bv::KeyPoint keypoint(float(u), float(v), 7.0f, 0.0f, 1.0f);
            frame->detectedKeypoints.keypoints.push_back(keypoint);
            frame->detectedKeypoints.descriptors.push_back(descriptors[i]);
            frame->detectedKeypoints.depths.push_back(c.z);
            seen.push_back({i, int32_t(frame->detectedKeypoints.keypoints.size() - 1)});
        }
        frame->featureGrid.build(config.gridCellWidth, config.gridCellHeight, {0.0f, 0.0f},
                                 {640.0f, 480.0f}, frame->detectedKeypoints.keypoints);
        world.map.insert(frame);
        world.observationIndex.addFrame(frame->id);
        world.recentKeyframes.push_front(frame->id);
        appendInterval(frame->id);

        std::bernoulli_distribution observed(kObservedShare);
        const bool injectDuplicate = (index / kKeyframeSpacing) % 7 == 3;
        bool injected = false;
        for (const auto& [landmark, keypoint] : seen) {
            auto hosted = landmarkRefs.find(landmark);
            if (hosted == landmarkRefs.end() || !world.map.findPointFeature(hosted->second)) {
                // The first keyframe to see the point (or the first after it was culled) hosts it.
                const FeatureRef ref = addLandmark(*frame, landmark, keypoint);
                landmarkRefs[landmark] = ref;
                observe(frame->id, ref, keypoint);
                continue;
            }
            if (injectDuplicate && !injected) {
                const FeatureRef duplicate = addLandmark(*frame, landmark, keypoint);
                observe(frame->id, duplicate, keypoint);
                duplicates.push_back({hosted->second, duplicate});
                injected = true;
                continue;
            }
            if (observed(random))
                observe(frame->id, hosted->second, keypoint);
        }
        // The keyframe's own work is done: it is settled and seeds the culling.
        world.addKeyframeTaskRef(frame->id);
        world.releaseKeyframeTaskRef(frame->id);
        world.lastKeyframeId = frame->id;
        return frame->id;
    }

    // The index agrees with itself and with the map; the covisibility weights count shared
    // landmarks.
    void expectConsistent(const char* stage)
    {
        SCOPED_TRACE(stage);
        const bv::slam::ObservationGraph& graph = *world.observationIndex.pointGraph;
        std::map<FrameId, std::set<FeatureRef, RefLess>> byFrame;
        size_t total = 0;
        for (const auto& landmark : graph.landmarks()) {
            ASSERT_NE(world.map.findPointFeature(landmark.first), nullptr)
                << "an indexed landmark without its slot";
            for (const auto& entry : landmark.second) {
                ++total;
                ASSERT_TRUE(graph.hasObservation(entry.second.frameId, landmark.first));
                ASSERT_NE(world.map.findFrameShared(entry.second.frameId), nullptr)
                    << "an observation by a frame that left the map";
                byFrame[entry.second.frameId].insert(landmark.first);
            }
        }
        ASSERT_EQ(total, graph.observationCount());
        for (auto a = byFrame.begin(); a != byFrame.end(); ++a)
            for (auto b = std::next(a); b != byFrame.end(); ++b) {
                uint32_t shared = 0;
                for (const FeatureRef& ref : a->second)
                    shared += b->second.count(ref) ? 1u : 0u;
                ASSERT_EQ(world.observationIndex.sharedObservationCount(0, a->first, b->first),
                          shared);
            }
    }

    static KV::Intrinsics intrinsics()
    {
        KV::Intrinsics k{};
        k.width = 640;
        k.height = 480;
        k.fx = k.fy = kMaintenanceFocal;
        k.cx = 320.0;
        k.cy = 240.0;
        return k;
    }

    struct RefLess {
        bool operator()(const FeatureRef& a, const FeatureRef& b) const
        {
            return std::tie(a.frame, a.camera, a.detection, a.slot) <
                   std::tie(b.frame, b.camera, b.detection, b.slot);
        }
    };

    SparseConfig config;
    World world{config};
    std::vector<bv::slam::Vector3> points;
    std::vector<bv::slam::Descriptor> descriptors;
    std::map<int, FeatureRef> landmarkRefs;
    std::vector<std::pair<FeatureRef, FeatureRef>> duplicates;

private:
    FeatureRef addLandmark(Frame& host, int landmark, int32_t keypoint)
    {
        const Pose3d& pose = host.pose;
        bv::slam::Vector3 ray{points[landmark][0] - pose.m[9], points[landmark][1] - pose.m[10],
                              points[landmark][2] - pose.m[11]};
        const double n = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
        for (double& r : ray)
            r /= n;
        // Made on level 0: seen from up to its distance, down to that over the last level's scale.
        const FeatureRef ref = host.addPointFeature(Frame::kFrameCamera, keypoint, 0,
                                                    points[landmark], descriptors[landmark], ray,
                                                    n / host.levelScales.back(), n);
        world.recentPointFeatures.push_back(ref);
        return ref;
    }
    void observe(const FrameId& frame, const FeatureRef& landmark, int32_t keypoint)
    {
        FeatureMatch o;
        o.frameId = frame;
        o.feature = landmark;
        o.cameraIndex = Frame::kFrameCamera;
        o.keypointIndex = keypoint;
        o.depthState = FeatureMatch::kDepthFromDepthImage;
        world.observationIndex.addPointObservation(o);
    }
    void appendInterval(const FrameId& id)
    {
        std::shared_ptr<bv::slam::ImuIntervalChain>& chain = world.imuChains[0];
        if (!chain) {
            chain = std::make_shared<bv::slam::ImuIntervalChain>();
            chain->start(id);
            return;
        }
        const FrameId previous = chain->newestFrameId();
        chain->append(std::make_shared<bv::slam::ImuInterval>(
            previous, id, double(previous.w1) * kFrameTime, double(id.w1) * kFrameTime));
    }
};

TEST(MapMaintenanceRun, ThreeHundredFramesKeepTheMapConsistentAndWithinItsLimit)
{
    struct Row {
        const char* what;
        int32_t redundantObservationCount;
        bool limitBinds;
    };
    // With the default redundancy rule the dense keyframes are culled well below the limit; with
    // a rule that finds nothing redundant the limit alone holds the count.
    for (const Row& row : {Row{"redundancy and limit", 3, false}, Row{"limit only", 1000, true}}) {
        SCOPED_TRACE(row.what);
        MaintenanceRun run;
        run.config.redundantObservationCount = row.redundantObservationCount;
        std::mt19937 random(5);
        size_t keyframes = 0, mostBeforeCulling = 0, merged = 0;
        for (int index = 0; index < kFrames; index += kKeyframeSpacing) {
            const size_t injected = run.duplicates.size();
            const FrameId id = run.insertKeyframe(index, random);
            ++keyframes;
            run.expectConsistent("insertion");
            bv::slam::cullKeyframePointFeatures(run.config, &run.world, id);
            run.expectConsistent("recent point culling");
            bv::slam::maintainPointTracks(run.config, &run.world, id);
            run.expectConsistent("fusion with the neighbours");
            // A duplicate injected with this keyframe is merged by its fusion: one of the pair
            // is left.
            if (run.duplicates.size() > injected) {
                const auto& [original, duplicate] = run.duplicates.back();
                merged += (run.world.map.findPointFeature(original) != nullptr) !=
                          (run.world.map.findPointFeature(duplicate) != nullptr);
            }
            mostBeforeCulling = std::max(mostBeforeCulling, run.world.map.frameCount());
            bv::slam::cullRedundantKeyframes(run.config, &run.world, id);
            run.expectConsistent("keyframe culling");
            ASSERT_LE(run.world.map.frameCount(), size_t(kKeyframeLimit)) << "after frame " << index;
            ASSERT_NE(run.world.map.findFrameShared(id), nullptr) << "the new keyframe stays";
            if (testing::Test::HasFatalFailure())
                return;
        }
        EXPECT_EQ(keyframes, size_t(kFrames / kKeyframeSpacing));
        if (row.limitBinds) {
            EXPECT_EQ(mostBeforeCulling, size_t(kKeyframeLimit + 1));
            EXPECT_EQ(run.world.map.frameCount(), size_t(kKeyframeLimit));
        } else {
            EXPECT_LT(mostBeforeCulling, size_t(kKeyframeLimit));
        }

        ASSERT_GE(run.duplicates.size(), 10u);
        EXPECT_EQ(merged, run.duplicates.size());
    }
}

} // namespace map_maintenance_run_test
