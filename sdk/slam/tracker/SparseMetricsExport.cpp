/*
 * Fills a caller's registry from the World in one pass: recorder values first, then gravity,
 * counts taken from the map, and the series, pairs and statistics kept in the World's own
 * registry. Exporter holds the configuration and both registries by reference and does the guarded
 * copying, keyed by text number, while the pass decides most of what is subject to a flag. Plain
 * copies keep the name they have in the World; sums, medians and some summaries go under a second
 * name. The World is not only read: some lookups create entries there, and one statistics record
 * is recomputed in place.
 */
#include "slam/tracker/SparseMetricsExport.h"

#include "base/metrics/Histogram.h"
#include "base/metrics/Median.h"
#include "base/metrics/MetricsRegistry.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/SparseMetricNames.h"
#include "slam/world/WorldAttachment.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bv {

namespace {

// Floor of the summaries' robust spread.
constexpr double kSummaryMinimumSpread = 0.25;

using slam::sparseMetricName;

// Each entry is cut to its low 32 bits and read as signed before it is added, so 4294967295 counts
// as -1 and {4294967295, 3} sums to 2. The sum itself is 64 bits wide; an empty series gives 0.
int64_t sumAs32Bit(const std::vector<int64_t>& series)
{
    int64_t sum = 0;
    for (int64_t value : series)
        sum += int64_t(int32_t(value));
    return sum;
}

// Holds references only, so it must not outlive the configuration or the two registries;
// exportSparseMetrics makes one on its stack for a single call.
class Exporter
{
public:
    Exporter(const SparseConfig& config, MetricsRegistry& worldMetrics, MetricsRegistry& out)
        : m_config(config), m_world(worldMetrics), m_out(out)
    {
    }

    // The flag list is asked with the metric's own name, so one text number both switches a metric
    // and names its entry.
    bool flag(int text) const { return m_config.hasFlag(sparseMetricName(text)); }

    void copyDoubleSeries(int text) { copyDoubleSeries(sparseMetricName(text)); }
    void copyDoubleSeries(const std::string& name)
    {
        // Asking first keeps the lookup from creating an absent series in the World, and leaves no
        // empty entry in the output.
        if (m_world.hasDoubleSeries(name))
            m_out.doubleSeries(name) = m_world.doubleSeries(name);
    }
    // Copies the World's series, first creating it there empty when absent.
    void copyEnsuredDoubleSeries(int text)
    {
        const std::string name = sparseMetricName(text);
        m_out.doubleSeries(name) = m_world.doubleSeries(name);
    }
    void copyIntegerSeries(int text)
    {
        const std::string name = sparseMetricName(text);
        if (m_world.hasIntegerSeries(name))
            m_out.integerSeries(name) = m_world.integerSeries(name);
    }
    void copyPairSeries(int text)
    {
        const std::string name = sparseMetricName(text);
        if (m_world.hasPairSeries(name))
            m_out.pairSeries(name) = m_world.pairSeries(name);
    }
    // Statistics of the World's double series `series` under the metric's own name: a histogram
    // from the series' minimum to its maximum; an absent or empty series gives none.
    void summarise(int metric, int series, double width)
    {
        const std::string seriesName = sparseMetricName(series);
        if (!m_world.hasDoubleSeries(seriesName))
            return;
        const std::vector<double>& values = m_world.doubleSeries(seriesName);
        // On an empty range minmax_element returns the end iterator, which must not be
        // dereferenced below.
        if (values.empty())
            return;
        // The range comes from the data: the values {2, 5, 3} give a histogram from 2 to 5.
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        Histogram histogram(*low, *high, width, kSummaryMinimumSpread);
        for (double value : values)
            histogram.add(value);
        // Computed once every value is in and before the copy, so that the exported record carries
        // the results.
        histogram.computeStatistics();
        m_out.statistics(sparseMetricName(metric)) = histogram;
    }
    // The integer series and the sum of its entries, as 32-bit integers, under `sumText`.
    void copyIntegerSeriesWithSum(int text, int sumText)
    {
        const std::string name = sparseMetricName(text);
        if (!m_world.hasIntegerSeries(name))
            return;
        m_out.integerSeries(name) = m_world.integerSeries(name);
        // A negative sum is stored in two's complement: -1 becomes 18446744073709551615, and a
        // reader has to cast back to int64_t to recover it.
        m_out.integerValue(sparseMetricName(sumText)) = uint64_t(sumAs32Bit(m_world.integerSeries(name)));
    }
    // With its flag, the series; with the median's flag, its median (NaN when empty).
    void copySeriesWithMedian(int text, int medianText)
    {
        const std::string name = sparseMetricName(text);
        if (!m_world.hasDoubleSeries(name))
            return;
        // The two flags act separately, so the median can be exported without its series and the
        // series without its median.
        if (flag(text))
            m_out.doubleSeries(name) = m_world.doubleSeries(name);
        if (flag(medianText))
            m_out.doubleValue(sparseMetricName(medianText)) = medianOf(m_world.doubleSeries(name));
    }

private:
    const SparseConfig& m_config;
    MetricsRegistry& m_world;
    MetricsRegistry& m_out;
};

} // namespace

