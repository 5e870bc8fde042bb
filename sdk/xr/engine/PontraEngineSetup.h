#pragma once

// The set-up record of the engine core: what the public engine fills from its options before it
// initialises the core, and what the core keeps to rebuild its back ends. The default-option
// builders (EngineDefaultOptions.h) turn it into the engine and back-end option documents; the
// comment on each field names the option (a text-table entry number) it feeds. Copies share the
// two JSON values (JSON values are immutable and shared by handle).

#include <json/Json.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace PE {

struct PontraEngineSetup {
    std::string sceneFolderPath;  // scene to load (engine option text 41); empty for none
    int32_t backendKind = -1;     // core tracker mode, 0 to 14; -1 unset
    int32_t fusionKind = -1;      // secondary mode: name under text 703, text 694 when 2
    float float1 = 1.0f;          // text 751 (tracking back end)
    bool flag1 = false;           // text 692
    bool flag2 = false;           // text 695; also text 502 of the tracking back end
    bool flag3 = false;           // trackerTextFlag: chooses the string of text 671
    float float2 = 200.0f;        // text 741
    bool flag4 = false;           // text 693
    bool flag5 = true;            // text 759
    bool flag6 = true;            // text 758
    // Sparse-tracker flags: [0] sparseExtraFlag (adds text 625), [1] to [4] texts 805, 806, 981,
    // 809, [5] sparseModelFlag (string of text 211), [6] and [7] texts 560 and 561.
    bool flags8[8] = {false, false, false, false, false, false, false, true};
    double double1 = 1.0;         // text 1007
    double double2 = 25.0;        // text 1008
    bool flag8 = false;           // sparseGroupFlagA
    bool flag9 = false;           // sparseGroupFlagB
    bool flag10 = false;          // sparseGroupFlagC
    bool flag12 = false;          // sparseVariantFlag: names mode 9, suppresses text 805
    int32_t int1 = 0;             // trackerPresetFlag (live back end; its low byte is tested)
    float float3 = 0.02f;         // text 843 (live back end)
    bool flag16 = false;          // text 520
    bool flag17 = false;          // text 225
    float float4 = -0.05f;
    float float5 = 0.5f;
    float float6 = 0.04f;
    bool flag18 = false;
    // Frame-pool overrides: [0] to [3] the second group, [4] to [7] the first group; each group is
    // translation cell size, rotation cell size (degrees), frame limit (taken when not negative)
    // and a stored value. NaN (and -1 for the limits) leaves the back end's value.
    float values8[8] = {NAN, NAN, -1.0f, NAN, NAN, NAN, -1.0f, NAN};
    int32_t int2 = 1;             // inferenceMode: the tracking back end's inference overlay
    bool flag19 = false;          // text 24 (engine options)
    bool flag7 = false;           // text 71 (engine options)
    float float7 = 1.5f;          // text 302 (tracking back end)
    int32_t int3 = 0;             // mapperKind: name under text 436
    bool flag11 = false;          // mapperVariantFlag: string of text 432
    bool flag20 = false;          // text 439 (tracking back end)
    bool flag14 = false;          // text 363 (ORed with the sparse group flags)
    bool flag15 = false;          // text 365 (tracking back end)
    bool flag21 = false;          // text 748 (live back end)
    int32_t int4 = 0;             // text 226 (live back end; 0 or 1, else -1)
    int32_t int5 = 1;             // text 376 (live back end)
    bool flag22 = false;          // text 185 (live back end)
    bool flag13 = true;           // text 747 (tracking back end)
    float float8 = NAN;           // text 1498 (live back end)
    float float9 = NAN;           // undistortion scale; NaN means 0.7
    kvjson::Json extraOptions;    // override options, laid over the back-end options
    kvjson::Json engineOptions;   // user options, laid over the engine options
    // Host of the local remote-inference endpoint of inference mode 2 (its port is fixed).
    std::string inferenceHost = "127.0.0.1";
};

} // namespace PE
