#pragma once

// The uplink server: listens for devices, admits one client at a time (after the admission check
// has let its address in), turns its socket into a session and announces the service while no
// client is connected. Ended sessions are deleted on the process-wide worker thread, never by one
// of their own threads; those still waiting there when the server stops are deleted by the stop.

#include "uplink/service_publisher.h"
#include "uplink/wire.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace uplink {

class Server;

// One connected client.
class ServerSession : public Endpoint
{
public:
    // Makes the wire from the accepted socket; the connection is null when the socket cannot be
    // configured, and the session then never counts as connected.
    ServerSession(int socket, Server* server);
    ~ServerSession() override;

    void onConnectionEnded() override;
    void onVersionInfo(const VersionInfo& version) override;
    void onSessionSetup(const SessionSetup&) override {}
    void onSessionSetupReply(const SessionSetupReply& reply) override;
    virtual void onSessionSetupSucceeded();
    virtual void onSessionSetupFailed();

    // Keeps the set-up as the current one and queues it on the system channel with session 0.
    bool sendSessionSetup(const SessionSetup& setup);

    Wire& wire() { return *wire_; }

private:
    int socket_;
    std::unique_ptr<Wire> wire_;
    Server* server_;
};

class ServerDelegate
{
public:
    virtual ~ServerDelegate() = default;
    virtual ServerSession* createSession(int socket, Server* server) = 0;
    virtual void onClientConnected() = 0;
    virtual void onSessionEnded() {}
};

// What the admission check says about a peer address.
enum class Admission { Admitted, Refused, Pending };

// Decides whether a peer address may become a client, without ever blocking the caller. The
// first time an address is checked the user is asked on a thread of its own, and the check says
// Pending until the answer comes. An address is asked about once at a time, however often it
// reconnects. An answer is kept until the program ends; a question not answered in time counts
// as a refusal, without asking again, until the user does answer it.
class PeerAdmission
{
public:
    // `ask` shows the question for an address and blocks until the user answers.
    using Ask = std::function<bool(const std::string& address)>;
    static constexpr int kDefaultAnswerTimeoutMs = 60000;

    explicit PeerAdmission(Ask ask, int answerTimeoutMs = kDefaultAnswerTimeoutMs);
    Admission check(const std::string& address);

private:
    // Shared with the threads that wait for the user, which may outlive this object.
    struct State;
    Ask ask_;
    int answerTimeoutMs_;
    std::shared_ptr<State> state_;
};

class Server : public ServicePublisher
{
public:
    // The port devices connect to, and the UDP port the announcement goes to.
    static constexpr int kDefaultPort = 6666;
    static constexpr int kBroadcastPort = 6666;
    // What a second client reads before its socket closes (41 bytes).
    static constexpr const char* kRefusalText = "Sorry but a client is already connected!\n";

    Server(const std::string& serviceName, int port, ServerDelegate* delegate, int broadcastPort = kBroadcastPort);
    // A derived server calls stop() and stopPublisherThread() in its own destructor, since the
    // threads call into it.
    ~Server() override;

    // Listens on one numeric IPv4 address (all when empty) and starts announcing. A port of 0 in
    // the constructor picks a free one (see port()).
    bool startListening(const std::string& address = "");
    // Ends every session and the listener.
    void stop();

    // Who may connect; without a check every peer is admitted. The check must not block: a
    // connection it leaves pending waits beside the listener (at most kMaxPendingConnections of
    // them, the newest one per address) and is checked again every kPendingCheckPeriodMs.
    using AdmissionCheck = std::function<Admission(const std::string& address)>;
    void setAdmissionCheck(AdmissionCheck check);
    static constexpr size_t kMaxPendingConnections = 8;
    static constexpr int kPendingCheckPeriodMs = 50;
    // How long a client may stay silent before its connection ends (0: never).
    void setSilenceTimeout(int milliseconds) { silenceTimeoutMs_ = milliseconds; }
    // How long one frame from a client may take to arrive, however steadily it trickles (0: no
    // limit).
    void setFrameTimeout(int milliseconds) { frameTimeoutMs_ = milliseconds; }

    int port() const { return port_; }
    // Runs `f` on the current session, under the server's lock; false without one.
    bool withCurrentSession(const std::function<void(ServerSession&)>& f);
    bool hasConnectedClient();
    size_t sessionCount();
    size_t pendingConnectionCount();

    // Called by a session's last wire thread.
    void onSessionConnectionEnded(ServerSession* session);

private:
    class ConnectionListener;
    struct PendingConnection
    {
        int socket;
        std::string address;
    };
    void onNewConnection(int socket);
    // Sends the refusal and closes the socket when a client is being served.
    bool refuseWhileServing(int socket);
    // Gives the socket a session unless a client is already being served.
    void startSession(int socket);
    // Settles pending connections whose answer has come (admission thread).
    void checkPendingConnections();
    void closePendingConnections();
    static void destroySession(ServerSession* session);

    // Sessions whose connection has ended, waiting for their deletion on the worker thread. Shared
    // with the posted deletions, which may run after the server has gone: whoever takes a session
    // out of the list deletes it.
    struct EndedSessions
    {
        std::mutex mutex;
        std::list<ServerSession*> sessions;
        bool take(ServerSession* session);
    };

    std::unique_ptr<ConnectionListener> listener_;
    std::atomic<int> port_;
    std::mutex mutex_;
    std::list<ServerSession*> sessions_;
    std::shared_ptr<EndedSessions> ended_ = std::make_shared<EndedSessions>();
    ServerDelegate* delegate_;
    ServerSession* currentSession_ = nullptr;
    std::atomic<bool> stopping_{false};
    AdmissionCheck admissionCheck_;
    std::atomic<int> silenceTimeoutMs_{SocketTCPConnection::kDefaultSilenceTimeoutMs};
    std::atomic<int> frameTimeoutMs_{SocketTCPConnection::kDefaultFrameTimeoutMs};
    std::mutex pendingMutex_;
    std::list<PendingConnection> pending_;
    Thread admissionThread_{"uplink::Server::Admission"};
};

} // namespace uplink
