// The XR records, the frame containers and the plain-record defaults of the plain-function
// interface.

#include <KV/FrameContainers.h>
#include <KV/PlainApi.h>
#include <KV/PontraEngineInternalState.h>
#include <KV/XRRecords.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace KV {

namespace {

// NaN marks a time or measurement as not set, since 0 could be a real value; XRPose::isValid()
// relies on it.
constexpr double kNanD = std::numeric_limits<double>::quiet_NaN();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

// Each KV_ twin has the bytes of its class record, field for field.
static_assert(sizeof(KV_Intrinsics) == sizeof(Intrinsics) && sizeof(KV_Intrinsics) == 44, "");
static_assert(sizeof(KV_Matrix4) == sizeof(Matrix4), "");
static_assert(sizeof(KV_Vector3f) == sizeof(Vector3<float>), "");
static_assert(sizeof(KV_Vector4f) == sizeof(Vector4), "");
// Equal sizes alone would not prove equal layout, because padding can hide a moved member. The
// offsets are checked as well, since plainOf() and KV_XRPose_isValid() copy these records as raw
// bytes.
static_assert(sizeof(KV_XRPose) == sizeof(XRPose) && offsetof(KV_XRPose, time) == offsetof(XRPose, time) &&
                  offsetof(KV_XRPose, matrix) == offsetof(XRPose, matrix) &&
                  offsetof(KV_XRPose, values) == offsetof(XRPose, values),
              "");
static_assert(sizeof(KV_XRPerformanceMetrics) == sizeof(PerformanceMetrics) &&
                  offsetof(KV_XRPerformanceMetrics, trackerValue) == offsetof(PerformanceMetrics, trackerValue),
              "");
static_assert(sizeof(KV_XRSessionSettings) == sizeof(XRSessionSettings) &&
                  offsetof(KV_XRSessionSettings, matrix) == offsetof(XRSessionSettings, matrix),
              "");
static_assert(sizeof(KV_XROpenVRTrackingStatus) == sizeof(OpenVRTrackingStatus) &&
                  offsetof(KV_XROpenVRTrackingStatus, matrix) == offsetof(OpenVRTrackingStatus, matrix) &&
                  offsetof(KV_XROpenVRTrackingStatus, status) == offsetof(OpenVRTrackingStatus, status),
              "");

// T is deduced from both the array and the value, so their types must match exactly: float arrays
// take kNanF, double arrays kNanD, and the 64-bit ids int64_t(-1).
template <typename T, size_t N>
void setAll(T (&values)[N], T value)
{
    for (T& v : values)
        v = value;
}

// Copies the bytes of a class record into its C twin, padding included. Only the size is checked
// here; the matching field order is the business of the offset assertions above.
template <typename Plain, typename Record>
Plain plainOf(const Record& record)
{
    static_assert(sizeof(Plain) == sizeof(Record), "a twin has its record's size");
    Plain plain;
    std::memcpy(static_cast<void*>(&plain), &record, sizeof(plain));
    return plain;
}

} // namespace

XRPose::XRPose()
{
    // The record travels byte for byte: its padding is zero, not what the stack held.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // These writes must follow the memset, which would otherwise turn the NaN markers back into
    // zeros.
    time = kNanD;
    times[0] = times[1] = times[2] = kNanD;
    matrix = Matrix4::nan();
    for (float& v : values)
        v = kNanF;
}

// Only the time decides: a pose with a time but a NaN matrix still counts as valid.
bool XRPose::isValid() const { return !std::isnan(time); }

TrackerPrediction::TrackerPrediction()
    : stateTime(kNanD), timeSinceReference1(kNanD), timeSinceReference2(kNanD), timeSinceReference3(kNanD)
{
    // The loop sees the vectors as bare pointers, so their length of 3 is fixed in the inner loop
    // and not taken from the arrays.
    for (float* vector : {motionVector1, motionVector2, motionVector3, motionVector4})
        for (int i = 0; i < 3; ++i)
            vector[i] = kNanF;
}

// The assignment starts with clear(), which reads ownsData, so the fields need their initial
// values before this body runs.
MeshSharedMemoryContainer::MeshSharedMemoryContainer(const MeshSharedMemoryContainer& other)
{
    *this = other;
}

