#pragma once

// Fills the configuration record of each dense tracker class from a resolved tracker options
// object, in the order the tracker factory reads them: every read is mandatory and the first one
// that fails ends the filling with its option error. The four frame weights are multiplied by
// the weight scale once all of them and the scale are read; the live intensity tracker's scale
// multiplies its four model weights instead.

#include <json/Json.h>

#include <cstdint>

namespace bv {

struct DenseDepthTrackerConfig;
struct LiveIntensityTrackerConfig;
struct MeshDenseTrackerConfig;
struct MeshIcpTrackerConfig;
struct ModelKeyframeTrackerConfig;

void readModelKeyframeTrackerConfig(const kvjson::Json& options, ModelKeyframeTrackerConfig& config);
void readDenseDepthTrackerConfig(const kvjson::Json& options, DenseDepthTrackerConfig& config);
void readLiveIntensityTrackerConfig(const kvjson::Json& options, LiveIntensityTrackerConfig& config);
void readMeshIcpTrackerConfig(const kvjson::Json& options, MeshIcpTrackerConfig& config);
void readMeshDenseTrackerConfig(const kvjson::Json& options, MeshDenseTrackerConfig& config);

// The lookup switch: on or off; any other word raises OptionInvalidValueException.
bool parseLookupSwitch(const kvjson::Json& options);
// The reference selector: 0, 1 or 2; any other word raises OptionInvalidValueException.
int32_t parseReferenceSelector(const kvjson::Json& options);

} // namespace bv
