/*
 * Drives the modelling block through its own thread and checks what it sends back for frame
 * vectors, refresh, reset and final requests. A scripted reconstructor makes the answers
 * predictable, and a listener keeps each event so that the test thread can wait for a count and
 * then inspect the last one. Vectors, refreshes and resets are answered later on, so the tests
 * wait for their events; a final request made with true has delivered its update by the time it
 * returns. The last test needs no thread and looks only at how parameters pass between block and
 * reconstructor.
 */
#include "scanner_test_doubles.h"

#include <marv/scan/scanner/scanner_payloads.h>
#include <marv/scan/scanner/slam_modeler_block.h>

#include <gtest/gtest.h>

#include <QVariant>

#include <chrono>
#include <thread>

using scannertest::KeepingListener;
using scannertest::ScriptedReconstructor;

namespace {

// An upper limit, not a delay: the waits end as soon as the events are there, so only a failing
// test takes this long.
constexpr int kWaitMsecs = 30000;

// A vector with one frame of sensor "A"; the index comes back as the frame's timestamp, which lets
// a test recognise its own frame in the answer.
ntk::Ptr<marv::FrameVector> vectorOf(int index)
{
    auto vector = ntk::makePtr<marv::FrameVector>();
    vector->frames.push_back(
        ntk::makePtr<ntk::RGBDImage>(scannertest::rawFrame("A", index, scannertest::tinyCalibration())));
    return vector;
}

// A running block with a listener; stops the block at the end.
struct RunningBlock
{
    // A null pointer leaves the block with neither reconstructor nor sensors. The listener is
    // added before the start so that it misses no event.
    explicit RunningBlock(const ntk::Ptr<ScriptedReconstructor>& reconstructor) : block("slam", nullptr)
    {
        if (reconstructor) {
            block.setReconstructor(reconstructor);
            auto sensors = ntk::makePtr<marv::SensorList>();
            // The serial must be the one vectorOf gives its frame, because poses are stored by
            // serial and an unknown serial is refused.
            sensors->emplace_back("openni2", "A", ntk::Ptr<ntk::RGBDCalibration>());
            block.setSensors(sensors);
        }
        block.addEventListener(&listener);
        block.start();
    }
    // The listener is declared after the block and therefore destroyed before it. Stopping here,
    // while both still exist, keeps the thread from sending to a destroyed listener.
    ~RunningBlock() { block.stopAndWait(); }

    // Sends one vector and waits for its answer.
    ntk::Event step(int index)
    {
        // Counted before sending, as the answer may arrive before newEvent returns. With 1 event
        // so far the wait is for 2. This relies on one answer per vector and on no other request
        // being under way.
        const size_t before = listener.events().size();
        block.newEvent(&sender, vectorOf(index));
        EXPECT_TRUE(listener.waitForCount(before + 1, kWaitMsecs));
        return listener.events().back();
    }

    marv::SLAModelerBlock block;
    KeepingListener listener;
    ntk::EventBroadcaster sender;
};

TEST(SLAModelerBlock, AnswersEachVectorWithAnUpdateOrAnEmptyEvent)
{
    auto reconstructor = ntk::makePtr<ScriptedReconstructor>();
    RunningBlock running(reconstructor);

    // The scripted mesh changes on every second update.
    const ntk::Event first = running.step(100);
    const auto update = ntk::dynamicPtrCast<marv::SLAModelerUpdate>(first.data);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->frames && update->sensorPoses);
    EXPECT_EQ(update->frames->frames[0]->info().timestamp, 100);
    // One listed sensor gives one pose, and the used frame filled it with camera parameters.
    ASSERT_EQ(update->sensorPoses->poses.size(), 1u);
    EXPECT_TRUE(update->sensorPoses->poses[0].hasCameraParams());
    EXPECT_FALSE(update->mesh) << "an unchanged mesh is not sent";
    EXPECT_FALSE(update->isFinal);

    const auto second = ntk::dynamicPtrCast<marv::SLAModelerUpdate>(running.step(200).data);
    ASSERT_TRUE(second && second->mesh);
    // One vertex for each of the two frames used so far, 100 and 200.
    EXPECT_EQ(second->mesh->numVertices(), 2);

    // The script's switches are plain members that the block's thread reads, so they are changed
    // only after the previous answer has come in.
    reconstructor->useFrames = false;
    const ntk::Event unused = running.step(300);
    // An empty event still names its sender, which tells this answer from a default event.
    EXPECT_EQ(unused.sender, &running.block);
    EXPECT_FALSE(unused.data) << "a vector none of whose frames was used gives an empty event";

    // A modelling that fails answers too: the scanner asks a lock-step sensor for its next frame
    // only on the answer.
    reconstructor->failsOnFrames = true;
    const ntk::Event failed = running.step(400);
    EXPECT_EQ(failed.sender, &running.block);
    EXPECT_FALSE(failed.data);
    reconstructor->failsOnFrames = false;
    reconstructor->useFrames = true;
    EXPECT_TRUE(ntk::dynamicPtrCast<marv::SLAModelerUpdate>(running.step(500).data)) << "and goes on";
}

