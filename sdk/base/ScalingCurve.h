#pragma once

#include <limits>

// The scaling curve of the debug views: a curve kind and the two exponents it uses. Kinds 0, 1 and
// 2 use both exponents; how each kind shapes its values belongs to the debug views.
struct ScalingCurve {
    int kind = 0;
    double outer = 1.0;
    double inner = 1.0;

    // The outer exponent for kinds 0, 1 and 2, else NaN.
    double outerExponent() const { return usesExponents() ? outer : kNaN; }
    // The inner exponent for kinds 0, 1 and 2, else NaN.
    double innerExponent() const { return usesExponents() ? inner : kNaN; }

private:
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    bool usesExponents() const { return kind >= 0 && kind <= 2; }
};
