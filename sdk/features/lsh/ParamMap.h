#pragma once

// The parameter sets of the nearest-neighbour index: an ordered map from a name to one typed
// value. A value is read back only as the type it was stored as; another type throws
// std::bad_any_cast.

#include <any>
#include <cstdint>
#include <map>
#include <string>

namespace bv {

// The search structures a parameter set can name; the library builds only Lsh.
enum class IndexAlgorithm : int32_t {
    Linear = 0,
    KdTree = 1,
    KMeans = 2,
    Composite = 3,
    KdTreeSingle = 4,
    Hierarchical = 5,
    Lsh = 6,
};

class ParamMap
{
public:
    template <typename T>
    void set(const std::string& key, T value)
    {
        m_values[key] = std::any(std::move(value));
    }

    size_t size() const { return m_values.size(); }

    // The value of key as T; fallback when key is absent. Throws std::bad_any_cast when the value
    // is stored as another type.
    template <typename T>
    T get(const std::string& key, const T& fallback) const
    {
        const auto it = m_values.find(key);
        if (it == m_values.end())
            return fallback;
        return std::any_cast<T>(it->second);
    }

private:
    std::map<std::string, std::any> m_values;
};

// Index parameters: "algorithm" (IndexAlgorithm::Lsh), "table_number", "key_size",
// "multi_probe_level" (uint32_t) and "use_bitset" (bool). keySize is in bits, 1 to 32; the
// multi-probe level is how many key bits a probe may flip.
ParamMap makeLshIndexParams(uint32_t tableNumber, uint32_t keySize, uint32_t multiProbeLevel,
                            bool useBitset = true);

// Search parameters: "checks" (int32_t), "eps" (float) and "sorted" (bool). The hashing index
// reads only "sorted", whose answer is the same either way.
ParamMap makeLshSearchParams(int32_t checks = 32, float eps = 0.0f, bool sorted = true);

} // namespace bv
