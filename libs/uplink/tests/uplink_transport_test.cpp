/*
 * Checks the TCP connection and the service announcements against real loopback sockets. For TCP,
 * a raw peer socket sends, stays silent or closes, and the tests look at both the result of the
 * call and the logged reason. For announcements, a UDP sink gathers what the publisher thread
 * sends within a time window, and the counts are compared with the number of routes and periods.
 */
#include "uplink_test_helpers.h"

#include <uplink/service_publisher.h>
#include <uplink/tcp_connection.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace uplink;
using namespace uplinktest;
using Clock = std::chrono::steady_clock;

// A connected pair of loopback TCP sockets: the accepted end becomes a connection, the other
// stays a raw socket.
struct LoopbackPair
{
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // sin_port is still 0, so the kernel picks a free port; getsockname() reads it back into
        // `address` for the connect below.
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        // Completes before accept() is called because the kernel queues the connection on the
        // listener, which lets one thread play both ends.
        EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const int accepted = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        connection.reset(SocketTCPConnection::create(accepted));
    }
    ~LoopbackPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    // -1 means closed: a test that closes the peer itself must set this, or the destructor would
    // close the same descriptor number again.
    int peer = -1;
    std::unique_ptr<SocketTCPConnection> connection;
};

TEST(UplinkTcpConnection, MovesBytesAndReportsAClosedPeer)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.connection);
    const char text[] = "hello";
    ASSERT_EQ(::send(pair.peer, text, 5, 0), 5);
    uint8_t received[5];
    ASSERT_TRUE(pair.connection->read(received, 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(received), 5), "hello");
    ASSERT_TRUE(pair.connection->write(received, 5));
    char echoed[5];
    // TCP may deliver the five bytes in pieces; MSG_WAITALL keeps recv() waiting for all of them.
    ASSERT_EQ(::recv(pair.peer, echoed, 5, MSG_WAITALL), 5);

    ::close(pair.peer);
    pair.peer = -1;
    LogCapture log;
    EXPECT_FALSE(pair.connection->read(received, 1));
    EXPECT_TRUE(log.contains("TCPConnection: read: EOF"));
}

TEST(UplinkTcpConnection, ADisconnectRequestEndsABlockedRead)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.connection);
    // No silence or frame bound: only the request can end the read, and the log says that it did.
    pair.connection->setSilenceTimeout(0);
    pair.connection->setFrameTimeout(0);
    LogCapture log;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        uint8_t byte;
        EXPECT_FALSE(pair.connection->read(&byte, 1));
        finished = true;
    });
    // Nothing comes from the peer: the read still waits, however long the reader has run.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(finished);
    pair.connection->requestDisconnect();
    // Joining first makes sure the read has returned and logged its reason before the log is
    // searched.
    reader.join();
    EXPECT_TRUE(log.contains("TCPConnection: read: disconnecting"));
    uint8_t byte = 0;
    // The peer is still open, so this failure comes from the request, whose effect lasts beyond
    // the read it ended.
    EXPECT_FALSE(pair.connection->write(&byte, 1));
}

TEST(UplinkTcpConnection, ASilentPeerEndsTheReadAfterTheBound)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.connection);
    pair.connection->setSilenceTimeout(300);
    LogCapture log;
    uint8_t byte;
    const auto start = Clock::now();
    EXPECT_FALSE(pair.connection->read(&byte, 1));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(log.contains("nothing received for 300 ms"));
}

TEST(UplinkTcpConnection, ASocketThatCannotBeConfiguredMakesNoConnection)
{
    LogCapture log;
    // -1 fails at the first step; the datagram socket below gets past that and fails at the TCP
    // option, so the two expected log lines name different steps.
    EXPECT_EQ(SocketTCPConnection::create(-1), nullptr);
    EXPECT_TRUE(log.contains("disable non-blocking socket mode"));
    // A socket that is not TCP cannot take the no-delay option.
    const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Drops the lines of the first case so that the next check sees only those of the second.
    log.clear();
    EXPECT_EQ(SocketTCPConnection::create(datagram), nullptr);
    EXPECT_TRUE(log.contains("set TCP nodelay socket option"));
    ::close(datagram);
}