MeshSharedMemoryContainer::MeshSharedMemoryContainer(MeshSharedMemoryContainer&& other) noexcept
{
    *this = std::move(other);
}

// Makes a view, not a deep copy: both containers point at the same arrays and this one never frees
// them. The view must not be read after the owner is cleared, reassigned or destroyed.
MeshSharedMemoryContainer& MeshSharedMemoryContainer::operator=(const MeshSharedMemoryContainer& other)
{
    if (this == &other)
        return *this;
    // Frees arrays this container owns before their pointers are overwritten.
    clear();
    numVertices = other.numVertices;
    numNormals = other.numNormals;
    numLineSegments = other.numLineSegments;
    lineSegments = other.lineSegments;
    numIndices = other.numIndices;
    vertices = other.vertices;
    normals = other.normals;
    indices = other.indices;
    // The arrays keep their one owner.
    ownsData = false;
    return *this;
}

MeshSharedMemoryContainer& MeshSharedMemoryContainer::operator=(MeshSharedMemoryContainer&& other) noexcept
{
    if (this == &other)
        return *this;
    clear();
    // Takes over every field at once, the ownership flag included: moving from an owner gives an
    // owner, moving from a view gives a view.
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    // Must come before other.clear(), which would otherwise delete the arrays that now belong to
    // this container.
    other.ownsData = false;
    other.clear();
    return *this;
}

MeshSharedMemoryContainer::~MeshSharedMemoryContainer() { clear(); }

// Owned arrays must come from new[], to match the delete[] here. The reset afterwards makes a
// second call harmless, such as the destructor's after an explicit clear().
void MeshSharedMemoryContainer::clear()
{
    if (ownsData) {
        delete[] vertices;
        delete[] normals;
        delete[] lineSegments;
        delete[] indices;
    }
    ownsData = false;
    numVertices = numNormals = numLineSegments = numIndices = 0;
    vertices = normals = lineSegments = nullptr;
    indices = nullptr;
}

// Gives -1 when a count is negative or the total does not fit int32_t, so callers must test the
// result before using it as a size.
int32_t MeshSharedMemoryContainer::sizeOfContainerInBytes() const
{
    if (numVertices < 0 || numNormals < 0 || numIndices < 0 || numLineSegments < 0)
        return -1;
    // Summed in 64 bits, so the limit is tested on the true total. 3 vertices, 3 normals and 3
    // indices need 16 + 12 · 6 + 4 · 3 = 100 bytes; 100,000,000 vertices with as many normals
    // exceed the limit and give -1.
    const int64_t size = 16 + 12 * (int64_t(numVertices) + numNormals) + 4 * int64_t(numIndices) +
                         24 * int64_t(numLineSegments);
    return size > std::numeric_limits<int32_t>::max() ? -1 : int32_t(size);
}

void MeshSharedMemoryContainer::debug_dumpToConsole(const char*) const {}

uint64_t ColorFrameContainer::maxSizeOfContainerInBytes(const ColorFrame& frame) { return frame.ySize() + 512; }

uint64_t DepthFrameContainer::maxSizeOfContainerInBytes(const DepthFrame& frame)
{
    const int width = frame.width(), height = frame.height();
    // The sides are widened before the product, which could overflow int. A 640 × 480 frame gives
    // 1228800 bytes, 1229824 with the margin; a frame with a side of 0 or less counts as the
    // margin alone.
    const uint64_t image = width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) * sizeof(float) : 0;
    return image + 1024;
}

uint64_t MultiColorFrameContainer::maxSizeOfSerializedContainerInBytes(const MultiCameraColorFrame& frame,
                                                                       int cameraCount, RequestedImage requested)
{
    // The result of serializing into a null buffer of size 0 is taken as the size of the frame's
    // data.
    return frame.serializeToSharedMemory(nullptr, 0, cameraCount, requested) + 72;
}

uint64_t PredictionContainer::maxSizeOfContainerInBytes(const std::vector<TrackerPrediction>& predictions)
{
    // An empty list still takes the 16 fixed bytes.
    return 16 + uint64_t(sizeof(TrackerPrediction)) * predictions.size();
}

