// The default sparse configuration against its table of defaults, and its copy rules.

#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using bv::SparseConfig;

using Value = std::variant<bool, int32_t, int64_t, float, double, std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct DefaultRow {
    const char* name;
    Value actual;
    Value expected;
};

// The member's value, refusing to compile when the member's type is not the table's.
template <typename Expected, typename Actual>
Expected ofType(const Actual& value)
{
    static_assert(std::is_same<Expected, Actual>::value, "member type differs from the table");
    return value;
}

bool sameValue(const Value& a, const Value& b)
{
    if (a.index() != b.index())
        return false;
    if (const auto* x = std::get_if<float>(&a)) {
        const float y = std::get<float>(b);
        return (std::isnan(*x) && std::isnan(y)) || *x == y;
    }
    if (const auto* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        return (std::isnan(*x) && std::isnan(y)) || *x == y;
    }
    return a == b;
}

std::string show(const Value& v)
{
    return std::visit(
        [](const auto& x) {
            if constexpr (std::is_same<std::decay_t<decltype(x)>, std::string>::value)
                return "\"" + x + "\"";
            else
                return std::to_string(x);
        },
        v);
}

#define BV_DEFAULT(member, T, expected) \
    DefaultRow { #member, Value(ofType<T>(config.member)), Value(T(expected)) }

std::vector<DefaultRow> defaultTable(const SparseConfig& config)
{
    return {
        BV_DEFAULT(synchronousMode, bool, true),
        BV_DEFAULT(frontEndMode, int32_t, 0),
        BV_DEFAULT(depthSamplingMode, int32_t, 1),
        BV_DEFAULT(generalValue1, bool, false),
        BV_DEFAULT(gridCellWidth, int32_t, 10),
        BV_DEFAULT(gridCellHeight, int32_t, 10),
        BV_DEFAULT(semanticSegmentation.mode, int32_t, 0),
        BV_DEFAULT(semanticSegmentation.endpoint, std::string, ""),
        BV_DEFAULT(semanticSegmentation.enabled, bool, false),
        BV_DEFAULT(semanticSegmentation.threshold, float, kNaNf),
        BV_DEFAULT(semanticSegmentation.firstLabel, int32_t, -1),
        BV_DEFAULT(semanticSegmentation.secondLabel, int32_t, -1),
        BV_DEFAULT(semanticSegmentation.labelName, std::string, ""),
        BV_DEFAULT(semanticSegmentation.cacheFolder, std::string, ""),
        BV_DEFAULT(frontEndValue1, int32_t, 12),
        BV_DEFAULT(frontEndValue2, int32_t, 20),
        BV_DEFAULT(frontEndValue3, int32_t, 0),
        BV_DEFAULT(frontEndValue4, bool, true),
        BV_DEFAULT(frontEndValue5, int32_t, 0),
        BV_DEFAULT(frontEndValue10, int32_t, 0),
        BV_DEFAULT(frontEndValue6, int32_t, 1),
        BV_DEFAULT(frontEndValue11, int32_t, 0),
        BV_DEFAULT(frontEndValue7, int32_t, 0),
        BV_DEFAULT(frontEndValue12, int32_t, 0),
        BV_DEFAULT(frontEndValue8, int32_t, 0),
        BV_DEFAULT(frontEndValue13, int32_t, 0),
        BV_DEFAULT(option892, bool, true),
        BV_DEFAULT(option893, bool, true),
        BV_DEFAULT(option894, float, 2.0f),
        BV_DEFAULT(option1029, bool, false),
        BV_DEFAULT(option949, bool, false),
        BV_DEFAULT(option948, bool, false),
        BV_DEFAULT(option966, bool, false),
        BV_DEFAULT(frontEndValue9, bool, true),
        BV_DEFAULT(option1034, double, kNaN),
        BV_DEFAULT(option1027, int32_t, 0),
        BV_DEFAULT(option1028, int32_t, 0),
        BV_DEFAULT(option1320, double, 0.9998),
        BV_DEFAULT(trackingValue1, int32_t, 0),
        BV_DEFAULT(option977, int32_t, 0),
        BV_DEFAULT(option978, bool, false),
        BV_DEFAULT(option979, bool, false),
        BV_DEFAULT(option904, bool, false),
        BV_DEFAULT(option980, bool, false),
        BV_DEFAULT(trackingValue2, int32_t, -1),
        BV_DEFAULT(trackingValue3, int32_t, 15),
        BV_DEFAULT(trackingValue4, float, 0.3f),
        BV_DEFAULT(trackingValue5, int32_t, 100),
        BV_DEFAULT(trackingValue6, int32_t, 0),
        BV_DEFAULT(trackingValue7, double, 1.0),
        BV_DEFAULT(trackingValue8, double, 0.1),
        BV_DEFAULT(option1003, bool, false),
        BV_DEFAULT(option140, bool, false),
        BV_DEFAULT(option1340, bool, false),
        BV_DEFAULT(photometricEnabled, bool, true),
        BV_DEFAULT(policySettings.referenceFrameGap, int32_t, 10),
        BV_DEFAULT(policySettings.minPointMatches, int32_t, 75),
        BV_DEFAULT(photometricValue2, float, 0.6f),
        BV_DEFAULT(photometricValue3, double, 0.2),
        BV_DEFAULT(photometricValue4, double, 20.0),
        BV_DEFAULT(policySettings.brightnessChangeLimit, double, 0.15),
        BV_DEFAULT(option971, int32_t, 0),
        BV_DEFAULT(option967, int32_t, 0),
        BV_DEFAULT(option957, int32_t, 0),
        BV_DEFAULT(option928, int32_t, 0),
        BV_DEFAULT(option947, bool, false),
        BV_DEFAULT(option927, int32_t, 2),
        BV_DEFAULT(minReferenceObservations, int32_t, 16),
        BV_DEFAULT(mappingValue1, int32_t, 100),
        BV_DEFAULT(option935, int32_t, 10),
        BV_DEFAULT(option937, int32_t, 0),
        BV_DEFAULT(option936, double, 100.0),
        BV_DEFAULT(option960, bool, false),
        BV_DEFAULT(option974, bool, false),
        BV_DEFAULT(option1319, bool, false),
        BV_DEFAULT(photometricMode, int32_t, 0),
        BV_DEFAULT(option1196, int32_t, -1),
        BV_DEFAULT(option1037, int32_t, 50),
        BV_DEFAULT(option1038, int32_t, -1),
        BV_DEFAULT(option1039, int32_t, 10),
        BV_DEFAULT(option1040, int32_t, 1),
        BV_DEFAULT(option956, bool, true),
        BV_DEFAULT(option1036, int32_t, -1),
        BV_DEFAULT(mappingValue2, int32_t, 10),
        BV_DEFAULT(mappingValue3, int32_t, 20),
        BV_DEFAULT(mappingValue4, int32_t, 5),
        BV_DEFAULT(mappingValue5, int32_t, 15),
        BV_DEFAULT(mappingValue6, double, 3.0),
        BV_DEFAULT(mappingValue7, int32_t, 15),
        BV_DEFAULT(mappingValue8, int32_t, 60),
        BV_DEFAULT(option873, int32_t, 3),
        BV_DEFAULT(mappingValue9, int32_t, 3),
        BV_DEFAULT(mappingValue10, float, 0.9f),
        BV_DEFAULT(option884, bool, false),
        BV_DEFAULT(option885, bool, false),
        BV_DEFAULT(option881, float, kNaNf),
        BV_DEFAULT(option883, float, kNaNf),
        BV_DEFAULT(option882, bool, false),
        BV_DEFAULT(option915, bool, false),
        BV_DEFAULT(option914, int32_t, -1),
        BV_DEFAULT(option877, int32_t, 0),
        BV_DEFAULT(option886, int32_t, 1),
        BV_DEFAULT(option961, bool, false),
        BV_DEFAULT(policySettings.statusFrameWindow, int32_t, 15),
        BV_DEFAULT(policySettings.holdTime, double, 0.45),
        BV_DEFAULT(policySettings.statusMatchLimit, int32_t, 100),
        BV_DEFAULT(policySettings.lowMatchCount, int32_t, 50),
        BV_DEFAULT(policySettings.pointShareLimit, float, 0.5f),
        BV_DEFAULT(policySettings.statusTimeLimit, double, kNaN),
        BV_DEFAULT(windowValue1, int32_t, 1),
        BV_DEFAULT(windowValue2, bool, true),
        BV_DEFAULT(windowValue3, int32_t, 4),
        BV_DEFAULT(chiSquareGate2a, double, 2.4476519360399265),
        BV_DEFAULT(chiSquareGate3a, double, 2.7955321496988725),
        BV_DEFAULT(windowValue4, double, 1.0),
        BV_DEFAULT(windowValue5, double, 0.005),
        BV_DEFAULT(windowValue6, bool, true),
        BV_DEFAULT(option210, int32_t, 2),
        BV_DEFAULT(windowValue7, double, 0.1),
        BV_DEFAULT(windowValue8, bool, true),
        BV_DEFAULT(option976, bool, false),
        BV_DEFAULT(option975, bool, false),
        BV_DEFAULT(windowValue9, bool, false),
        BV_DEFAULT(windowValue10, int32_t, 1),
        BV_DEFAULT(windowValue11, double, 0.4),
        BV_DEFAULT(windowValue12, double, 20.0),
        BV_DEFAULT(windowValue13, int32_t, 15),
        BV_DEFAULT(windowValue14, int32_t, 10),
        BV_DEFAULT(windowValue15, double, 0.0008726646259971648),
        BV_DEFAULT(windowValue16, double, 0.001),
        BV_DEFAULT(windowValue17, double, 0.06),
        BV_DEFAULT(backEndValue1, bool, false),
        BV_DEFAULT(backEndValue2, bool, false),
        BV_DEFAULT(option1108, bool, true),
        BV_DEFAULT(option1103, bool, false),
        BV_DEFAULT(option1104, bool, false),
        BV_DEFAULT(option1106, bool, true),
        BV_DEFAULT(option1107, bool, true),
        BV_DEFAULT(option1105, bool, false),
        BV_DEFAULT(option1109, int32_t, 5),
        BV_DEFAULT(option1110, int32_t, 5),
        BV_DEFAULT(backEndValue3, int32_t, 0),
        BV_DEFAULT(backEndValue4, int32_t, 0),
        BV_DEFAULT(option1043, int32_t, 0),
        BV_DEFAULT(backEndValue5, int32_t, 2147483647),
        BV_DEFAULT(backEndValue6, int32_t, 0),
        BV_DEFAULT(option1062, bool, false),
        BV_DEFAULT(option208, int32_t, 3),
        BV_DEFAULT(backEndValue7, double, 0.1),
        BV_DEFAULT(chiSquareGate2b, double, 2.4476519360399265),
        BV_DEFAULT(smallWindowRefinement, bool, false),
        BV_DEFAULT(smallWindowGravity, bool, true),
        BV_DEFAULT(smallWindowSize, int32_t, 3),
        BV_DEFAULT(smallWindowFullInformation, bool, true),
        BV_DEFAULT(smallWindowStateCheck, bool, false),
        BV_DEFAULT(smallWindowGraph, bool, false),
        BV_DEFAULT(smallWindowCostReport, bool, false),
        BV_DEFAULT(chiSquareGate3b, double, 2.7955321496988725),
        BV_DEFAULT(backEndValue8, double, 1.0),
        BV_DEFAULT(backEndValue9, double, 0.005),
        BV_DEFAULT(backEndValue10, bool, true),
        BV_DEFAULT(backEndValue11, bool, true),
        BV_DEFAULT(backEndValue12, double, 0.333),
        BV_DEFAULT(finalPassOptimization, bool, false),
        BV_DEFAULT(backEndValue13, double, 1.0),
        BV_DEFAULT(backEndValue14, double, 1.0),
        BV_DEFAULT(backEndValue15, int32_t, 15),
        BV_DEFAULT(option909, bool, true),
        BV_DEFAULT(option963, double, kNaN),
        BV_DEFAULT(backEndValue17, bool, true),
        BV_DEFAULT(backEndValue21, bool, false),
        BV_DEFAULT(backEndValue18, bool, false),
        BV_DEFAULT(backEndValue22, bool, false),
        BV_DEFAULT(backEndValue23, bool, false),
        BV_DEFAULT(backEndValue19, bool, false),
        BV_DEFAULT(option1425, bool, false),
        BV_DEFAULT(option1426, bool, false),
        BV_DEFAULT(option1427, bool, false),
        BV_DEFAULT(option1428, bool, true),
        BV_DEFAULT(option1070, int32_t, 0),
        BV_DEFAULT(option1094, int32_t, 20),
        BV_DEFAULT(option1095, int32_t, 20),
        BV_DEFAULT(option1096, int32_t, 1),
        BV_DEFAULT(option1097, float, 30.0f),
        BV_DEFAULT(option1098, int32_t, 20),
        BV_DEFAULT(option1099, int32_t, 20),
        BV_DEFAULT(option1100, bool, false),
        BV_DEFAULT(option1101, float, 30.0f),
        BV_DEFAULT(option1078, int32_t, 75),
        BV_DEFAULT(option1079, float, 1.0f),
        BV_DEFAULT(option1080, int32_t, 20),
        BV_DEFAULT(option1071, bool, false),
        BV_DEFAULT(option1081, int32_t, 12),
        BV_DEFAULT(option1082, int32_t, 50),
        BV_DEFAULT(option1083, float, 20.0f),
        BV_DEFAULT(option1084, bool, false),
        BV_DEFAULT(option1085, bool, false),
        BV_DEFAULT(option1086, int32_t, 3),
        BV_DEFAULT(option1087, float, 15.0f),
        BV_DEFAULT(option1088, float, 0.5f),
        BV_DEFAULT(option1089, float, 0.3f),
        BV_DEFAULT(option1092, bool, false),
        BV_DEFAULT(option1093, int32_t, 50),
        BV_DEFAULT(option1090, bool, false),
        BV_DEFAULT(option1091, int32_t, 50),
        BV_DEFAULT(option1077, int32_t, 0),
        BV_DEFAULT(option1068, bool, false),
        BV_DEFAULT(option891, bool, true),
        BV_DEFAULT(option1069, bool, false),
        BV_DEFAULT(loopClosingValue1, int32_t, 15),
        BV_DEFAULT(loopClosingValue2, int32_t, 20),
        BV_DEFAULT(option1102, bool, false),
        BV_DEFAULT(option1111, int32_t, 50),
        BV_DEFAULT(option1112, bool, false),
        BV_DEFAULT(relaxationValue1, bool, false),
        BV_DEFAULT(relaxationValue2, bool, true),
        BV_DEFAULT(relaxationValue3, int32_t, 3),
        BV_DEFAULT(option1437, bool, true),
        BV_DEFAULT(relaxationValue12, bool, false),
        BV_DEFAULT(initialisationDeadlineEnabled, bool, false),
        BV_DEFAULT(relaxationValue4, double, 0.25),
        BV_DEFAULT(depthScaledThresholdEnabled, bool, false),
        BV_DEFAULT(relaxationValue5, float, 50.0f),
        BV_DEFAULT(relaxationValue6, bool, false),
        BV_DEFAULT(relaxationValue7, bool, false),
        BV_DEFAULT(relaxationValue8, bool, false),
        BV_DEFAULT(relaxationValue9, int32_t, 0),
        BV_DEFAULT(relaxationValue10, int32_t, 0),
        BV_DEFAULT(relaxationValue11, int32_t, 15),
        BV_DEFAULT(matchingValue1, bool, true),
        BV_DEFAULT(option1128, double, 1.959591),
        BV_DEFAULT(matchingValue2, int32_t, 50),
        BV_DEFAULT(matchingValue3, int32_t, 2),
        BV_DEFAULT(matchingValue4, float, std::numeric_limits<float>::max()),
        BV_DEFAULT(option773, bool, false),
        BV_DEFAULT(matchingValue5, int32_t, 10),
        BV_DEFAULT(matchingValue6, int32_t, 20),
        BV_DEFAULT(option889, bool, true),
        BV_DEFAULT(option7, bool, false),
        BV_DEFAULT(option1060, int32_t, 0),
        BV_DEFAULT(option1199, int32_t, 1),
        BV_DEFAULT(option1198, int32_t, 3),
        BV_DEFAULT(option1200, int32_t, 0),
        BV_DEFAULT(option1204, float, 0.82f),
        BV_DEFAULT(option1205, float, 0.41f),
        BV_DEFAULT(option1206, int32_t, 525),
        BV_DEFAULT(option1207, float, 0.75f),
        BV_DEFAULT(option1203, float, 0.1f),
        BV_DEFAULT(option1065, bool, false),
        BV_DEFAULT(matchingValue18, bool, false),
        BV_DEFAULT(option1122, bool, false),
        BV_DEFAULT(option1208, double, 5.0),
        BV_DEFAULT(matchingValue7, double, 0.99998),
        BV_DEFAULT(matchingValue8, double, 0.1),
        BV_DEFAULT(matchingValue9, double, 10.0),
        BV_DEFAULT(matchingValue10, bool, false),
        BV_DEFAULT(option890, bool, true),
        BV_DEFAULT(matchingValue11, float, 0.4f),
        BV_DEFAULT(option984, int32_t, 50),
        BV_DEFAULT(option985, double, 0.8),
        BV_DEFAULT(matchingValue12, int32_t, 2),
        BV_DEFAULT(option1007, double, 1.0),
        BV_DEFAULT(option1008, double, 25.0),
        BV_DEFAULT(option192, bool, false),
        BV_DEFAULT(matchingValue13, bool, false),
        BV_DEFAULT(matchingValue14, bool, false),
        BV_DEFAULT(matchingValue15, int32_t, 0),
        BV_DEFAULT(matchingValue16, int32_t, 80),
        BV_DEFAULT(option1197, double, 5.0),
        BV_DEFAULT(matchingValue17, bool, false),
        BV_DEFAULT(keyframesValue1, double, kNaN),
        BV_DEFAULT(keyframesValue2, int64_t, 16),
        BV_DEFAULT(keyframesValue3, int64_t, 5),
        BV_DEFAULT(keyframesValue4, int64_t, 5000),
        BV_DEFAULT(keyframesValue5, double, 0.3),
        BV_DEFAULT(chiSquareGate2c, double, 2.4476519360399265),
        BV_DEFAULT(chiSquareGate3c, double, 2.7955321496988725),
        BV_DEFAULT(keyframesValue6, double, 1.0),
        BV_DEFAULT(keyframesValue7, int32_t, 3),
        BV_DEFAULT(keyframesValue8, bool, true),
        BV_DEFAULT(keyframesValue9, double, 1.6),
        BV_DEFAULT(option1125, double, 15.0),
        BV_DEFAULT(option1126, double, 7.5),
        BV_DEFAULT(option1127, double, 2.5),
        BV_DEFAULT(option1032, bool, false),
        BV_DEFAULT(option1033, int32_t, -1),
        BV_DEFAULT(lineFeaturesEnabled, bool, false),
        BV_DEFAULT(option806, bool, false),
        BV_DEFAULT(option807, bool, false),
        BV_DEFAULT(option808, bool, false),
        BV_DEFAULT(option809, bool, false),
        BV_DEFAULT(featuresValue32, bool, false),
        BV_DEFAULT(featuresValue33, bool, false),
        BV_DEFAULT(featuresValue34, bool, false),
        BV_DEFAULT(option815, bool, false),
        BV_DEFAULT(option981, bool, false),
        BV_DEFAULT(option982, bool, false),
        BV_DEFAULT(option816, bool, true),
        BV_DEFAULT(option817, bool, false),
        BV_DEFAULT(option211, int32_t, 0),
        BV_DEFAULT(featuresValue1, int32_t, 3),
        BV_DEFAULT(featuresValue2, int32_t, 1),
        BV_DEFAULT(featuresValue3, double, 0.1),
        BV_DEFAULT(featuresValue4, double, 0.001),
        BV_DEFAULT(featuresValue5, double, 25.0),
        BV_DEFAULT(featuresValue6, double, 40.0),
        BV_DEFAULT(featuresValue7, bool, true),
        BV_DEFAULT(featuresValue8, bool, false),
        BV_DEFAULT(option871, bool, true),
        BV_DEFAULT(featuresValue9, bool, true),
        BV_DEFAULT(featuresValue10, bool, false),
        BV_DEFAULT(featuresValue11, bool, false),
        BV_DEFAULT(featuresValue12, bool, false),
        BV_DEFAULT(option1046, bool, false),
        BV_DEFAULT(featuresValue35, bool, false),
        BV_DEFAULT(option991, bool, false),
        BV_DEFAULT(featuresValue36, bool, false),
        BV_DEFAULT(featuresValue13, bool, false),
        BV_DEFAULT(featuresValue37, bool, false),
        BV_DEFAULT(featuresValue14, bool, false),
        BV_DEFAULT(featuresValue15, bool, true),
        BV_DEFAULT(featuresValue16, bool, false),
        BV_DEFAULT(featuresValue17, bool, true),
        BV_DEFAULT(featuresValue18, bool, true),
        BV_DEFAULT(featuresValue19, bool, false),
        BV_DEFAULT(featuresValue20, bool, false),
        BV_DEFAULT(featuresValue21, float, 0.5f),
        BV_DEFAULT(featuresValue22, float, kNaNf),
        BV_DEFAULT(featuresValue23, int32_t, -1),
        BV_DEFAULT(featuresValue24, bool, false),
        BV_DEFAULT(featuresValue25, bool, false),
        BV_DEFAULT(option1030, bool, false),
        BV_DEFAULT(featuresValue26, bool, true),
        BV_DEFAULT(featuresValue38, bool, false),
        BV_DEFAULT(featuresValue27, bool, false),
        BV_DEFAULT(featuresValue28, double, 1e-06),
        BV_DEFAULT(featuresValue29, bool, false),
        BV_DEFAULT(featuresValue39, bool, false),
        BV_DEFAULT(featuresValue40, bool, false),
        BV_DEFAULT(featuresValue41, bool, false),
        BV_DEFAULT(featuresValue30(), bool, false),
        BV_DEFAULT(recentStateQueriesEnabled, bool, false),
        BV_DEFAULT(option872, bool, false),
        BV_DEFAULT(option895, int32_t, 0),
        BV_DEFAULT(option988, bool, false),
        BV_DEFAULT(option964, bool, false),
        BV_DEFAULT(option989, bool, false),
        BV_DEFAULT(option990, double, 70.0),
        BV_DEFAULT(featuresValue31, bool, false),
        BV_DEFAULT(option441, bool, false),
        BV_DEFAULT(option126, bool, false),
        BV_DEFAULT(option962, bool, false),
        BV_DEFAULT(option1406, bool, false),
        BV_DEFAULT(estimatedImuBiases, int32_t, 0),
        BV_DEFAULT(option170, bool, false),
        BV_DEFAULT(inertialValue1, bool, true),
        BV_DEFAULT(inertialValue2, int32_t, 3),
        BV_DEFAULT(inertialValue3, int32_t, 6),
        BV_DEFAULT(option576, double, kNaN),
        BV_DEFAULT(inertialValue8, double, 2.0),
        BV_DEFAULT(option577, bool, false),
        BV_DEFAULT(option580, bool, false),
        BV_DEFAULT(option581, double, 0.0),
        BV_DEFAULT(option1001, bool, false),
        BV_DEFAULT(inertialValue10, bool, false),
        BV_DEFAULT(inertialValue11, bool, false),
        BV_DEFAULT(inertialValue12, bool, false),
        BV_DEFAULT(option1004, bool, false),
        BV_DEFAULT(inertialValue13, bool, false),
        BV_DEFAULT(option905, bool, false),
        BV_DEFAULT(inertialValue15, double, 5.0),
        BV_DEFAULT(inertialValue16, double, 1.0),
        BV_DEFAULT(option167, bool, false),
        BV_DEFAULT(option168, bool, false),
        BV_DEFAULT(option1413, bool, false),
        BV_DEFAULT(option1414, bool, false),
        BV_DEFAULT(option1415, double, 0.5),
        BV_DEFAULT(option1002, double, 0.10471975511965978),
        BV_DEFAULT(option3, double, 1.0),
        BV_DEFAULT(option1057, double, 0.04363323129985824),
        BV_DEFAULT(option1058, double, 0.1),
        BV_DEFAULT(diagnosticsValue1, double, 1.0),
        BV_DEFAULT(option620, bool, false),
        BV_DEFAULT(option864, bool, false),
        BV_DEFAULT(option965, bool, false),
        BV_DEFAULT(option862, bool, false),
        BV_DEFAULT(option868, bool, true),
        BV_DEFAULT(option867, int32_t, 0),
        BV_DEFAULT(option866, double, 30.0),
        BV_DEFAULT(option870, std::string, ""),
        BV_DEFAULT(exportRecorderMetrics, bool, false),
        BV_DEFAULT(option863, bool, false),
        BV_DEFAULT(ganttDumpPath, std::string, "~/tmp/ganttData"),
        BV_DEFAULT(option869, int32_t, 500),
        BV_DEFAULT(diagnosticsValue2, bool, false),
        BV_DEFAULT(detectSecondCamera, bool, true),
        BV_DEFAULT(option1066, bool, false),
        BV_DEFAULT(option910, bool, false),
        BV_DEFAULT(option911, int32_t, 30),
        BV_DEFAULT(option912, bool, false),
        BV_DEFAULT(option913, int32_t, -1),
        BV_DEFAULT(option916, double, kNaN),
        BV_DEFAULT(miscValue1, std::string, ""),
        BV_DEFAULT(option1005, bool, false),
        BV_DEFAULT(miscValue2, double, kNaN),
        BV_DEFAULT(miscValue3, double, kNaN),
        BV_DEFAULT(miscValue4, double, kNaN),
        BV_DEFAULT(option1561, bool, true),
        BV_DEFAULT(option1000, bool, false),
        BV_DEFAULT(option998, bool, false),
        BV_DEFAULT(option986, bool, false),
        BV_DEFAULT(option987, bool, false),
        BV_DEFAULT(option996, bool, false),
        BV_DEFAULT(option997, bool, false),
        BV_DEFAULT(option999, bool, false),
        BV_DEFAULT(option840, int32_t, 2),
        BV_DEFAULT(option1298, bool, false),
        BV_DEFAULT(option1299, bool, false),
        BV_DEFAULT(option983, bool, false),
        BV_DEFAULT(option993, bool, false),
        BV_DEFAULT(queueJobResults, bool, false),
        BV_DEFAULT(depthFromReferenceMesh, bool, false),
        BV_DEFAULT(miscValue5, double, 45.0),
        BV_DEFAULT(miscValue6, double, 1.0),
        BV_DEFAULT(miscValue7, bool, false),
        BV_DEFAULT(miscValue8, bool, false),
        BV_DEFAULT(option1114, int32_t, 35),
        BV_DEFAULT(option1115, int32_t, 100),
        BV_DEFAULT(option1116, int32_t, 0),
        BV_DEFAULT(option1117, int32_t, 8),
        BV_DEFAULT(option1118, int32_t, 50),
        BV_DEFAULT(option1119, int32_t, 50),
        BV_DEFAULT(option1120, int32_t, 100),
        BV_DEFAULT(option1121, double, 2.0),
        BV_DEFAULT(miscValue9, int32_t, 0),
        BV_DEFAULT(miscValue10, std::string, ""),
        BV_DEFAULT(primaryExtractor.kind, int32_t, 0),
        BV_DEFAULT(primaryExtractor.sizeParameter, int32_t, 31),
        BV_DEFAULT(primaryExtractor.maxKeypointsFirst, int32_t, 2000),
        BV_DEFAULT(primaryExtractor.maxKeypointsSecond, int32_t, 1000),
        BV_DEFAULT(primaryExtractor.enableFlag, bool, true),
        BV_DEFAULT(primaryExtractor.valueA, int32_t, 15),
        BV_DEFAULT(primaryExtractor.valueB, int32_t, 5),
        BV_DEFAULT(primaryExtractor.usePredictedKeypoints, bool, false),
        BV_DEFAULT(primaryExtractor.valueC, int32_t, 20),
        BV_DEFAULT(primaryExtractor.valueD, int32_t, 7),
        BV_DEFAULT(primaryExtractor.pyramidLevels, int32_t, 8),
        BV_DEFAULT(primaryExtractor.scaleFactor, float, 1.2f),
        BV_DEFAULT(primaryExtractor.switch1, bool, false),
        BV_DEFAULT(primaryExtractor.switch2, bool, false),
        BV_DEFAULT(primaryExtractor.switch3, bool, true),
        BV_DEFAULT(primaryExtractor.switch4, bool, false),
        BV_DEFAULT(primaryExtractor.switch5, bool, false),
        BV_DEFAULT(primaryExtractor.switch6, bool, false),
        BV_DEFAULT(primaryExtractor.option830, bool, false),
        BV_DEFAULT(primaryExtractor.option794, bool, false),
        BV_DEFAULT(primaryExtractor.switch7, bool, false),
        BV_DEFAULT(primaryExtractor.option1361, bool, false),
        BV_DEFAULT(primaryExtractor.option38, bool, false),
        BV_DEFAULT(primaryExtractor.option906, bool, true),
        BV_DEFAULT(primaryExtractor.option908, bool, false),
        BV_DEFAULT(primaryExtractor.switch8, bool, false),
        BV_DEFAULT(primaryExtractor.switch9, bool, false),
        BV_DEFAULT(primaryExtractor.switch10, bool, false),
        BV_DEFAULT(primaryExtractor.switch11, bool, false),
        BV_DEFAULT(primaryExtractor.option1407, bool, false),
        BV_DEFAULT(primaryExtractor.option1408, bool, false),
        BV_DEFAULT(secondaryExtractor.kind, int32_t, 0),
        BV_DEFAULT(secondaryExtractor.sizeParameter, int32_t, 31),
        BV_DEFAULT(secondaryExtractor.maxKeypointsFirst, int32_t, 2000),
        BV_DEFAULT(secondaryExtractor.maxKeypointsSecond, int32_t, 1000),
        BV_DEFAULT(secondaryExtractor.enableFlag, bool, true),
        BV_DEFAULT(secondaryExtractor.valueA, int32_t, 15),
        BV_DEFAULT(secondaryExtractor.valueB, int32_t, 5),
        BV_DEFAULT(secondaryExtractor.usePredictedKeypoints, bool, false),
        BV_DEFAULT(secondaryExtractor.valueC, int32_t, 20),
        BV_DEFAULT(secondaryExtractor.valueD, int32_t, 7),
        BV_DEFAULT(secondaryExtractor.pyramidLevels, int32_t, 8),
        BV_DEFAULT(secondaryExtractor.scaleFactor, float, 1.2f),
        BV_DEFAULT(secondaryExtractor.switch1, bool, false),
        BV_DEFAULT(secondaryExtractor.switch2, bool, false),
        BV_DEFAULT(secondaryExtractor.switch3, bool, true),
        BV_DEFAULT(secondaryExtractor.switch4, bool, false),
        BV_DEFAULT(secondaryExtractor.switch5, bool, false),
        BV_DEFAULT(secondaryExtractor.switch6, bool, false),
        BV_DEFAULT(secondaryExtractor.option830, bool, false),
        BV_DEFAULT(secondaryExtractor.option794, bool, false),
        BV_DEFAULT(secondaryExtractor.switch7, bool, false),
        BV_DEFAULT(secondaryExtractor.option1361, bool, false),
        BV_DEFAULT(secondaryExtractor.option38, bool, false),
        BV_DEFAULT(secondaryExtractor.option906, bool, true),
        BV_DEFAULT(secondaryExtractor.option908, bool, false),
        BV_DEFAULT(secondaryExtractor.switch8, bool, false),
        BV_DEFAULT(secondaryExtractor.switch9, bool, false),
        BV_DEFAULT(secondaryExtractor.switch10, bool, false),
        BV_DEFAULT(secondaryExtractor.switch11, bool, false),
        BV_DEFAULT(secondaryExtractor.option1407, bool, false),
        BV_DEFAULT(secondaryExtractor.option1408, bool, false),
        BV_DEFAULT(autoSetupOverride, int32_t, 0),
        BV_DEFAULT(autoSetupPrefersMode2, bool, false),
        BV_DEFAULT(biasesFromFilterState, bool, false),
        BV_DEFAULT(checkFrameInertial, bool, false),
        BV_DEFAULT(estimateTimeOffset, bool, false),
        BV_DEFAULT(featureJobMode, int32_t, 0),
        BV_DEFAULT(forceKeepImages, bool, false),
        BV_DEFAULT(forceMapMaintenance, bool, false),
        BV_DEFAULT(forceTimeOffsetEstimation, bool, false),
        BV_DEFAULT(forceWindowModeOne, bool, false),
        BV_DEFAULT(fullResetOnLoss, bool, false),
        BV_DEFAULT(holderWindow, int32_t, 30),
        BV_DEFAULT(imuCalibrationReportMode, bool, false),
        BV_DEFAULT(intensityMode, int32_t, 0),
        BV_DEFAULT(keepDescriptorOnRehost, int32_t, 0),
        BV_DEFAULT(keepFrameImages, bool, false),
        BV_DEFAULT(keepKindZeroLines, bool, false),
        BV_DEFAULT(keepPoseOnLoss, bool, false),
        BV_DEFAULT(keepShrunkSlotMatches, bool, false),
        BV_DEFAULT(lineExtractionMode, int32_t, 0),
        BV_DEFAULT(lineMatchBackEndStage, bool, false),
        BV_DEFAULT(liveLineExtraction, bool, false),
        BV_DEFAULT(lowPriorityTimeLimitMs, double, kNaN),
        BV_DEFAULT(mapMaintenanceMode, int32_t, 3),
        BV_DEFAULT(maskingMode, int32_t, 0),
        BV_DEFAULT(maskingPersonLabel, int32_t, -1),
        BV_DEFAULT(maskingTimeoutSeconds, double, 1.0),
        BV_DEFAULT(minKeypointsForCandidate, int32_t, 0),
        BV_DEFAULT(optimiseLineMatches, bool, false),
        BV_DEFAULT(orientationFromSecondAngle, bool, false),
        BV_DEFAULT(pointTrackingFrames, int32_t, -1),
        BV_DEFAULT(posePredictionPolicy, int32_t, 0),
        BV_DEFAULT(predictionStrictMode, bool, false),
        BV_DEFAULT(predictPoseFromHistory, bool, false),
        BV_DEFAULT(preferPreviousFrameReference, bool, true),
        BV_DEFAULT(refinementReturnToFrameTracking, bool, false),
        BV_DEFAULT(rehostLineFeatures, bool, false),
        BV_DEFAULT(rehostPointFeatures, bool, false),
        BV_DEFAULT(relocalisationMode, int32_t, 0),
        BV_DEFAULT(relocaliseFromPosePrior, bool, true),
        BV_DEFAULT(relocaliseOnLoss, bool, false),
        BV_DEFAULT(removeOldHolders, bool, false),
        BV_DEFAULT(retainedFramesLimit, int32_t, 100),
        BV_DEFAULT(retainMode, int32_t, 0),
        BV_DEFAULT(retirementBudgetMs, float, kNaNf),
        BV_DEFAULT(returnToFrameTracking, bool, true),
        BV_DEFAULT(runDeferredTasksImmediately, bool, false),
        BV_DEFAULT(runStage12, bool, false),
        BV_DEFAULT(runStage2, bool, false),
        BV_DEFAULT(runStage3, bool, false),
        BV_DEFAULT(runStage4, bool, false),
        BV_DEFAULT(runStage6, bool, false),
        BV_DEFAULT(runStage7, bool, false),
        BV_DEFAULT(shrinkOldHolders, bool, false),
        BV_DEFAULT(skipInertialInitialisation, bool, true),
        BV_DEFAULT(slidingWindowRefinement, bool, false),
        BV_DEFAULT(smoothOutputPose, bool, false),
        BV_DEFAULT(statsIncludeSecondMatchList, bool, false),
        BV_DEFAULT(stereoLineMatching, bool, false),
        BV_DEFAULT(stopAtFirstValidPose, bool, false),
        BV_DEFAULT(trackingJobFlag, bool, false),
        BV_DEFAULT(trackingMethod, int32_t, 0),
        BV_DEFAULT(trackingReferenceForced, int32_t, 0),
        BV_DEFAULT(trackingReferenceMode, int32_t, 0),
        BV_DEFAULT(trackingStateInit, int32_t, 1),
        BV_DEFAULT(useFixedGravity, bool, false),
        BV_DEFAULT(useGravityModel, bool, false),
        BV_DEFAULT(windowMode, int32_t, 0),
        BV_DEFAULT(windowRefinementResetMode, int32_t, 0),
        BV_DEFAULT(windowRefinementResetPolicy, int32_t, 2),
        BV_DEFAULT(triangulatePoints, bool, false),
        BV_DEFAULT(triangulateLines, bool, false),
        BV_DEFAULT(minTriangulationCovisibility, int32_t, 15),
        BV_DEFAULT(topUpTriangulationNeighbours, bool, false),
        BV_DEFAULT(reverseTriangulationNeighbours, int32_t, 0),
        BV_DEFAULT(triangulationHoldMode(), int32_t, 3),
        BV_DEFAULT(stopMappingFrameIndex, int64_t, -1),
        BV_DEFAULT(keypointBudget, int32_t, -1),
        BV_DEFAULT(keepMatchesOfRemovedKeyframes, bool, true),
        BV_DEFAULT(minInertialEstimateValue, double, 0.0),
        BV_DEFAULT(holdTriangulatedKeyframe, bool, false),
        BV_DEFAULT(asyncTriangulation, bool, false),
        BV_DEFAULT(triangulateEvenIfSlotBusy, bool, true),
        BV_DEFAULT(lineGate, double, 1.0),
        BV_DEFAULT(stereoLineResiduals, bool, false),
        BV_DEFAULT(lineUncertaintyEnabled, bool, false),
        BV_DEFAULT(lineUncertaintyHuberScale, double, 1.0),
        BV_DEFAULT(ignoreThirdJobBusy, bool, true),
    };
}

#undef BV_DEFAULT

TEST(SparseConfigDefaults, EveryMemberHasItsDefault)
{
    const SparseConfig config;
    for (const DefaultRow& row : defaultTable(config))
        EXPECT_TRUE(sameValue(row.actual, row.expected))
            << row.name << " is " << show(row.actual) << ", expected " << show(row.expected);
}

TEST(SparseConfigDefaults, GatesAreTheSquareRootsOfTheQuantiles)
{
    const SparseConfig config;
    EXPECT_EQ(config.chiSquareGate2a, 2.4476519360399265);
    EXPECT_EQ(config.chiSquareGate3a, 2.7955321496988725);
    EXPECT_EQ(config.reprojectionGateMono(), 2.4476519360399265);
    EXPECT_EQ(config.stereoReprojectionGate(), 2.7955321496988725);
    EXPECT_EQ(config.ganttDumpPath, "~/tmp/ganttData");
    EXPECT_EQ(config.smallWindowHuberThresholds,
              (std::array<double, 4>{2.4476519360399265, 2.7955321496988725, 1.0, 0.005}));
    // The window's Huber deltas and its inlier gates are separate members of equal defaults.
    for (const double* gate : {&config.chiSquareGate2b, &config.chiSquareGate2c})
        EXPECT_EQ(*gate, 2.4476519360399265);
    for (const double* gate : {&config.chiSquareGate3b, &config.chiSquareGate3c})
        EXPECT_EQ(*gate, 2.7955321496988725);
}

// The residual weight of a keypoint by its pyramid level: 1 at level 0 whatever the scale, else
// (1 / s^level)^2 in single precision while level weighting (or the force flag) is on.
TEST(SparseConfigDefaults, LevelWeightFallsWithThePyramidLevel)
{
    const SparseConfig config;
    const bv::ExtractorSettings& first = config.primaryExtractor;
    EXPECT_EQ(first.levelInformation(0), 1.0f);
    EXPECT_NEAR(first.levelInformation(2), 0.4823f, 5e-5f);
    EXPECT_LT(first.levelInformation(3), first.levelInformation(2));

    bv::ExtractorSettings unweighted = first;
    unweighted.levelWeighting() = false;
    unweighted.scaleFactor = 2.0f;
    EXPECT_EQ(unweighted.levelInformation(3), 1.0f);
    EXPECT_EQ(unweighted.levelInformation(3, true), 1.0f / 64.0f);
    EXPECT_EQ(unweighted.levelInformation(0, true), 1.0f);
}

// Patch tracking computes mean intensities for photometric mode 3 or a brightness policy code.
TEST(SparseConfigDefaults, MeanIntensitiesFollowModeThreeOrCodeFive)
{
    const struct {
        int32_t mode;
        std::vector<int32_t> codes;
        bool expected;
    } kCases[] = {{0, {}, false}, {3, {}, true}, {4, {1, 2}, false}, {0, {1, 5}, true}};
    for (const auto& c : kCases) {
        SparseConfig config;
        config.photometricMode = c.mode;
        config.recoveryPolicyCodes = c.codes;
        EXPECT_EQ(config.needsMeanIntensities(), c.expected) << c.mode;
    }
}

TEST(SparseConfigDefaults, ContainersAreEmptyAndCallbacksBuiltIn)
{
    const SparseConfig config;
    EXPECT_TRUE(config.semanticSegmentation.model.isNull());
    EXPECT_TRUE(config.listedNames.empty());
    EXPECT_TRUE(config.backEndValue16.empty());
    EXPECT_TRUE(config.recoveryPolicyCodes.empty());
    EXPECT_TRUE(config.backEndValue20.empty());
    EXPECT_TRUE(config.enabledFlags.empty());
    const bv::SparsePolicySettings& policies = config.policySettings;
    for (const auto* list : {&policies.forcedKeyframeTimestamps, &policies.forcedReferenceTimestamps})
        EXPECT_TRUE(list->empty());
    EXPECT_TRUE(policies.keyframePolicyMembers.empty());
    EXPECT_TRUE(policies.recoveryPolicyMembers.empty());
    EXPECT_TRUE(policies.statusPolicyMembers.empty());
    EXPECT_TRUE(config.keyframePolicy);
    EXPECT_FALSE(config.recoveryPolicy);
    EXPECT_FALSE(config.statusPolicy);
    ASSERT_TRUE(config.callbackC);
    EXPECT_EQ(config.callbackC(nullptr, nullptr), nullptr);
    for (double g : config.fixedGravity)
        EXPECT_TRUE(std::isnan(g));
}

TEST(SparseConfigDefaults, TrackingParameterSetsDifferOnlyInTheirCounts)
{
    const SparseConfig config;
    EXPECT_EQ(config.trackingParametersA.iterationsA, 15);
    EXPECT_EQ(config.trackingParametersA.iterationsB, 300);
    EXPECT_EQ(config.trackingParametersB.iterationsA, 5);
    EXPECT_EQ(config.trackingParametersB.iterationsB, 30);
    const float expected[8] = {0.35f, 0.2f, 0.3f, 0.75f, 0.4f, 0.9f, 0.7f, 0.25f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(config.trackingParametersA.values[i], expected[i]) << i;
        EXPECT_EQ(config.trackingParametersB.values[i], expected[i]) << i;
    }
}

TEST(SparseConfigNames, SecondNamesAreTheSameMembers)
{
    SparseConfig config;
    EXPECT_EQ(&config.synchronousProcessing(), &config.synchronousMode);
    EXPECT_EQ(&config.referenceMeshPath(), &config.miscValue1);
    EXPECT_EQ(&config.gridColumns(), &config.gridCellWidth);
    EXPECT_EQ(&config.gridRows(), &config.gridCellHeight);
    EXPECT_EQ(&config.frontEndFallbackMode(), &config.autoSetupOverride);
    EXPECT_EQ(&config.frontEndFallbackSwitch(), &config.autoSetupPrefersMode2);
    EXPECT_EQ(&config.stationaryReset(), &config.option1414);
    EXPECT_EQ(&config.stationaryResetDistance(), &config.option1415);
    EXPECT_EQ(&config.primaryExtractor.maxFeatures(), &config.primaryExtractor.maxKeypointsFirst);
    EXPECT_EQ(&config.primaryExtractor.fastThreshold(), &config.primaryExtractor.valueC);
    EXPECT_EQ(&config.primaryExtractor.patchSize(), &config.primaryExtractor.sizeParameter);
    // The line uncertainty reads the line-establishment values; the job slots the result routes
    // of the local bundle adjustment.
    EXPECT_EQ(&config.lineUncertaintyMode(), &config.lineParamLimitChoice());
    EXPECT_EQ(&config.lineRangeSpreadThreshold(), &config.lineParamLimit());
    EXPECT_EQ(&config.lineLengthSpreadThreshold(), &config.lineParamLimitAlt());
    EXPECT_EQ(&config.lineUncertaintyMinObservations(), &config.minLineObservations());
    EXPECT_EQ(&config.holdJobResults(), &config.keepBackgroundResultInSlot);
    config.gridColumns() = 16;
    EXPECT_EQ(config.gridCellWidth, 16);
}

TEST(SparseConfigFlags, MembershipIsExactAndCaseSensitive)
{
    EXPECT_FALSE(SparseConfig().hasFlag(""));
    EXPECT_FALSE(SparseConfig().hasFlag("stats"));

    SparseConfig config;
    config.enabledFlags = {"trackStats", "lines", std::string("nul\0byte", 8)};
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"trackStats", true},           {"lines", true},
        {"TrackStats", false},          {"trackstats", false},
        {"trackStat", false},           {"trackStats ", false},
        {"", false},                    {std::string("nul\0byte", 8), true},
        {"nul", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.hasFlag(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SparseConfigCopies, ChangingACopyLeavesTheSourceAlone)
{
    SparseConfig source;
    source.enabledFlags = {"a"};
    source.semanticSegmentation.endpoint = "source";
    int calls = 0;
    source.policySettings.statusPolicyMembers.push_back([&calls](const bv::SparsePolicyContext&) {
        ++calls;
        return 1;
    });

    SparseConfig copy(source);
    copy.enabledFlags.push_back("b");
    copy.enabledFlags[0] = "changed";
    copy.semanticSegmentation.endpoint = "copy";
    copy.policySettings.statusPolicyMembers.clear();
    copy.primaryExtractor.maxKeypointsFirst = 500;
    copy.secondaryExtractor.scaleFactor = 2.0f;

    EXPECT_EQ(source.enabledFlags, std::vector<std::string>{"a"});
    EXPECT_TRUE(source.hasFlag("a"));
    EXPECT_FALSE(source.hasFlag("b"));
    EXPECT_EQ(source.semanticSegmentation.endpoint, "source");
    ASSERT_EQ(source.policySettings.statusPolicyMembers.size(), 1u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(source.primaryExtractor.maxKeypointsFirst, 2000);
    EXPECT_EQ(source.secondaryExtractor.scaleFactor, 1.2f);
    // One extractor block changed leaves the other block of the same record alone.
    EXPECT_EQ(copy.secondaryExtractor.maxKeypointsFirst, 2000);
    EXPECT_EQ(copy.primaryExtractor.scaleFactor, 1.2f);
}

TEST(SparseConfigCopies, AssignmentReplacesAndSelfAssignmentKeeps)
{
    SparseConfig source;
    source.enabledFlags = {"x", "y"};
    source.semanticSegmentation.model = kvjson::Json(3.5);
    source.option1197 = 7.0;

    SparseConfig target;
    target.enabledFlags = {"old"};
    target = source;
    EXPECT_EQ(target.enabledFlags, source.enabledFlags);
    EXPECT_EQ(target.semanticSegmentation.model.numberValue(), 3.5);
    EXPECT_EQ(target.option1197, 7.0);

    SparseConfig& alias = target;
    target = alias;
    EXPECT_EQ(target.enabledFlags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(target.option1197, 7.0);
}

} // namespace
