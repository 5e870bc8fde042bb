/*
 * Fills a SparseConfig from a JSON options object and writes a SparseConfig back out as JSON. Both
 * directions go through the same option set, which ties text numbers to pointers into the config,
 * so a binding changed there affects reading and writing alike. Reading assigns the bound members
 * first, then resolves the captured lists and settles dependent values, and finally hands three
 * raw sub-sections to their own functions. The name tables are shared by all calls. An unknown
 * list name or a malformed pose-prior array throws after the bound members have been assigned, so
 * the config then keeps what was written before.
 */
#include "slam/tracker/SparseConfigOptions.h"

#include "slam/tracker/SparseOptionEntries.h"

#include "tracking/dense/policies/KeyframePolicies.h"
#include "tracking/dense/policies/PolicySelection.h"
#include "tracking/dense/policies/RecoveryPolicies.h"
#include "tracking/dense/policies/StatusPolicies.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace bv {

using kvjson::Json;
using namespace sparseoptions;

namespace {

// The errors of a list name outside its table and of a short pose-prior array (the texts the
// standard containers give for a missing key and a subscript out of range).
constexpr const char* kUnknownListName = "invalid unordered_map<K, T> key";
// Also thrown when the pose priors are given but are not an array at all.
constexpr const char* kShortArray = "invalid vector<T> subscript";
// Pi / 180, so 90 degrees become about 1.5708 radians.
constexpr double kDegreesToRadians = 0.017453292519943295;
// The recovery policy whose timestamp list the second timestamp list fills.
constexpr int kTimestampRecoveryCode = 6;
// An angle in degrees followed by two values that are taken over unchanged.
constexpr std::size_t kPoseStartPriorValues = 3;

// The name tables of the main section, built once and shared read-only.
struct MainTables {
    // The first argument is the code of the first text and the codes count up from there, so the
    // position in the braces is the value stored in the config. Here text 1023 gives 0 and text
    // 1026 gives 3. Reordering a list or inserting into its middle changes the meaning of existing
    // option files.
    EnumNameTable<int> choiceA = codeNames(0, {1023, 1024, 1025, 1026});
    EnumNameTable<int> choiceB = codeNames(0, {972, 973});
    EnumNameTable<int> choiceC = codeNames(0, {968, 969, 970});
    EnumNameTable<int> choiceD = codeNames(0, {958, 959});
    // The texts are not in numeric order: 931 is code 0, 929 is code 2 and 933 is code 4. Sorting
    // them would change the codes.
    EnumNameTable<int> choiceE = codeNames(0, {931, 932, 929, 930, 933});
    EnumNameTable<int> choiceF = codeNames(0, {938, 939, 940});
    // Text 336 also opens choiceH, choiceJ and choiceN, where it again stands for code 0, and it
    // names neverKeyframe among the keyframe policies.
    EnumNameTable<int> choiceG = codeNames(0, {336, 1191, 1192, 1193, 1194, 1195});
    EnumNameTable<int> choiceH = codeNames(0, {336, 874, 876, 875, 265});
    EnumNameTable<int> choiceI = codeNames(0, {878, 879, 880});
    EnumNameTable<int> choiceJ = codeNames(0, {336, 888});
    EnumNameTable<int> choiceK = codeNames(0, {762, 763, 764});
    EnumNameTable<int> choiceL = codeNames(0, {1041, 1042, 335});
    EnumNameTable<int> choiceM = codeNames(0, {383, 384, 385, 386});
    EnumNameTable<int> choiceN = codeNames(0, {336, 1072, 1073, 1074, 1075, 1076});
    EnumNameTable<int> choiceO = codeNames(0, {1201, 1202});
    EnumNameTable<int> choiceP = codeNames(0, {86, 20, 21});
    EnumNameTable<int> choiceQ = codeNames(0, {339, 156, 155});
    EnumNameTable<int> choiceR = codeNames(0, {340, 62, 68});
    // The recovery policies by code (1 to 7, recoveryPolicyByCode); code 0 has no name.
    EnumNameTable<int> recoveryCodes = codeNames(1, {142, 143, 146, 145, 147, 144, 941});
    // The keyframe policies of the keyframe policy list.
    EnumNameTable<KeyframePolicy> keyframePolicies = {
        namedFunction<KeyframePolicy>(key(336), neverKeyframe),
        namedFunction<KeyframePolicy>(key(405), ratioKeyframePolicy),
        namedFunction<KeyframePolicy>(key(395), firstMatchKeyframePolicy),
        namedFunction<KeyframePolicy>(key(142), intervalKeyframePolicy),
        namedFunction<KeyframePolicy>(key(34), criteriaKeyframePolicy),
    };
    // The status policies (frame-mode deciders) of the status option and the status policy list;
    // the last name chooses none.
    EnumNameTable<StatusPolicy> deciders = {
        namedFunction<StatusPolicy>(key(922), windowStatusPolicy),
        namedFunction<StatusPolicy>(key(923), timeStatusPolicy),
        namedFunction<StatusPolicy>(key(924), matchStatusPolicy),
        namedFunction<StatusPolicy>(key(925), coverageStatusPolicy),
        namedFunction<StatusPolicy>(key(941), firstChangeStatusPolicy),
        {key(926), StatusPolicy()},
    };