PontraEngineInternalState::PontraEngineInternalState() : m_record(new Record)
{
    Record& r = *m_record;
    // Zeroes the padding and the fields not named below, which data() exposes as raw bytes. It has
    // to run first, or it would wipe the NaN and -1 markers.
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    // Every double and float NaN, the ids -1.
    for (double* d : {&r.gyroTimeFromImage, &r.inlierCount, &r.keyframeCount, &r.bundleAdjustmentStamp,
                      &r.stereoCheckPixelError, &r.stereoCheckPixelErrorReference, &r.stereoCheckAngleDeg,
                      &r.stereoCheckScore, &r.stereoCheckCorrelationA, &r.stereoCheckCorrelationB,
                      &r.trackingDurationMs, &r.trackingPeriodMs, &r.eoeToStartTrackingMs, &r.predictionGapMs,
                      &r.predictionPeriodMs, &r.gyroPeriodMs, &r.gyroPeriodSecondaryMs, &r.accelPeriodMs,
                      &r.accelPeriodSecondaryMs, &r.minPredictionMs, &r.maxPredictionMs, &r.sampleTime,
                      &r.coreStatusValue1, &r.coreStatusValue4})
        *d = kNanD;
    setAll(r.liveImuFromCameraRotation, kNanD);
    setAll(r.gyroScale, kNanD);
    setAll(r.saturationReferenceAngles, kNanD);
    setAll(r.saturationAngles, kNanD);
    setAll(r.liveStereoCalibration, kNanD);
    setAll(r.worldFromColor, kNanD);
    setAll(r.deltaPoseWithLH, kNanD);
    setAll(r.referenceImuFromCamera, kNanF);
    setAll(r.translationPredictionError100ms, kNanF);
    r.coreStatusValue5 = r.coreStatusValue3 = kNanF;
    // This value lives in an array and not in a double member, so it is missing from the pointer
    // list above and goes through its memcpy accessor.
    setCoreStatusValue2(kNanD);
    r.trackingStrategy = -1;
    setAll(r.kltReferenceIds, int64_t(-1));
}

PontraEngineInternalState::PontraEngineInternalState(const PontraEngineInternalState& other)
    : m_record(new Record(*other.m_record))
{
}

PontraEngineInternalState& PontraEngineInternalState::operator=(const PontraEngineInternalState& other)
{
    // Copies into the existing record and does not replace it, so pointers from data() stay valid
    // across an assignment.
    if (this != &other)
        *m_record = *other.m_record;
    return *this;
}

PontraEngineInternalState::~PontraEngineInternalState() { delete m_record; }

// Both overloads expose the live record, not a snapshot: writes through the mutable pointer change
// this object, and neither pointer outlives it.
const uint8_t* PontraEngineInternalState::data() const { return reinterpret_cast<const uint8_t*>(m_record); }
uint8_t* PontraEngineInternalState::data() { return reinterpret_cast<uint8_t*>(m_record); }

double PontraEngineInternalState::coreStatusValue2() const
{
    double value;
    std::memcpy(&value, m_record->coreStatusValue2, sizeof(value));
    return value;
}

void PontraEngineInternalState::setCoreStatusValue2(double value)
{
    std::memcpy(m_record->coreStatusValue2, &value, sizeof(value));
}

PredictionContainer::PredictionContainer(PredictionContainer&& other) noexcept
{
    // This list is still empty at this point, so the swap leaves other empty.
    predictions.swap(other.predictions);
}

PredictionContainer& PredictionContainer::operator=(PredictionContainer&& other) noexcept
{
    if (this != &other) {
        // Emptied first, so that the swap does not hand the old predictions to other.
        predictions.clear();
        predictions.swap(other.predictions);
    }
    return *this;
}

} // namespace KV

extern "C" {

// The defaults come from the class constructor, so the C interface cannot drift away from it.
KV_XRPose KV_XRPose_init(void) { return KV::plainOf<KV_XRPose>(KV::XRPose()); }

bool KV_XRPose_isValid(const KV_XRPose* pose)
{
    // Copied into a class record so that the C and C++ interfaces share one validity rule. pose
    // must point to a complete record.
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
    // All bytes are zero here, padding included; the other init functions copy a
    // default-constructed class record.
    KV_XRPerformanceMetrics metrics;
    std::memset(&metrics, 0, sizeof(metrics));
    return metrics;
}

} // extern "C"
