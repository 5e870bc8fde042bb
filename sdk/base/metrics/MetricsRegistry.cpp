#include "base/metrics/MetricsRegistry.h"

#include <climits>
#include <cmath>

namespace {

using kvjson::Json;

// A signed count: an int when it fits, else the nearest double.
Json countJson(int64_t value)
{
    if (value >= INT_MIN && value <= INT_MAX)
        return Json(int(value));
    return Json(double(value));
}

// A number; what is not a finite number is null (the JSON writer has no text for it).
Json seriesElement(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <typename Map, typename Convert>
void insertAll(Json::object& out, const Map& map, Convert convert)
{
    for (const auto& [name, value] : map)
        if (out.find(name) == out.end())
            out.emplace(name, convert(value));
}

template <typename Map>
void mergeMap(Map& into, const Map& from)
{
    for (const auto& entry : from)
        into.insert(entry);
}

} // namespace

bv::Histogram& MetricsRegistry::insertStatistics(const std::string& name,
                                                 const bv::Histogram& histogram)
{
    return m_statistics.emplace(name, histogram).first->second;
}

void MetricsRegistry::clear()
{
    m_integers.clear();
    m_doubles.clear();
    m_integerSeries.clear();
    m_doubleSeries.clear();
    m_pairSeries.clear();
    m_statistics.clear();
    m_keyed.clear();
    m_counted.clear();
}

void MetricsRegistry::mergeFrom(const MetricsRegistry& other)
{
    if (&other == this)
        return;
    mergeMap(m_integers, other.m_integers);
    mergeMap(m_doubles, other.m_doubles);
    mergeMap(m_integerSeries, other.m_integerSeries);
    mergeMap(m_doubleSeries, other.m_doubleSeries);
    mergeMap(m_pairSeries, other.m_pairSeries);
    mergeMap(m_statistics, other.m_statistics);
}

kvjson::Json MetricsRegistry::toJson() const
{
    Json::object out;
    insertAll(out, m_integers, [](uint64_t v) { return countJson(int64_t(v)); });
    insertAll(out, m_doubles, [](double v) {
        if (std::isnan(v))
            return Json("NAN");
        return seriesElement(v);
    });
    insertAll(out, m_integerSeries, [](const std::vector<int64_t>& series) {
        Json::array items;
        items.reserve(series.size());
        for (int64_t v : series)
            items.push_back(countJson(v));
        return Json(std::move(items));
    });
    insertAll(out, m_doubleSeries, [](const std::vector<double>& series) {
        Json::array items;
        items.reserve(series.size());
        for (double v : series)
            items.push_back(seriesElement(v));
        return Json(std::move(items));
    });
    insertAll(out, m_pairSeries, [](const std::vector<std::pair<double, double>>& series) {
        Json::array xs, ys;
        xs.reserve(series.size());
        ys.reserve(series.size());
        for (const auto& [x, y] : series) {
            xs.push_back(seriesElement(x));
            ys.push_back(seriesElement(y));
        }
        return Json(Json::object{{"xValues", Json(std::move(xs))}, {"yValues", Json(std::move(ys))}});
    });
    insertAll(out, m_statistics, [](const bv::Histogram& h) {
        Json::array bins;
        bins.reserve(h.histogram.size());
        for (double v : h.histogram)
            bins.push_back(seriesElement(v));
        return Json(Json::object{{"minValue", seriesElement(h.minValue)},
                                 {"maxValue", seriesElement(h.maxValue)},
                                 {"mean", seriesElement(h.mean)},
                                 {"median", seriesElement(h.median)},
                                 {"histogram", Json(std::move(bins))}});
    });
    insertAll(out, m_keyed, [](const KeyedValue& r) { return seriesElement(r.value); });
    insertAll(out, m_counted, [](const CountedValue& r) { return seriesElement(r.value); });
    return Json(std::move(out));
}
