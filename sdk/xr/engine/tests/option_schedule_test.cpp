/*
 * Loads schedules that map times to option sets, written as a JSON object, and plays them back
 * against frame times. Loading parses the keys as numbers and sorts by them; takeDue() then hands
 * out at most one entry per call and moves nextIndex() on. Unusable text makes loading return
 * false, whereas a key that is no usable number throws. A last test feeds in damaged text and
 * checks that the entries stay in order.
 */
#include "xr/engine/OptionSchedule.h"

#include "kvtest/Fuzz.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace {

using PE::OptionSchedule;

std::vector<double> timesOf(const OptionSchedule& schedule)
{
    std::vector<double> times;
    for (const auto& entry : schedule.entries())
        times.push_back(entry.time);
    return times;
}

TEST(OptionSchedule, LoadsInTheOrderOfParsedTimes)
{
    struct Case {
        const char* text;
        bool loaded;
        std::vector<double> times;
    };
    // As text "10.0" sorts before "2.0", so the first case passes only if the parsed numbers are
    // compared. A leading space and trailing letters, as in " 3.5s", do not spoil a key.
    const Case cases[] = {
        {R"({"10.0": {"a": 1}, "2.0": {"a": 2}})", true, {2.0, 10.0}},
        {R"({" 3.5s": {}, "1e0": {}})", true, {1.0, 3.5}},
        // Equal times fail, keeping what comes before them.
        {R"({"1.0": {}, "2": {}, "2.0": {}, "3": {}})", false, {1.0, 2.0}},
        {"", true, {}},
        {"[1, 2]", false, {}},
        {"{}", false, {}},
        {"{\"1.0\": ", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OptionSchedule schedule;
        EXPECT_EQ(schedule.loadText(c.text), c.loaded);
        EXPECT_EQ(timesOf(schedule), c.times);
        EXPECT_EQ(schedule.nextIndex(), 0);
    }
}

TEST(OptionSchedule, KeysThatAreNoNumbersThrow)
{
    OptionSchedule schedule;
    EXPECT_THROW(schedule.loadText(R"({"soon": {}})"), std::invalid_argument);
    // A NaN compares false with everything and so has no place in a sorted schedule.
    EXPECT_THROW(schedule.loadText(R"({"nan": {}})"), std::invalid_argument);
    EXPECT_THROW(schedule.loadText(R"({"1e999": {}})"), std::out_of_range);
}

TEST(OptionSchedule, EntriesComeDueOneAFrame)
{
    OptionSchedule schedule;
    EXPECT_EQ(schedule.takeDue(100.0), nullptr); // nothing loaded
    ASSERT_TRUE(schedule.loadText(R"({"5.0": {"a": 5}, "5.001": {"a": 6}, "9": {"a": 9}})"));
    // Entries may come slightly early: 5.0 is not yet due at 4.98, 0.02 ahead, but 5.0 and 5.001
    // both are at 4.995, 0.005 and 0.006 ahead.
    EXPECT_EQ(schedule.takeDue(4.98), nullptr);
    const auto first = schedule.takeDue(4.995);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ((*first)["a"].intValue(), 5);
    // The second is due at the same frame time too, and comes with the next frame.
    const auto second = schedule.takeDue(4.995);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ((*second)["a"].intValue(), 6);
    EXPECT_EQ(schedule.takeDue(8.5), nullptr);
    // An entry whose time has long passed is still handed out, not dropped.
    EXPECT_NE(schedule.takeDue(20.0), nullptr);
    EXPECT_EQ(schedule.takeDue(30.0), nullptr);
    EXPECT_EQ(schedule.nextIndex(), 3);
}

TEST(OptionSchedule, LoadsFiles)
{
    kvtest::ScratchFolder folder("option_schedule");
    OptionSchedule schedule;
    // A missing file counts as an empty schedule, just as empty text does.
    EXPECT_TRUE(schedule.load((folder.path() / "missing.json").string()));
    EXPECT_TRUE(schedule.entries().empty());
    const std::string path = (folder.path() / "schedule.json").string();
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(path) << R"({"10.0": {"x": true}, "2.0": {"x": false}})";
    EXPECT_TRUE(schedule.load(path));
    EXPECT_EQ(timesOf(schedule), (std::vector<double>{2.0, 10.0}));
}

// Damaged and random schedule texts: loading answers or raises one of the two key errors, and a
// schedule that loaded keeps strictly increasing times.
TEST(OptionSchedule, DamagedFilesLoadOrFailCleanly)
{
    const std::string valid = R"({"10.0": {"tracker": {"gain": 2}}, "2.5": {"a": [1, 2]}, " 7": {}})";
    int inputs = 0;
    kvtest::fuzzReader(std::vector<uint8_t>(valid.begin(), valid.end()), [&](const ByteBuffer& bytes) {
        ++inputs;
        PE::OptionSchedule schedule;
        try {
            schedule.loadText(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
        // Reached after an exception too, so entries kept from a failed load are held to the same
        // rules.
        const auto& entries = schedule.entries();
        for (size_t i = 1; i < entries.size(); ++i)
            ASSERT_GT(entries[i].time, entries[i - 1].time);
        for (const auto& entry : entries)
            ASSERT_NE(entry.options, nullptr);
    });
    // Shows that the reader was really run on many inputs; without it, a fuzzer that made no calls
    // would pass.
    EXPECT_GT(inputs, 300);
}

} // namespace
