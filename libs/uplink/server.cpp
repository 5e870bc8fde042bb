#include "uplink/server.h"

#include "uplink/log.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

namespace uplink {

// ---------------------------------------------------------------------------------------------
// ServerSession

ServerSession::ServerSession(int socket, Server* server) : socket_(socket), server_(server)
{
    std::unique_ptr<TCPConnection> connection(SocketTCPConnection::create(socket));
    wire_ = std::make_unique<Wire>(std::move(connection), this);
}

ServerSession::~ServerSession()
{
    wire_->stop();
    wire_.reset();
}

void ServerSession::onConnectionEnded()
{
    uplinkLog(UplinkLogLevel_Info, "Server session disconnected.");
    server_->onSessionConnectionEnded(this);
}

void ServerSession::onVersionInfo(const VersionInfo& version)
{
    uplinkLogf(UplinkLogLevel_Info, "Client version: %i.%i", int(version.major), int(version.minor));
}

void ServerSession::onSessionSetupReply(const SessionSetupReply& reply)
{
    if (reply.status.value == SessionSetupStatus_Success) {
        setCurrentSessionId(int32_t(reply.remoteSessionId));
        SessionSettings settings = this->settings();
        SessionSetup setup = currentSessionSetup();
        setup.applyTo(settings);
        setSettings(settings);
        resetChannels();
        applyChannelSettings();
        onSessionSetupSucceeded();
    } else if (reply.status.value == SessionSetupStatus_Failure) {
        onSessionSetupFailed();
    }
}

void ServerSession::onSessionSetupSucceeded()
{
    uplinkLog(UplinkLogLevel_Info, "Remote session setup successful.");
}

void ServerSession::onSessionSetupFailed()
{
    uplinkLog(UplinkLogLevel_Error, "Remote session setup failed.");
}

bool ServerSession::sendSessionSetup(const SessionSetup& setup)
{
    setCurrentSessionSetup(setup);
    SessionSetup copy = setup;
    return sendMessage(copy, ChannelId_System, 0);
}

// ---------------------------------------------------------------------------------------------
// PeerAdmission

struct PeerAdmission::State
{
    struct Question
    {
        std::chrono::steady_clock::time_point asked;
        bool timedOut = false;
    };
    std::mutex mutex;
    std::map<std::string, bool> answers;
    // Questions still waiting for the user, by address.
    std::map<std::string, Question> questions;
};

PeerAdmission::PeerAdmission(Ask ask, int answerTimeoutMs)
    : ask_(std::move(ask)), answerTimeoutMs_(answerTimeoutMs), state_(std::make_shared<State>())
{
}

Admission PeerAdmission::check(const std::string& address)
{
    if (!ask_)
        return Admission::Refused;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto known = state_->answers.find(address);
    if (known != state_->answers.end())
        return known->second ? Admission::Admitted : Admission::Refused;
    const auto now = std::chrono::steady_clock::now();
    const auto asked = state_->questions.find(address);
    if (asked != state_->questions.end()) {
        State::Question& question = asked->second;
        if (question.timedOut)
            return Admission::Refused;
        if (now - question.asked < std::chrono::milliseconds(answerTimeoutMs_))
            return Admission::Pending;
        uplinkLogf(UplinkLogLevel_Warning, "No answer about the device at %s: refused.", address.c_str());
        question.timedOut = true;
        return Admission::Refused;
    }
    state_->questions[address] = State::Question{now, false};
    std::thread([ask = ask_, address, state = state_] {
        pthread_setname_np(pthread_self(), "PeerAdmission");
        const bool admitted = ask(address);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->answers[address] = admitted;
        state->questions.erase(address);
    }).detach();
    return Admission::Pending;
}

// ---------------------------------------------------------------------------------------------
// Server::ConnectionListener

class Server::ConnectionListener : public Thread
{
public:
    // Between checks for a pending connection.
    static constexpr int kAcceptPeriodMs = 500;

    ConnectionListener(Server* server, uint16_t port, std::string address)
        : Thread("uplink::Server::ConnectionListener"), server_(server), port_(port), address_(std::move(address))
    {
        setBody([this] { listen(); });
    }

    ~ConnectionListener() override
    {
        stopAndWait();
        if (socket_ >= 0)
            ::close(socket_);
    }