// A UDP socket on a free loopback port that collects datagrams.
struct DatagramSink
{
    DatagramSink()
    {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~DatagramSink() { ::close(socket); }

    // The datagrams that arrive within `milliseconds`.
    std::vector<Bytes> collect(int milliseconds)
    {
        std::vector<Bytes> datagrams;
        const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < end) {
            // Short polls let the loop look at the deadline again about every 20 ms, and recv()
            // runs only after poll() reports something, so a quiet socket does not hold up the end
            // of the window.
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            // Larger than the longest datagram built in these tests, 8 + 255 + 4 = 267 bytes;
            // recv() would cut off the rest of one that did not fit.
            uint8_t buffer[512];
            const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
            if (n > 0)
                datagrams.emplace_back(buffer, buffer + n);
        }
        return datagrams;
    }

    int socket;
    int port;
};

// The exact bytes expected for maravelService(); a change to one needs a matching change to the
// other.
const Bytes kMaravelDatagram = {'^', 'l', '1', 'n', 'k', 0x0A, 0x1A, 0x07, 'M', 'a', 'r', 'a',
                                'v', 'e', 'l', 0x01, 0x02, 0x01, 0x02};

ServiceRecord maravelService()
{
    ServiceRecord service;
    service.name = "Maravel";
    service.port = 6666;
    service.versions[0] = VersionInfo(1, 2);
    service.versions[1] = VersionInfo(1, 2);
    return service;
}

TEST(UplinkServicePublisher, DatagramNamesPortNameAndVersions)
{
    EXPECT_EQ(discoveryDatagram(maravelService()), kMaravelDatagram);
    ServiceRecord longName = maravelService();
    longName.name.assign(300, 'n');
    const Bytes datagram = discoveryDatagram(longName);
    // The 300-character name is cut to 255, the most that the length byte at index 7 can hold; 8
    // bytes precede the name and 4 follow it.
    EXPECT_EQ(datagram[7], 255);
    EXPECT_EQ(datagram.size(), 8u + 255 + 4);
}

TEST(UplinkServicePublisher, AnnouncesOncePerRouteEveryPeriodWhilePublishing)
{
    struct Case { const char* name; int routes; };
    for (const Case& c : {Case{"one route", 1}, Case{"two routes", 2}, Case{"no interface", 0}}) {
        SCOPED_TRACE(c.name);
        DatagramSink sink;
        ServicePublisher publisher(sink.port);
        publisher.addService(maravelService());
        // Identical routes all lead to the one sink, so two routes show up as more copies of the
        // same datagram: 4 to 8 are accepted, against 2 to 4 for one route and none for zero.
        publisher.setAnnouncementRoutes(std::vector<AnnouncementRoute>(size_t(c.routes), AnnouncementRoute{"127.0.0.1", "127.0.0.1"}));
        publisher.startPublisherThread();
        EXPECT_TRUE(sink.collect(300).empty()); // not publishing yet
        publisher.setPublishing(true);
        // Between two and four periods: at least two announcements per route.
        const std::vector<Bytes> datagrams = sink.collect(3 * ServicePublisher::kAnnouncementPeriodMs - 200);
        EXPECT_GE(datagrams.size(), size_t(2 * c.routes));
        EXPECT_LE(datagrams.size(), size_t(4 * c.routes));
        for (const Bytes& d : datagrams)
            EXPECT_EQ(d, kMaravelDatagram);
        publisher.setPublishing(false);
        // Discards an announcement that was already on its way when publishing was switched off;
        // the silence is measured after it.
        sink.collect(100);
        EXPECT_TRUE(sink.collect(2 * ServicePublisher::kAnnouncementPeriodMs).empty());
        publisher.stopPublisherThread();
    }
}

TEST(UplinkServicePublisher, AnnouncesThroughHardwareInterfacesOrOnlyTheListeningOne)
{
    std::vector<std::string> addresses;
    ASSERT_TRUE(hardwareInterfaceAddresses(addresses));
    // rfind() with position 0 can match only at the start, so a result of 0 means a loopback
    // address.
    for (const std::string& address : addresses)
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;

    ServicePublisher publisher(6666);
    std::vector<AnnouncementRoute> routes = publisher.announcementRoutes();
    ASSERT_EQ(routes.size(), addresses.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        EXPECT_EQ(routes[i].interfaceAddress, addresses[i]);
        EXPECT_EQ(routes[i].destination, "255.255.255.255");
    }
    // Listening on loopback only: no interface announces.
    publisher.restrictToInterface("127.0.0.1");
    EXPECT_TRUE(publisher.announcementRoutes().empty());
    if (!addresses.empty()) {
        // Replaces the loopback restriction instead of adding to it, so exactly one route comes
        // back.
        publisher.restrictToInterface(addresses.back());
        routes = publisher.announcementRoutes();
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].interfaceAddress, addresses.back());
    }
}

} // namespace
