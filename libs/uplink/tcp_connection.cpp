#include "uplink/tcp_connection.h"

#include "uplink/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace uplink {

namespace {

bool setTimeout(int socket, int option, int milliseconds)
{
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

} // namespace

SocketTCPConnection::SocketTCPConnection(int socket)
    : socket_(socket), lastReceive_(std::chrono::steady_clock::now()), frameStart_(lastReceive_)
{
}

bool SocketTCPConnection::timedOut() const
{
    const auto now = std::chrono::steady_clock::now();
    const int silence = silenceTimeoutMs_;
    if (silence > 0 && now - lastReceive_ > std::chrono::milliseconds(silence)) {
        uplinkLogf(UplinkLogLevel_Error, "TCPConnection: read: nothing received for %d ms", silence);
        return true;
    }
    const int frame = frameTimeoutMs_;
    if (frame > 0 && !frameAwaited_ && now - frameStart_ > std::chrono::milliseconds(frame)) {
        uplinkLogf(UplinkLogLevel_Error, "TCPConnection: read: a frame took longer than %d ms", frame);
        return true;
    }
    return false;
}

SocketTCPConnection* SocketTCPConnection::create(int socket)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        uplinkLog(UplinkLogLevel_Error, "disable non-blocking socket mode");
        return nullptr;
    }
    const int one = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        uplinkLog(UplinkLogLevel_Error, "set TCP nodelay socket option");
        return nullptr;
    }
    if (!setTimeout(socket, SO_RCVTIMEO, kSocketTimeoutMs)) {
        uplinkLog(UplinkLogLevel_Error, "set socket receive timeout");
        return nullptr;
    }
    if (!setTimeout(socket, SO_SNDTIMEO, kSocketTimeoutMs)) {
        uplinkLog(UplinkLogLevel_Error, "set socket send timeout");
        return nullptr;
    }
    return new SocketTCPConnection(socket);
}

SocketTCPConnection* SocketTCPConnection::connectTo(const char* address, int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return nullptr;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address, &target.sin_addr) != 1
        || ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        ::close(s);
        return nullptr;
    }
    SocketTCPConnection* connection = create(s);
    if (!connection)
        ::close(s);
    return connection;
}

SocketTCPConnection::~SocketTCPConnection()
{
    closeSocket();
}

void SocketTCPConnection::closeSocket()
{
    const int s = socket_.exchange(-1);
    if (s >= 0) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
    }
}

bool SocketTCPConnection::read(uint8_t* bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        if (disconnectRequested()) {
            uplinkLog(UplinkLogLevel_Error, "TCPConnection: read: disconnecting");
            return false;
        }
        const int s = socket_;
        if (s < 0) {
            uplinkLog(UplinkLogLevel_Error, "TCPConnection: read: socket closed");
            return false;
        }
        pollfd p{s, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLNVAL))) {
            uplinkLogf(UplinkLogLevel_Error, "TCPConnection: select: %s", std::strerror(ready < 0 ? errno : EIO));
            return false;
        }
        if (ready == 0) {
            if (timedOut())
                return false;
            continue;
        }
        const ssize_t received = ::recv(s, bytes + done, size - done, 0);
        if (received == 0) {
            uplinkLog(UplinkLogLevel_Error, "TCPConnection: read: EOF");
            return false;
        }
        if (received < 0) {
            if (errno == EINTR)
                continue;
            uplinkLogf(UplinkLogLevel_Error, "TCPConnection: read: %s", std::strerror(errno));
            return false;
        }
        done += size_t(received);
        lastReceive_ = std::chrono::steady_clock::now();
        if (frameAwaited_) {
            frameStart_ = lastReceive_;
            frameAwaited_ = false;
        }
        if (done < size && timedOut())
            return false;
    }
    return true;
}

bool SocketTCPConnection::write(const uint8_t* bytes, size_t size)
{
    size_t done = 0;
    while (!disconnectRequested()) {
        if (done == size)
            return true;
        const int s = socket_;
        if (s < 0) {
            uplinkLog(UplinkLogLevel_Error, "TCPConnection: write: socket closed");
            return false;
        }
        pollfd p{s, POLLOUT, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        if (ready == 0)
            continue;
        if (ready < 0 && errno != EINTR)
            uplinkLogf(UplinkLogLevel_Error, "TCPConnection: select: %s", std::strerror(errno));
        const ssize_t sent = ::send(s, bytes + done, size - done, MSG_NOSIGNAL);
        if (sent == 0) {
            uplinkLog(UplinkLogLevel_Error, "TCPConnection: write: EOF");
            return false;
        }
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            uplinkLogf(UplinkLogLevel_Error, "TCPConnection: write: %s", std::strerror(errno));
            return false;
        }
        done += size_t(sent);
    }
    if (done == size)
        return true;
    uplinkLog(UplinkLogLevel_Error, "TCPConnection: write: disconnecting");
    return false;
}

std::string peerAddress(int socket)
{
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    char text[INET_ADDRSTRLEN] = {};
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET
        || !inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)))
        return "";
    return text;
}

std::string peerName(int socket)
{
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const std::string address = peerAddress(socket);
    if (address.empty() || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "Unknown Address";
    return address + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace uplink