    // The tables are built on the first call, and the language makes concurrent first callers wait
    // until that is done. They then last until the program ends, so the option sets and lookups
    // may keep references into them.
    static const MainTables& instance()
    {
        static const MainTables tables;
        return tables;
    }
};

// The table element of `name`; std::out_of_range when the table has none.
template <class T>
const T& byName(const EnumNameTable<T>& table, const std::string& name)
{
    // The match is exact and the first one wins. The result refers into the table, so the table
    // must outlive it. A name that stands for an empty policy, such as text 926 among the
    // deciders, is found like any other; only a name that is not in the table throws.
    for (const auto& [text, value] : table)
        if (text == name)
            return value;
    throw std::out_of_range(kUnknownListName);
}

// The strings of a captured list member: none for null or a non-array; a non-string element reads
// as the empty text.
std::vector<std::string> namesOf(const Json& member)
{
    // Order and duplicates are kept, and a non-string element still takes its place in the result,
    // so it reaches the caller's lookup instead of vanishing. A member that is not an array, even
    // a single string, yields no names and no error.
    std::vector<std::string> names;
    if (!member.isArray())
        return names;
    for (const Json& element : member.arrayItems())
        names.push_back(element.isString() ? element.stringValue() : std::string());
    return names;
}

ListedName listedName(const std::string& text)
{
    // The braces fill the array with zeros, so a shorter text is padded with them, and the
    // std::min cuts a longer one off after kListedNameLength characters.
    ListedName name{};
    std::memcpy(name.data(), text.data(), std::min(text.size(), kListedNameLength));
    return name;
}

// The main section over `c`, with the single recovery-policy option bound to `selectorCode`.
OptionSet mainSection(SparseConfig& c, int& selectorCode, const MainTables& tables)
{
    // The set stores the addresses of members of `c` and of `selectorCode`, so both must outlive
    // it. Assigning through the set writes straight into them, and toJson reads them back.
    OptionSet set("SparseConfig");
    // Batch 1.
    set.addOptions({
        flag(864, &c.option864),
        flag(965, &c.option965),
        flag(862, &c.option862),
        flag(868, &c.option868),
        integer(867, &c.option867),
        number(866, &c.option866),
        text(870, &c.option870),
        flag(863, &c.option863),
        text(865, &c.ganttDumpPath),
        integer(869, &c.option869),
    });
    // Batch 2.
    set.addOptions({
        flag(1561, &c.option1561),
        flag(1000, &c.option1000),
        flag(998, &c.option998),
        flag(986, &c.option986),
        flag(987, &c.option987),
        flag(996, &c.option996),
        flag(997, &c.option997),
        flag(999, &c.option999),
        flag(1298, &c.option1298),
        flag(1299, &c.option1299),
    });
    // Batch 3.
    set.addOptions({
        number(1034, &c.option1034),
        integer(1036, &c.option1036),
        single(881, &c.option881),
        single(883, &c.option883),
        flag(915, &c.option915),
        integer(914, &c.option914),
        integer(1033, &c.option1033),
        flag(620, &c.option620),
        flag(910, &c.option910),
        integer(911, &c.option911),
        flag(912, &c.option912),
        integer(913, &c.option913),
        number(916, &c.option916),
        integer(1114, &c.option1114),
        integer(1115, &c.option1115),
        integer(1116, &c.option1116),
        integer(1117, &c.option1117),
        integer(1118, &c.option1118),
        integer(1119, &c.option1119),
        integer(1120, &c.option1120),
        number(1121, &c.option1121),
    });
    // Batch 4.
    set.addOptions({
        integer(901, &c.primaryExtractor.maxKeypointsFirst),
        integer(902, &c.secondaryExtractor.maxKeypointsFirst),
        integer(899, &c.primaryExtractor.maxKeypointsSecond),
        integer(900, &c.secondaryExtractor.maxKeypointsSecond),
        flag(1059, &c.primaryExtractor.usePredictedKeypoints),
        integer(897, &c.primaryExtractor.pyramidLevels),
        integer(898, &c.secondaryExtractor.pyramidLevels),
        single(896, &c.primaryExtractor.scaleFactor),
        flag(830, &c.primaryExtractor.option830),
        flag(831, &c.secondaryExtractor.option830),
        flag(794, &c.primaryExtractor.option794),
        flag(1044, &c.primaryExtractor.switch7),
        flag(38, &c.primaryExtractor.option38),
        flag(39, &c.secondaryExtractor.option38),
        flag(906, &c.primaryExtractor.option906),
        flag(907, &c.secondaryExtractor.option906),
        flag(908, &c.primaryExtractor.option908),
        flag(1407, &c.primaryExtractor.option1407),
        flag(1408, &c.primaryExtractor.option1408),
        flag(441, &c.option441),
    });
    // Batch 5.
    set.addOptions({
        flag(949, &c.option949),
        flag(948, &c.option948),
        flag(966, &c.option966),
        integer(944, &c.policySettings.referenceFrameGap),
        integer(945, &c.policySettings.minPointMatches),
        number(946, &c.policySettings.brightnessChangeLimit),
        enumeration(971, c.option971, tables.choiceB),
        enumeration(967, c.option967, tables.choiceC),
        enumeration(957, c.option957, tables.choiceD),
        enumeration(928, c.option928, tables.choiceE),
        flag(947, &c.option947),
        integer(927, &c.option927),
        integer(934, &c.minReferenceObservations),
        integer(935, &c.option935),
        enumeration(937, c.option937, tables.choiceF),
        number(936, &c.option936),
        flag(960, &c.option960),
        flag(974, &c.option974),
        flag(1319, &c.option1319),
        enumeration(1190, c.photometricMode, tables.choiceG),
        integer(1196, &c.option1196),
        flag(956, &c.option956),
        flag(961, &c.option961),
        number(955, &c.policySettings.holdTime),
        integer(952, &c.policySettings.statusMatchLimit),
        integer(953, &c.policySettings.lowMatchCount),
        single(954, &c.policySettings.pointShareLimit),
        enumeration(918, selectorCode, tables.recoveryCodes),
    });
    // Batch 6.
    set.addOptions({
        integer(1039, &c.option1039),
        enumeration(210, c.option210, tables.choiceK),
        enumeration(208, c.option208, tables.choiceM),
        flag(773, &c.option773),
        flag(805, &c.lineFeaturesEnabled),
        flag(806, &c.option806),
        flag(807, &c.option807),
        flag(808, &c.option808),
        flag(809, &c.option809),
        flag(815, &c.option815),
        flag(981, &c.option981),
        flag(982, &c.option982),
        flag(816, &c.option816),
        flag(817, &c.option817),
        enumeration(211, c.option211, tables.choiceP),
    });
    // Batch 7.
    set.addOptions({
        enumeration(1043, c.option1043, tables.choiceL),
        flag(1062, &c.option1062),
        flag(909, &c.option909),
        number(963, &c.option963),
        flag(1001, &c.option1001),
        flag(167, &c.option167),
        flag(168, &c.option168),
        enumeration(840, c.option840, tables.choiceR),
    });
    // Batch 8.
    set.addOptions({
        flag(978, &c.option978),
        flag(980, &c.option980),
        flag(1003, &c.option1003),
        flag(140, &c.option140),
        flag(1340, &c.option1340),
        enumeration(873, c.option873, tables.choiceH),
        flag(884, &c.option884),
        flag(885, &c.option885),
        flag(882, &c.option882),
        enumeration(877, c.option877, tables.choiceI),
        enumeration(886, c.option886, tables.choiceJ),
        flag(872, &c.option872),
    });
    // Batch 9.
    set.addOptions({
        integer(1060, &c.option1060),
        integer(1199, &c.option1199),
        integer(1198, &c.option1198),
        enumeration(1200, c.option1200, tables.choiceO),
        single(1204, &c.option1204),
        single(1205, &c.option1205),
        integer(1206, &c.option1206),
        single(1207, &c.option1207),
        single(1203, &c.option1203),
        flag(1065, &c.option1065),
        flag(1122, &c.option1122),
        number(1208, &c.option1208),
        flag(126, &c.option126),
        flag(903, &c.detectSecondCamera),
        flag(1066, &c.option1066),
        flag(995, &c.depthFromReferenceMesh),
    });
    // Batch 10.
    set.addOptions({
        flag(904, &c.option904),
        number(1197, &c.option1197),
        enumeration(169, c.estimatedImuBiases, tables.choiceQ),
        flag(170, &c.option170),
        number(2, &c.imuInitMaxAccelBiasHalfWidth),
        number(506, &c.imuInitMaxScaleHalfWidthPercent),
        number(576, &c.option576),
        flag(577, &c.option577),
        flag(580, &c.option580),
        number(581, &c.option581),
        flag(1004, &c.option1004),
        flag(905, &c.option905),
        flag(1413, &c.option1413),
        flag(1414, &c.option1414),
        number(1415, &c.option1415),
        number(1063, &c.imuGyroNoise1Deg),
        number(1064, &c.imuAccelNoise1),
        number(1002, &c.option1002),
        number(3, &c.option3),
        number(1057, &c.option1057),
        number(1058, &c.option1058),
        flag(1005, &c.option1005),
        flag(983, &c.option983),
    });
    // Batch 11.
    set.addOptions({
        integer(977, &c.option977),
        flag(979, &c.option979),
        flag(890, &c.option890),
        integer(984, &c.option984),
        number(985, &c.option985),
        number(1007, &c.option1007),
        number(1008, &c.option1008),
        flag(192, &c.option192),
        flag(993, &c.option993),
    });
    // Batch 12.
    set.addOptions({
        flag(1032, &c.option1032),
        flag(991, &c.option991),
        flag(988, &c.option988),
        flag(964, &c.option964),
        flag(989, &c.option989),
        number(990, &c.option990),
        flag(962, &c.option962),
        flag(1406, &c.option1406),
    });
    // Batch 13.
    set.addOptions({
        flag(976, &c.option976),
        flag(975, &c.option975),
        number(1129, &c.chiSquareGate2b),
        number(1130, &c.chiSquareGate3b),
    });

    // This section is nested in the JSON only: its options are bound to plain members of the same
    // config.
    OptionSet loopClosing("LoopClosingConfig");
    loopClosing.addOptions({
        enumeration(1070, c.option1070, tables.choiceN),
        integer(1094, &c.option1094),
        integer(1095, &c.option1095),
        integer(1096, &c.option1096),
        single(1097, &c.option1097),
        integer(1098, &c.option1098),
        integer(1099, &c.option1099),
        flag(1100, &c.option1100),
        single(1101, &c.option1101),
        integer(1078, &c.option1078),
        single(1079, &c.option1079),
        integer(1080, &c.option1080),
        flag(1071, &c.option1071),
        integer(1081, &c.option1081),
        integer(1082, &c.option1082),
        single(1083, &c.option1083),
        flag(1084, &c.option1084),
        flag(1085, &c.option1085),
        integer(1086, &c.option1086),
        single(1087, &c.option1087),
        single(1088, &c.option1088),
        single(1089, &c.option1089),
        flag(1092, &c.option1092),
        integer(1093, &c.option1093),
        flag(1090, &c.option1090),
        integer(1091, &c.option1091),
        integer(1077, &c.option1077),
        flag(1068, &c.option1068),
        flag(891, &c.option891),
        flag(1069, &c.option1069),
        flag(1102, &c.option1102),
    });
    // Attached once its options are complete. loopClosing is a local that ends with this function
    // while `set` is returned, so the set cannot rely on later changes to it.
    set.addOptions({subset(1067, loopClosing)});

    // Built the same way as the loop-closing section: fill it first, then attach it under its own
    // key.
    OptionSet graphRelaxation("GraphRelaxationConfig");
    graphRelaxation.addOptions({
        integer(1111, &c.option1111),
        flag(1112, &c.option1112),
    });
    set.addOptions({subset(1113, graphRelaxation)});

    // Batch 18.
    set.addOptions({
        flag(892, &c.option892),
        flag(893, &c.option893),
        single(894, &c.option894),
        flag(1029, &c.option1029),
        enumeration(1027, c.option1027, tables.choiceA),
        enumeration(1028, c.option1028, tables.choiceA),
        number(1320, &c.option1320),
        integer(1037, &c.option1037),
        integer(1038, &c.option1038),
        integer(1040, &c.option1040),
        integer(951, &c.policySettings.statusFrameWindow),
        number(1562, &c.policySettings.statusTimeLimit),
        function(919, c.statusPolicy, tables.deciders),
        number(1128, &c.option1128),
        flag(889, &c.option889),
        flag(7, &c.option7),
        number(1123, &c.chiSquareGate2c),
        number(1124, &c.chiSquareGate3c),
        number(1125, &c.option1125),
        number(1126, &c.option1126),
        number(1127, &c.option1127),
        flag(871, &c.option871),
        flag(1046, &c.option1046),
        flag(1030, &c.option1030),
        integer(895, &c.option895),
        flag(1166, &c.queueJobResults),
        flag(1361, &c.primaryExtractor.option1361),
    });
    // Members captured raw: the sub-sections and the lists.
    set.addOptions({json(1419), json(1431), json(1384), json(942), json(950), json(943),
                    json(1035), json(1009), json(1056)});
    // The members captured just above carry no binding to the config. Their content has no effect
    // until derive or one of the sub-section functions reads it.
    return set;
}

// The reference points into `set`, so it must not be used after the set is gone. It is meant for
// members added with json(), whose raw value is kept there.
const Json& captured(const OptionSet& set, int text) { return set.at(key(text)).value.asJson(); }

// The list members, the single recovery-policy option and the consistency steps, in that order.
void derive(const OptionSet& set, int selectorCode, const MainTables& tables, SparseConfig& c)
{
    // Must run after assignFromJson, because it reads members which that call fills. The lists are
    // appended to and not cleared, so entries already in the config stay in front of the new ones.
    SparsePolicySettings& policies = c.policySettings;
    // The order of the names in the JSON becomes the order of the policies. An unknown name throws
    // and leaves the earlier ones appended.
    for (const std::string& name : namesOf(captured(set, 942)))
        policies.keyframePolicyMembers.push_back(byName(tables.keyframePolicies, name));
    for (const std::string& name : namesOf(captured(set, 943))) {
        // The code is recorded next to the policy. The selector and the timestamp rule further
        // down add codes without adding members, so recoveryPolicyCodes can be longer than
        // recoveryPolicyMembers: the list 143, 146 with the selector set to 142 gives codes 2, 3,
        // 1 but two members.
        const int code = byName(tables.recoveryCodes, name);
        policies.recoveryPolicyMembers.push_back(recoveryPolicyByCode(code, key(943)));
        c.recoveryPolicyCodes.push_back(code);
    }
    for (const std::string& name : namesOf(captured(set, 950)))
        policies.statusPolicyMembers.push_back(byName(tables.deciders, name));
    for (const std::string& name : namesOf(captured(set, 1035)))
        c.listedNames.push_back(listedName(name));
    // Collects the names whose value is the boolean true. From {"x": true, "y": false, "z": 1}
    // only x is added; false and non-boolean values are passed over, and so is a member that is
    // not an object.
    const Json& flags = captured(set, 1009);
    if (flags.isObject())
        for (const auto& [name, value] : flags.objectItems())
            if (value.isBool() && value.boolValue())
                c.enabledFlags.push_back(name);
    // Null leaves the three window values as they were. Anything else must be an array of at least
    // three elements, and elements past the third are ignored.
    const Json& priors = captured(set, 1056);
    if (!priors.isNull()) {
        // The isArray test comes first so that the size is asked of an array only.
        if (!priors.isArray() || priors.arrayItems().size() < kPoseStartPriorValues)
            throw std::out_of_range(kShortArray);
        const Json::array& values = priors.arrayItems();
        // Only the first value is an angle: [90, 2, 5] gives about 1.5708, 2 and 5.
        c.windowValue15 = values[0].numberValue() * kDegreesToRadians;
        c.windowValue16 = values[1].numberValue();
        c.windowValue17 = values[2].numberValue();
    }

    // Zero means that the option named no policy, because the codes in the table start at 1. The
    // policy already in the config then stays.
    if (selectorCode != 0) {
        c.recoveryPolicy = recoveryPolicyByCode(selectorCode, key(918));
        c.recoveryPolicyCodes.push_back(selectorCode);
    }
    // Option 1044 is bound to the primary extractor alone, so its value is carried over here,
    // replacing whatever the secondary one held.
    c.secondaryExtractor.switch7 = c.primaryExtractor.switch7;
    // In synchronous mode neither value may survive: if option881 is 20 and option883 is NaN, both
    // end up NaN. The isnan calls are needed because NaN compares unequal even to itself.
    if (c.synchronousMode && !(std::isnan(c.option881) && std::isnan(c.option883))) {
        c.option881 = SparseConfig::kNaNf;
        c.option883 = SparseConfig::kNaNf;
    }
    // A non-empty timestamp list takes precedence over the keyframe policy already set.
    // mainSection does not bind either timestamp list, so their content comes from the config
    // passed in.
    if (!policies.forcedKeyframeTimestamps.empty())
        c.keyframePolicy = timestampKeyframePolicy;
    // Has to follow the selector step, because the timestamp policy wins over it. With selector
    // code 2 and a non-empty list, recoveryPolicy ends as that of code 6, while
    // recoveryPolicyCodes gains both 2 and 6.
    if (!policies.forcedReferenceTimestamps.empty()) {
        c.recoveryPolicy = recoveryPolicyByCode(kTimestampRecoveryCode, key(918));
        c.recoveryPolicyCodes.push_back(kTimestampRecoveryCode);
    }
    // As with switch7, options 908 and 896 are bound for the primary extractor only, so both
    // extractors end up with the same setting and the same scale factor.
    c.secondaryExtractor.option908 = c.primaryExtractor.option908;
    c.secondaryExtractor.scaleFactor = c.primaryExtractor.scaleFactor;
}

} // namespace

