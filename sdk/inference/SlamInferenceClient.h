#pragma once

// The SLAM's inference client interface (slam/records/InferenceRequest.h) over a
// RemoteInferenceClient: options become the metadata object of strings, tensors become
// matrices ([rows, cols] one channel, [rows, cols, channels] several; 8-bit and 32-bit float),
// the time-out becomes the request's deadline, and every failure becomes false with its text.

#include "inference/RemoteInferenceClient.h"

#include "slam/records/InferenceRequest.h"

namespace bv {
namespace inference {

class SlamInferenceClient : public InferenceClient
{
public:
    SlamInferenceClient(const InferenceConnection& connection, int32_t compressionMode,
                        const InferenceTiming& timing = InferenceTiming());

    // A cache that cannot be set up leaves the client without one (logged).
    void setUpReplyCache(const std::string& task, const std::string& modelName,
                         const std::string& cacheRoot) override;
    bool request(const std::string& task, const InferenceTensors& inputs,
                 const InferenceOptions& options, double timeoutSeconds,
                 InferenceTensors& outputs, std::string& error) override;

private:
    RemoteInferenceClient m_client;
};

// The matrix of a tensor; false, with the reason in error, for ranks other than 2 and 3, more
// than 512 channels, or bytes that do not hold the shape.
bool tensorToMat(const std::string& name, const InferenceTensor& tensor, cv::Mat& out,
                 std::string& error);
// The tensor of a matrix; false, with the reason in error, for depths other than 8-bit unsigned
// and 32-bit float.
bool matToTensor(const std::string& name, const cv::Mat& mat, InferenceTensor& out,
                 std::string& error);

} // namespace inference
} // namespace bv
