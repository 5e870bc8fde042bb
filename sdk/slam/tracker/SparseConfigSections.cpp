/*
 * Ties the keys of three option sections to the record fields they overwrite and reads a JSON
 * object into them. Each apply function builds its section's OptionSet over the caller's record
 * for one call and runs assignFromJson on it. The sets are given the addresses of fields, so the
 * record has to outlive them. A rejected key or value leaves by exception, which is why the apply
 * functions have no false result.
 */
#include "slam/tracker/SparseConfigOptions.h"

#include "slam/tracker/SparseOptionEntries.h"

namespace bv {

using kvjson::Json;

namespace sparseoptions {

// The global bundle adjustment after a loop closure: its gates (also main-section options; this
// section is read later, so its values win), switches and counts.
OptionSet globalBundleAdjustmentSection(SparseConfig& c)
{
    OptionSet set(key(1495));
    set.addOptions({
        number(1129, &c.chiSquareGate2b),
        number(1130, &c.chiSquareGate3b),
        flag(1420, &c.backEndValue21),
        flag(1421, &c.backEndValue18),
        flag(1422, &c.backEndValue22),
        flag(1423, &c.backEndValue23),
        flag(1424, &c.backEndValue19),
        flag(1425, &c.option1425),
        flag(1426, &c.option1426),
        flag(1427, &c.option1427),
        flag(1428, &c.option1428),
        flag(1103, &c.option1103),
        flag(1108, &c.option1108),
        flag(1106, &c.option1106),
        flag(1107, &c.option1107),
        integer(1109, &c.option1109),
        integer(1110, &c.option1110),
        flag(1104, &c.option1104),
        flag(1105, &c.option1105),
    });
    return set;
}

// A search for the smallWindow prefix does not find every field written here: key 1434 sets
// relaxationValue12.
OptionSet smallWindowRefinementSection(SparseConfig& c)
{
    OptionSet set("SmallWindowRefinement");
    set.addOptions({
        flag(1429, &c.smallWindowRefinement),
        integer(1430, &c.smallWindowSize),
        flag(1432, &c.smallWindowStateCheck),
        flag(1433, &c.smallWindowGraph),
        flag(1434, &c.relaxationValue12),
        flag(1435, &c.smallWindowCostReport),
        flag(1436, &c.smallWindowGravity),
        flag(1437, &c.smallWindowFullInformation),
    });
    return set;
}

OptionSet semanticSegmentationSection(slam::SemanticSegmentationSettings& s)
{
    // Built once, at the first call, because it does not depend on s; the sets below hold
    // addresses inside s and have to be built anew for each record.
    static const EnumNameTable<int> kModes = codeNames(0, {336, 1357, 1358});
    // Keys 1363 and 1364 belong inside the object under key 1362, and 1351 inside the one under
    // 1385, not beside them at the section's top level.
    const OptionSet labels({integer(1363, &s.firstLabel), integer(1364, &s.secondLabel)});
    const OptionSet connection({text(1351, &s.endpoint)});
    OptionSet set("SemanticSegmentation");
    set.addOptions({
        enumeration(1356, s.mode, kModes),
        text(1353, &s.labelName),
        text(378, &s.cacheFolder),
        flag(1354, &s.enabled),
        single(1352, &s.threshold),
        subset(1362, labels),
        subset(1385, connection),
        boundJson(1386, &s.model),
    });
    return set;
}

} // namespace sparseoptions

bool applyGlobalBundleAdjustmentOptions(const Json& options, SparseConfig& config)
{
    sparseoptions::globalBundleAdjustmentSection(config).assignFromJson(options);
    return true;
}

bool applySmallWindowRefinementOptions(const Json& options, SparseConfig& config)
{
    sparseoptions::smallWindowRefinementSection(config).assignFromJson(options);
    return true;
}

bool applySemanticSegmentationOptions(const Json& options,
                                      slam::SemanticSegmentationSettings& settings)
{
    sparseoptions::semanticSegmentationSection(settings).assignFromJson(options);
    return true;
}

} // namespace bv
