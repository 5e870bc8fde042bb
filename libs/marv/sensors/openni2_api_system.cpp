// The OpenNI2 calls forwarded to Debian's OpenNI2 runtime.

#include <marv/sensors/openni2_api.h>

#include <OniCAPI.h>

#include <mutex>

namespace ntk {

namespace {

// Copies the runtime's text fields into strings, so the result outlives oniReleaseDeviceList() and
// the callback that delivered `info`.
Openni2Api::DeviceInfo toDeviceInfo(const OniDeviceInfo& info)
{
    Openni2Api::DeviceInfo result;
    result.uri = info.uri;
    result.vendor = info.vendor;
    result.name = info.name;
    result.usbVendorId = info.usbVendorId;
    result.usbProductId = info.usbProductId;
    return result;
}

// Both handle types are void* in the interface, so the compiler cannot tell a stream from a
// device. These casts are valid only for handles that came from createStream() and openDevice().
OniStreamHandle stream(Openni2Api::Stream handle) { return static_cast<OniStreamHandle>(handle); }
OniDeviceHandle device(Openni2Api::Device handle) { return static_cast<OniDeviceHandle>(handle); }

// Nearly every call is a plain forward that turns an OniStatus into a bool. The only state is the
// registered callback set, which callers and the runtime's own threads share under
// m_callbackMutex.
class SystemOpenni2 final : public Openni2Api
{
public:
    bool initialize() override { return oniInitialize(ONI_API_VERSION) == ONI_STATUS_OK; }
    void shutdown() override { oniShutdown(); }
    std::string lastError() override
    {
        // Null becomes an empty string, because building a std::string from a null pointer is
        // undefined.
        const char* text = oniGetExtendedError();
        return text ? text : "";
    }

    std::vector<DeviceInfo> devices() override
    {
        std::vector<DeviceInfo> result;
        OniDeviceInfo* list = nullptr;
        int count = 0;
        // A failed query looks the same to the caller as having no devices: an empty list.
        if (oniGetDeviceList(&list, &count) != ONI_STATUS_OK)
            return result;
        for (int i = 0; i < count; ++i)
            result.push_back(toDeviceInfo(list[i]));
        // The array belongs to the runtime and must be handed back; the entries were copied out
        // before this point.
        oniReleaseDeviceList(list);
        return result;
    }

    bool registerDeviceCallbacks(DeviceCallbacks callbacks) override
    {
        // Must run before the lock is taken: it locks the same non-recursive mutex and would
        // deadlock below.
        unregisterDeviceCallbacks();
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        // Stored before the runtime learns of the table, so the first event already finds its
        // function. `this` goes along as the cookie from which the static callbacks recover the
        // object.
        m_callbacks = std::move(callbacks);
        OniDeviceCallbacks table;
        table.deviceConnected = &SystemOpenni2::onConnected;
        table.deviceDisconnected = &SystemOpenni2::onDisconnected;
        table.deviceStateChanged = &SystemOpenni2::onStateChanged;
        return oniRegisterDeviceCallbacks(&table, this, &m_handle) == ONI_STATUS_OK;
    }

    void unregisterDeviceCallbacks() override
    {
        // The handle is taken out under the mutex but unregistered after it is released, since
        // dispatch() needs that mutex to finish a callback in progress. The swap also makes a
        // repeated call harmless: the second one finds a null handle.
        OniCallbackHandle handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            std::swap(handle, m_handle);
            m_callbacks = DeviceCallbacks();
        }
        if (handle)
            oniUnregisterDeviceCallbacks(handle);
    }

    bool openDevice(const std::string& uri, Device* handle) override
    {
        // Opened into a local, so the caller's handle stays untouched on failure. Null is how the
        // C call asks for any device.
        OniDeviceHandle opened = nullptr;
        if (oniDeviceOpen(uri.empty() ? nullptr : uri.c_str(), &opened) != ONI_STATUS_OK)
            return false;
        *handle = opened;
        return true;
    }
    void closeDevice(Device handle) override { oniDeviceClose(device(handle)); }

