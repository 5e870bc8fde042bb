#include "driver/control/ControlRequests.h"

#include "driver/control/CalibrationText.h"
#include "driver/control/ControlClient.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"

#include <cmath>
#include <functional>
#include <string>

using namespace bv::control;

namespace {

using Answer = std::shared_ptr<PendingResponse>;

// Largest preset number of the depth engine.
constexpr std::uint32_t kMaxDpePreset = 7;
// Frame chunks per USB frame with and without chunking.
constexpr std::uint16_t kChunkedFrames = 4;

struct Builder
{
    capnp::MallocMessageBuilder message{kFirstSegmentWords};
    Request::Builder request = message.initRoot<Request>();
    Builder() { request.setId(newRequestId()); }
    Request::Msg::Builder msg() { return request.getMsg(); }
};

KCStatus send(Builder& b, Answer* answer = nullptr, bool wait = true)
{
    return sendMsgWithRawPayload(b.message, nullptr, 0, answer, wait);
}

bool streamSourceOf(std::uint32_t type, StreamSource* out)
{
    static constexpr StreamSource kSources[] = {StreamSource::VISIBLE, StreamSource::IR_LEFT,
                                                StreamSource::IR_RIGHT, StreamSource::IR_BOTH,
                                                StreamSource::DEPTH};
    if (type > 4)
        return false;
    *out = kSources[type];
    return true;
}

bool componentOf(std::uint32_t type, Component* out)
{
    static constexpr Component kComponents[] = {Component::VISIBLE, Component::IR_LEFT,
                                                Component::IR_RIGHT, Component::IR_BOTH,
                                                Component::DEPTH};
    if (type > 4)
        return false;
    *out = kComponents[type];
    return true;
}

// Driver build type to the protocol's and back.
BuildType buildTypeOut(std::uint32_t type)
{
    switch (type)
    {
    case 0: return BuildType::RELEASE;
    case 1: return BuildType::BETA;
    case 3: return BuildType::RC;
    default: return BuildType::DEV;
    }
}

std::uint32_t buildTypeIn(BuildType type)
{
    switch (type)
    {
    case BuildType::RELEASE: return 0;
    case BuildType::BETA: return 1;
    case BuildType::RC: return 3;
    default: return 2;
    }
}

// Driver frame format (1 to 8) to the protocol's; others log and give monochrome10.
FrameFormat getStreamFormat(std::uint32_t format)
{
    static constexpr FrameFormat kFormats[] = {
        FrameFormat::IR8,         FrameFormat::IR10,       FrameFormat::DISPARITY16,
        FrameFormat::RGB565,      FrameFormat::RGB888,     FrameFormat::BAYER_BGGR,
        FrameFormat::MONOCHROME8, FrameFormat::MONOCHROME10};
    if (format < 1 || format > 8)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Invalid format: %d\n", int(format));
        return FrameFormat::MONOCHROME10;
    }
    return kFormats[format - 1];
}

std::uint32_t convertFrameFormat(std::uint16_t format)
{
    // Protocol order: ir8, ir10, disparity16, monochrome8, monochrome10, rgb565, bayerBggr, rgb888.
    static constexpr std::uint32_t kDriver[] = {1, 2, 3, 7, 8, 4, 6, 5};
    if (format >= 8)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Invalid FrameFormat %d\n", int(format));
        return 0;
    }
    return kDriver[format];
}

// Reads an answer; content that does not fit the expected member (kj::Exception) is an error.
template <typename F>
KCStatus readAnswer(F&& read)
{
    try
    {
        return read();
    }
    catch (const kj::Exception& e)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Unreadable answer: %s\n", e.getDescription().cStr());
        return KCStatus_Error;
    }
}

using SettingBuilder = std::function<void(ComponentSetting::Builder)>;
using SettingReader = std::function<void(ComponentSetting::Reader)>;

KCStatus sendComponentSetting(std::uint32_t type, bool write, const SettingBuilder& build,
                              const SettingReader& read)
{
    Component component;
    if (!componentOf(type, &component))
        return KCStatus_InvalidParameter;
    Builder b;
    auto setting = b.msg().initComponentSetting();
    setting.setComponent(component);
    setting.setWriteFlag(write);
    build(setting);
    Answer answer;
    const KCStatus status = send(b, read ? &answer : nullptr);
    if (status == KCStatus_Success && read)
        return readAnswer([&] {
            read(answer->response().getMsg().getComponentSetting());
            return KCStatus_Success;
        });
    return status;
}

