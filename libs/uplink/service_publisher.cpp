#include "uplink/service_publisher.h"

#include "uplink/log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace uplink {

std::unique_ptr<SocketUDPBroadcaster> SocketUDPBroadcaster::create(const std::vector<AnnouncementRoute>& routes,
                                                                   int port)
{
    std::unique_ptr<SocketUDPBroadcaster> broadcaster(new SocketUDPBroadcaster);
    for (const AnnouncementRoute& route : routes) {
        uplinkLogf(UplinkLogLevel_Info, "Creating UDP broadcast socket and binding to interface address '%s'",
                   route.interfaceAddress.c_str());
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            uplinkLog(UplinkLogLevel_Error, "Failed to create UDP broadcaster socket.");
            return nullptr;
        }
        const int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0
            || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
            uplinkLog(UplinkLogLevel_Error, "Cannot set socket option.");
            ::close(s);
            return nullptr;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, route.interfaceAddress.c_str(), &local.sin_addr) != 1
            || ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            std::fprintf(stderr, "%s\n", std::strerror(errno)); // the socket is used unbound
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, route.destination.c_str(), &destination.sin_addr) != 1) {
            uplinkLog(UplinkLogLevel_Error, "Cannot set socket option.");
            ::close(s);
            return nullptr;
        }
        Target target{s, {}};
        static_assert(sizeof(destination) <= sizeof(target.address), "address room");
        std::memcpy(target.address, &destination, sizeof(destination));
        broadcaster->targets_.push_back(target);
    }
    return broadcaster;
}

SocketUDPBroadcaster::~SocketUDPBroadcaster()
{
    for (const Target& target : targets_)
        ::close(target.socket);
}

bool SocketUDPBroadcaster::broadcast(const uint8_t* bytes, size_t size)
{
    for (const Target& target : targets_) {
        const ssize_t sent = ::sendto(target.socket, bytes, size, 0,
                                      reinterpret_cast<const sockaddr*>(target.address), sizeof(sockaddr_in));
        if (sent != ssize_t(size)) {
            uplinkLog(UplinkLogLevel_Error, "Cannot broadcast datagram.");
            return false;
        }
    }
    return true;
}

bool hardwareInterfaceAddresses(std::vector<std::string>& addresses)
{
    addresses.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        uplinkLogf(UplinkLogLevel_Error, "getifaddrs failed: %s", std::strerror(errno));
        return false;
    }
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)
            || !(entry->ifa_flags & IFF_UP))
            continue;
        // A hardware interface has a device behind it in sysfs; virtual ones (bridges, tunnels)
        // do not.
        const std::string device = std::string("/sys/class/net/") + entry->ifa_name + "/device";
        struct stat info;
        if (stat(device.c_str(), &info) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)))
            addresses.push_back(text);
    }
    freeifaddrs(list);
    return true;
}

std::vector<uint8_t> discoveryDatagram(const ServiceRecord& service)
{
    constexpr size_t kMaxNameLength = 255;
    const std::string name = service.name.substr(0, kMaxNameLength);
    std::vector<uint8_t> datagram = {'^', 'l', '1', 'n', 'k'};
    const uint16_t port = uint16_t(service.port);
    datagram.push_back(uint8_t(port & 0xFF));
    datagram.push_back(uint8_t(port >> 8));
    datagram.push_back(uint8_t(name.size()));
    datagram.insert(datagram.end(), name.begin(), name.end());
    for (const VersionInfo& version : service.versions) {
        datagram.push_back(version.major);
        datagram.push_back(version.minor);
    }
    return datagram;
}

ServicePublisher::ServicePublisher(int broadcastPort)
    : broadcastPort_(broadcastPort), publisherThread_("uplink::ServicePublisher")
{
    publisherThread_.setBody([this] { publisherBody(); });
}

ServicePublisher::~ServicePublisher()
{
    publisherThread_.stopAndWait();
}

void ServicePublisher::addService(const ServiceRecord& service)
{
    std::lock_guard<std::mutex> lock(mutex_);
    services_.push_back(service);
}

void ServicePublisher::setServicePort(int port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (ServiceRecord& service : services_)
        service.port = port;
}

void ServicePublisher::setAnnouncementRoutes(std::vector<AnnouncementRoute> routes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    routes_ = std::move(routes);
    routesSet_ = true;
}

void ServicePublisher::restrictToInterface(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    restrictedInterface_ = address;
}

std::vector<AnnouncementRoute> ServicePublisher::currentRoutes()
{
    std::string restricted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (routesSet_)
            return routes_;
        restricted = restrictedInterface_;
    }
    std::vector<AnnouncementRoute> routes;
    std::vector<std::string> addresses;
    if (!hardwareInterfaceAddresses(addresses)) {
        uplinkLog(UplinkLogLevel_Error, "Failed to get the local network interfaces to bind to.");
        return routes;
    }
    for (const std::string& address : addresses)
        if (restricted.empty() || restricted == "0.0.0.0" || address == restricted)
            routes.push_back(AnnouncementRoute{address, "255.255.255.255"});
    return routes;
}

void ServicePublisher::publisherBody()
{
    std::unique_ptr<UDPBroadcaster> broadcaster = SocketUDPBroadcaster::create(currentRoutes(), broadcastPort_);
    if (!broadcaster) {
        uplinkLog(UplinkLogLevel_Error, "Cannot open datagram broadcaster.");
        return;
    }
    std::vector<std::vector<uint8_t>> datagrams;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const ServiceRecord& service : services_)
            datagrams.push_back(discoveryDatagram(service));
    }
    while (publisherThread_.isRunning()) {
        if (publishing_)
            for (const std::vector<uint8_t>& datagram : datagrams)
                broadcaster->broadcast(datagram.data(), datagram.size());
        publisherThread_.waitFor(kAnnouncementPeriodMs);
    }
}

} // namespace uplink
