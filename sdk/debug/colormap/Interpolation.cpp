/*
 * Evaluates piecewise-linear curves given as column matrices. interp1 checks shapes and types and
 * picks the interpolateColumn instance for the element type; that one orders the breakpoints with
 * argsort, moves breakpoints and values with sortMatrixRowsByIndices, and finds each point's
 * segment by bisection. evenlySpaced stands apart and makes the breakpoint and sample columns
 * callers pass in. Bad input is reported through cv::error, which throws, so code after a check
 * relies on it.
 */
#include "debug/colormap/Interpolation.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace colormap {

namespace {

// The arithmetic type of an element type: integers compute in int, floats in their own precision.
template <typename T>
struct InterpolationArithmetic {
    using Type = int;
};
// Without this case a float column would compute in int, and 0.25 would be cut to 0.
template <>
struct InterpolationArithmetic<float> {
    using Type = float;
};
template <>
struct InterpolationArithmetic<double> {
    using Type = double;
};

// The iterators walk row by row and skip padding, so one-row and one-column matrices both work.
// The elements are read as int, so the matrix must already be known to hold 32-bit integers.
std::vector<int> indexList(const cv::Mat& indices)
{
    std::vector<int> list;
    list.reserve(indices.total());
    for (auto it = indices.begin<int>(); it != indices.end<int>(); ++it)
        list.push_back(*it);
    return list;
}

template <typename T>
void interpolateColumn(const cv::Mat& x, const cv::Mat& Y, const cv::Mat& xi, cv::Mat& yi)
{
    using A = typename InterpolationArithmetic<T>::Type;
    // One order is applied to both columns, so each value stays with its breakpoint.
    const std::vector<int> order = indexList(argsort(x, true));
    const cv::Mat X = sortMatrixRowsByIndices(x, order);
    const cv::Mat Ys = sortMatrixRowsByIndices(Y, order);
    yi = cv::Mat::zeros(xi.size(), xi.type());
    const int m = X.rows;
    for (int i = 0; i < xi.rows; ++i) {
        const A v = A(xi.at<T>(i, 0));
        if (m == 1) {
            // One breakpoint: no segment to follow, the one value holds everywhere.
            yi.at<T>(i, 0) = Ys.at<T>(0, 0);
            continue;
        }
        int low = 0;
        int high = m - 1;
        // Below the first breakpoint the segment is fixed to 0 and 1, so the bisection has nothing
        // to do and the line is extended to the left. The next test does the same at the other end
        // with the last two breakpoints.
        if (v < A(X.at<T>(0, 0)))
            high = 1;
        if (v > A(X.at<T>(high, 0)))
            low = high - 1;
        // For a point inside the range, X(low) ≤ v ≤ X(high) holds throughout, and the gap shrinks
        // until the two are neighbours. A point equal to an inner breakpoint ends up with it as
        // high.
        while (high - low > 1) {
            const int c = low + ((high - low) >> 1);
            if (v > A(X.at<T>(c, 0)))
                low = c;
            else
                high = c;
        }
        const A xLow = A(X.at<T>(low, 0));
        const A yLow = A(Ys.at<T>(low, 0));
        // Multiplying before dividing matters for integers: a rise of 5 over a run of 10, taken 4
        // in, gives 20 / 10 = 2, where 5 / 10 first would give 0.
        const A slopeTimesRun = A(A(Ys.at<T>(high, 0)) - yLow) * A(v - xLow);
        const A step = A(slopeTimesRun / A(A(X.at<T>(high, 0)) - xLow));
        const A value = A(step + yLow);
        yi.at<T>(i, 0) = T(A(A(yi.at<T>(i, 0)) + value));
    }
}

} // namespace