TEST(SLAModelerBlock, CarriesOutRefreshResetAndFinalRequests)
{
    auto reconstructor = ntk::makePtr<ScriptedReconstructor>();
    RunningBlock running(reconstructor);
    running.step(100);

    // The request does not wait. Event 1 was the answer to the step, so the refresh is event 2.
    running.block.requestMeshUpdate();
    ASSERT_TRUE(running.listener.waitForCount(2, kWaitMsecs));
    auto refresh = ntk::dynamicPtrCast<marv::SLAModelerUpdate>(running.listener.events().back().data);
    ASSERT_TRUE(refresh && refresh->mesh);
    // A refresh brings the mesh alone: no new frame belongs to it.
    EXPECT_FALSE(refresh->frames);
    EXPECT_EQ(refresh->mesh->numVertices(), 1);

    // With true the call blocks until the final update has been sent, so the events can be read
    // without a wait.
    running.block.requestFinalModel(true);
    // The final update is out before the wait ends.
    const auto events = running.listener.events();
    auto final = ntk::dynamicPtrCast<marv::SLAModelerUpdate>(events.back().data);
    ASSERT_TRUE(final && final->mesh);
    EXPECT_TRUE(final->isFinal);
    // The refresh had one vertex and no frame came in between, so this is not the refreshed mesh
    // sent again.
    EXPECT_EQ(final->mesh->numVertices(), 2);
    EXPECT_EQ(reconstructor->finishes, 1);

    running.block.requestReset();
    ASSERT_TRUE(running.listener.waitForCount(events.size() + 1, kWaitMsecs));
    auto reset = ntk::dynamicPtrCast<marv::SLAModelerUpdate>(running.listener.events().back().data);
    ASSERT_TRUE(reset && reset->mesh);
    EXPECT_EQ(reset->mesh->numVertices(), 0) << "the reset mesh replaces the scan's mesh by an empty one";
    EXPECT_EQ(reconstructor->resets, 1);
}

TEST(SLAModelerBlock, AnswersWithoutAReconstructor)
{
    // Braces are needed: with round brackets this line would declare a function instead of an
    // object.
    RunningBlock running{ntk::Ptr<ScriptedReconstructor>()};
    const ntk::Event answer = running.step(100);
    EXPECT_FALSE(answer.data);

    running.block.requestFinalModel(true);
    auto final = ntk::dynamicPtrCast<marv::SLAModelerUpdate>(running.listener.events().back().data);
    // Even with nothing to model, the final update carries a mesh, an empty one, so a receiver
    // need not handle a missing mesh.
    ASSERT_TRUE(final && final->mesh);
    EXPECT_TRUE(final->isFinal);
    EXPECT_EQ(final->mesh->numVertices(), 0);

    running.block.requestMeshUpdate();
    running.block.requestReset();
    // One answer to the vector, one final update, one refresh and one reset make 4: each request
    // is answered without a reconstructor too.
    EXPECT_TRUE(running.listener.waitForCount(4, kWaitMsecs));
}

TEST(SLAModelerBlock, FinalRequestReturnsAtOnceWhenTheThreadDoesNotRun)
{
    marv::SLAModelerBlock block("slam", nullptr);
    auto reconstructor = ntk::makePtr<ScriptedReconstructor>();
    block.setReconstructor(reconstructor);
    KeepingListener listener;
    block.addEventListener(&listener);
    // Waiting for a block that never answers would hang the test.
    block.requestFinalModel(true);
    // The request made before the start must not be carried out late by the thread that now
    // starts; the one after the stop must not wait either.
    block.start();
    block.stopAndWait();
    block.requestFinalModel(true);
    EXPECT_TRUE(listener.events().empty());
    EXPECT_EQ(reconstructor->finishes, 0);
}

TEST(SLAModelerBlock, KeepsTheReconstructorParametersInStepWithTheSharedSet)
{
    auto reconstructor = ntk::makePtr<ScriptedReconstructor>();
    reconstructor->setParameter("resolution", 0.004);
    // The flags are joined, not replaced: 0x2 from the shared set and 0x400 required here give
    // 0x402.
    reconstructor->requiredFlags = 0x400;
    {
        // Without "resolution" in the shared set, the reconstructor's goes into it.
        marv::SLAModelerBlock block("slam", nullptr);
        block.setParameter("processor_flags", 0x2);
        block.setReconstructor(reconstructor);
        EXPECT_DOUBLE_EQ(block.getParameter("resolution").toDouble(), 0.004);
        EXPECT_EQ(block.getParameter("processor_flags").toInt(), 0x402);

        // The values are given in other types on purpose, an int for a switch and a text for a
        // number. The reconstructor must receive them as bool and double.
        block.setParameter("filter_final_mesh", 1);
        block.setParameter("render_mesh_as_surfels", 0);
        block.setParameter("resolution", "0.01");
        EXPECT_EQ(reconstructor->getParameter("filter_final_mesh").type(), QVariant::Bool);
        EXPECT_TRUE(reconstructor->getParameter("filter_final_mesh").toBool());
        EXPECT_EQ(reconstructor->getParameter("render_mesh_as_surfels").type(), QVariant::Bool);
        EXPECT_EQ(reconstructor->getParameter("resolution").type(), QVariant::Double);
        EXPECT_DOUBLE_EQ(reconstructor->getParameter("resolution").toDouble(), 0.01);
    }
    {
        // With it, the shared value wins.
        marv::SLAModelerBlock block("slam", nullptr);
        block.setParameter("resolution", 0.002);
        // The reconstructor still holds 0.01 from the block above, so reading 0.002 afterwards
        // shows that the shared value replaced it.
        block.setReconstructor(reconstructor);
        EXPECT_DOUBLE_EQ(reconstructor->getParameter("resolution").toDouble(), 0.002);
    }
}

} // namespace
