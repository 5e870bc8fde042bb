/*
 * Serves XR requests from a client process: four threads, one for each channel kind from 2 to 5,
 * wait for request frames, call the server's handler and send the result back. run() takes a frame
 * from the channel, and dispatch() checks its identifier and either answers directly or hands it
 * to servePose(), serveFrame() or serveMap(). Malformed, unknown or unsuccessful requests are
 * answered with DataNotWritten. The loops share one channel and one handler, so handler methods
 * can be called from several threads at once. The channel is initialised before the loops start,
 * and they are joined before the record is deleted.
 */
#include <KV/XRIPCServer.h>
#include "xr/server/XRIPCServerThat.h"

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCObjects.h"
#include "xr/channel/XRMeshes.h"
#include "xr/ipc/XRLog.h"
#include "xr/wire/InternalStateWire.h"

#include <KV/FrameContainers.h>
#include <KV/XRWireFormat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace KV {

namespace {

using Writer = XRIPCChannel::Writer;
using Id = XRIPCRequestId;
using Type = XRIPCReturnTypeId;

// The status sent with DataNotWritten when the server itself, not the handler, turns a request
// down.
constexpr int32_t kServerInternalError = 6;
constexpr int32_t kServerMaxPropertyValues = 16;
constexpr int32_t kFramesOfReference = 3;

// The pose's fields in a record whose padding is zero: a handler may fill the one it is given by
// assignment from a record of its own, padding and all.
XRPose cleanPose(const XRPose& pose)
{
    XRPose clean;
    std::memcpy(clean.flags, pose.flags, sizeof(clean.flags));
    clean.status = pose.status;
    clean.time = pose.time;
    std::memcpy(clean.times, pose.times, sizeof(clean.times));
    clean.matrix = pose.matrix;
    std::memcpy(clean.values, pose.values, sizeof(clean.values));
    return clean;
}

// The writer keeps a reference, so the record must outlive the reply call. A null cursor asks for
// the size and passes sizeof(T); with a real cursor and too little room the length passed is 0.
template <typename T> Writer rawPayload(const T& record)
{
    return [&record](uint8_t*& cursor, uint64_t room) { return writeRawDataAndAdvance(cursor, &record, room < sizeof(T) && cursor ? 0 : sizeof(T)); };
}

Writer meshPayload(const MeshSharedMemoryContainer& container)
{
    return [&container](uint8_t*& cursor, uint64_t room) { return writeToBufferAndAdvance(container, cursor, room); };
}

// A request identifier of each channel kind whose reply bound is that of the kind's small
// replies: the reply to a request that names no request of its channel goes there.
int32_t replyIdOfKind(int kind)
{
    switch (kind) {
    case 2:
        return int32_t(Id::UltraLowLatencyPredictWorldPose);
    case 3:
        return int32_t(Id::IsRunning);
    case 4:
        return int32_t(Id::ReadLastVisibleFrame);
    // Reached for kind 5, as the loops run kinds 2 to 5.
    default:
        return int32_t(Id::ReadOpenVRTrackingStatus);
    }
}

} // namespace

// The arguments of a request, read in order; every read is checked against what is left.
struct XRIPCServerArguments {
    const uint8_t* cursor;
    uint64_t left;

    // Copies with memcpy because the bytes may not be aligned for T. When too few are left it
    // changes nothing: with 12 left, an int32_t and a double fit exactly and a further byte is
    // refused.
    template <typename T> bool take(T& value)
    {
        if (left < sizeof(T))
            return false;
        std::memcpy(static_cast<void*>(&value), cursor, sizeof(T));
        cursor += sizeof(T);
        left -= sizeof(T);
        return true;
    }
    bool take(std::string& text)
    {
        // A count of 0 means that the text could not be read. Only `left` is lowered here; moving
        // the cursor is left to the reader.
        const uint64_t used = readFromBufferAndAdvance(cursor, left, text);
        if (used == 0)
            return false;
        left -= used;
        return true;
    }
};

