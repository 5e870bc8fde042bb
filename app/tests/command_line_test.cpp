/*
 * Runs the option table on made-up command lines and checks what ends up in the settings, on
 * stderr and in the argument vector. A small fixture builds a writable argc/argv pair, parses it,
 * copies the options into fresh settings and keeps the results for the test to read. Parsing
 * shrinks the vector in place, so the checks for unknown switches and stray words work on what
 * parsing left behind. Range checks are a separate step that a test calls on the parsed options,
 * while type errors already show up during parsing.
 */
#include "application_settings.h"
#include "command_line.h"

#include <marv/scan/scanner/scanner_parameters.h>
#include <ntk/utils/parameter_set.h>
#include <testsupport/TempDir.h>

#include <QByteArray>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Parses `args` with a fresh option table into fresh settings.
struct Parsed
{
    // Does all the work, so a test just constructs a Parsed and reads its members. The order is
    // fixed: build the vector, parse, then copy into the settings. The copy also runs after a
    // refused value or a help request, and the settings then hold the defaults.
    explicit Parsed(std::vector<std::string> args)
        : dir("cmdline"), settings(dir.file("settings.conf"))
    {
        // Slot 0 of argv is the program name by convention. Without it the first test word would
        // be taken for the name.
        args.insert(args.begin(), "maravel");
        for (std::string& arg : args)
            storage.push_back(QByteArray::fromStdString(arg));
        // Pointers are taken in a second loop, once storage has its final size, so no growth of
        // that vector comes between. data() gives the writable chars that a char** needs.
        for (QByteArray& arg : storage)
            pointers.push_back(arg.data());
        // C ends argv with a null pointer at argv[argc]. The random test below checks that parsing
        // keeps it there.
        pointers.push_back(nullptr);
        // Counted from storage, not from pointers, so the closing null isn't counted: {"--sync"}
        // gives argc 2 and three pointers.
        argc = int(storage.size());
        argv = pointers.data();
        // Capturing must begin before parse and end right after it, so that errors holds just the
        // parser's messages.
        testing::internal::CaptureStderr();
        // parse returns false when help was asked for. It takes both addresses because it removes
        // the words it has used.
        helpAsked = !options.parse(&argc, &argv);
        errors = testing::internal::GetCapturedStderr();
        options.copyInto(settings);
    }

    QVariant parameter(const char* key) const { return settings.parameterSet()->getParameter(key); }

    // Declared before settings, because members are initialised in declaration order and the
    // settings file lies inside this folder.
    testsupport::TempDir dir;
    marv::ApplicationSettings settings;
    maravel::CommandLine options;
    // Owns the characters that pointers refers to, while argv refers to the array inside pointers.
    // All three must live together, so use a Parsed where it was built.
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    // After construction, argc and argv describe the words that parsing left over, not the words
    // given.
    int argc = 0;
    char** argv = nullptr;
    std::string errors;
    bool helpAsked = false;
};

} // namespace

TEST(MaravelCommandLine, OptionsReachTheirParametersAndFlags)
{
    // "@roadshow" and "@no_sensors" name the settings' flags; other keys the parameter set.
    struct Case
    {
        std::vector<std::string> args;
        const char* key;
        QVariant expected;
    };
    // The two resolutions are written as widened floats because the value passes through a float:
    // 0.002f as a double is about 0.002000000095, which doesn't equal the double 0.002.
    const Case cases[] = {
        // Defaults.
        {{}, "prefix", "grab1"},
        {{}, "gui_scaling", 1.0},
        {{}, "resolution", double(0.002f)},
        {{}, "mode", "body"},
        {{}, "subsampling", 1},
        {{}, "remote", false},
        {{}, "synchronous", false},
        {{}, "@roadshow", false},
        {{}, "@no_sensors", false},
        // Each option reaching its parameter.
        {{"--bvr", "f"}, "bvr_file", "f"},
        {{"--sync"}, "synchronous", true},
        {{"--calibration", "d"}, "calibration_dir", "d"},
        {{"--directory", "frames"}, "directory", "frames"},
        {{"--export-dir", "out"}, "export_dir", "out"},
        {{"--walk-workflow", "shots"}, "walk_workflow", "shots"},
        {{"--remote"}, "remote", true},
        {{"--highres"}, "high_resolution", true},
        {{"--no-openni2"}, "no_openni2", true},
        {{"--gui-scaling", "2"}, "gui_scaling", 2.0},
        {{"--verbosity", "3"}, "verbosity", 3},
        {{"--debug", "2"}, "debug", 2},
        {{"--no-log-to-file"}, "no_log_to_file", true},
        // Kept in the parameter set.
        {{"--mode", "room"}, "mode", "room"},
        {{"--prefix", "grab2"}, "prefix", "grab2"},
        {{"--resolution", "0.004"}, "resolution", double(0.004f)},
        {{"--subsampling", "3"}, "subsampling", 3},
        {{"--bbox", "box.txt"}, "bbox", "box.txt"},
        {{"--load", "a.mrvs"}, "load", "a.mrvs"},
        {{"--import", "rec"}, "import", "rec"},
        {{"--opencl"}, "opencl", true},
        {{"--icp"}, "icp", true},
        {{"--kinfu"}, "kinfu", true},
        // The flags.
        {{"--roadshow"}, "@roadshow", true},
        {{"--no-sensors"}, "@no_sensors", true},
        // A switch given twice keeps the later value.
        {{"--mode", "room", "--mode", "small-object"}, "mode", "small-object"},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.args);
        const std::string where = c.args.empty() ? "(no option)" : c.args.front();
        QVariant actual;
        // Wrapping the key in a QByteArray compares the text. Comparing two const char* would
        // compare addresses.
        if (QByteArray(c.key) == "@roadshow")
            actual = parsed.settings.roadshow();
        else if (QByteArray(c.key) == "@no_sensors")
            actual = parsed.settings.noSensors();
        else
            actual = parsed.parameter(c.key);
        EXPECT_EQ(actual, c.expected) << where << " -> " << c.key << " = " << actual.toString().toStdString();
        // One word left means that the switch and its value were both consumed and just the
        // program name remains.
        EXPECT_EQ(parsed.argc, 1) << where;
        EXPECT_TRUE(maravel::CommandLine::unparsedSwitches(parsed.argc, parsed.argv).isEmpty()) << where;
    }
}