void setVersion(Version::Builder v, std::uint32_t major, std::uint32_t minor,
                std::uint32_t revision, std::uint32_t build, std::uint32_t type)
{
    v.setMajor(static_cast<std::uint16_t>(major));
    v.setMinor(static_cast<std::uint16_t>(minor));
    v.setRevision(static_cast<std::uint16_t>(revision));
    v.setBuild(static_cast<std::uint16_t>(build));
    v.setType(buildTypeOut(type));
}

std::uint64_t wallClockNs()
{
    std::uint32_t sec = 0, usec = 0;
    OS_LYRG_getUsecTime(&sec, &usec);
    return std::uint64_t(sec) * 1000000000ull + std::uint64_t(usec) * 1000ull;
}

void fillRoi(ROI::Builder roi, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h)
{
    roi.setX(x);
    roi.setY(y);
    roi.setW(w);
    roi.setH(h);
}

} // namespace

KCStatus KelvoraCoreClient_CheckCompatibility(KCVersionCompatibility* v)
{
    if (!v)
        return KCStatus_InvalidParameter;
    LOGG_PRINT(LOG_DEBUG_E, 0, "Set driver Version: %u.%u.%u.%u-%u\n", v->driverMajor,
               v->driverMinor, v->driverRevision, v->driverBuild, v->driverBuildType);
    Builder b;
    auto versions = b.msg().initCheckCompatibility();
    setVersion(versions.initVersionDriver(), v->driverMajor, v->driverMinor, v->driverRevision,
               v->driverBuild, v->driverBuildType);
    Answer answer;
    const KCStatus status = send(b, &answer);
    if (status == KCStatus_DriverObsolete)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Device reported [%s]\n", KelvoraCore_StatusName(status));
        return status;
    }
    if (status == KCStatus_NotSupported)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "CheckCompatibility() is %s by the device\n",
                   KelvoraCore_StatusName(status));
        return KCStatus_Success;
    }
    if (status != KCStatus_Success)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "sendMsg() failed for CheckCompatibility(): %s\n",
                   KelvoraCore_StatusName(status));
        return status;
    }
    const auto msg = answer->response().getMsg();
    if (msg.which() != Response::Msg::COMPATIBLE_VERSIONS)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Response::Msg is not COMPATIBLE_VERSIONS - which()=%d\n",
                   int(msg.which()));
        return KCStatus_Success;
    }
    const KCStatus read = readAnswer([&] {
        const auto fw = msg.getCompatibleVersions().getVersionFW();
        v->fwMajor = fw.getMajor();
        v->fwMinor = fw.getMinor();
        v->fwRevision = fw.getRevision();
        v->fwBuild = fw.getBuild();
        v->fwBuildType = buildTypeIn(fw.getType());
        return KCStatus_Success;
    });
    if (read != KCStatus_Success)
        return read;
    LOGG_PRINT(LOG_DEBUG_E, 0, "Response - F/W Version: %u.%u.%u.%u-%u\n", v->fwMajor, v->fwMinor,
               v->fwRevision, v->fwBuild, v->fwBuildType);
    LOGG_PRINT(LOG_DEBUG_E, 0, "Response - Driver Version: %u.%u.%u.%u-%u\n", v->driverMajor,
               v->driverMinor, v->driverRevision, v->driverBuild, v->driverBuildType);
    return KCStatus_Success;
}

