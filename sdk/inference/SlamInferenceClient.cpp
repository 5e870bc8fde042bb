/*
 * Carries the SLAM's inference requests to a RemoteInferenceClient and brings the replies back. In
 * request(), options become JSON fields, tensorToMat turns each input into a matrix, the wrapped
 * client exchanges them under one deadline, and matToTensor converts what was received. A refused
 * conversion or an exchange that throws ends the call with false, a text and empty outputs.
 * installRemoteInferenceClient registers a factory that builds this client.
 */
#include "inference/SlamInferenceClient.h"

#include "base/Log.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace bv {
namespace inference {

namespace {

using Clock = std::chrono::steady_clock;

// Longest time-out taken as given; longer ones wait this long.
constexpr double kMaxTimeoutSeconds = 1e6;

} // namespace

bool tensorToMat(const std::string& name, const InferenceTensor& tensor, cv::Mat& out,
                 std::string& error)
{
    const size_t rank = tensor.shape.size();
    if (rank != 2 && rank != 3) {
        error = "the tensor \"" + name + "\" has rank " + std::to_string(rank) +
                "; only [rows, cols] and [rows, cols, channels] are carried";
        return false;
    }
    const int64_t rows = tensor.shape[0];
    const int64_t cols = tensor.shape[1];
    const int64_t channels = rank == 3 ? tensor.shape[2] : 1;
    // The limits on rows and cols keep the casts to int below exact. The copy at the end is sized
    // by the tensor's bytes, not by the matrix, so it relies on isConsistent having matched them
    // to the shape.
    if (rows < 0 || cols < 0 || rows > INT32_MAX || cols > INT32_MAX || channels < 1 ||
        channels > kMaxTensorChannels || !tensor.isConsistent()) {
        error = "the tensor \"" + name + "\" does not hold its shape's elements";
        return false;
    }
    const int depth = tensor.type == InferenceTensor::ElementType::Float32 ? CV_32F : CV_8U;
    out = cv::Mat(int(rows), int(cols), CV_MAKETYPE(depth, int(channels)));
    if (!tensor.bytes.empty())
        std::memcpy(out.data, tensor.bytes.data(), tensor.bytes.size());
    return true;
}

bool matToTensor(const std::string& name, const cv::Mat& mat, InferenceTensor& out,
                 std::string& error)
{
    if (mat.depth() != CV_8U && mat.depth() != CV_32F) {
        error = "the reply's tensor \"" + name + "\" has depth code " + std::to_string(mat.depth()) +
                "; only 8-bit unsigned and 32-bit float tensors are taken";
        return false;
    }
    out.type = mat.depth() == CV_32F ? InferenceTensor::ElementType::Float32
                                     : InferenceTensor::ElementType::UInt8;
    out.shape = {mat.rows, mat.cols};
    if (mat.channels() > 1)
        out.shape.push_back(mat.channels());
    // The rows of a view into a larger matrix have gaps between them; clone() closes these so that
    // one run of bytes holds everything. A 480 x 640 matrix with three floats per pixel gives
    // 307200 * 12 = 3686400 bytes.
    const cv::Mat packed = mat.isContinuous() ? mat : mat.clone();
    out.bytes.assign(packed.data, packed.data + packed.total() * packed.elemSize());
    return true;
}

SlamInferenceClient::SlamInferenceClient(const InferenceConnection& connection,
                                         int32_t compressionMode, const InferenceTiming& timing)
    : m_client(connection, compressionMode, timing)
{
}

void SlamInferenceClient::setUpReplyCache(const std::string& task, const std::string& modelName,
                                          const std::string& cacheRoot)
{
    // Only filesystem errors are absorbed; another exception from setCacheFolder reaches the
    // caller.
    try {
        m_client.setCacheFolder(task, modelName, cacheRoot);
    } catch (const std::filesystem::filesystem_error& failure) {
        BV_LOG_WARNING("remote inference: no reply cache: %s", failure.what());
    }
}

bool SlamInferenceClient::request(const std::string& task, const InferenceTensors& inputs,
                                  const InferenceOptions& options, double timeoutSeconds,
                                  InferenceTensors& outputs, std::string& error)
{
    outputs.clear();
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0.0) {
        error = "the inference time-out must be a positive number of seconds";
        return false;
    }
    kvjson::Json::object fields;
    for (const auto& [key, value] : options)
        fields.emplace(key, kvjson::Json(value));
    TensorMap sent;
    for (const auto& [name, tensor] : inputs)
        if (!tensorToMat(name, tensor, sent[name], error))
            return false;
    // The time-out starts after the inputs are converted, so that work does not use it up. The cap
    // keeps the cast in range: 1e6 seconds are 1e15 nanoseconds, which 64 bits hold, while a huge
    // finite value would overflow.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::min(timeoutSeconds, kMaxTimeoutSeconds)));
    TensorMap received;
    try {
        m_client.request(kvjson::Json(std::move(fields)), sent, received, deadline);
    } catch (const std::exception& failure) {
        error = "the \"" + task + "\" request failed: " + failure.what();
        return false;
    }
    // Replies gather in a local map, so a refused tensor leaves outputs empty rather than half
    // filled.
    InferenceTensors converted;
    for (const auto& [name, mat] : received)
        if (!matToTensor(name, mat, converted[name], error))
            return false;
    outputs = std::move(converted);
    return true;
}

void installRemoteInferenceClient()
{
    // Clients made by this factory use compression mode 1 and the default timing.
    setInferenceClientFactory([](const InferenceConnection& connection) {
        return std::make_unique<SlamInferenceClient>(connection, 1);
    });
}

} // namespace inference
} // namespace bv
