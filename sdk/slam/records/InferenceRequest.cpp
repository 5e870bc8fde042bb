/*
 * Checks a tensor's shape against its bytes, vets names for use in cache paths and keeps the
 * process-wide client factory behind one mutex.
 */
#include "slam/records/InferenceRequest.h"

#include <algorithm>
#include <utility>

namespace bv {

namespace {

// Shapes beyond this many elements are not taken as consistent (no product overflows).
constexpr int64_t kMaxElements = int64_t(1) << 40;

std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

InferenceClientFactory& factorySlot()
{
    static InferenceClientFactory factory;
    return factory;
}

} // namespace

int64_t InferenceTensor::elementCount() const
{
    int64_t count = 1;
    for (int64_t dimension : shape) {
        // Dividing tests the product before it is formed: with count 2^30 and dimension 2^11 the
        // bound is 2^29, so the result is 0. A zero dimension skips the division.
        if (dimension < 0 || (dimension > 0 && count > kMaxElements / dimension))
            return 0;
        count *= dimension;
    }
    return count;
}

bool InferenceTensor::isConsistent() const
{
    return static_cast<uint64_t>(elementCount()) * elementSize(type) == bytes.size();
}

bool isPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](char c) {
               // The cast keeps bytes from 0x80 up, negative where char is signed, from counting
               // as control characters.
               return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
           });
}

void setInferenceClientFactory(InferenceClientFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
}

InferenceClientFactory inferenceClientFactory()
{
    std::lock_guard<std::mutex> lock(factoryMutex());
    // Returned as a copy made under the lock, so the caller can run it after the lock is released.
    return factorySlot();
}

} // namespace bv