cv::Mat interp1(cv::InputArray xArray, cv::InputArray YArray, cv::InputArray xiArray)
{
    const cv::Mat x = xArray.getMat();
    const cv::Mat Y = YArray.getMat();
    const cv::Mat xi = xiArray.getMat();
    // The switch below looks at x's type alone and reads all three matrices with it, so they must
    // agree.
    if (!((x.type() == Y.type()) && (Y.type() == xi.type())))
        cv::error(cv::Error::StsAssert, "(x.type() == Y.type()) && (Y.type() == xi.type())",
                  "cv::interp1", __FILE__, __LINE__);
    if (!((x.cols == 1) && (x.rows == Y.rows) && (x.cols == Y.cols)))
        cv::error(cv::Error::StsAssert,
                  "(x.cols == 1) && (x.rows == Y.rows) && (x.cols == Y.cols)", "cv::interp1",
                  __FILE__, __LINE__);
    cv::Mat yi;
    // An OpenCV type code includes the channel count, so a multi-channel matrix such as CV_32FC3
    // reaches the default case and raises.
    switch (x.type()) {
    case CV_8UC1: interpolateColumn<uint8_t>(x, Y, xi, yi); break;
    case CV_8SC1: interpolateColumn<int8_t>(x, Y, xi, yi); break;
    case CV_16UC1: interpolateColumn<uint16_t>(x, Y, xi, yi); break;
    case CV_16SC1: interpolateColumn<int16_t>(x, Y, xi, yi); break;
    case CV_32SC1: interpolateColumn<int32_t>(x, Y, xi, yi); break;
    case CV_32FC1: interpolateColumn<float>(x, Y, xi, yi); break;
    case CV_64FC1: interpolateColumn<double>(x, Y, xi, yi); break;
    default:
        cv::error(cv::Error::StsUnsupportedFormat, "", "cv::interp1", __FILE__, __LINE__);
    }
    return yi;
}

cv::Mat argsort(cv::InputArray srcArray, bool ascending)
{
    const cv::Mat src = srcArray.getMat();
    if (src.rows != 1 && src.cols != 1)
        cv::error(cv::Error::StsBadArg, "cv::argsort only sorts 1D matrices.", "cv::argsort",
                  __FILE__, __LINE__);
    // reshape can change the number of rows just for continuous data; a column cut out of a wider
    // matrix isn't continuous, but its clone is.
    const cv::Mat flat = src.clone().reshape(1, 1);
    const int flags = cv::SORT_EVERY_ROW | (ascending ? cv::SORT_ASCENDING : cv::SORT_DESCENDING);
    cv::Mat indices;
    cv::sortIdx(flat, indices, flags);
    return indices;
}

void sortMatrixRowsByIndices(cv::InputArray srcArray, cv::InputArray indicesArray,
                             cv::OutputArray dst)
{
    const cv::Mat indices = indicesArray.getMat();
    // Checked before indexList, which would otherwise read other element types as int.
    if (indices.type() != CV_32SC1)
        cv::error(cv::Error::StsUnsupportedFormat,
                  "cv::sortRowsByIndices only works on integer indices!",
                  "cv::sortMatrixRowsByIndices", __FILE__, __LINE__);
    const cv::Mat src = srcArray.getMat();
    const std::vector<int> list = indexList(indices);
    if (list.size() > size_t(src.rows))
        cv::error(cv::Error::StsOutOfRange, "more indices than rows",
                  "cv::sortMatrixRowsByIndices", __FILE__, __LINE__);
    // Built apart from dst, so that dst may be src itself.
    cv::Mat sorted(src.rows, src.cols, src.type());
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] < 0 || list[i] >= src.rows)
            cv::error(cv::Error::StsOutOfRange, "row index outside the matrix",
                      "cv::sortMatrixRowsByIndices", __FILE__, __LINE__);
        src.row(list[i]).copyTo(sorted.row(int(i)));
    }
    dst.assign(sorted);
}

cv::Mat sortMatrixRowsByIndices(cv::InputArray src, cv::InputArray indices)
{
    cv::Mat dst;
    sortMatrixRowsByIndices(src, indices, dst);
    return dst;
}

cv::Mat evenlySpaced(float first, float last, int count)
{
    if (count <= 0)
        return cv::Mat(0, 1, CV_32FC1);
    cv::Mat values(count, 1, CV_32FC1);
    // Handled apart because the step would divide by count − 1 = 0.
    if (count == 1) {
        values.at<float>(0, 0) = first;
        return values;
    }
    const float step = (last - first) / float(count - 1);
    for (int i = 0; i < count; ++i) {
        // Multiplying by i, rather than adding the step repeatedly, keeps rounding errors from
        // piling up along the column. From 1 to 0 with count 5 the step is -0.25 and the values
        // are 1, 0.75, 0.5, 0.25, 0.
        const float scaled = float(i) * step;
        values.at<float>(i, 0) = scaled + first;
    }
    return values;
}

} // namespace colormap
} // namespace bv