KCStatus KelvoraCoreClient_GetDeviceInfo(KCDeviceInfo* info, std::uint32_t* variant)
{
    Builder b;
    b.msg().setGetDevInfo();
    Answer answer;
    const KCStatus status = send(b, &answer);
    if (status != KCStatus_Success)
        return status;
    return readAnswer([&] {
    auto& copy = replaceDeviceInfoCopy();
    copy.setRoot(answer->response().getMsg().getDevInfo());
    const auto d = copy.getRoot<DeviceInfo>().asReader();
    if (variant)
        *variant = d.getVariant();
    if (info)
    {
        const auto color = static_cast<std::uint32_t>(d.getColor());
        info->birthday = d.getBirthday();
        info->color = color >= 1 && color <= 4 ? color : 0;
        info->usbSpeed = d.getUsbSpeed();
        const auto fw = d.getFwVer();
        info->fwMajor = fw.getMajor();
        info->fwMinor = fw.getMinor();
        info->fwRevision = fw.getRevision();
        info->fwBuild = fw.getBuild();
        info->fwBuildType = buildTypeIn(fw.getType());
        info->name = d.getName().cStr();
        info->serial = d.getSerial().cStr();
        info->model = d.getModel().cStr();
        info->hwName = d.getHwName().cStr();
        info->manufacturer = d.getManufacturer().cStr();
        info->credential = d.getCredential().cStr();
        info->hasBattery = d.getHasBattery();
        info->ledsDisabled = d.getDisableLeds();
        info->laserModel = d.getLaserModel();
        info->irCamModel = d.getIrCamModel();
        info->irCamType = d.getIrCamType();
        info->visCamModel = d.getVisCamModel();
        info->visCamType = d.getVisCamType();
    }
    return KCStatus_Success;
    });
}

KCStatus KelvoraCoreClient_GetDeviceFeatures(KCDeviceFeatures* features)
{
    if (!features)
        return KCStatus_InvalidParameter;
    Builder b;
    b.msg().setGetDeviceFeatures();
    Answer answer;
    const KCStatus status = send(b, &answer);
    if (status != KCStatus_Success)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "sendMsg() failed -- setGetDeviceFeatures()\n");
        return status;
    }
    const auto msg = answer->response().getMsg();
    if (msg.which() != Response::Msg::DEVICE_FEATURES)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Response::Msg is not DEVICE_FEATURES - which()=%d\n",
                   int(msg.which()));
        return KCStatus_NotSupported;
    }
    const auto f = msg.getDeviceFeatures();
    features->powerSaving = f.getPowerSaving();
    features->aggregateInu = f.getAggregateInu();
    features->capnpPacking = f.getCapnpPacking();
    features->capnpLZ4 = f.getCapnpLZ4();
    LOGG_PRINT(LOG_INFO_E, 0, "powerSaving=%d, aggregateInu=%d, capnpPacking=%d, capnpLZ4=%d\n",
               int(features->powerSaving), int(features->aggregateInu),
               int(features->capnpPacking), int(features->capnpLZ4));
    return KCStatus_Success;
}

KCStatus KelvoraCoreClient_SetDeviceFeatures(const KCDeviceFeatures& features)
{
    Builder b;
    auto f = b.msg().initSetDeviceFeatures();
    f.setPowerSaving(features.powerSaving != 0);
    f.setAggregateInu(features.aggregateInu != 0);
    f.setCapnpPacking(features.capnpPacking != 0);
    f.setCapnpLZ4(features.capnpLZ4 != 0);
    LOGG_PRINT(LOG_DEBUG_E, 0, "powerSaving=%d, aggregateInu=%d, capnpPacking=%d, capnpLZ4=%d\n",
               int(features.powerSaving), int(features.aggregateInu), int(features.capnpPacking),
               int(features.capnpLZ4));
    return send(b);
}

