#include "base/geometry/ValueHelpers.h"

#include <sstream>

namespace {

template <typename T>
std::string formatTriple(const BVVector3<T>& v)
{
    std::ostringstream text;
    text << "[" << v.x << " " << v.y << " " << v.z << " ]";
    return text.str();
}

} // namespace

namespace {

template <typename T>
BVMatrix3<T> productOfMatrices3(const BVMatrix3<T>& a, const BVMatrix3<T>& b)
{
    BVMatrix3<T> product;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            product(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return product;
}

} // namespace

BVMatrix3<double> multiplyMatrix3d(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    return productOfMatrices3(a, b);
}

BVMatrix3<float> multiplyMatrix3f(const BVMatrix3<float>& a, const BVMatrix3<float>& b)
{
    return productOfMatrices3(a, b);
}

std::string formatVector6d(const double values[6])
{
    std::ostringstream text;
    text << "[";
    for (int i = 0; i < 6; ++i)
        text << " " << values[i];
    text << " ]";
    return text.str();
}

std::string formatVector3f(const BVVector3<float>& v) { return formatTriple(v); }

std::string formatVector3d(const BVVector3<double>& v) { return formatTriple(v); }
