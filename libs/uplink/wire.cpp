/*
 * Runs the two directions of one connection on separate threads that share the connection, the
 * endpoint and the serializer. The constructor sets the bodies and start() launches them; after
 * that a body loops until it is asked to stop or a read, write or endpoint call fails. Both then
 * pass through bodyEnded(), where the second one reports to the endpoint.
 */
#include "uplink/wire.h"

#include "uplink/log.h"

#include <chrono>

namespace uplink {

namespace {
double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

Wire::Wire(std::unique_ptr<TCPConnection> connection, Endpoint* endpoint)
    : connection_(std::move(connection)), endpoint_(endpoint)
{
    sender_.setBody([this] { senderBody(); });
    receiver_.setBody([this] { receiverBody(); });
    endpoint_->attachWire(this);
}

Wire::~Wire()
{
    // The threads use the endpoint and the members, so they must be idle before anything is
    // detached or destroyed.
    stop();
    // The endpoint may have been given another wire meanwhile; that one stays attached.
    if (endpoint_->wire() == this)
        endpoint_->attachWire(nullptr);
}

void Wire::start()
{
    // The bodies dereference connection_ unchecked, so without a connection they must not start.
    if (!connection_)
        return;
    receiver_.start();
    sender_.start();
}

void Wire::stop()
{
    if (connection_)
        connection_->requestDisconnect();
    receiver_.stopAndWait();
    sender_.stopAndWait();
}

void Wire::bodyEnded()
{
    // Whatever ended one side ends the connection: the other side notices within 100 ms.
    connection_->requestDisconnect();
    ended_ = true;
    // The atomic increment lets exactly one body see 2, even when both end together. The count is
    // not reset, so a wire serves for one run.
    if (++endedBodies_ == 2)
        endpoint_->onConnectionEnded();
}

void Wire::senderBody()
{
    double lastSend = 0;
    while (sender_.isRunning()) {
        int written = 0;
        if (!endpoint_->sendPendingMessages(*connection_, serializer_, written)) {
            uplinkLog(UplinkLogLevel_Error, "cannot send network messages");
            break;
        }
        const double now = nowSeconds();
        // With the last send at 12.0 s, an idle pass at 12.9 s sleeps 1 ms, and one at 13.01 s
        // writes a keep-alive. Real traffic also moves lastSend forward.
        if (written > 0) {
            lastSend = now;
        } else if (now - lastSend > kKeepAlivePeriodSeconds) {
            KeepAlive keepAlive;
            keepAlive.sessionId = 0;
            if (!serializer_.writeMessage(keepAlive, *connection_)) {
                uplinkLog(UplinkLogLevel_Error, "cannot send keep-alive message");
                break;
            }
            lastSend = now;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bodyEnded();
}

void Wire::receiverBody()
{
    std::vector<uint8_t> reassembled;
    while (receiver_.isRunning()) {
        Message* message = serializer_.readMessage(*connection_);
        if (!message) {
            uplinkLog(UplinkLogLevel_Error, "cannot read network message");
            break;
        }
        if (message->kind() == MessageKind_KeepAlive)
            continue;
        if (message->kind() == MessageKind_MessageFragment) {
            const MessageFragment& fragment = static_cast<MessageFragment&>(*message);
            const FragmentReassembler::Result result = reassembler_.add(fragment, reassembled);
            if (result == FragmentReassembler::Failed) {
                uplinkLogf(UplinkLogLevel_Error, "Could not process message fragment %u of fragmentSize %u",
                           unsigned(fragment.fragmentedMessageId), fragment.fragmentSize);
                break;
            }
            if (result == FragmentReassembler::Incomplete)
                continue;
            RawBufferInputStream stream(reassembled.data(), reassembled.size());
            message = serializer_.readMessage(stream);
            // Swapping with an empty vector gives the memory back, where clear() would keep the
            // capacity of the largest message.
            std::vector<uint8_t>().swap(reassembled);
            if (!message) {
                uplinkLog(UplinkLogLevel_Error, "Could not read fragmented message after reconstruction");
                break;
            }
        }
        if (!endpoint_->receiveMessage(*message)) {
            uplinkLog(UplinkLogLevel_Error, "cannot receive network message");
            break;
        }
    }
    bodyEnded();
}

} // namespace uplink
