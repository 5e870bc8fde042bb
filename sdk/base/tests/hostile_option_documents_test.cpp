// Option documents far larger than any configuration: a long list of empty objects once became
// hundreds of MiB of option values. Such a document is refused with the option error before
// anything is assigned; documents up to the limit still fill their options.

#include "base/Exception.h"
#include "base/options/OptionSet.h"

#include "kvtest/BoundedChild.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

using bv::Option;
using bv::OptionSet;
using bv::OptionValue;
using kvjson::Json;

namespace hostile_option_documents_test {

constexpr const char* kChildVariable = "KV_HOSTILE_OPTION_DOCUMENT";
constexpr const char* kChildTest = "HostileOptionDocumentsChild.RefusesWithinALimit";
// What assigning may map beyond what the parsed document already holds.
constexpr uint64_t kAssignAddressSpace = uint64_t(64) << 20;
constexpr unsigned kChildSeconds = 120;
// Empty objects in the long list: each was an option value with a nested set of its own.
constexpr std::size_t kLongListObjects = 400000;

Json parse(const std::string& text)
{
    std::string error;
    const Json value = Json::parse(text, error, Json::ParseMode::CommentsAndTrailingCommas);
    EXPECT_EQ(error, "");
    return value;
}

// {"iterations": 7, "list": [n values]}, the values empty objects or numbers.
std::string document(std::size_t values, bool objects)
{
    std::string text = "{\"iterations\": 7, \"list\": [";
    for (std::size_t i = 0; i < values; ++i)
        text += objects ? "{}," : "1,";
    return text + "]}";
}

// The message of the bv::exception that `action` throws, or a note that it threw none.
template <typename Action>
std::string messageOf(Action action)
{
    try {
        action();
    } catch (const bv::exception& e) {
        return e.what();
    }
    return "(no bv::exception)";
}

const std::string kRefusal =
    "OptionInvalidValueException: The value for option key `options' is invalid (a document of "
    "more than 65536 values)";

TEST(HostileOptionDocuments, LargerThanTheLimitIsRefusedBeforeAnythingIsAssigned)
{
    // The list and "iterations" count as values of the document too.
    const std::size_t fits = OptionValue::kMaxJsonValues - 2;
    for (const bool objects : {true, false}) {
        SCOPED_TRACE(objects ? "objects" : "numbers");
        int iterations = 3;
        OptionSet options({{"iterations", "", OptionValue(&iterations)}, {"list", "", OptionValue()}});
        EXPECT_EQ(messageOf([&] { options.assignFromJson(parse(document(fits + 1, objects))); }),
                  kRefusal);
        EXPECT_EQ(iterations, 3);
        EXPECT_EQ(options.at("list").value.type(), OptionValue::Type::None);

        options.assignFromJson(parse(document(fits, objects)));
        EXPECT_EQ(iterations, 7);
        ASSERT_EQ(options.at("list").value.asList().size(), fits);
    }

    // A single value takes the same limit, naming its key; nested members count too.
    OptionValue untyped;
    const std::string deep = "[" + document(OptionValue::kMaxJsonValues, true) + "]";
    EXPECT_EQ(messageOf([&] { untyped.assignFromJson(parse(deep), "list"); }),
              "OptionInvalidValueException: The value for option key `list' is invalid (a document "
              "of more than 65536 values)");
    EXPECT_EQ(untyped.type(), OptionValue::Type::None);
}

// The child half: the long list parsed, then assigned with the address space limited to what
// is mapped plus kAssignAddressSpace.
TEST(HostileOptionDocumentsChild, RefusesWithinALimit)
{
    if (!std::getenv(kChildVariable))
        GTEST_SKIP() << "runs as the child of HostileOptionDocuments.LongListsStayWithinALimit";
    const Json json = parse(document(kLongListObjects, true));
    OptionSet options({{"iterations", "", OptionValue(1)}, {"list", "", OptionValue()}});
    if (!kvtest::sanitizedBuild()) {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        ASSERT_GT(pages, 0u);
        const rlim_t limit = rlim_t(pages * uint64_t(sysconf(_SC_PAGESIZE)) + kAssignAddressSpace);
        const rlimit bound{limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &bound), 0);
    }
    EXPECT_EQ(messageOf([&] { options.assignFromJson(json); }), kRefusal);
}

TEST(HostileOptionDocuments, LongListsStayWithinALimit)
{
    EXPECT_EQ(kvtest::runTestInBoundedChild(kChildTest, kChildVariable, "1", uint64_t(1) << 30,
                                            kChildSeconds),
              0);
}

} // namespace hostile_option_documents_test
