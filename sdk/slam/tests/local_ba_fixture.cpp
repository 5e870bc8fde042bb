#include "local_ba_fixture.h"

// The bodies of the fixture in local_ba_fixture.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

localba::WindowWorld::WindowWorld(int count, const bv::SparseConfig& config) : world(config)
{
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    chain->start(frameId(kSession, 0));
    for (int i = 0; i < count; ++i) {
        addKeyframe(frameId(kSession, static_cast<uint64_t>(i)), arcPose(i));
        if (i > 0) {
            chain->append(std::make_shared<bv::slam::ImuInterval>(
                frameId(kSession, static_cast<uint64_t>(i - 1)),
                frameId(kSession, static_cast<uint64_t>(i)), i - 1.0, static_cast<double>(i)));
            link(frameId(kSession, static_cast<uint64_t>(i - 1)),
                 frameId(kSession, static_cast<uint64_t>(i)));
        }
    }
    world.imuChains[kSession] = chain;
}

std::shared_ptr<bv::slam::Frame> localba::WindowWorld::addKeyframe(const bv::slam::FrameId& id,
                                                                   const Pose3d& pose)
{
    auto frame = std::make_shared<bv::slam::Frame>();
    frame->id = id;
    frame->keyframeStatus = 2;
    frame->setPose(pose);
    world.map.insert(frame);
    return frame;
}