// Returns the result of the second attempt if the first fails, so true can also mean that only the
// error notice went out.
bool XRIPCServer::That::reply(int32_t id, Type type, const Writer& payload, uint64_t extra)
{
    if (channel.sendReply(id, type, payload, extra))
        return true;
    // A reply that does not fit its bound must still end the client's wait.
    return channel.sendReply(id, Type::DataNotWritten,
                             dataNotWrittenPayload(kServerInternalError, "The reply could not be written"));
}

void XRIPCServer::That::refuse(int kind, int32_t id, const char* text)
{
    xrLog("Request %d on channel %d refused: %s\n", id, kind, text);
    // The reply goes out under an identifier of this channel's kind. ReadLastVisibleFrame, of kind
    // 4, arriving on channel 3 is therefore answered under IsRunning.
    const int32_t replyId = xripcChannelKind(id) == kind ? id : replyIdOfKind(kind);
    channel.sendReply(replyId, Type::DataNotWritten, dataNotWrittenPayload(kServerInternalError, text));
}

void XRIPCServer::That::run(SessionLoop& loop)
{
    const auto stop = [&loop] { return loop.shouldStop.load(); };
    while (!loop.shouldStop) {
        std::vector<uint8_t> frame;
        if (!channel.awaitRequest(loop.kind, stop, frame)) {
            // A stop or a channel that is no longer initialised ends the loop. Any other false
            // result is taken as a bad frame, refused with -1 for want of an identifier, and the
            // loop goes on.
            if (loop.shouldStop || !channel.isInitialized())
                break;
            refuse(loop.kind, -1, "Malformed request");
            continue;
        }
        // A request left by a client process that has ended: nobody waits for its reply.
        if (!mutableClientActivity().isRunningInAnotherProcess())
            continue;
        // The identifier is the first four bytes of the header. The arguments start after the
        // whole header, so the frame must be at least kXRIPCHeaderBytes long.
        int32_t id;
        std::memcpy(&id, frame.data(), 4);
        XRIPCServerArguments arguments{frame.data() + kXRIPCHeaderBytes, frame.size() - kXRIPCHeaderBytes};
        dispatch(loop.kind, id, arguments);
    }
    // Each loop does this as it ends, so stopping the server can reach the handler's stop() four
    // times, from different threads.
    if (owner->handler)
        owner->handler->stop();
}

void XRIPCServer::That::servePose(int32_t id, XRIPCServerArguments& arguments, XRIPCServerHandler& handler)
{
    const int kind = xripcChannelKind(id);
    int32_t frameOfReference = 0;
    double time = 0;
    XRPose pose;
    // Pose requests order their arguments differently: this one has the frame of reference before
    // the time, the predictions have the time first.
    if (id == int32_t(Id::ReadLastWorldPose)) {
        if (!arguments.take(frameOfReference) || !arguments.take(time))
            return refuse(kind, id, "Malformed request");
        // The unsigned cast folds both bounds into one test: -1 becomes 4294967295 and is refused
        // just as 3 is, leaving 0 to 2.
        if (uint32_t(frameOfReference) >= uint32_t(kFramesOfReference))
            return refuse(kind, id, "Invalid frame of reference");
        const int32_t status = handler.readLastWorldPose(frameOfReference, pose, time);
        const XRPose served = cleanPose(pose);
        if (status == 0)
            reply(id, Type::Pose, rawPayload(served));
        else
            reply(id, Type::DataNotWritten,
                  dataNotWrittenPayload(status, status == 5 ? "No pose is more recent" : "Unable to get pose"));
        return;
    }
    XRPose hint;
    // The reads run left to right and stop at the first that fails. Only the ultra-low-latency
    // request carries a hint; for PredictWorldPose the handler gets the default-constructed one.
    if (!arguments.take(time) || !arguments.take(frameOfReference) ||
        (id == int32_t(Id::UltraLowLatencyPredictWorldPose) && !arguments.take(hint)))
        return refuse(kind, id, "Malformed request");
    if (uint32_t(frameOfReference) >= uint32_t(kFramesOfReference))
        return refuse(kind, id, "Invalid frame of reference");
    handler.predictWorldPose(frameOfReference, time, pose, hint);
    const XRPose served = cleanPose(pose);
    reply(id, Type::Pose, rawPayload(served));
}

