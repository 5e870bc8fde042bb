#pragma once

// Named metrics of a run: counts, measured values, per-frame series, (x, y) curves and histogram
// statistics. Trackers, the SLAM world and the engine back ends each keep a registry, merge them
// into the engine's and export it as one JSON object.
//
// A registry is not locked: its owner changes it on one thread and exports it once the work is
// done.

#include "base/metrics/Histogram.h"

#include <json/Json.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class MetricsRegistry
{
public:
    // The two kinds of record the registry only exports (each by its double).
    struct KeyedValue {
        int64_t key = 0;
        double value = NAN;
    };
    struct CountedValue {
        int64_t first = 0;
        int64_t second = 0;
        int64_t third = 0;
        double value = NAN;
    };

    // The stored value under name, created on first use (0, 0.0, empty series, empty statistics).
    // Integer values hold signed counts too.
    uint64_t& integerValue(const std::string& name) { return m_integers[name]; }
    double& doubleValue(const std::string& name) { return m_doubles[name]; }
    std::vector<int64_t>& integerSeries(const std::string& name) { return m_integerSeries[name]; }
    std::vector<double>& doubleSeries(const std::string& name) { return m_doubleSeries[name]; }
    std::vector<std::pair<double, double>>& pairSeries(const std::string& name)
    {
        return m_pairSeries[name];
    }
    bv::Histogram& statistics(const std::string& name) { return m_statistics[name]; }
    // Stores a copy unless name holds statistics already; the stored record either way.
    bv::Histogram& insertStatistics(const std::string& name, const bv::Histogram& histogram);
    std::unordered_map<std::string, KeyedValue>& keyedValues() { return m_keyed; }
    std::unordered_map<std::string, CountedValue>& countedValues() { return m_counted; }

    bool hasIntegerValue(const std::string& name) const { return m_integers.count(name) != 0; }
    bool hasDoubleValue(const std::string& name) const { return m_doubles.count(name) != 0; }
    bool hasIntegerSeries(const std::string& name) const { return m_integerSeries.count(name) != 0; }
    bool hasDoubleSeries(const std::string& name) const { return m_doubleSeries.count(name) != 0; }
    bool hasPairSeries(const std::string& name) const { return m_pairSeries.count(name) != 0; }
    bool hasStatistics(const std::string& name) const { return m_statistics.count(name) != 0; }

    void clear();
    // Copies every value, series and statistics of other whose name is not present here; names
    // present here keep their value. The exported-only records are not merged.
    void mergeFrom(const MetricsRegistry& other);

    // One member per name, in name order. When a name is used by several kinds, the first of
    // integer value, double value, integer series, double series, pair series, statistics and
    // the two exported-only records wins. Integer values and integer series are signed counts;
    // a double value that is NaN is the string "NAN"; a series element that is not a finite
    // number is null; a pair series is {"xValues": [...], "yValues": [...]}; statistics are
    // {"histogram", "maxValue", "mean", "median", "minValue"}.
    kvjson::Json toJson() const;

private:
    std::unordered_map<std::string, uint64_t> m_integers;
    std::unordered_map<std::string, double> m_doubles;
    std::unordered_map<std::string, std::vector<int64_t>> m_integerSeries;
    std::unordered_map<std::string, std::vector<double>> m_doubleSeries;
    std::unordered_map<std::string, std::vector<std::pair<double, double>>> m_pairSeries;
    std::unordered_map<std::string, bv::Histogram> m_statistics;
    std::unordered_map<std::string, KeyedValue> m_keyed;
    std::unordered_map<std::string, CountedValue> m_counted;
};
