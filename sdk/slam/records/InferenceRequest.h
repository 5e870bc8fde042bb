#pragma once

// How the sparse SLAM asks a remote inference service for a network's output: tensors travel by
// name, element type and shape; a client sends one task's inputs and waits, at most a given time,
// for the outputs. The SLAM only declares the request; the inference library implements the
// client and installs its factory (setInferenceClientFactory) when it starts. Without a factory
// no request can be made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bv {

// One tensor: element type, shape (outermost first) and its elements, packed, in host order.
struct InferenceTensor {
    enum class ElementType : int32_t { UInt8 = 0, Float32 = 1 };

    ElementType type = ElementType::UInt8;
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;

    // Bytes per element of a type.
    static size_t elementSize(ElementType type) { return type == ElementType::Float32 ? 4 : 1; }
    // The number of elements the shape holds (1 for an empty shape; 0 when a dimension is
    // negative).
    int64_t elementCount() const;
    // Whether bytes holds exactly the shape's elements.
    bool isConsistent() const;
};

using InferenceTensors = std::map<std::string, InferenceTensor>;
using InferenceOptions = std::map<std::string, std::string>;

class InferenceClient
{
public:
    virtual ~InferenceClient() = default;
    // Sets up the client's reply cache of one task, model file name and cache root folder.
    virtual void setUpReplyCache(const std::string& task, const std::string& modelName,
                                 const std::string& cacheRoot) = 0;
    // Sends the task's inputs and waits at most timeoutSeconds for the reply. False, with a text
    // in error, when the service cannot be reached, refuses the request, sends a damaged reply or
    // does not answer in time; outputs are then left empty.
    virtual bool request(const std::string& task, const InferenceTensors& inputs,
                         const InferenceOptions& options, double timeoutSeconds,
                         InferenceTensors& outputs, std::string& error) = 0;
};

// Where and how a client reaches its service: the endpoint ("tcp://" host ":" port), the
// service's CURVE public key that the client pins (40 Z85 characters; empty: plaintext, which a
// client accepts only for a loopback host) and the client's own CURVE secret key (40 Z85
// characters; empty: the client makes a key pair of its own).
struct InferenceConnection {
    std::string endpoint;
    std::string serverPublicKey;
    std::string clientSecretKey;
};

// Makes a client for a connection; throws or returns null when it cannot.
using InferenceClientFactory =
    std::function<std::unique_ptr<InferenceClient>(const InferenceConnection& connection)>;

// Whether a name may stand as one component of a cache path: not empty, not "." or "..", and
// without slashes, backslashes or control characters.
bool isPlainFileName(const std::string& name);

// The process's factory (thread-safe); empty until an inference library installs one.
void setInferenceClientFactory(InferenceClientFactory factory);
InferenceClientFactory inferenceClientFactory();

} // namespace bv