KCStatus KelvoraCoreClient_GetCalibration(KCCalibration* calibration)
{
    if (!calibration)
        return KCStatus_InvalidParameter;
    Builder b;
    auto cal = b.msg().initCalibrate();
    cal.setAction(Calibrate::Action::RETRIEVE);
    cal.setDevice();
    Answer answer;
    const KCStatus status = send(b, &answer);
    if (status != KCStatus_Success)
        return status;
    std::string text;
    const KCStatus read = readAnswer([&] {
        const auto bytes = answer->response().getMsg().getDeviceCalibration();
        text.assign(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
        return KCStatus_Success;
    });
    if (read != KCStatus_Success)
        return read;
    return KCCalibrationParser_ParseString(text.c_str(), calibration);
}

KCStatus KelvoraCoreClient_GetPowerReport(KCPowerReport* report)
{
    if (!report)
        return KCStatus_InvalidParameter;
    Builder b;
    b.msg().initPowerReport();
    Answer answer;
    const KCStatus status = send(b, &answer);
    if (status != KCStatus_Success)
        return status;
    return readAnswer([&] {
    const auto p = answer->response().getMsg().getPowerReport();
    report->values[0] = p.getCore().getTemp();
    report->values[1] = p.getVbus().getMV();
    report->values[2] = p.getBattPercent();
    report->values[3] = p.getBattery().getMV();
    report->values[4] = p.getBattery().getMA();
    report->values[5] = p.getHost().getMV();
    report->values[6] = p.getHost().getMA();
    report->values[7] = p.getLaser().getTemp();
    return KCStatus_Success;
    });
}

KCStatus KelvoraCoreClient_GetSupportedFormats(std::uint32_t streamType, std::uint32_t* formats,
                                               std::uint32_t* count)
{
    StreamSource source;
    if (!formats || !count || !streamSourceOf(streamType, &source))
        return KCStatus_InvalidParameter;
    Builder b;
    b.msg().setSupportedFormats(source);
    Answer answer;
    const KCStatus status = send(b, &answer);
    if (status != KCStatus_Success)
    {
        LOGG_PRINT(LOG_DEBUG_E, 0, "sendMsg(message, &rspData) failed! (*maxFmts=%d)\n", int(*count));
        return status;
    }
    return readAnswer([&] {
    const auto list = answer->response().getMsg().getSupportedFormats().getFormats();
    if (*count < list.size())
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Too many formats! (%d, %d)\n", int(*count), int(list.size()));
        return KCStatus_Error;
    }
    std::uint32_t n = 0;
    for (auto format : list)
    {
        const std::uint32_t converted = convertFrameFormat(static_cast<std::uint16_t>(format));
        if (streamType == 0 && converted == 4)
            continue; // the visible stream cannot deliver rgb565
        formats[n++] = converted;
    }
    *count = n;
    return KCStatus_Success;
    });
}

