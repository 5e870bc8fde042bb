/*
 * Creates one SiftGPU object for the process on demand and converts what it finds in a grey image
 * into OpenCV keypoints and a float descriptor matrix. detectSiftGpu gets the object through
 * siftGpuInstance, clears both outputs, runs the image and then copies the features out, so a run
 * without features leaves both outputs empty.
 */
#include "sift_gpu.h"

#include <ntk/utils/debug.h>

#include <siftgpu/SiftGPU.h>

#include <memory>

namespace ntk {

namespace {

constexpr float kSizePerScale = 16.0f;

std::unique_ptr<SiftGPU>& instanceSlot()
{
    static std::unique_ptr<SiftGPU> instance;
    return instance;
}

} // namespace

SiftGPU* siftGpuInstance()
{
    std::unique_ptr<SiftGPU>& slot = instanceSlot();
    if (slot)
        return slot.get();
    auto sift = std::make_unique<SiftGPU>();
    const char* args[] = {"-fo", "-1", "-v", "0"};
    sift->ParseParam(4, args);
    if (sift->CreateContextGL() == 0 || sift->VerifyContextGL() == 0)
        return nullptr;
    if (sift->IsFullSupported() == 0)
        return nullptr;
    // Stored only after the context and support checks pass, so a failed attempt leaves the slot
    // null.
    slot = std::move(sift);
    return slot.get();
}

void detectSiftGpu(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints, cv::Mat1f& descriptors)
{
    SiftGPU* sift = siftGpuInstance();
    ntk_assert(sift, "Cannot use SiftGPU");
    keypoints.clear();
    descriptors.release();
    cv::Mat image = gray;
    // RunSIFT receives no row stride, so a view with gaps between its rows must be packed first.
    if (!image.isContinuous())
        image = gray.clone();
    if (image.empty() || image.type() != CV_8UC1 || !sift->RunSIFT(image.cols, image.rows, image.data))
        return;
    const int n = sift->GetFeatureNum();
    if (n <= 0)
        return;
    std::vector<SiftGPU::SiftKeypoint> keys(static_cast<size_t>(n));
    descriptors.create(n, SiftGPU::kDescriptorSize);
    sift->GetFeatureVector(keys.data(), descriptors.ptr<float>(0));
    keypoints.reserve(size_t(n));
    for (const SiftGPU::SiftKeypoint& k : keys) {
        cv::KeyPoint kp(k.x, k.y, kSizePerScale * k.s, k.o, 0, int(k.s), -1);
        keypoints.push_back(kp);
    }
}

} // namespace ntk