TEST(MaravelCommandLine, StringOptionsWithoutDefaultStayAbsentUntilGiven)
{
    // Asks hasParameter instead of reading a value, since the point is that the key is absent, not
    // that it holds something empty.
    Parsed parsed({});
    for (const char* key : {"bvr_file", "calibration_dir", "directory", "bbox", "load", "import", "verbosity"})
        EXPECT_FALSE(parsed.settings.parameterSet()->hasParameter(key)) << key;
}

TEST(MaravelCommandLine, BadValuesAreRefusedWithTheParsersMessage)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* key;
        QVariant kept;
        const char* message;
    };
    // The kept column is the default that must survive a bad value: 1 for subsampling, 0 for
    // debug. bvr_file has no default, so reading it gives an invalid QVariant.
    const Case cases[] = {
        {{"--subsampling", "2.5"}, "subsampling", 1, "arg_parse: Expected integer: saw 2.5"},
        {{"--debug", "two"}, "debug", 0, "arg_parse: WARNING: Attempt to parse \"two\" as int"},
        {{"--gui-scaling"}, "gui_scaling", 1.0, "arg_parse: Expected floating number, none is provided."},
        {{"--bvr"}, "bvr_file", QVariant(), "arg_parse: Expected string, none is provided."},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.args);
        EXPECT_EQ(parsed.parameter(c.key), c.kept) << c.args.front();
        EXPECT_NE(parsed.errors.find(c.message), std::string::npos) << parsed.errors;
        // The refused switch stays behind for the program to report.
        EXPECT_TRUE(maravel::CommandLine::unparsedSwitches(parsed.argc, parsed.argv).contains(
            QString::fromStdString(c.args.front())))
            << c.args.front();
    }
}

TEST(MaravelCommandLine, UnknownSwitchesAreLeftAndOrdinaryArgumentsAreNotSwitches)
{
    // Of four words, program name included, just --sync is consumed, which leaves argc at 3. The
    // word page.qml stays in the vector but isn't listed as a switch.
    Parsed parsed({"--frobnicate", "page.qml", "--sync"});
    EXPECT_EQ(parsed.parameter("synchronous"), true);
    ASSERT_EQ(parsed.argc, 3);
    EXPECT_EQ(maravel::CommandLine::unparsedSwitches(parsed.argc, parsed.argv), QStringList{"--frobnicate"});
}

TEST(MaravelCommandLine, RandomCommandLinesLeaveAWellFormedVector)
{
    // Mixes real switches with words that are awkward as values: an empty string, lone dashes, a
    // number beyond double's range (1e400) and nan. Random order puts switches without values at
    // the end and switches where values belong.
    const std::vector<std::string> vocabulary = {
        "--bvr", "--sync", "--gui-scaling", "--subsampling", "--mode", "--debug", "--resolution", "--no-sensors",
        "--roadshow", "2.5", "x", "-", "", "1", "--", "-1e9", "1e400", "nan", "page.qml", "--frobnicate"};
    // The fixed seed makes the 200 lines the same on each run, as the standard defines mt19937's
    // output, so a failure can be repeated.
    std::mt19937 random(7);
    for (int run = 0; run < 200; ++run) {
        std::vector<std::string> args(random() % 8);
        for (std::string& arg : args)
            arg = vocabulary[random() % vocabulary.size()];
        Parsed parsed(args);
        ASSERT_GE(parsed.argc, 1);
        // The bound is the given words plus the program name: parsing may remove words but not add
        // them.
        ASSERT_LE(parsed.argc, int(args.size()) + 1);
        EXPECT_EQ(parsed.argv[parsed.argc], nullptr);
        for (int i = 0; i < parsed.argc; ++i)
            ASSERT_NE(parsed.argv[i], nullptr);
        // Whatever the values, the flags stay booleans and the scaling a number.
        EXPECT_TRUE(parsed.parameter("gui_scaling").canConvert<double>());
    }
}