bool applySparseConfigOptions(const Json& options, SparseConfig& config)
{
    const MainTables& tables = MainTables::instance();
    // Stays 0 unless the options name a single recovery policy. It is declared before the set
    // because the set keeps a reference to it.
    int selectorCode = 0;
    OptionSet set = mainSection(config, selectorCode, tables);
    set.assignFromJson(options);
    // selectorCode is passed by value, so this call must come after the assignment that fills it.
    derive(set, selectorCode, tables, config);
    // The sub-sections run last, on a config whose main members are already settled. They report
    // failure through their result, whereas the main section's list errors are thrown.
    bool result = applyGlobalBundleAdjustmentOptions(captured(set, 1419), config);
    // The call stands to the left of && so that it runs even if an earlier section returned false.
    // With `result` first, one failure would skip the remaining sections and leave their settings
    // unapplied.
    result = applySmallWindowRefinementOptions(captured(set, 1431), config) && result;
    result = applySemanticSegmentationOptions(captured(set, 1384), config.semanticSegmentation) &&
             result;
    return result;
}

namespace sparseoptions {
// The sub-sections' option sets (SparseConfigSections.cpp).
OptionSet globalBundleAdjustmentSection(SparseConfig& c);
OptionSet smallWindowRefinementSection(SparseConfig& c);
OptionSet semanticSegmentationSection(slam::SemanticSegmentationSettings& s);
} // namespace sparseoptions

// The config is not const because the option set binds writable pointers to its members, although
// this function assigns nothing through them.
Json sparseConfigOptionsJson(SparseConfig& config)
{
    // A local stands in for the selector because the config has no member bound to that option; it
    // is 0 here whatever policy the config holds.
    int selectorCode = 0;
    // Copies the object, since the Json it belongs to is a temporary that ends with this statement
    // and the sections below need a map they can change.
    Json::object main = mainSection(config, selectorCode, MainTables::instance()).toJson().objectItems();
    // Replaces the raw entry that mainSection made for this key with the section's current values,
    // so the three assignments must come after the main object is built.
    main[key(1419)] = globalBundleAdjustmentSection(config).toJson();
    main[key(1431)] = smallWindowRefinementSection(config).toJson();
    main[key(1384)] = semanticSegmentationSection(config.semanticSegmentation).toJson();
    return Json(std::move(main));
}

} // namespace bv
