#pragma once

// The sparse tracker's run-time options: a JSON object of switches by name, applied between
// frames to the tracker's configuration copy and to the World's switches, and one name that asks
// for a global bundle adjustment of the whole map. Values are JSON booleans; any other value
// reads as false.

#include <functional>
#include <string>

namespace kvjson {
class Json;
}

namespace bv {

struct SparseConfig;

namespace slam {
class World;
}

// The option names, by the option's number in the library's text table ("sparseOption" and the
// number); keys are compared whole and case-sensitively.
std::string sparseDynamicOptionName(int text);

enum class DynamicOptionOutcome { Applied, GlobalBundleAdjustment, Unrecognized };

// Applies one member: the configuration switch or World switch its name sets. The global bundle
// adjustment's name changes nothing and answers GlobalBundleAdjustment (the caller runs it); an
// unknown name changes nothing and answers Unrecognized.
DynamicOptionOutcome applySparseDynamicOption(const std::string& key, const kvjson::Json& value,
                                              SparseConfig& config, slam::World& world);

// Applies the members of an object in key order through applyOne (the tracker runs each as a
// World task); any other JSON value changes nothing. The global bundle adjustment's member calls
// globalBundleAdjustment at its place in the order; an unrecognised key is logged ("Unrecognized
// dynamic option: %s") and the next member applied.
void applySparseDynamicOptions(
    const kvjson::Json& options,
    const std::function<DynamicOptionOutcome(const std::string&, const kvjson::Json&)>& applyOne,
    const std::function<void()>& globalBundleAdjustment);

// The global bundle adjustment the option asks for: on a copy of the configuration with the
// final-pass switch and the global optimisation request set, the World's window optimisation in
// whole-map mode for no particular frame or time (nothing while the configuration's optimisation
// switch is off). Runs on the World's queue; the caller's configuration is not changed.
void runGlobalBundleAdjustment(const SparseConfig& config, slam::World& world);

} // namespace bv
