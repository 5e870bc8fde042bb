// The XR records, the frame containers and the plain-record defaults of the plain-function
// interface.

#include <KV/FrameContainers.h>
#include <KV/PlainApi.h>
#include <KV/XRRecords.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace KV {

namespace {

constexpr double kNanD = std::numeric_limits<double>::quiet_NaN();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

// Each KV_ twin has the bytes of its class record, field for field.
static_assert(sizeof(KV_Intrinsics) == sizeof(Intrinsics) && sizeof(KV_Intrinsics) == 44, "");
static_assert(sizeof(KV_Matrix4) == sizeof(Matrix4), "");
static_assert(sizeof(KV_Vector3f) == sizeof(Vector3<float>), "");
static_assert(sizeof(KV_Vector4f) == sizeof(Vector4), "");
static_assert(sizeof(KV_XRPose) == sizeof(XRPose) && offsetof(KV_XRPose, time) == offsetof(XRPose, time) &&
                  offsetof(KV_XRPose, matrix) == offsetof(XRPose, matrix) &&
                  offsetof(KV_XRPose, values) == offsetof(XRPose, values),
              "");
static_assert(sizeof(KV_XRSessionSettings) == sizeof(XRSessionSettings) &&
                  offsetof(KV_XRSessionSettings, matrix) == offsetof(XRSessionSettings, matrix),
              "");
static_assert(sizeof(KV_XROpenVRTrackingStatus) == sizeof(OpenVRTrackingStatus) &&
                  offsetof(KV_XROpenVRTrackingStatus, matrix) == offsetof(OpenVRTrackingStatus, matrix) &&
                  offsetof(KV_XROpenVRTrackingStatus, status) == offsetof(OpenVRTrackingStatus, status),
              "");

template <typename Plain, typename Record>
Plain plainOf(const Record& record)
{
    static_assert(sizeof(Plain) == sizeof(Record), "a twin has its record's size");
    Plain plain;
    std::memcpy(static_cast<void*>(&plain), &record, sizeof(plain));
    return plain;
}

} // namespace

XRPose::XRPose() : time(kNanD), times{kNanD, kNanD, kNanD}
{
    for (float& v : values)
        v = kNanF;
}

bool XRPose::isValid() const { return !std::isnan(time); }

TrackerPrediction::TrackerPrediction() : time(kNanD)
{
    for (float& v : values)
        v = kNanF;
}

MeshSharedMemoryContainer::MeshSharedMemoryContainer(const MeshSharedMemoryContainer& other)
{
    *this = other;
}

MeshSharedMemoryContainer::MeshSharedMemoryContainer(MeshSharedMemoryContainer&& other) noexcept
{
    *this = std::move(other);
}

MeshSharedMemoryContainer& MeshSharedMemoryContainer::operator=(const MeshSharedMemoryContainer& other)
{
    if (this == &other)
        return *this;
    clear();
    numVertices = other.numVertices;
    numNormals = other.numNormals;
    numColors = other.numColors;
    vertices = other.vertices;
    numFaces = other.numFaces;
    normals = other.normals;
    colors = other.colors;
    faces = other.faces;
    // The buffers keep their one owner.
    ownsBuffers = false;
    return *this;
}

MeshSharedMemoryContainer& MeshSharedMemoryContainer::operator=(MeshSharedMemoryContainer&& other) noexcept
{
    if (this == &other)
        return *this;
    clear();
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    other.ownsBuffers = false;
    other.clear();
    return *this;
}

MeshSharedMemoryContainer::~MeshSharedMemoryContainer() { clear(); }

void MeshSharedMemoryContainer::clear()
{
    if (ownsBuffers) {
        delete[] vertices;
        delete[] normals;
        delete[] colors;
        delete[] faces;
    }
    ownsBuffers = false;
    numVertices = numNormals = numColors = numFaces = 0;
    vertices = normals = colors = nullptr;
    faces = nullptr;
}

PredictionContainer::PredictionContainer(PredictionContainer&& other) noexcept
{
    predictions.swap(other.predictions);
}

PredictionContainer& PredictionContainer::operator=(PredictionContainer&& other) noexcept
{
    if (this != &other) {
        predictions.clear();
        predictions.swap(other.predictions);
    }
    return *this;
}

} // namespace KV

extern "C" {

KV_XRPose KV_XRPose_init(void) { return KV::plainOf<KV_XRPose>(KV::XRPose()); }

bool KV_XRPose_isValid(const KV_XRPose* pose)
{
    KV::XRPose record;
    std::memcpy(static_cast<void*>(&record), pose, sizeof(record));
    return record.isValid();
}

KV_XRTrackingStatus KV_XRTrackingStatus_init(void)
{
    return KV::plainOf<KV_XRTrackingStatus>(KV::XRTrackingStatus());
}

KV_XRSessionSettings KV_XRSessionSettings_init(void)
{
    return KV::plainOf<KV_XRSessionSettings>(KV::XRSessionSettings());
}

KV_XROpenVRTrackingStatus KV_XROpenVRTrackingStatus_init(void)
{
    return KV::plainOf<KV_XROpenVRTrackingStatus>(KV::OpenVRTrackingStatus());
}

KV_XRPerformanceMetrics KV_XRPerformanceMetrics_init(void)
{
    KV_XRPerformanceMetrics metrics;
    std::memset(&metrics, 0, sizeof(metrics));
    return metrics;
}

} // extern "C"