    bool hasSensor(Device handle, SensorType type) override
    {
        // SensorType carries OpenNI2's own numbers, so a cast is enough; a new enumerator must
        // keep the runtime's value.
        return oniDeviceGetSensorInfo(device(handle), OniSensorType(type)) != nullptr;
    }
    std::vector<VideoMode> sensorModes(Device handle, SensorType type) override
    {
        std::vector<VideoMode> modes;
        const OniSensorInfo* info = oniDeviceGetSensorInfo(device(handle), OniSensorType(type));
        if (!info)
            return modes;
        for (int i = 0; i < info->numSupportedVideoModes; ++i) {
            const OniVideoMode& m = info->pSupportedVideoModes[i];
            // Filled by position: the order must follow VideoMode's fields (format, width, height,
            // fps).
            modes.push_back({int(m.pixelFormat), m.resolutionX, m.resolutionY, m.fps});
        }
        return modes;
    }
    bool createStream(Device handle, SensorType type, Stream* created) override
    {
        OniStreamHandle s = nullptr;
        if (oniDeviceCreateStream(device(handle), OniSensorType(type), &s) != ONI_STATUS_OK)
            return false;
        *created = s;
        return true;
    }
    void destroyStream(Stream s) override { oniStreamDestroy(stream(s)); }
    bool imageRegistrationSupported(Device handle) override
    {
        return oniDeviceIsImageRegistrationModeSupported(device(handle), ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR);
    }
    bool setImageRegistration(Device handle, bool depthToColor) override
    {
        // Properties travel as an address plus a byte count, so the local's type must have the
        // size the property expects.
        int mode = depthToColor ? ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR : ONI_IMAGE_REGISTRATION_OFF;
        return oniDeviceSetProperty(device(handle), ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &mode, sizeof(mode))
            == ONI_STATUS_OK;
    }
    bool enableDepthColorSync(Device handle) override
    {
        return oniDeviceEnableDepthColorSync(device(handle)) == ONI_STATUS_OK;
    }

    bool startStream(Stream s) override { return oniStreamStart(stream(s)) == ONI_STATUS_OK; }
    void stopStream(Stream s) override { oniStreamStop(stream(s)); }
    bool setVideoMode(Stream s, const VideoMode& mode) override
    {
        OniVideoMode m;
        m.pixelFormat = OniPixelFormat(mode.pixelFormat);
        m.resolutionX = mode.width;
        m.resolutionY = mode.height;
        m.fps = mode.fps;
        return oniStreamSetProperty(stream(s), ONI_STREAM_PROPERTY_VIDEO_MODE, &m, sizeof(m)) == ONI_STATUS_OK;
    }
    VideoMode videoMode(Stream s) override
    {
        // `size` goes in as the capacity of the buffer. On failure the caller gets an all-zero
        // mode, so a width of 0 means unknown.
        OniVideoMode m{};
        int size = sizeof(m);
        if (oniStreamGetProperty(stream(s), ONI_STREAM_PROPERTY_VIDEO_MODE, &m, &size) != ONI_STATUS_OK)
            return VideoMode();
        return {int(m.pixelFormat), m.resolutionX, m.resolutionY, m.fps};
    }
    bool setMirroring(Stream s, bool mirroring) override
    {
        // OniBool is an int; passing the address of the one-byte C++ bool would give the runtime
        // the wrong size.
        OniBool value = mirroring ? TRUE : FALSE;
        return oniStreamSetProperty(stream(s), ONI_STREAM_PROPERTY_MIRRORING, &value, sizeof(value)) == ONI_STATUS_OK;
    }
    bool isPropertySupported(Stream s, int property) override
    {
        return oniStreamIsPropertySupported(stream(s), property);
    }
    bool intProperty(Stream s, int property, int* value) override
    {
        int size = sizeof(*value);
        return oniStreamGetProperty(stream(s), property, value, &size) == ONI_STATUS_OK;
    }
    bool setBoolProperty(Stream s, int property, bool value) override
    {
        OniBool v = value ? TRUE : FALSE;
        return oniStreamSetProperty(stream(s), property, &v, sizeof(v)) == ONI_STATUS_OK;
    }

