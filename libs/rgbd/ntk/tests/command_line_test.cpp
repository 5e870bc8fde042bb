/*
 * Checks the switch parser end to end: options are declared as objects, a made-up argument vector
 * is parsed, and the option values, the leftover tokens and the exact text on standard error are
 * compared. arg_parse receives only the vector, so options reach it through state shared across
 * the process; an options object must exist before the parse and live until its values are read.
 * Parsing removes the tokens it consumes and updates argc in place. Command lines that end the
 * process run as death tests.
 */
#include <ntk/utils/arg.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A few switches shaped like the program's own option table.
struct ProgramOptions
{
    // Members are constructed before this body runs, so the five options already exist when the
    // help switch is set.
    ProgramOptions() { ntk::arg_set_help_switch("-h"); }

    ntk::arg<int> debug{"--debug", "Debug level", 0};
    ntk::arg<float> resolution{"--resolution", "Voxel size in metres", 0.002f};
    ntk::arg<const char*> prefix{"--prefix", "Prefix of grabbed frames", "grab1"};
    ntk::arg<bool> sync{"--sync", "Synchronous grabbing", false};
    // With an empty help text the option appears in the synopsis line of the usage text but not in
    // its Optional list.
    ntk::arg<int> hidden{"--hidden", "", 5};
};

// The usage text with the current values of --resolution and --sync.
std::string usage(const std::string& resolution = "0.002", const std::string& sync = "not set")
{
    // The program name is the last part of the path in argv[0]. Switch names are right-aligned to
    // 12 columns, the length of --resolution, and a change in spacing fails the exact comparison.
    return "Usage: maravel [--debug integer] [--resolution float] [--prefix string] [--sync bool] [--hidden integer] \n"
           "\n"
           "REQUIRED:\n"
           "\n"
           "Optional:\n"
           "      Switch Type    Help [default value] \n"
           "\n"
           "     --debug integer Debug level  [0]\n"
           "--resolution float   Voxel size in metres  [" + resolution + "]\n"
           "    --prefix string  Prefix of grabbed frames  ['grab1']\n"
           "      --sync bool    Synchronous grabbing  [" + sync + "]\n"
           "          -h bool    Print this message\n";
}

// A mutable argument vector as main() receives it.
struct Argv
{
    // The pointers refer to characters inside storage, so storage has to be filled before they are
    // taken and must not be resized afterwards. A copied Argv would still have argv pointing into
    // the original.
    explicit Argv(const std::vector<std::string>& tokens)
    {
        storage.push_back("/opt/maravel/bin/maravel");
        storage.insert(storage.end(), tokens.begin(), tokens.end());
        for (std::string& s : storage)
            pointers.push_back(&s[0]);
        // main() receives a null pointer at argv[argc], and argc does not count it: two tokens
        // give argc 3 and four pointers.
        pointers.push_back(nullptr);
        argc = int(storage.size());
        argv = pointers.data();
    }

    // Reads through argc and argv, which the parse updates, and not through storage, which still
    // holds the full input. Index 0, the program name, is skipped.
    std::vector<std::string> remaining() const
    {
        std::vector<std::string> out;
        for (int i = 1; i < argc; ++i)
            out.push_back(argv[i]);
        return out;
    }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
    int argc;
    char** argv;
};

// One command line and its full outcome. Rows also state the values of options the line does not
// mention, so a parse that writes to the wrong option fails.
struct OptionCase
{
    const char* what;
    std::vector<std::string> tokens;
    std::vector<std::string> remaining;
    std::string standardError;
    int debug;
    float resolution;
    std::string prefix;
    bool sync;
};