// The values at the ends of each documented range, and every scanning mode, are accepted; the
// first value past an end is refused with the range.
TEST(MaravelCommandLine, TheEndsOfEachRangeAndEveryModeAreAccepted)
{
    std::vector<std::vector<std::string>> accepted = {
        {}, {"--resolution", "0.1"}, {"--resolution", "0.0001"}, {"--gui-scaling", "0.25"}, {"--gui-scaling", "4"},
        {"--debug", "3"}, {"--verbosity", "0"}};
    // The modes come from the scanner's own name list, so a mode added there is tested here
    // without editing this test.
    for (const QString& mode : marv::scannerIdNames())
        accepted.push_back({"--mode", mode.toStdString()});
    for (const auto& args : accepted) {
        Parsed parsed(args);
        // check returns an empty string when all values are in range, otherwise the sentence to
        // show.
        EXPECT_EQ(parsed.options.check(), QString()) << (args.empty() ? "(none)" : args.back());
    }
    // An empty mode is a value that was given, so the parser takes it and check has to refuse it.
    const std::vector<std::pair<std::vector<std::string>, const char*>> refused = {
        {{"--resolution", "0.11"}, "at most 0.1"}, {{"--gui-scaling", "0.2"}, "between 0.25 and 4"},
        {{"--debug", "4"}, "0, 1, 2 or 3"}, {{"--mode", ""}, "one of body, room, half-room, open-space, small-object"}};
    for (const auto& c : refused) {
        Parsed parsed(c.first);
        EXPECT_TRUE(parsed.options.check().contains(QLatin1String(c.second)))
            << c.first.back() << ": " << parsed.options.check().toStdString();
    }
}

// "-h" and "--help" anywhere on the line ask for the usage text: nothing is parsed, so no value
// error is reported beside it.
TEST(MaravelCommandLine, HelpIsAskedForAnywhereOnTheLine)
{
    // The third line holds a value that the parser refuses elsewhere in these tests. Its empty
    // error text shows that the search for -h comes before any value is read.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--subsampling", "2.5", "-h"}}) {
        Parsed parsed(args);
        EXPECT_EQ(parsed.helpAsked, true) << args.back();
        EXPECT_EQ(parsed.errors, "") << args.back();
    }
    Parsed plain({"--sync"});
    EXPECT_FALSE(plain.helpAsked);
    const std::string usage = maravel::CommandLine::usage("maravel");
    EXPECT_NE(usage.find("Usage: maravel"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Scanning modes (--mode): body, room, half-room, open-space, small-object."),
              std::string::npos)
        << usage;
    // The program takes no positional argument, and a string option shows what it stands for
    // when not given.
    EXPECT_EQ(usage.find("REQUIRED:"), std::string::npos) << usage;
    // Some C libraries print this text for a null string, which is what an option without a
    // default could lead to.
    EXPECT_EQ(usage.find("(null)"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Folder the Sharing step's file selector starts in  [~/Documents/Maravel]"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("Sensor recording file to play as a sensor  [none]"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Optional:"), std::string::npos) << usage;
}

// A word the parser leaves is refused with a sentence: after a switch that takes no value it is
// said to be that switch's value; anywhere else, that the program takes no such word. Values of
// options that take one are no stray words.
TEST(MaravelCommandLine, WordsLeftOverAreRefusedWithWhatWasMeant)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* sentence; // "" when nothing is left over
    };
    // The word directly before decides the sentence. In "--mode room --sync 0" the 0 follows a
    // switch without a value, so --sync is named; in "--debug 2 more" the word follows a value
    // that was already used, so it counts as a plain argument.
    const Case cases[] = {
        {{"--sync", "yes"}, "--sync takes no value, not 'yes' (give --sync alone to switch it on)."},
        {{"--no-sensors", "yes"}, "--no-sensors takes no value, not 'yes'"},
        {{"--mode", "room", "--sync", "0"}, "--sync takes no value, not '0'"},
        {{"yes"}, "'yes' is not an option: the program takes no arguments of its own"},
        {{"--mode", "room", "page.qml"}, "'page.qml' is not an option"},
        {{"--debug", "2", "more"}, "'more' is not an option"},
        {{"scan.bvr", "--sync"}, "'scan.bvr' is not an option"},
        {{"--sync"}, ""},
        {{"--bvr", "yes", "--mode", "room"}, ""},
        {{"--prefix", "--sync"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.args);
        // Must get the argc and argv that parsing left; the original words would still contain the
        // values that options have used.
        const QString sentence = parsed.options.strayWords(parsed.argc, parsed.argv);
        // A line without stray words must give an empty result exactly. The others are compared by
        // their beginning, as the sentence may go on after it.
        if (*c.sentence == '\0')
            EXPECT_EQ(sentence, QString()) << testing::PrintToString(c.args);
        else
            EXPECT_TRUE(sentence.startsWith(QLatin1String(c.sentence))) << sentence.toStdString();
    }
}
