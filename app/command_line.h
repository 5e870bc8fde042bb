#pragma once

// maravel::CommandLine: the program's option table. Constructing it registers every option with
// the toolkit's parser; parse() fills them from the argument vector, and copyInto() hands them to
// the persistent settings' parameter set.

#include <ntk/utils/arg.h>

#include <QStringList>

#include <string>
#include <vector>

namespace marv {
class ApplicationSettings;
}

namespace maravel {

class CommandLine
{
public:
    // The instance key of the single-instance guard.
    static constexpr const char* kInstanceKey = "borvane_maravel_singleton";
    // The values "--resolution" and "--gui-scaling" take.
    static constexpr float kDefaultResolution = 0.002f;
    static constexpr float kMaxResolution = 0.1f;
    static constexpr float kMinGuiScaling = 0.25f;
    static constexpr float kMaxGuiScaling = 4.0f;

    CommandLine();

    // Parses and rewrites the vector. Returns false, parsing nothing, when "-h" or "--help" is
    // among the arguments: the caller prints usage() and exits with status 0. Value errors are
    // reported by the parser on standard error; their switches stay in the vector and are
    // returned by unparsedSwitches().
    bool parse(int* argc, char*** argv);
    // The usage text: every option with its type, help and default, the scanning modes that
    // "--mode" takes, and "--version".
    static std::string usage(const char* program);

    // What is wrong with the parsed values, one sentence naming the option and the values it
    // takes ("--subsampling must be 1 or more, not 0."); empty when they can be used. An option
    // this build cannot act on ("--import"), a file or folder that is not there or not of its kind
    // ("--bvr" a folder, "--directory", "--load" a folder without a scan) and a walk folder that
    // cannot be written ("--walk-workflow") are refused here too.
    QString check() const;
    // The notices of options that are accepted but do nothing in this build ("--opencl"), for the
    // log; empty when there is none.
    QStringList notices() const;

    // Arguments left after parsing that begin with '-': options the parser did not take.
    static QStringList unparsedSwitches(int argc, char** argv);
    // What is wrong with the words left after parsing that are not switches: the program takes
    // none, and a word after a switch that takes no value ("--sync yes") is said to be one. One
    // sentence ("--sync takes no value, not 'yes'."); empty when no word is left.
    QString strayWords(int argc, char** argv) const;

    // Copies the options into the settings: the no-sensors and roadshow flags, and every other
    // option into the parameter set under its lower_snake_case key. String options without a
    // default are copied only when given.
    void copyInto(marv::ApplicationSettings& settings) const;

    ntk::arg<bool> allowMultipleInstances{"--allow-multiple-instances", "Start even when an instance already runs", false};
    ntk::arg<const char*> bbox{"--bbox", "Bounding-box file of the reconstruction", nullptr};
    ntk::arg<const char*> calibration{"--calibration", "Folder of the sensors' calibration files", nullptr};
    ntk::arg<int> debug{"--debug", "Debug level (0 to 3)", 0};
    ntk::arg<const char*> prefix{"--prefix", "Prefix of the recorded sensor folders of --directory to play (all when none has it)", "grab1"};
    ntk::arg<const char*> directory{"--directory", "Folder of recorded frames to play as a sensor", nullptr};
    ntk::arg<const char*> exportDir{"--export-dir", "Folder the Sharing step's file selector starts in", nullptr};
    ntk::arg<const char*> walkWorkflow{"--walk-workflow", "Walk the workflow, saving screenshots and exports in this folder", nullptr};
    ntk::arg<bool> exitAfterStartup{"--exit-after-startup", "Quit once the window has shown the first step", false};
    ntk::arg<bool> opencl{"--opencl", "Use OpenCL (no effect in this build: there is no OpenCL back end)", false};
    ntk::arg<float> guiScaling{"--gui-scaling", "Scale of the user interface (0.25 to 4)", 1.0f};
    ntk::arg<bool> highres{"--highres", "High-resolution colour images", false};
    ntk::arg<const char*> importPath{"--import", "Recording to import (not implemented in this build: play it with --bvr)", nullptr};
    ntk::arg<const char*> load{"--load", "Scan to load (a stored .mrvs folder; no sensor is looked for)", nullptr};
    ntk::arg<int> verbosity{"--verbosity", "Log verbosity (0 errors to 3 verbose)", 2};
    ntk::arg<bool> noLogToFile{"--no-log-to-file", "Log to the console only", false};
    ntk::arg<bool> noOpenni2{"--no-openni2", "Do not look for OpenNI2 sensors", false};
    ntk::arg<bool> noSensors{"--no-sensors", "Do not look for sensors", false};
    ntk::arg<const char*> bvr{"--bvr", "Sensor recording file to play as a sensor", nullptr};
    ntk::arg<bool> remote{"--remote", "Wait for a mobile device on the network", false};
    ntk::arg<float> resolution{"--resolution", "Voxel size in metres (above 0, at most 0.1)", kDefaultResolution};
    ntk::arg<bool> roadshow{"--roadshow", "Enable roadshow mode", false};
    ntk::arg<const char*> mode{"--mode", "Scanning mode (the modes are listed below)", "body"};
    ntk::arg<int> subsampling{"--subsampling", "Keep one frame in this many", 1};
    ntk::arg<bool> sync{"--sync", "Synchronous grabbing", false};
    ntk::arg<bool> icp{"--icp", "Track with ICP on the CPU fusion", false};
    ntk::arg<bool> kinfu{"--kinfu", "Reconstruct with KinectFusion on the GPU (the CPU without one)", false};

private:
    // The arguments as given, before parsing took its options out of the vector (the parser
    // moves the same pointers).
    std::vector<const char*> m_given;
};

} // namespace maravel