KCStatus KelvoraCoreClient_LoadConfig(const KelvoraCoreClientStreamConfig& cfg)
{
    if (cfg.irResolution > 3)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Unsupported IR resolution: %d\n", int(cfg.irResolution));
        return KCStatus_NotSupported;
    }
    if (cfg.depthResolution > 3)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Unsupported depth resolution: %d\n", int(cfg.depthResolution));
        return KCStatus_NotSupported;
    }
    if (cfg.visibleResolution > 1)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Unsupported visible resolution: %d\n", int(cfg.visibleResolution));
        return KCStatus_NotSupported;
    }
    if (cfg.dpePreset > kMaxDpePreset)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Unsupported DPE preset: %d\n", int(cfg.dpePreset));
        return KCStatus_NotSupported;
    }
    if (cfg.dpeRegisterCount > kMaxDpeRegisters)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Too many DPE registers: %u\n", unsigned(cfg.dpeRegisterCount));
        return KCStatus_InvalidParameter;
    }
    const bool hasIr = cfg.irResolution != 0;
    const bool hasDepth = cfg.depthResolution != 0;
    if (hasIr && hasDepth && !(cfg.irFps == cfg.depthFps))
    {
        LOGG_PRINT(LOG_WARN_E, 0,
                   "Invalid configuration: Cannot stream IR and Depth at different rates\n");
        return KCStatus_InvalidConfiguration;
    }

    Builder b;
    auto nu = b.msg().initStreamingCfg().initNu3000();
    const std::uint16_t chunks = cfg.frameChunking ? kChunkedFrames : 1;
    if (hasIr)
    {
        auto ir = nu.initIr();
        ir.setChunks(chunks);
        ir.setFrameFormat(getStreamFormat(cfg.irFormat));
        nu.setIrFps(cfg.irFps);
        ir.setSrc(cfg.irSensor == 1   ? StreamSource::IR_LEFT
                  : cfg.irSensor == 2 ? StreamSource::IR_RIGHT
                                      : StreamSource::IR_BOTH);
    }
    if (hasDepth)
    {
        auto depth = nu.initDepth();
        depth.setChunks(chunks);
        depth.setFrameFormat(getStreamFormat(cfg.depthFormat));
        nu.setIrFps(cfg.depthFps);
        depth.setSrc(StreamSource::DEPTH);
    }
    if (cfg.visibleResolution != 0)
    {
        auto vis = nu.initVis();
        vis.setChunks(chunks);
        vis.setFrameFormat(getStreamFormat(cfg.visibleFormat));
        nu.setVisFps(cfg.visibleFps);
        vis.setSrc(StreamSource::VISIBLE);
    }
    nu.setDsr(!cfg.noDsr);
    nu.setIb(!cfg.noIb);
    nu.setHybrid(cfg.hybrid != 0);
    nu.setDualdepth(cfg.dualDepth != 0);
    nu.setPunishment(cfg.punishment);
    nu.setIrVga(cfg.irResolution == 2);

    const char* resolution = "VGA";
    bool decimated = true;
    bool qvga = false;
    if (cfg.depthResolution == 1)
    {
        resolution = "Full";
        decimated = false;
    }
    else if (cfg.depthResolution == 3)
    {
        resolution = "QVGA (or VGA if QVGA is not supported)";
        qvga = true;
    }
    nu.setDepthQVGA(qvga);
    nu.setDecimated(decimated);
    LOGG_PRINT(LOG_INFO_E, 0, "Setting depth resolution to %s (decimFactor=%u)\n", resolution,
               unsigned(decimated));

    auto dpe = nu.initDpeRegisters();
    if (cfg.dpeRegisterCount > 0)
    {
        auto pairs = dpe.initDpeRegSettings(cfg.dpeRegisterCount);
        for (std::uint32_t i = 0; i < cfg.dpeRegisterCount; ++i)
        {
            pairs[i].setRegAddr(cfg.dpeRegisters[i].address);
            pairs[i].setRegVal(cfg.dpeRegisters[i].value);
        }
    }
    else
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Response: cfg->dpeRegisters.numRegs=%u\n",
                   unsigned(cfg.dpeRegisterCount));
    }
    // Preset 6 is sent as optimizationOff: the firmware's optimizationOn is not used.
    const std::uint32_t preset = cfg.dpePreset == 6 ? 5 : cfg.dpePreset;
    nu.setDpePreset(static_cast<InuDpePreset>(preset));
    auto ae = nu.initIrAutoExp();
    ae.setMode(AutoExpMode::DISABLED);
    fillRoi(ae.initRoi(), cfg.irAeX, cfg.irAeY, cfg.irAeWidth, cfg.irAeHeight);

    LOGG_PRINT(LOG_INFO_E, 0, "Sending load config request\n");
    return send(b);
}

KCStatus KelvoraCoreClient_SetAutoExposureConfig(const KCAutoExposureConfig& config)
{
    Builder b;
    auto ae = b.msg().initAutoExposureCfg();
    ae.setMode(config.mode == 1   ? AutoExpMode::ONE_SHOT
               : config.mode == 2 ? AutoExpMode::CONTINUOUS
                                  : AutoExpMode::DISABLED);
    fillRoi(ae.initRoi(), config.x, config.y, config.width, config.height);
    ae.setTarget(config.target);
    ae.setLpf(config.lowPass);
    ae.setDeadzone(config.deadZone);
    ae.setMaxChange(config.maxChange);
    return send(b);
}

KCStatus KelvoraCoreClient_SetTwistCompensation(std::uint32_t mode)
{
    if (mode != 0 && mode != 2)
        return KCStatus_NotSupported;
    Builder b;
    b.msg().initTwistCompCfg().setMode(mode == 0 ? TwistCompCfg::Mode::OFF
                                                 : TwistCompCfg::Mode::CONTINUOUS);
    return send(b);
}

KCStatus KelvoraCoreClient_SetMode(std::uint32_t mode)
{
    static constexpr DeviceMode kModes[] = {DeviceMode::NORMAL, DeviceMode::WARM_REBOOT,
                                            DeviceMode::RECOVERY, DeviceMode::LOW_POWER};
    if (mode > 3)
        return KCStatus_InvalidParameter;
    Builder b;
    b.msg().initSetMode().setMode(kModes[mode]);
    // The firmware restarts on a warm reboot without answering.
    const KCStatus status = send(b, nullptr, mode != 1);
    return status == KCStatus_DeviceNotReady ? KCStatus_Success : status;
}

