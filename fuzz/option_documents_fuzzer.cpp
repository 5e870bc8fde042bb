// Option documents: arbitrary text parsed as a lenient JSON document and assigned to an option
// set holding every kind of option (bound numbers, an enumeration, a vector, a pose, a list, a
// nested set, an untyped option and a selector with a variant), then written back. Only the
// option errors (bv::exception) may leave.

#include "fuzz_common.h"

#include "base/Exception.h"
#include "base/options/OptionSet.h"

#include <json/Json.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace {

enum class Mode { Fast, Fine };

const bv::EnumNameTable<Mode>& modeNames()
{
    static const bv::EnumNameTable<Mode> names{{"fast", Mode::Fast}, {"fine", Mode::Fine}};
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    const kvjson::Json document = kvjson::Json::parse(
        std::string(reinterpret_cast<const char*>(data), size), error,
        kvjson::Json::ParseMode::CommentsAndTrailingCommas);
    if (!error.empty())
        return 0;

    int iterations = 3;
    float scale = 0.5f;
    double threshold = 1e-3;
    bool enabled = true;
    std::string name = "n";
    Mode mode = Mode::Fast;
    Eigen::Vector3f gravity(0, 0, -1);
    Pose3f pose = Pose3f::identity();
    kvjson::Json extra = kvjson::Json::object();

    bv::OptionSet nested({{"depth", "", bv::OptionValue(2.0)}});
    bv::OptionSet options({{"iterations", "", bv::OptionValue(&iterations)},
                           {"scale", "", bv::OptionValue(&scale)},
                           {"threshold", "", bv::OptionValue(&threshold)},
                           {"enabled", "", bv::OptionValue(&enabled)},
                           {"name", "", bv::OptionValue(&name)},
                           {"mode", "", bv::OptionValue::bindEnum(&mode, modeNames())},
                           {"gravity", "", bv::OptionValue(&gravity)},
                           {"pose", "", bv::OptionValue(&pose)},
                           {"extra", "", bv::OptionValue(&extra)},
                           {"list", "", bv::OptionValue(std::vector<bv::OptionValue>{bv::OptionValue(1), bv::OptionValue(2)})},
                           {"nested", "", bv::OptionValue(nested)},
                           {"untyped", "", bv::OptionValue()},
                           {"variant", "", bv::OptionValue::selector("a")}});
    options.setVariant("b", bv::OptionSet({{"scale", "", bv::OptionValue(2.0f)}}));
    try {
        options.assignFromJson(document);
    } catch (const bv::exception&) {
    }
    try {
        bv::OptionValue untyped;
        untyped.assignFromJson(document, "document");
        untyped.toJson().dump();
    } catch (const bv::exception&) {
    }
    options.toJson().dump();
    return 0;
}
