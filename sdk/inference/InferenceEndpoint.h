#pragma once

// The endpoint and keys a remote inference client connects with, checked before any socket
// exists: the endpoint must be "tcp://" host ":" port, optionally followed by "/" and a tail
// that names the client's cache folder (host a name, an IPv4 address or an IPv6 address in
// brackets; port 1 to 65535); a pinned server key makes the connection CURVE-encrypted,
// and without one only a loopback host (127.0.0.0/8, ::1, "localhost") may be reached in
// plaintext. Keys are 40 Z85 characters (ZeroMQ's text form of a 32-byte CURVE key).

#include <cstdint>
#include <string>

namespace bv {

struct InferenceConnection;

namespace inference {

struct TcpEndpoint {
    std::string address; // "tcp://host:port", without the tail
    std::string tail;    // the text after the last "/" past the scheme's slashes, or empty
    bool hasTail = false;
    std::string host; // without brackets
    uint16_t port = 0;
    bool loopback = false;
};

// Parses endpoint into out; false, with the reason in error, when it is not a TCP endpoint of
// the form above.
bool parseTcpEndpoint(const std::string& endpoint, TcpEndpoint& out, std::string& error);

// Whether an endpoint, as the caller gave it (tail included), lies on the local host: longer than
// 15 characters and starting with "tcp://localhost" or "tcp://127.0.0.1". Its tensors travel raw.
bool isLocalHostEndpoint(const std::string& endpoint);

// Whether text is a CURVE key in Z85 form.
bool isZ85Key(const std::string& text);

// The checked connection: what the client's socket is set up with.
struct CheckedConnection {
    std::string endpoint; // without the tail
    TcpEndpoint tcp;
    bool encrypted = false;
    std::string serverPublicKey; // Z85, when encrypted
    std::string clientPublicKey; // Z85, when encrypted
    std::string clientSecretKey; // Z85, when encrypted
};

// Checks the connection and completes its keys (the client's public key from its secret key, or
// a new key pair when none is given). False, with a message naming the endpoint, when the
// endpoint is malformed, a key is not a Z85 key, plaintext is asked for a host that is not a
// loopback address, or this ZeroMQ has no CURVE support.
bool checkConnection(const InferenceConnection& connection, CheckedConnection& out,
                     std::string& error);

} // namespace inference
} // namespace bv