    bool startListening()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0)
            return fail();
        const int one = 1;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port_);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!address_.empty() && inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1)
            return fail();
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            return fail();
        constexpr int kBacklog = 5;
        if (::listen(socket_, kBacklog) != 0)
            return fail();
        const int flags = fcntl(socket_, F_GETFL, 0);
        if (flags < 0 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0)
            return fail();
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        if (getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            port_ = ntohs(bound.sin_port);
        // Said once the socket takes connections, never before a step that can still fail: a device
        // that connects after this line waits in this listener's queue.
        uplinkLog(UplinkLogLevel_Info, "Server started listening.");
        listening_ = true;
        start();
        return true;
    }

    uint16_t port() const { return port_; }

private:
    bool fail()
    {
        std::fprintf(stderr, "%s\n", std::strerror(errno));
        if (socket_ >= 0)
            ::close(socket_);
        socket_ = -1;
        return false;
    }

    void listen()
    {
        while (isRunning()) {
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                waitFor(kAcceptPeriodMs);
                continue;
            }
            server_->onNewConnection(client);
        }
        uplinkLog(UplinkLogLevel_Info, "Server stopped listening.");
    }

    Server* server_;
    uint16_t port_;
    std::string address_;
    int socket_ = -1;
    bool listening_ = false;
};

// ---------------------------------------------------------------------------------------------
// Server

void Server::destroySession(ServerSession* session)
{
    // The wire's threads call the session's handlers: they end before any part of it is destroyed.
    session->wire().stop();
    delete session;
}

bool Server::EndedSessions::take(ServerSession* session)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(sessions.begin(), sessions.end(), session);
    if (it == sessions.end())
        return false;
    sessions.erase(it);
    return true;
}

Server::Server(const std::string& serviceName, int port, ServerDelegate* delegate, int broadcastPort)
    : ServicePublisher(broadcastPort), port_(port), delegate_(delegate)
{
    ServiceRecord record;
    record.name = serviceName;
    record.port = port;
    record.versions[0] = VersionInfo(1, 2);
    record.versions[1] = VersionInfo(1, 2);
    addService(record);
    admissionThread_.setBody([this] {
        while (admissionThread_.waitFor(kPendingCheckPeriodMs))
            checkPendingConnections();
    });
}

Server::~Server()
{
    stop();
    stopPublisherThread();
}

void Server::setAdmissionCheck(AdmissionCheck check)
{
    std::lock_guard<std::mutex> lock(mutex_);
    admissionCheck_ = std::move(check);
}

bool Server::startListening(const std::string& address)
{
    listener_.reset();
    auto listener = std::make_unique<ConnectionListener>(this, uint16_t(port_.load()), address);
    if (!listener->startListening()) {
        setPublishing(false);
        return false;
    }
    port_ = listener->port();
    admissionThread_.start();
    setServicePort(port_); // a port of 0 has become the one the system chose
    listener_ = std::move(listener);
    restrictToInterface(address);
    if (isPublishing())
        return true;
    startPublisherThread();
    setPublishing(true);
    return true;
}

void Server::stop()
{
    stopping_ = true;
    // The listener goes first, so that no session is added once the list has been taken.
    listener_.reset();
    admissionThread_.stopAndWait();
    closePendingConnections();
    std::list<ServerSession*> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.swap(sessions_);
        currentSession_ = nullptr;
    }
    // Ended sessions whose deletion has not run yet: the worker may not get to them before the
    // program ends.
    {
        std::lock_guard<std::mutex> lock(ended_->mutex);
        sessions.splice(sessions.end(), ended_->sessions);
    }
    for (ServerSession* session : sessions)
        destroySession(session);
    stopping_ = false;
}

bool Server::withCurrentSession(const std::function<void(ServerSession&)>& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!currentSession_)
        return false;
    f(*currentSession_);
    return true;
}

bool Server::hasConnectedClient()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return currentSession_ && currentSession_->isConnected();
}

size_t Server::sessionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

size_t Server::pendingConnectionCount()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

namespace {
void refuseConnection(int socket)
{
    uplinkLogf(UplinkLogLevel_Info, "Connection from %s refused.", peerName(socket).c_str());
    ::close(socket);
}
} // namespace