// All three requests start with a time. On status 0 each branch replies while its container is
// still in scope, because the writer refers to it; other statuses fall through to the shared error
// text at the end.
void XRIPCServer::That::serveFrame(int32_t id, XRIPCServerArguments& arguments, XRIPCServerHandler& handler)
{
    double time = 0;
    if (!arguments.take(time))
        return refuse(4, id, "Malformed request");
    int32_t status = 0;
    if (id == int32_t(Id::ReadLastVisibleFrame)) {
        ColorFrameContainer container;
        // The handler is given only the colour frame to fill, so the matrix keeps this identity.
        container.matrix = Matrix4::identity();
        status = handler.readLastVisibleFrame(container.colorFrame, time);
        if (status == 0) {
            reply(id, Type::ColorFrame, [&container](uint8_t*& cursor, uint64_t room) {
                return writeToBufferAndAdvance(container, cursor, room, RectifiedImageA);
            });
            return;
        }
    } else if (id == int32_t(Id::ReadLastDepthFrame)) {
        DepthFrameContainer container;
        status = handler.readLastDepthFrame(container.depthFrame, time);
        if (status == 0) {
            reply(id, Type::DepthFrame, [&container](uint8_t*& cursor, uint64_t room) {
                return writeToBufferAndAdvance(container, cursor, room, RectifiedImageA);
            });
            return;
        }
    } else {
        // Only the stereo request has a second argument, which selects the image form that the
        // writer is asked for.
        int32_t requested = 0;
        if (!arguments.take(requested))
            return refuse(4, id, "Malformed request");
        MultiColorFrameContainer container;
        container.matrix = Matrix4::identity();
        status = handler.readLastStereoPair(container.multiCameraColorFrame, time);
        if (status == 0) {
            reply(id, Type::MultiColorFrame, [&container, requested](uint8_t*& cursor, uint64_t room) {
                return writeToBufferAndAdvance(container, cursor, room, 0, 2, RequestedImage(requested));
            });
            return;
        }
    }
    // Status 4 has its own text for depth frames only; for a colour frame or stereo pair it gives
    // "Unable to get image".
    const char* text = status == 5                                                  ? "No image is more recent"
                       : status == 4 && id == int32_t(Id::ReadLastDepthFrame) ? "Image was invalid"
                                                                                    : "Unable to get image";
    reply(id, Type::DataNotWritten, dataNotWrittenPayload(status, text));
}

void XRIPCServer::That::serveMap(int32_t id, XRIPCServerHandler& handler)
{
    Mesh first, second;
    MeshSharedMemoryContainer a, b;
    switch (Id(id)) {
    case Id::GetSparseMap:
        handler.getSparseMap(first, second);
        a = meshContainer(first, false);
        // Count and pointer are cleared together so that they agree. The second mesh then adds its
        // vertex pairs as line segments to the same container, so one reply carries both.
        a.numNormals = 0;
        a.normals = nullptr;
        addVertexPairsAsSegments(second, a);
        reply(id, Type::SparseMesh, meshPayload(a));
        break;
    case Id::GetGlobalSparseLineMap:
        handler.getGlobalSparseLineMap(first);
        addVertexPairsAsSegments(first, a);
        reply(id, Type::SparseMesh, meshPayload(a));
        break;
    case Id::GetDenseMap:
        handler.getDenseMap(first);
        a = meshContainer(first, true);
        reply(id, Type::DenseMesh, meshPayload(a));
        break;
    // GetRoomLayout, the last of the four identifiers that dispatch() sends here.
    default:
        handler.getRoomLayout(first, second);
        a = meshContainer(first, true);
        b = meshContainer(second, true);
        reply(id, Type::MeshPair,
              [&a, &b](uint8_t*& cursor, uint64_t room) -> uint64_t {
                  // A null start marks a size query, where the two sizes are simply added. When
                  // writing, 0 from either mesh fails the pair, and the second gets the room the
                  // first left: of 1000 bytes with 600 used, 400.
                  uint8_t* start = cursor;
                  const uint64_t first = writeToBufferAndAdvance(a, cursor, room);
                  if (start && first == 0)
                      return 0;
                  const uint64_t second = writeToBufferAndAdvance(b, cursor, start ? room - first : 0);
                  return second == 0 && start ? 0 : first + second;
              },
              8);
        break;
    }
}

