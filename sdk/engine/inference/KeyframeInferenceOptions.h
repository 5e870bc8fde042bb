#pragma once

// The keyframe inference scheduler's options, read from the tracking back end's JSON options.

#include <json/Json.h>

#include <cstdint>

namespace bv {

struct KeyframeInferenceOptions {
    int32_t taskMode = 0;   // 0 hints, 1 person masks, 2 semantic segmentation
    int32_t resultMode = 0; // 0 hints, 1 masks, 2 segment labels
    float score = 0.0f;     // kept for the handlers; the scheduler does not read it
    kvjson::Json taskSettings = kvjson::Json::object(); // for the segmentation task
};

// Reads every member of options that names one of the fields (others are ignored) into out,
// then returns whether the task and result modes make a pair the scheduler can run: (0, 0),
// (1, 1), (2, 2) or (2, 0). A mode name outside its table, or a mode that is not a text, keeps
// the mode as it was. A score that is not a number or settings that are not an object throw
// OptionInvalidValueException.
bool readKeyframeInferenceOptions(const kvjson::Json& options, KeyframeInferenceOptions& out);

} // namespace bv