KCStatus KelvoraCoreClient_SaveCameraOffsets()
{
    Builder b;
    b.msg().initSaveCameraOffsets().setTs(wallClockNs());
    return send(b);
}

KCStatus KelvoraCoreClient_SetComponentSetting(float laserPowerOutput)
{
    Builder b;
    auto setting = b.msg().initComponentSetting();
    setting.setComponent(Component::LASER);
    setting.setWriteFlag(true);
    setting.setPowerOutput(laserPowerOutput);
    return send(b);
}

// ---- The component-setting family ----

namespace {

KCStatus getGain(std::uint32_t type, bool digital, float* value)
{
    if (!value)
        return KCStatus_InvalidParameter;
    return sendComponentSetting(
        type, false,
        [&](ComponentSetting::Builder s) {
            auto list = digital ? s.initDigitalGain(1) : s.initAnalogGain(1);
            list[0].setChan(Channel::GLOBAL);
            list[0].setValue(0.0f);
        },
        [&](ComponentSetting::Reader s) {
            const auto list = digital ? s.getDigitalGain() : s.getAnalogGain();
            *value = list.size() > 0 ? list[0].getValue() : std::nanf("");
        });
}

template <typename T, typename Get>
KCStatus getValue(std::uint32_t type, T* value, const std::function<void(ComponentSetting::Builder)>& select, Get get)
{
    if (!value)
        return KCStatus_InvalidParameter;
    return sendComponentSetting(type, false, select,
                                [&](ComponentSetting::Reader s) { *value = get(s); });
}

} // namespace

KCStatus KelvoraCoreClient_GetAnalogGain(std::uint32_t type, float* value)
{
    return getGain(type, false, value);
}

KCStatus KelvoraCoreClient_SetAnalogGain(std::uint32_t type, float value)
{
    return sendComponentSetting(
        type, true,
        [&](ComponentSetting::Builder s) {
            auto list = s.initAnalogGain(1);
            list[0].setChan(Channel::GLOBAL);
            list[0].setValue(value);
        },
        nullptr);
}

KCStatus KelvoraCoreClient_GetDigitalGain(std::uint32_t type, float* value)
{
    return getGain(type, true, value);
}

KCStatus KelvoraCoreClient_SetDigitalGain(std::uint32_t type, const std::uint32_t* channels,
                                          const float* values, std::uint32_t count)
{
    if (count > 0 && (!channels || !values))
        return KCStatus_InvalidParameter;
    return sendComponentSetting(
        type, true,
        [&](ComponentSetting::Builder s) {
            auto list = s.initDigitalGain(count);
            for (std::uint32_t i = 0; i < count; ++i)
            {
                list[i].setChan(channels[i] <= 3 ? static_cast<Channel>(channels[i])
                                                 : static_cast<Channel>(65535));
                list[i].setValue(values[i]);
            }
        },
        nullptr);
}

KCStatus KelvoraCoreClient_GetExposure(std::uint32_t type, float* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setExposure(0); },
                    [](ComponentSetting::Reader s) { return s.getExposure(); });
}

KCStatus KelvoraCoreClient_SetExposure(std::uint32_t type, float value)
{
    return sendComponentSetting(type, true, [&](ComponentSetting::Builder s) { s.setExposure(value); },
                                nullptr);
}

KCStatus KelvoraCoreClient_SetDelay(std::int32_t microseconds)
{
    return sendComponentSetting(
        3, true, [&](ComponentSetting::Builder s) { s.setDelay(static_cast<float>(microseconds)); },
        nullptr);
}

KCStatus KelvoraCoreClient_GetXOffset(std::uint32_t type, std::int16_t* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setXOffset(0); },
                    [](ComponentSetting::Reader s) { return s.getXOffset(); });
}

KCStatus KelvoraCoreClient_SetXOffset(std::uint32_t type, std::int16_t value)
{
    return sendComponentSetting(type, true, [&](ComponentSetting::Builder s) { s.setXOffset(value); },
                                nullptr);
}