void XRIPCServer::That::dispatch(int kind, int32_t id, XRIPCServerArguments& arguments)
{
    XRIPCServerHandler* handler = owner->handler;
    // The range is tested first, so the kind lookup sees only numbers from 0 to
    // kXRIPCLastRequestId. The kind test keeps a request from being served by another kind's loop.
    if (id < 0 || id > kXRIPCLastRequestId || xripcChannelKind(id) != kind)
        return refuse(kind, id, "Unknown request");
    if (!handler)
        return refuse(kind, id, "The service has no handler");
    switch (Id(id)) {
    case Id::Start: {
        XRSessionSettings settings;
        if (!arguments.take(settings))
            return refuse(kind, id, "Malformed request");
        reply(id, Type::Bool, boolPayload(handler->start(settings)));
        return;
    }
    case Id::Stop:
        handler->stop();
        reply(id, Type::NoPayload, noPayload());
        return;
    case Id::Reset:
        handler->reset();
        reply(id, Type::NoPayload, noPayload());
        return;
    case Id::IsRunning:
        reply(id, Type::Bool, boolPayload(handler->isRunning()));
        return;
    case Id::SetTrackerPaused: {
        // Read as a byte, because a bool holding anything but 0 or 1 is not valid in C++; any
        // non-zero byte pauses.
        uint8_t paused = 0;
        if (!arguments.take(paused))
            return refuse(kind, id, "Malformed request");
        handler->setTrackerPaused(paused != 0);
        reply(id, Type::NoPayload, noPayload());
        return;
    }
    case Id::ReadLastWorldPose:
    case Id::PredictWorldPose:
    case Id::UltraLowLatencyPredictWorldPose:
        return servePose(id, arguments, *handler);
    case Id::GetSparseMap:
    case Id::GetGlobalSparseLineMap:
    case Id::GetDenseMap:
    case Id::GetRoomLayout:
        return serveMap(id, *handler);
    case Id::ReadLastVisibleFrame:
    case Id::ReadLastDepthFrame:
    case Id::ReadLastStereoPair:
        return serveFrame(id, arguments, *handler);
    case Id::ReadOpenVRTrackingStatus: {
        std::string device;
        if (!arguments.take(device))
            return refuse(kind, id, "Malformed request");
        OpenVRTrackingStatus status;
        handler->readOpenVRTrackingStatus(status, device.c_str());
        reply(id, Type::OpenVRTrackingStatus,
              [&status](uint8_t*& cursor, uint64_t room) { return writeToBufferAndAdvance(status, cursor, room); });
        return;
    }
    case Id::SetNumericalProperty: {
        int32_t property = 0, count = 0;
        float values[kServerMaxPropertyValues] = {};
        // The count is checked before any value is read, since it bounds the writes into the
        // 16-float array: 16 is accepted, 17 is refused. A count of 0 is valid and reads nothing.
        if (!arguments.take(property) || !arguments.take(count) || count < 0 || count > kServerMaxPropertyValues)
            return refuse(kind, id, "Malformed request");
        for (int32_t i = 0; i < count; ++i)
            if (!arguments.take(values[i]))
                return refuse(kind, id, "Malformed request");
        const int32_t status = handler->setNumericalProperty(property, values, count);
        if (status == 0)
            reply(id, Type::NoPayload, noPayload());
        else
            reply(id, Type::DataNotWritten, dataNotWrittenPayload(status, "Unable to set property"));
        return;
    }
    case Id::GetNumericalProperty: {
        int32_t property = 0, count = 0;
        float values[kServerMaxPropertyValues] = {};
        if (!arguments.take(property))
            return refuse(kind, id, "Malformed request");
        // The handler fills the array and sets the count, which starts at 0. A count outside 0 to
        // 16 is refused below, so the copy into the reply stays within the array.
        const int32_t status = handler->getNumericalProperty(property, values, count);
        if (status != 0)
            reply(id, Type::DataNotWritten, dataNotWrittenPayload(status, "Unable to get property"));
        else if (count < 0 || count > kServerMaxPropertyValues)
            refuse(kind, id, "The handler gave too many values");
        else
            reply(id, Type::FloatArray, floatArrayPayload(std::vector<float>(values, values + count)));
        return;
    }
    case Id::GetCurrentMetrics: {
        PerformanceMetrics metrics;
        handler->getCurrentMetrics(metrics);
        reply(id, Type::PerformanceMetrics,
              [&metrics](uint8_t*& cursor, uint64_t room) { return writeToBufferAndAdvance(metrics, cursor, room); });
        return;
    }
    case Id::SetDynamicOptions: {
        std::string options;
        if (!arguments.take(options))
            return refuse(kind, id, "Malformed request");
        const int32_t status = handler->setDynamicOptions(options.c_str());
        if (status == 0)
            reply(id, Type::NoPayload, noPayload());
        else
            reply(id, Type::DataNotWritten, dataNotWrittenPayload(status, "Invalid options"));
        return;
    }
    case Id::GetCurrentPontraEngineInternalState: {
        PontraEngineInternalState state;
        handler->getCurrentPontraEngineInternalState(state);
        reply(id, Type::PontraEngineInternalState,
              [&state](uint8_t*& cursor, uint64_t room) { return writeToBufferAndAdvance(state, cursor, room); });
        return;
    }
    case Id::ResetPlaneDetection:
        handler->resetPlaneDetection();
        reply(id, Type::NoPayload, noPayload());
        return;
    }
    // 5 and 6 name no request.
    refuse(kind, id, "Unknown request");
}

