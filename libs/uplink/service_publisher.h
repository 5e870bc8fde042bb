#pragma once

// Service discovery: a UDP datagram that announces the service's name, TCP port and versions,
// sent every 500 ms while the publishing flag is set.

#include "uplink/messages.h"
#include "uplink/thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace uplink {

class UDPBroadcaster
{
public:
    virtual ~UDPBroadcaster() = default;
    virtual bool broadcast(const uint8_t* bytes, size_t size) = 0;
};

// One way out for the announcement: the local interface address the socket binds to and the
// destination address (255.255.255.255 on a real network).
struct AnnouncementRoute
{
    std::string interfaceAddress;
    std::string destination = "255.255.255.255";
};

// Sends each datagram once per target, in order, over sockets it owns.
class SocketUDPBroadcaster : public UDPBroadcaster
{
public:
    // Null when a socket cannot be made; an empty route list gives a broadcaster that sends
    // nothing and succeeds.
    static std::unique_ptr<SocketUDPBroadcaster> create(const std::vector<AnnouncementRoute>& routes, int port);
    ~SocketUDPBroadcaster() override;
    bool broadcast(const uint8_t* bytes, size_t size) override;

private:
    struct Target
    {
        int socket;
        uint8_t address[16]; // sockaddr_in
    };
    std::vector<Target> targets_;
};

// The IPv4 addresses of the hardware network interfaces (not loopback, with a device behind
// them). False when the system cannot list its interfaces.
bool hardwareInterfaceAddresses(std::vector<std::string>& addresses);

struct ServiceRecord
{
    std::string name;
    int port = 0;
    VersionInfo versions[2];
};

// "^l1nk", port (uint16), name length (one byte), name, then major and minor of both versions.
// Names longer than 255 bytes are cut.
std::vector<uint8_t> discoveryDatagram(const ServiceRecord& service);

class ServicePublisher
{
public:
    static constexpr int kAnnouncementPeriodMs = 500;

    explicit ServicePublisher(int broadcastPort);
    virtual ~ServicePublisher();

    void addService(const ServiceRecord& service);
    // Every service's TCP port (read when the publisher thread starts).
    void setServicePort(int port);
    // Replaces the announcement's routes; by default they are every hardware interface, or only
    // the one set with restrictToInterface. Read when the publisher thread starts.
    void setAnnouncementRoutes(std::vector<AnnouncementRoute> routes);
    void restrictToInterface(const std::string& address);

    // The routes the next start of the publisher thread will use.
    std::vector<AnnouncementRoute> announcementRoutes() { return currentRoutes(); }

    void setPublishing(bool on) { publishing_ = on; }
    bool isPublishing() const { return publishing_; }
    // Starts the publisher thread unless it runs.
    void startPublisherThread() { publisherThread_.start(); }
    void stopPublisherThread() { publisherThread_.stopAndWait(); }

protected:
    virtual void publisherBody();
    std::atomic<bool> publishing_{false};

private:
    std::vector<AnnouncementRoute> currentRoutes();

    int broadcastPort_;
    std::mutex mutex_;
    std::vector<ServiceRecord> services_;
    bool routesSet_ = false;
    std::vector<AnnouncementRoute> routes_;
    std::string restrictedInterface_;
    Thread publisherThread_;
};

} // namespace uplink