KCStatus KelvoraCoreClient_GetYOffset(std::uint32_t type, std::int16_t* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setYOffset(0); },
                    [](ComponentSetting::Reader s) { return s.getYOffset(); });
}

KCStatus KelvoraCoreClient_SetYOffset(std::uint32_t type, std::int16_t value)
{
    return sendComponentSetting(type, true, [&](ComponentSetting::Builder s) { s.setYOffset(value); },
                                nullptr);
}

KCStatus KelvoraCoreClient_GetFps(std::uint32_t type, float* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setFps(0); },
                    [](ComponentSetting::Reader s) { return s.getFps(); });
}

KCStatus KelvoraCoreClient_SetFps(std::uint32_t type, float value)
{
    return sendComponentSetting(type, true, [&](ComponentSetting::Builder s) { s.setFps(value); },
                                nullptr);
}

namespace {

KCStatus getPair(bool window, std::uint16_t* v1, std::uint16_t* v2)
{
    if (!v1 || !v2)
        return KCStatus_InvalidParameter;
    return sendComponentSetting(
        4, false,
        [&](ComponentSetting::Builder s) {
            if (window)
                s.initMatchingWindow();
            else
                s.initDisparityRange();
        },
        [&](ComponentSetting::Reader s) {
            const auto pair = window ? s.getMatchingWindow() : s.getDisparityRange();
            *v1 = pair.getV1();
            *v2 = pair.getV2();
        });
}

KCStatus setPair(bool window, std::uint16_t v1, std::uint16_t v2)
{
    return sendComponentSetting(
        4, true,
        [&](ComponentSetting::Builder s) {
            auto pair = window ? s.initMatchingWindow() : s.initDisparityRange();
            pair.setV1(v1);
            pair.setV2(v2);
        },
        nullptr);
}

} // namespace

KCStatus KelvoraCoreClient_GetMatchingWindow(std::uint16_t* v1, std::uint16_t* v2)
{
    return getPair(true, v1, v2);
}

KCStatus KelvoraCoreClient_SetMatchingWindow(std::uint16_t v1, std::uint16_t v2)
{
    return setPair(true, v1, v2);
}

KCStatus KelvoraCoreClient_GetDisparityRange(std::uint16_t* v1, std::uint16_t* v2)
{
    return getPair(false, v1, v2);
}

KCStatus KelvoraCoreClient_SetDisparityRange(std::uint16_t v1, std::uint16_t v2)
{
    return setPair(false, v1, v2);
}

KCStatus KelvoraCoreClient_GetSubpixYOffset(std::uint32_t type, float* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setSubpixYOffset(0); },
                    [](ComponentSetting::Reader s) { return s.getSubpixYOffset(); });
}

KCStatus KelvoraCoreClient_SetSubpixYOffset(std::uint32_t type, float value)
{
    return sendComponentSetting(
        type, true, [&](ComponentSetting::Builder s) { s.setSubpixYOffset(value); }, nullptr);
}

KCStatus KelvoraCoreClient_GetBlc(std::uint32_t type, bool* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setBlc(false); },
                    [](ComponentSetting::Reader s) { return s.getBlc(); });
}

KCStatus KelvoraCoreClient_SetBlc(std::uint32_t type, bool value)
{
    return sendComponentSetting(type, true, [&](ComponentSetting::Builder s) { s.setBlc(value); },
                                nullptr);
}

KCStatus KelvoraCoreClient_GetGamma(std::uint32_t type, float* value)
{
    return getValue(type, value, [](ComponentSetting::Builder s) { s.setGamma(0); },
                    [](ComponentSetting::Reader s) { return s.getGamma(); });
}

KCStatus KelvoraCoreClient_SetGamma(std::uint32_t type, float value)
{
    return sendComponentSetting(type, true, [&](ComponentSetting::Builder s) { s.setGamma(value); },
                                nullptr);
}

KCStatus KelvoraCoreClient_ApplyWhiteBalance(std::uint32_t type)
{
    return sendComponentSetting(type, true, [](ComponentSetting::Builder s) { s.setApplyWb(); },
                                nullptr);
}