TEST(CommandLineTest, OptionCases)
{
    // A refused value leaves both the switch and its value in the vector. The error text then has
    // three parts in order: the complaint about the value, the usage text, and a warning for each
    // leftover token that looks like a switch. With "--debug 2.5" only --debug is warned about,
    // and 2.5 merely stays. The usage text shows values as they are after parsing, which is why
    // "0.004x" needs usage("0.004"). Leftover plain words alone, as in "--debug 2 word", print
    // nothing.
    const std::vector<OptionCase> cases = {
        {"typed values; a string value may begin with '-'",
         {"--debug", "2", "--resolution", "0.004", "--prefix", "-cam", "--sync", "scan.mrvs"},
         {"scan.mrvs"}, "", 2, 0.004f, "-cam", true},
        {"an int and one more word", {"--debug", "2", "word"}, {"word"}, "", 2, 0.002f, "grab1", false},
        {"a fractional integer is refused and its switch reported",
         {"--debug", "2.5"}, {"--debug", "2.5"},
         "arg_parse: Expected integer: saw 2.5\n" + usage() + "arg_info_list: WARNING: Unparsed switch [--debug]\n",
         0, 0.002f, "grab1", false},
        {"a word is no integer",
         {"--debug", "two"}, {"--debug", "two"},
         "arg_parse: WARNING: Attempt to parse \"two\" as int\n" + usage() + "arg_info_list: WARNING: Unparsed switch [--debug]\n",
         0, 0.002f, "grab1", false},
        {"an empty token is no integer",
         {"--debug", ""}, {"--debug", ""},
         "arg_parse: WARNING: Attempt to parse \"\" as int\n" + usage() + "arg_info_list: WARNING: Unparsed switch [--debug]\n",
         0, 0.002f, "grab1", false},
        {"an integer out of range is refused",
         {"--debug", "1e12"}, {"--debug", "1e12"},
         "arg_parse: Expected integer: saw 1e12\n" + usage() + "arg_info_list: WARNING: Unparsed switch [--debug]\n",
         0, 0.002f, "grab1", false},
        {"a missing integer",
         {"--debug"}, {"--debug"},
         "arg_parse: Expected integer, none is provided.\n" + usage() + "arg_info_list: WARNING: Unparsed switch [--debug]\n",
         0, 0.002f, "grab1", false},
        {"trailing garbage keeps the leading float and warns",
         {"--resolution", "0.004x"}, {"--resolution", "0.004x"},
         "arg_parse: WARNING: Attempt to parse 0.004x as float\n" + usage("0.004") + "arg_info_list: WARNING: Unparsed switch [--resolution]\n",
         0, 0.004f, "grab1", false},
        {"an infinite float is refused and the default kept",
         {"--resolution", "inf"}, {"--resolution", "inf"},
         "arg_parse: WARNING: Attempt to parse inf as float\n" + usage() + "arg_info_list: WARNING: Unparsed switch [--resolution]\n",
         0, 0.002f, "grab1", false},
        {"a string switch as the last token",
         {"--sync", "--prefix"}, {"--prefix"},
         "arg_parse: Expected string, none is provided.\n" + usage("0.002", "set") + "arg_info_list: WARNING: Unparsed switch [--prefix]\n",
         0, 0.002f, "grab1", true},
        {"a bool takes no value", {"--sync", "0"}, {"0"}, "", 0, 0.002f, "grab1", true},
        {"a switch given twice keeps the later value", {"--debug", "1", "--debug", "3"}, {}, "", 3, 0.002f, "grab1", false},
        {"an option without help still parses", {"--hidden", "7", "x"}, {"x"}, "", 0, 0.002f, "grab1", false},
        {"unknown switches stay and are reported after one usage text",
         {"--fast", "model.ply", "--slow"}, {"--fast", "model.ply", "--slow"},
         usage() + "arg_info_list: WARNING: Unparsed switch [--fast]\narg_info_list: WARNING: Unparsed switch [--slow]\n",
         0, 0.002f, "grab1", false},
        {"no arguments", {}, {}, "", 0, 0.002f, "grab1", false},
    };

    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramOptions options;
        Argv args(c.tokens);
        // Capture starts after the options are constructed, so only output of the parse itself is
        // compared.
        testing::internal::CaptureStderr();
        ntk::arg_parse(&args.argc, &args.argv, true);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(err, c.standardError);
        EXPECT_EQ(args.remaining(), c.remaining);
        // Removing tokens has to move the terminator too, or code that walks argv up to the null
        // pointer would read stale entries.
        EXPECT_EQ(args.argv[args.argc], nullptr);
        EXPECT_EQ(options.debug.value(), c.debug);
        EXPECT_FLOAT_EQ(options.resolution.value(), c.resolution);
        // The value is a const char*; wrapping it in a string compares the characters and not the
        // addresses.
        EXPECT_EQ(std::string(options.prefix.value()), c.prefix);
        EXPECT_EQ(options.sync.value(), c.sync);
    }
}

TEST(CommandLineTest, GivenFlagsAreResetOnEveryParse)
{
    ProgramOptions options;
    Argv first({"--sync", "--debug", "1"});
    ntk::arg_parse(&first.argc, &first.argv, false);
    EXPECT_TRUE(options.sync.given());
    EXPECT_TRUE(options.debug.given());
    EXPECT_FALSE(options.prefix.given());

    // The same options are parsed again with other switches, so a flag left over from the first
    // parse would show up on --sync.
    Argv second({"--prefix", "p"});
    ntk::arg_parse(&second.argc, &second.argv, false);
    EXPECT_FALSE(options.sync.given());
    EXPECT_TRUE(options.prefix.given());
}

