#include "base/geometry/ValueHelpers.h"

BVMatrix3<float> multiplyMatrix3f(const BVMatrix3<float>& a, const BVMatrix3<float>& b)
{
    BVMatrix3<float> product;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            product(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return product;
}
