/*
 * Builds a World whose frames, clock and stages a test controls. The constructor installs
 * callbacks that read the rig's own members each time they run, so a change to next or now takes
 * effect at the following call. World and rig share one stage table, which lets a test override
 * stages after construction. The frame callback replaces the live slot and leaves the previous one
 * alone.
 */
#include "per_frame_fixture.h"

// The bodies of the fixture in per_frame_fixture.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

void perframetest::addTurningSamples(bv::slam::World& world, double rate)
{
    for (int i = 0; i <= 300; ++i) {
        ImuEventValues sample;
        sample.x = 0.0;
        sample.y = 0.0;
        sample.z = rate;
        sample.setTimestamp(9.8 + 0.005 * i, std::nan(""));
        world.imuSamples.push_back(sample);
    }
}

perframetest::PerFrameRig::PerFrameRig(const bv::SparseConfig& configuration)
    : config(configuration), world(std::make_unique<bv::slam::World>(configuration)),
      stages(std::make_shared<bv::slam::FrameStages>(bv::slam::defaultFrameStages()))
{
    // These lambdas hold the rig's address, so the rig must stay where it was built for as long as
    // its World runs.
    world->budgetClock = [this] { return now; };
    world->frameStages = stages;
    world->frameCallback = [this](const bv::SparseConfig&, bv::slam::World* w) {
        if (w->sessionId == bv::slam::World::kNoSession) {
            w->sessionId = 0;
            w->clearBiasesPerFrame(0);
        }
        auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
        slot->frame = std::make_shared<bv::slam::Frame>();
        slot->frame->id = bv::slam::FrameId{0, w->nextFrameIndex++};
        slot->frame->primaryMetadata.cameraKind = kInstantTimingKind;
        slot->frame->primaryMetadata.timestamp = next.time;
        slot->frame->trackingStatus = next.status;
        // With a NaN script the new frame keeps the pose it was constructed with.
        if (!next.pose.hasNaN())
            slot->frame->setPose(next.pose);
        slot->frame->angularVelocity = next.angularVelocity;
        slot->frameState = next.frameState;
        w->liveFrameSlot = slot;
    };
    world->posePredictor = [](const bv::SparseConfig&, bv::slam::World*, bool) {};
}

bv::slam::FrameStages::Step perframetest::PerFrameRig::tracing(const std::string& name)
{
    return [this, name](const bv::SparseConfig&, bv::slam::World&) { trace.push_back(name); };
}

