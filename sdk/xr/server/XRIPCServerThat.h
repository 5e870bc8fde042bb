#pragma once

// The server's private record: its channel and its four session loops. A server built around a
// record keeps it (and deletes it when it goes).

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCObjects.h"
#include <KV/XRIPCServer.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace KV {

struct XRIPCServerArguments;

struct XRIPCServer::That {
    // The server whose handler the loops call; set by the server that keeps the record.
    XRIPCServer* owner = nullptr;
    XRIPCChannel channel{XRIPCChannel::Side::Service, xrChannelScope()};
    struct SessionLoop {
        int kind = 0;
        std::atomic<bool> shouldStop{false};
        std::thread thread;
    };
    SessionLoop loops[4];

    bool reply(int32_t id, XRIPCReturnTypeId type, const XRIPCChannel::Writer& payload, uint64_t extra = 0);
    void refuse(int kind, int32_t id, const char* text);
    void run(SessionLoop& loop);
    void dispatch(int kind, int32_t id, XRIPCServerArguments& arguments);
    void servePose(int32_t id, XRIPCServerArguments& arguments, XRIPCServerHandler& handler);
    void serveFrame(int32_t id, XRIPCServerArguments& arguments, XRIPCServerHandler& handler);
    void serveMap(int32_t id, XRIPCServerHandler& handler);
};

} // namespace KV
