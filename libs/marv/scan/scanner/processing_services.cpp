#include "processing_services.h"

#include <marv/mesh/mesh_watermark.h>
#include <marv/mesh/poisson_mesh_filler.h>

#include <mutex>

namespace marv {

namespace {

std::mutex& servicesMutex()
{
    static std::mutex mutex;
    return mutex;
}

ProcessingServices& currentServices()
{
    static ProcessingServices services = defaultProcessingServices();
    return services;
}

} // namespace

KeyframeTextureMapper::KeyframeTextureMapper() = default;

KeyframeTextureMapper::~KeyframeTextureMapper() = default;

ProcessingServices defaultProcessingServices()
{
    ProcessingServices services;
    services.createRefiner = [](const std::string& action) -> MeshRefiner* {
        if (action == "fill_holes")
            return new PoissonMeshFiller();
        if (action == "watermark")
            return new MeshWatermark();
        return nullptr;
    };
    return services;
}

ProcessingServices processingServices()
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    return currentServices();
}

void setProcessingServices(const ProcessingServices& services)
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    currentServices() = services;
}

} // namespace marv