XRIPCServer::XRIPCServer() : XRIPCServer(nullptr) {}

// Takes ownership of a record passed in, or makes one for null. The owner must be set before the
// loops start, because they reach the handler through it.
XRIPCServer::XRIPCServer(That* that) : m_that(that ? that : new That)
{
    m_that->owner = this;
    // Indexes 0 to 3 become channel kinds 2 to 5.
    for (int i = 0; i < 4; ++i)
        m_that->loops[i].kind = i + 2;
}

// The loops use the record's channel, so they must have ended before it is deleted. A handler that
// is set must still exist here, because each ending loop calls its stop().
XRIPCServer::~XRIPCServer()
{
    stop();
    delete m_that;
}

bool XRIPCServer::initialize()
{
    // A false result here leaves the channel untouched, and start() then creates no threads.
    if (!mutableServerActivity().start()) {
        xrLog("!that->mutableServerActivity().start() failed\n");
        return false;
    }
    if (!m_that->channel.initialize()) {
        xrLog("!buf->initialize() failed\n");
        return false;
    }
    return true;
}

bool XRIPCServer::start()
{
    if (!initialize())
        return false;
    for (auto& loop : m_that->loops) {
        // Makes a repeated start() leave existing loops alone. A thread that has ended by itself
        // stays joinable too, so its loop is started again only after stop() has joined it.
        if (loop.thread.joinable())
            continue;
        loop.shouldStop = false;
        // The thread keeps a reference to its loop, which stays valid because the loops are an
        // array inside the record.
        loop.thread = std::thread([this, &loop] { m_that->run(loop); });
    }
    return true;
}

// Ends the loops one after another, so later ones still serve while an earlier one is joined, and
// each join waits for a handler call in progress. It must not be called from within a handler
// method, as that thread would be joining itself. Without running loops it only resets the flags
// and ends the activity.
void XRIPCServer::stop()
{
    for (auto& loop : m_that->loops) {
        loop.shouldStop = true;
        if (loop.thread.joinable())
            loop.thread.join();
        loop.shouldStop = false;
    }
    // Comes last, so that the server counts as active for as long as a loop may still be serving.
    mutableServerActivity().stop();
}

} // namespace KV
