// The headset calibration manager: the built-in transforms of the headset models, and loading
// per-sensor calibration files from a documents folder of the test's own. The manager is one
// object for the whole process, so every test loads serials of its own.

#include <KV/ViveCalibrationManager.h>

#include <kvtest/ScratchHome.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace {

using KV::Matrix4;
using Manager = KV::ViveCalibrationManager;

constexpr float kPi = 3.14159265f;

Matrix4 transform(float tx, float ty, float tz, float ax, float ay, float az)
{
    return Matrix4::identity().translated(tx, ty, tz).rotated(KV::Vector3<float>{ax, ay, az});
}

void expectNear(const Matrix4& actual, const Matrix4& expected)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], 1e-5f) << "element " << i;
}

TEST(ViveCalibrationDefaults, ModelsHaveTheirTransformsOthersNaN)
{
    expectNear(Manager::defaultLhDriverRefFromHead(Manager::HmdTypeVive),
               transform(-0.0085f, -0.005f, -0.0715f, kPi, 0, 0));
    expectNear(Manager::defaultLhDriverRefFromHead(Manager::HmdTypeVivePro),
               transform(-0.0135f, -0.019f, -0.0667f, kPi, 0, kPi));
    expectNear(Manager::defaultLhDriverRefFromHead(Manager::HmdTypeIndex, true),
               transform(0.037f, 0.0533f, -0.053f, kPi, 0, -kPi / 2));
    const Matrix4 other = Manager::defaultLhDriverRefFromHead(Manager::HmdType(3));
    for (float v : other.m)
        EXPECT_TRUE(std::isnan(v));
    // The first Vive's head transform: z turned over, so a point 1 m ahead of the head lies
    // behind the driver's reference.
    const KV::Vector3<float> ahead =
        Manager::defaultLhDriverRefFromHead(Manager::HmdTypeVive) * KV::Vector3<float>{0, 0, 1};
    EXPECT_NEAR(ahead.z, -1.0715f, 1e-5f);

    expectNear(Manager::defaultBvRawRefCamFromLhDriverRef(false), Matrix4::identity());
    const KV::Vector3<float> x =
        Manager::defaultBvRawRefCamFromLhDriverRef(true) * KV::Vector3<float>{1, 0, 0};
    EXPECT_NEAR(x.x, -1.0f, 1e-6f);
    EXPECT_NEAR(x.y, 0.0f, 1e-6f);
}

class ViveCalibrationFiles : public testing::Test
{
protected:
    void writePrimary(const std::string& serial, const std::string& text) const
    {
        m_home.writeDocument("sensorsFromLighthouse-" + serial + "-benchrig.json", text);
    }
    void writeFactory(const std::string& serial, const std::string& text) const
    {
        m_home.writeDocument("sensorsFromLighthouse-" + serial + "-factory.json", text);
    }
    std::filesystem::path primary(const std::string& serial) const
    {
        return m_home.documents() / ("sensorsFromLighthouse-" + serial + "-benchrig.json");
    }

    kvtest::ScratchHome m_home{"vive_calibration_home"};
};

TEST_F(ViveCalibrationFiles, TranslationAndRotationStoreTheInverseAndLoadOnce)
{
    writePrimary("VC-A", R"({"VC-A": {"translation": [0.1, -0.2, 0.3], "rotation": [0, 0, 0],
                                      "viveModel": "VivePro"}})");
    ASSERT_TRUE(Manager::tryLoadViveCalibration("VC-A"));
    EXPECT_TRUE(Manager::sensorFromLighthouseTransformIsCalibrated());
    expectNear(Manager::calibratedBvRawRefCamFromLhDriverRef(),
               Matrix4::identity().translated(-0.1f, 0.2f, -0.3f));
    // No head transform in the entry and no factory file: the model's default ("VivePro" is
    // model 1 whatever its letter case).
    expectNear(Manager::calibratedLhDriverRefFromHead(),
               Manager::defaultLhDriverRefFromHead(Manager::HmdTypeVivePro));

    // The serial loaded last is not read again.
    std::filesystem::remove(primary("VC-A"));
    EXPECT_TRUE(Manager::tryLoadViveCalibration("VC-A"));
}