void exportSparseMetrics(const SparseConfig& config, slam::World& world, MetricsRegistry& out)
{
    // The recorder loop below appends to its series, so without this a second export into the same
    // registry would pile new values onto the old ones.
    out.clear();
    Exporter e(config, world.metrics, out);

    // Recorders are told from other attachments by their dynamic type; an attachment of another
    // type, or a null pointer, gives a null cast and is passed over.
    if (config.exportRecorderMetrics)
        for (const std::shared_ptr<slam::WorldAttachment>& attachment : world.attachments)
            if (const auto* recorder = dynamic_cast<const slam::WorldMetricRecorder*>(attachment.get()))
                recorder->visitValues([&out](const std::string& name, double value) {
                    // A name visited more than once, by one recorder or by several, gathers its
                    // values into one series in visiting order.
                    out.doubleSeries(name).push_back(value);
                });

    // Before the first frame opens a session the World knows no gravity.
    if (world.sessionStateTable().count(world.sessionId) != 0) {
        const slam::Vector3 gravity = world.liveImuBiases().gravity;
        // Only the first component is tested; when it is NaN no gravity series is written.
        if (!std::isnan(gravity[0]))
            out.doubleSeries(slam::kGravityInWorldMetric) = {gravity[0], gravity[1], gravity[2]};
    }

    // This value is copied from the registry, so the entry must exist as well. The three counts
    // that follow are taken on the spot and need only their flag.
    if (e.flag(346) && world.metrics.hasIntegerValue(sparseMetricName(346)))
        out.integerValue(sparseMetricName(346)) = world.metrics.integerValue(sparseMetricName(346));
    if (e.flag(345))
        out.integerValue(sparseMetricName(345)) = uint64_t(world.map.frameCount());
    if (e.flag(343))
        out.integerValue(sparseMetricName(343)) = uint64_t(world.map.pointFeatureCount());
    if (e.flag(344))
        out.integerValue(sparseMetricName(344)) =
            uint64_t(world.observationIndex.pointGraph->landmarks().size());

    for (int text : {1171, 1172, 1174, 1175, 1177, 1178})
        if (e.flag(text))
            e.copyDoubleSeries(text);
    for (int text : {1012, 1013})
        if (e.flag(text))
            e.copyEnsuredDoubleSeries(text);
    // Summaries 1014 and 1015 read the World's series 1012 and 1013 directly and have flags of
    // their own, so they do not depend on those series being exported.
    if (e.flag(1014))
        e.summarise(1014, 1012, 1.0);
    if (e.flag(1015))
        e.summarise(1015, 1013, 0.5);
    if (e.flag(1011))
        e.copyEnsuredDoubleSeries(1011);

    // No flag is asked for this record: it goes out whenever the World has it.
    const std::string recomputed = sparseMetricName(1010);
    if (world.metrics.hasStatistics(recomputed)) {
        Histogram& statistics = world.metrics.statistics(recomputed);
        statistics.computeStatistics();
        out.statistics(recomputed) = statistics;
    }
    if (world.metrics.hasIntegerValue(sparseMetricName(342)))
        out.integerValue(sparseMetricName(342)) = world.metrics.integerValue(sparseMetricName(342));
    for (int text : {347, 349})
        e.copyIntegerSeries(text);
    e.copyPairSeries(350);
    // Metric and series are the same number here: the World holds raw values under the name, and
    // the output gets their histogram statistics under it instead.
    for (int text : {1016, 1017})
        e.summarise(text, text, 1.0);
    for (int text : {1018, 1019})
        e.summarise(text, text, 0.2);
    for (int text : {1020, 1021})
        e.summarise(text, text, 1.0);
    e.summarise(1022, 1022, 0.2);
    if (e.flag(1183))
        e.copyEnsuredDoubleSeries(1183);
    for (int text : {1188, 359})
        e.copyDoubleSeries(text);
    if (world.metrics.hasDoubleValue(sparseMetricName(1189)))
        out.doubleValue(sparseMetricName(1189)) = world.metrics.doubleValue(sparseMetricName(1189));

    // Levels run from 0 to levels - 1, so with three levels an enabled metric tries three names,
    // and those without a recorded series are skipped. A count of zero or less copies nothing.
    const int32_t levels = config.primaryExtractor.pyramidLevels;
    for (int text : {360, 361})
        if (e.flag(text))
            for (int32_t level = 0; level < levels; ++level)
                e.copyDoubleSeries(slam::sparseLevelMetricName(text, level));

    for (int text : {1169, 1170, 1131, 1132})
        e.copyPairSeries(text);
    e.copyIntegerSeriesWithSum(351, 352);
    e.copyIntegerSeriesWithSum(353, 354);
    // Here the helper asks the flags itself: 355 and 357 for the series, 356 and 358 for their
    // medians.
    e.copySeriesWithMedian(355, 356);
    e.copySeriesWithMedian(357, 358);
    for (int text : {1185, 1186, 1187, 1184})
        e.copyPairSeries(text);
}

} // namespace bv