bool Server::refuseWhileServing(int socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!currentSession_ || !currentSession_->isConnected())
        return false;
    uplinkLog(UplinkLogLevel_Info, "New connection, but we are already talking to someone, closing it.\n");
    ::send(socket, kRefusalText, std::strlen(kRefusalText), MSG_NOSIGNAL);
    ::close(socket);
    return true;
}

void Server::onNewConnection(int socket)
{
    if (refuseWhileServing(socket))
        return;
    AdmissionCheck admission;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        admission = admissionCheck_;
    }
    // A new peer only gets a session once its address has been admitted; the listener never
    // waits for that answer.
    const std::string address = peerAddress(socket);
    switch (admission ? admission(address) : Admission::Admitted) {
    case Admission::Admitted:
        startSession(socket);
        return;
    case Admission::Refused:
        refuseConnection(socket);
        return;
    case Admission::Pending:
        break;
    }
    int dropped = -1;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->address == address) {
                // A peer that reconnects keeps only its newest connection waiting.
                dropped = it->socket;
                pending_.erase(it);
                break;
            }
        }
        if (pending_.size() < kMaxPendingConnections) {
            pending_.push_back({socket, address});
            socket = -1;
        }
    }
    if (dropped >= 0)
        ::close(dropped);
    if (socket >= 0) {
        uplinkLogf(UplinkLogLevel_Warning, "Too many connections wait for admission: %s refused.",
                   peerName(socket).c_str());
        ::close(socket);
    }
}

void Server::checkPendingConnections()
{
    AdmissionCheck admission;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        admission = admissionCheck_;
    }
    std::list<PendingConnection> settled;
    std::vector<Admission> answers;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            const Admission answer = admission ? admission(it->address) : Admission::Admitted;
            if (answer == Admission::Pending) {
                ++it;
                continue;
            }
            answers.push_back(answer);
            settled.splice(settled.end(), pending_, it++);
        }
    }
    size_t i = 0;
    for (const PendingConnection& connection : settled) {
        if (answers[i++] == Admission::Admitted)
            startSession(connection.socket);
        else
            refuseConnection(connection.socket);
    }
}

void Server::closePendingConnections()
{
    std::list<PendingConnection> pending;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending.swap(pending_);
    }
    for (const PendingConnection& connection : pending)
        ::close(connection.socket);
}

void Server::startSession(int socket)
{
    if (refuseWhileServing(socket))
        return;

    ServerSession* session = delegate_->createSession(socket, this);
    if (!session) {
        ::close(socket);
        return;
    }
    auto* connection = static_cast<SocketTCPConnection*>(session->wire().connection());
    if (!connection) {
        // The socket could not be configured: no session is kept.
        uplinkLog(UplinkLogLevel_Error, "Cannot configure the client's socket, closing it.");
        delete session;
        ::close(socket);
        return;
    }
    connection->setSilenceTimeout(silenceTimeoutMs_);
    connection->setFrameTimeout(frameTimeoutMs_);
    uplinkLogf(UplinkLogLevel_Info, "Incoming client:%s", peerName(socket).c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before the wire starts: a connection that ends at once turns the announcement back on.
        uplinkLog(UplinkLogLevel_Info, "Disabling service publishing.");
        setPublishing(false);
        session->wire().start();
        sessions_.push_back(session);
        currentSession_ = session;
    }
    delegate_->onClientConnected();
}

void Server::onSessionConnectionEnded(ServerSession* session)
{
    uplinkLog(UplinkLogLevel_Info, "Client disconnected.");
    {
        // Under the lock that admits clients, and only when no other client has been admitted
        // since.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!currentSession_ || currentSession_ == session || !currentSession_->isConnected()) {
            uplinkLog(UplinkLogLevel_Info, "Enabling service publishing.");
            if (!isPublishing()) {
                startPublisherThread();
                setPublishing(true);
            }
        }
    }
    delegate_->onSessionEnded();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
        sessions_.remove(session);
        {
            std::lock_guard<std::mutex> endedLock(ended_->mutex);
            ended_->sessions.push_back(session);
        }
        processWorkerThread().post([ended = ended_, session] {
            if (ended->take(session))
                destroySession(session);
        });
    }
    if (currentSession_ == session)
        currentSession_ = nullptr;
    // Both wire threads are done with the socket: close it now rather than at deletion.
    if (auto* connection = static_cast<SocketTCPConnection*>(session->wire().connection()))
        connection->closeSocket();
}

} // namespace uplink
