/*
 * Turns an endpoint text and optional CURVE keys into a checked record for the caller, refusing
 * with a message where a check fails. The endpoint is parsed first, because the key rules depend
 * on whether its host is loopback: without a server key only a loopback host passes, with one the
 * keys are checked and the client's pair is completed. The functions keep no state between calls
 * and open no socket.
 */
#include "inference/InferenceEndpoint.h"

#include "slam/records/InferenceRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <zmq.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace bv {
namespace inference {

namespace {

constexpr const char* kScheme = "tcp://";
// A tail starts at a "/" beyond this position.
constexpr size_t kTailSlashAfter = 6;
constexpr size_t kZ85KeyLength = 40;
constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxHostLength = 253;

// Judges the text alone and resolves no names, so a name other than "localhost" counts as remote
// even if it resolves to 127.0.0.1.
bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof(v6)) == 0;
    return false;
}

// A host name of letters, digits, dots and hyphens.
bool isHostName(const std::string& host)
{
    return !host.empty() && host.size() <= kMaxHostLength &&
           std::all_of(host.begin(), host.end(), [](char c) {
               // The cast is needed because isalnum is undefined for negative char values other
               // than EOF.
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
           });
}

} // namespace

bool parseTcpEndpoint(const std::string& endpoint, TcpEndpoint& out, std::string& error)
{
    const auto refuse = [&](const char* why) {
        error = "the inference endpoint \"" + endpoint + "\" is not \"tcp://host:port\": " + why;
        return false;
    };
    // Clears results of an earlier call; a later refusal can still leave address and tail filled,
    // so out counts only when true is returned.
    out = TcpEndpoint();
    if (endpoint.compare(0, std::strlen(kScheme), kScheme) != 0)
        return refuse("only tcp:// is accepted");
    // The scheme's two slashes lie at positions 4 and 5 and never start a tail.
    const size_t slash = endpoint.rfind('/');
    out.hasTail = slash != std::string::npos && slash > kTailSlashAfter;
    out.address = out.hasTail ? endpoint.substr(0, slash) : endpoint;
    out.tail = out.hasTail ? endpoint.substr(slash + 1) : std::string();
    const std::string rest = out.address.substr(std::strlen(kScheme));
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5555"
    // gives host "[::1]" and port "5555".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
        return refuse("no port");
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    // At most five digits reach std::stoul, so it can neither throw nor overflow; "99999" gets
    // through here and fails the range check.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse("the port is not a number");
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535)
        return refuse("the port lies outside 1 to 65535");
    // An IPv6 host must be bracketed: "::1:5555" leaves the host "::1", whose colons isHostName
    // refuses.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr v6;
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return refuse("the bracketed host is not an IPv6 address");
    } else if (!isHostName(host)) {
        return refuse("the host is not a name or an address");
    }
    out.host = host;
    out.port = static_cast<uint16_t>(number);
    out.loopback = isLoopbackHost(host);
    return true;
}

bool isLocalHostEndpoint(const std::string& endpoint)
{
    static const char* const kPrefixes[] = {"tcp://localhost", "tcp://127.0.0.1"};
    // Both prefixes are 15 characters long, which lets one length serve both comparisons; a prefix
    // of another length would need its own.
    constexpr size_t kPrefixLength = 15;
    for (const char* prefix : kPrefixes)
        if (endpoint.size() > kPrefixLength && endpoint.compare(0, kPrefixLength, prefix) == 0)
            return true;
    return false;
}

bool isZ85Key(const std::string& text)
{
    uint8_t key[kKeyBytes];
    // The length test must come first: Z85 turns 5 characters into 4 bytes, so 40 fill the 32-byte
    // buffer exactly and a longer text would overrun it.
    return text.size() == kZ85KeyLength && zmq_z85_decode(key, text.c_str()) != nullptr;
}

bool checkConnection(const InferenceConnection& connection, CheckedConnection& out,
                     std::string& error)
{
    out = CheckedConnection();
    out.endpoint = connection.endpoint;
    if (!parseTcpEndpoint(connection.endpoint, out.tcp, error))
        return false;
    out.endpoint = out.tcp.address;
    const std::string where = " for the inference endpoint \"" + connection.endpoint + "\"";
    if (connection.serverPublicKey.empty()) {
        // Tested before the loopback rule, so a lone client secret key is refused even for a local
        // host.
        if (!connection.clientSecretKey.empty()) {
            error = "a client secret key is set but no server public key" + where;
            return false;
        }
        if (!out.tcp.loopback) {
            error = "plaintext is allowed only to a loopback address; set the server's CURVE "
                    "public key" + where;
            return false;
        }
        return true;
    }
    if (!isZ85Key(connection.serverPublicKey)) {
        error = "the server public key is not a 40-character Z85 CURVE key" + where;
        return false;
    }
    if (!connection.clientSecretKey.empty() && !isZ85Key(connection.clientSecretKey)) {
        error = "the client secret key is not a 40-character Z85 CURVE key" + where;
        return false;
    }
    if (!zmq_has("curve")) {
        error = "this ZeroMQ library has no CURVE encryption" + where;
        return false;
    }
    char publicKey[kZ85KeyLength + 1] = {};
    char secretKey[kZ85KeyLength + 1] = {};
    // Without a given secret key, each call makes a new pair, so the client's public key differs
    // from call to call.
    if (connection.clientSecretKey.empty()) {
        if (zmq_curve_keypair(publicKey, secretKey) != 0) {
            error = std::string("no client key pair could be made (") + zmq_strerror(zmq_errno()) +
                    ")" + where;
            return false;
        }
    } else {
        // Copies 40 characters into a zeroed 41-byte array, leaving the terminator that
        // zmq_curve_public and the string assignment below rely on.
        std::memcpy(secretKey, connection.clientSecretKey.c_str(), kZ85KeyLength);
        if (zmq_curve_public(publicKey, secretKey) != 0) {
            error = "the client public key could not be derived" + where;
            return false;
        }
    }
    // Set only after every check has passed, so a refused connection never reads as encrypted.
    out.encrypted = true;
    out.serverPublicKey = connection.serverPublicKey;
    out.clientPublicKey = publicKey;
    out.clientSecretKey = secretKey;
    // A plain memset of a buffer about to go out of scope may be optimised away; sodium_memzero is
    // not. The copy in out remains for the caller.
    sodium_memzero(secretKey, sizeof(secretKey));
    return true;
}

} // namespace inference
} // namespace bv
