// The engine's readers of files the user or a tool writes (IMU settings, headset calibration,
// private options) on every prefix of a valid file, on damaged copies and on random bytes: each
// answers without throwing or crashing, except for the null values the private options report.

#include "xr/engine/ImuSettings.h"
#include "xr/engine/PrivateOptions.h"

#include <KV/ViveCalibrationManager.h>

#include "base/Exception.h"

#include <kvtest/Fuzz.h>
#include <kvtest/ScratchHome.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

class SettingsFilesFuzz : public testing::Test
{
protected:
    // Writes the bytes as the document `name` and runs `read` on it, for every input of the
    // driver; the number of inputs read.
    int fuzz(const std::string& valid, const std::string& name, const std::function<void()>& read)
    {
        int inputs = 0;
        kvtest::fuzzReader(bytesOf(valid), [&](const ByteBuffer& bytes) {
            {
                std::ofstream out(m_home.documents() / name, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            }
            ++inputs;
            read();
        }, 150, 50);
        return inputs;
    }

    kvtest::ScratchHome m_home{"settings_fuzz_home"};
};

TEST_F(SettingsFilesFuzz, ImuSettingsFile)
{
    const std::string valid = "date=2026-01-01_00-00-00\nsensorSerial=FZ\naccelX=0.1\naccelY=0.2\n"
                              "accelZ=9.8\ngyroX=0.001\ngyroY=-0.002\ngyroZ=nan\n";
    testing::internal::CaptureStderr();
    const int inputs = fuzz(valid, "PontraEngineSettings_FZ.txt", [] {
        PE::ImuBiases biases;
        EXPECT_TRUE(PE::readImuSettingsFile("FZ", biases));
        EXPECT_TRUE(PE::reloadImuSettings("FZ", [](const PE::ImuBiases&) {}));
    });
    testing::internal::GetCapturedStderr();
    EXPECT_GT(inputs, int(valid.size()));
}

TEST_F(SettingsFilesFuzz, HeadsetCalibrationFile)
{
    const std::string valid = R"({"FZ-HMD": {"bvRawRefCamFromLighthouseDriverRef": [0, 0, 90, 1, 2, 3],
        "lighthouseDriverRefFromHead": [180, 0, 0, 0.5, 0, 0], "viveModel": "vivepro"}})";
    // A load of another serial after every input, so that the fuzzed one is read each time.
    m_home.writeDocument("sensorsFromLighthouse-FZ-RESET-benchrig.json",
                         R"({"FZ-RESET": {"translation": [0, 0, 0], "rotation": [0, 0, 0],
                                          "viveModel": "index"}})");
    int loads = 0;
    testing::internal::CaptureStderr();
    fuzz(valid, "sensorsFromLighthouse-FZ-HMD-benchrig.json", [&] {
        if (KV::ViveCalibrationManager::tryLoadViveCalibration("FZ-HMD"))
            ++loads;
        EXPECT_TRUE(KV::ViveCalibrationManager::tryLoadViveCalibration("FZ-RESET"));
    });
    testing::internal::GetCapturedStderr();
    EXPECT_GE(loads, 1);
}

TEST_F(SettingsFilesFuzz, PrivateOptionsFile)
{
    const std::string valid = R"({"private": {"private_flag_1": true, "setup_flag_12": 1}})";
    bool flags[6] = {};
    const PE::PrivateOptionTargets targets{&flags[0], &flags[1], &flags[2],
                                           &flags[3], &flags[4], &flags[5]};
    fuzz(valid, "CaptureSessionSettings.json", [&] {
        try {
            PE::loadPrivateOptionsFromJson(targets);
        } catch (const bv::exception& e) {
            EXPECT_NE(std::string(e.what()).find("OptionMissingValueException"), std::string::npos)
                << e.what();
        }
    });
}

} // namespace