TEST(CommandLineTest, PositionalArgumentsAreTakenAfterTheSwitches)
{
    ProgramOptions options;
    // An empty switch name makes the option positional. It takes the first token left once
    // switches and their values are gone: "in.ply" here, while "rest" stays in the vector.
    ntk::arg<const char*> input{"", "Input mesh", nullptr};
    Argv args({"in.ply", "--debug", "1", "rest"});
    testing::internal::CaptureStderr();
    ntk::arg_parse(&args.argc, &args.argv, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(input.value(), "in.ply");
    EXPECT_EQ(options.debug.value(), 1);
    EXPECT_EQ(args.remaining(), std::vector<std::string>{"rest"});
}

TEST(CommandLineTest, RegistrationAndHelpSwitchConflictsWarn)
{
    ProgramOptions options; // help switch "-h"
    testing::internal::CaptureStderr();
    ntk::arg<bool> reserved{"-h", "Would hide the help", false};
    // --debug already belongs to an option, so the request is refused with the second warning. The
    // three expected warnings follow the order of these three statements.
    ntk::arg_set_help_switch("--debug");
    ntk::arg<int> twice{"--debug", "Again", 0};
    // The token starts with the help switch but is not equal to it. Taking it for help would end
    // the test process.
    Argv args({"-h2"});
    ntk::arg_parse(&args.argc, &args.argv, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "arg_info_list: WARNING: '--h' option reserved and will be ignored\n"
              "arg_info_list: WARNING: requested help operator already assigned\n"
              "arg_info_list: WARNING: repeated switch [--debug]\n");
}

TEST(CommandLineDeathTest, HelpAndMissingRequiredArgumentExitWithStatusOne)
{
    // This style runs the test binary again for each death test, so the exit happens in a child
    // and the parent goes on to the second block.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        ProgramOptions options;
        Argv args({"--debug", "1", "-h", "--sync"});
        EXPECT_EXIT(ntk::arg_parse(&args.argc, &args.argv, true), testing::ExitedWithCode(1),
                    "Usage: maravel \\[--debug integer\\].*Print this message");
    }
    {
        ProgramOptions options;
        // A positional option with a null default is required. The command line below is used up
        // by --debug, which leaves nothing for it.
        ntk::arg<const char*> input{"", "Input mesh", nullptr};
        Argv args({"--debug", "1"});
        EXPECT_EXIT(ntk::arg_parse(&args.argc, &args.argv, true), testing::ExitedWithCode(1),
                    "REQUIRED:\n +string +Input mesh +\\['\\(null\\)'\\]\n.*"
                    "argParse::ERROR: Required arg 1 not supplied");
    }
}

// Random command lines of switches, numbers, garbage and empty tokens never crash the parser,
// and what remains is a null-terminated subsequence of the input.
TEST(CommandLineTest, RandomCommandLinesNeverBreakTheVector)
{
    // No entry is "-h", since that would exit the process. "1e400" exceeds the range of double,
    // and "%s%n" would do damage if a token were ever used as a printf format.
    const std::vector<std::string> vocabulary = {
        "--debug", "--resolution", "--prefix", "--sync", "--hidden", "-", "--", "", "1", "-3", "2.5",
        "1e400", "nan", "0x10", " 7", "abc", "--debug=2", "\xff\xfe", "-?", "%s%n"};
    std::mt19937 random(1234);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> tokens(random() % 9);
        for (std::string& token : tokens)
            token = vocabulary[random() % vocabulary.size()];
        // Fresh options each round: a string value points into its own round's vector.
        ProgramOptions options;
        Argv args(tokens);
        // Even rounds report leftover switches and odd rounds do not, so both modes see random
        // input.
        ntk::arg_parse(&args.argc, &args.argv, round % 2 == 0);
        ASSERT_GE(args.argc, 1);
        ASSERT_LE(args.argc, int(tokens.size()) + 1);
        ASSERT_EQ(args.argv[args.argc], nullptr);
        // The remaining tokens keep their input order.
        size_t from = 0;
        // Matches greedily from left to right. Stepping past each match means one input token
        // cannot account for two leftovers: for input a, b, a the leftovers a, a match positions 0
        // and 2.
        for (const std::string& left : args.remaining()) {
            while (from < tokens.size() && tokens[from] != left)
                ++from;
            ASSERT_LT(from, tokens.size()) << left;
            ++from;
        }
    }
    testing::internal::GetCapturedStderr();

    // An empty vector and null pointers have to return quietly, even with reporting switched on.
    int zero = 0;
    ntk::arg_parse(&zero, nullptr, true);
    ntk::arg_parse(nullptr, nullptr, true);
}

} // namespace
