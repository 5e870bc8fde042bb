#pragma once

// Binds an endpoint to one TCP connection: a sender thread drains the endpoint's channels and
// keeps the link alive, a receiver thread reads frames, puts fragments together and hands
// messages to the endpoint. When one of them ends the connection is asked to close, so the other
// follows; the last one to end reports the end of the connection to the endpoint.

#include "uplink/endpoint.h"
#include "uplink/tcp_connection.h"
#include "uplink/thread.h"

#include <atomic>
#include <memory>

namespace uplink {

class Wire
{
public:
    // Without idle traffic for this long the sender writes a keep-alive.
    static constexpr double kKeepAlivePeriodSeconds = 1.0;

    // Attaches itself to the endpoint. A null connection (its socket could not be configured)
    // makes a wire that never counts as connected.
    Wire(std::unique_ptr<TCPConnection> connection, Endpoint* endpoint);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Starts the receiver, then the sender.
    void start();
    // Asks the connection to close and waits for the receiver, then the sender.
    void stop();

    bool isConnected() const { return connection_ && !connection_->disconnectRequested() && !ended_; }
    TCPConnection* connection() const { return connection_.get(); }

private:
    void senderBody();
    void receiverBody();
    void bodyEnded();

    std::unique_ptr<TCPConnection> connection_;
    Endpoint* endpoint_;
    MessageSerializer serializer_;
    Thread sender_{"uplink::Wire::Sender"};
    Thread receiver_{"uplink::Wire::Receiver"};
    FragmentReassembler reassembler_;
    std::atomic<int> endedBodies_{0};
    std::atomic<bool> ended_{false};
};

} // namespace uplink