TEST_F(ViveCalibrationFiles, SixNumberTransformsAndTheFactoryHeadTransform)
{
    writePrimary("VC-B", R"({"VC-B": {"bvRawRefCamFromLighthouseDriverRef": [0, 0, 90, 1, 2, 3],
                                      "viveModel": "htc"}})");
    writeFactory("VC-B", R"({"VC-B": {"lighthouseDriverRefFromHead": [180, 0, 0, 0.5, 0, 0]}})");
    ASSERT_TRUE(Manager::tryLoadViveCalibration("VC-B"));
    expectNear(Manager::calibratedBvRawRefCamFromLhDriverRef(), transform(1, 2, 3, 0, 0, kPi / 2));
    expectNear(Manager::calibratedLhDriverRefFromHead(), transform(0.5f, 0, 0, kPi, 0, 0));

    // The factory file alone serves as the calibration, its entry's own head transform or the
    // default of its model (an unknown name is model 0).
    writeFactory("VC-C", R"({"VC-C": {"bvRawRefCamFromLighthouseDriverRef": [0, 0, 0, 0, 0, 1],
                                      "viveModel": "Index"}})");
    ASSERT_TRUE(Manager::tryLoadViveCalibration("VC-C"));
    expectNear(Manager::calibratedLhDriverRefFromHead(),
               Manager::defaultLhDriverRefFromHead(Manager::HmdTypeIndex));
}

TEST_F(ViveCalibrationFiles, FailedLoadsKeepThePreviousCalibrationWhole)
{
    writePrimary("VC-OK", R"({"VC-OK": {"bvRawRefCamFromLighthouseDriverRef": [0, 0, 0, 7, 8, 9],
                                        "lighthouseDriverRefFromHead": [0, 0, 0, 1, 1, 1],
                                        "viveModel": "index"}})");
    ASSERT_TRUE(Manager::tryLoadViveCalibration("VC-OK"));
    const Matrix4 rawRef = Manager::calibratedBvRawRefCamFromLhDriverRef();
    const Matrix4 head = Manager::calibratedLhDriverRefFromHead();

    struct Case {
        const char* serial;
        const char* primary; // null: no file
        const char* factory;
        const char* logged;
    };
    const Case cases[] = {
        {"VC-NONE", nullptr, nullptr, "file not found"},
        {"VC-TEXT", "not json", nullptr, "Invalid sensorsFromLighthouse calibration file"},
        {"VC-MISS", R"({"other": {}})", nullptr, "no calibration found for sensor serial: VC-MISS"},
        // The raw transform would be replaced before the missing model fails the load.
        {"VC-NOMODEL", R"({"VC-NOMODEL": {"translation": [1, 1, 1], "rotation": [0, 0, 0]}})",
         nullptr, "no viveModel"},
        {"VC-SHORT", R"({"VC-SHORT": {"bvRawRefCamFromLighthouseDriverRef": [0, 0, 0, 1],
                                     "viveModel": "index"}})", nullptr, "holds 4 numbers"},
        {"VC-NULL", R"({"VC-NULL": null})", nullptr, "OptionMissingValueException"},
        {"VC-KIND", R"({"VC-KIND": {"translation": [1, 1, 1], "rotation": [0, 0, 0],
                                   "viveModel": 3}})", nullptr, "OptionInvalidValueException"},
        {"VC-NOROT", R"({"VC-NOROT": {"translation": [1, 1, 1], "viveModel": "index"}})", nullptr,
         "OptionMissingValueException"},
        {"VC-FACT", R"({"VC-FACT": {"translation": [1, 1, 1], "rotation": [0, 0, 0],
                                   "viveModel": "index"}})",
         R"({"someone else": {}})", "Invalid factory calibration file"},
        {"../VC-OK", nullptr, nullptr, "Refused sensor serial"},
    };
    for (const Case& c : cases) {
        if (c.primary)
            writePrimary(c.serial, c.primary);
        if (c.factory)
            writeFactory(c.serial, c.factory);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Manager::tryLoadViveCalibration(c.serial)) << c.serial;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.serial << ": " << log;
        EXPECT_TRUE(Manager::sensorFromLighthouseTransformIsCalibrated());
        expectNear(Manager::calibratedBvRawRefCamFromLhDriverRef(), rawRef);
        expectNear(Manager::calibratedLhDriverRefFromHead(), head);
    }
    EXPECT_FALSE(Manager::tryLoadViveCalibration(""));
    // The previous serial is still the loaded one.
    std::filesystem::remove(primary("VC-OK"));
    EXPECT_TRUE(Manager::tryLoadViveCalibration("VC-OK"));
}

} // namespace