    bool waitForAnyStream(const std::vector<Stream>& streams, int* readyIndex, int timeoutMsecs) override
    {
        // Copied in the same order, so readyIndex is also a position in `streams`. The result is
        // false on a timeout as well as on an error.
        std::vector<OniStreamHandle> handles;
        for (Stream s : streams)
            handles.push_back(stream(s));
        return oniWaitForAnyStream(handles.data(), int(handles.size()), readyIndex, timeoutMsecs) == ONI_STATUS_OK;
    }
    FramePtr readFrame(Stream s) override
    {
        OniFrame* frame = nullptr;
        if (oniStreamReadFrame(stream(s), &frame) != ONI_STATUS_OK || !frame)
            return nullptr;
        // The view points into the runtime's frame; no pixels are copied.
        auto* view = new Frame{frame->data, frame->dataSize, frame->width, frame->height,
                               int(frame->videoMode.pixelFormat)};
        // When the last holder lets go, the runtime's frame is released first and the view deleted
        // after it. Keeping the pointer is therefore what keeps `data` readable.
        return FramePtr(view, [frame](const Frame* f) {
            oniFrameRelease(frame);
            delete f;
        });
    }

    bool worldToDepth(Stream s, float x, float y, float z, float* dx, float* dy, float* dz) override
    {
        return oniCoordinateConverterWorldToDepth(stream(s), x, y, z, dx, dy, dz) == ONI_STATUS_OK;
    }
    bool depthToWorld(Stream s, float dx, float dy, float dz, float* x, float* y, float* z) override
    {
        return oniCoordinateConverterDepthToWorld(stream(s), dx, dy, dz, x, y, z) == ONI_STATUS_OK;
    }
    bool depthToColor(Stream d, Stream c, int dx, int dy, uint16_t dz, int* cx, int* cy) override
    {
        return oniCoordinateConverterDepthToColor(stream(d), stream(c), dx, dy, dz, cx, cy) == ONI_STATUS_OK;
    }

private:
    // Static, because the C callback type has no object parameter; the cookie is the `this` given
    // at registration.
    static void ONI_CALLBACK_TYPE onConnected(const OniDeviceInfo* info, void* cookie)
    {
        static_cast<SystemOpenni2*>(cookie)->dispatch(&DeviceCallbacks::connected, *info);
    }
    static void ONI_CALLBACK_TYPE onDisconnected(const OniDeviceInfo* info, void* cookie)
    {
        static_cast<SystemOpenni2*>(cookie)->dispatch(&DeviceCallbacks::disconnected, *info);
    }
    // Repeats the pattern of dispatch(), whose member pointer type has no room for the extra state
    // argument.
    static void ONI_CALLBACK_TYPE onStateChanged(const OniDeviceInfo* info, OniDeviceState state, void* cookie)
    {
        auto* self = static_cast<SystemOpenni2*>(cookie);
        std::function<void(const DeviceInfo&, int)> callback;
        {
            std::lock_guard<std::mutex> lock(self->m_callbackMutex);
            callback = self->m_callbacks.stateChanged;
        }
        if (callback)
            callback(toDeviceInfo(*info), int(state));
    }
    // `member` selects connected or disconnected. The function is copied under the mutex and
    // called outside it: Openni2Driver's constructor holds its own mutex while registering here,
    // and its callbacks lock that mutex too, so calling with m_callbackMutex held would take the
    // two locks in opposite orders and could deadlock.
    void dispatch(std::function<void(const DeviceInfo&)> DeviceCallbacks::*member, const OniDeviceInfo& info)
    {
        std::function<void(const DeviceInfo&)> callback;
        {
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            callback = m_callbacks.*member;
        }
        // Empty when the set was cleared or has no such function; calling it then would throw.
        if (callback)
            callback(toDeviceInfo(info));
    }

    // Guards m_callbacks and m_handle.
    std::mutex m_callbackMutex;
    DeviceCallbacks m_callbacks;
    OniCallbackHandle m_handle = nullptr;
};

} // namespace

Openni2Api& Openni2Api::system()
{
    // Built on the first call and shared by all users, including its single callback set: a second
    // driver on this instance would replace the callbacks of the first.
    static SystemOpenni2 instance;
    return instance;
}

// Returns string literals, so nothing has to be freed and the pointer stays valid; numbers outside
// the enum are accepted.
const char* Openni2Api::pixelFormatName(int pixelFormat)
{
    switch (pixelFormat) {
    case Depth1mm: return "1 mm";
    case Depth100um: return "100 um";
    case Shift9_2: return "Shifts 9.2";
    case Shift9_3: return "Shifts 9.3";
    case Rgb888: return "RGB 888";
    case Yuv422: return "YUV 422";
    case Gray8: return "Grayscale 8-bit";
    case Gray16: return "Grayscale 16-bit";
    case Jpeg: return "JPEG";
    default: return "Unknown";
    }
}

} // namespace ntk
