/*
 * Turns text with one timed pose per line into StampedPose values, and converts small matrices to
 * text and from JSON. A file passes the type and size checks first, is then cut into lines and
 * fields, and each accepted line is decoded by its layout. Field decoding does no bounds checking,
 * so the field count has to be tested before a row parser is called. A line that is too long is
 * reported through the stream's bad bit, which the file reader turns into an error.
 */
#include "frames/trajectory/TrajectoryText.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr std::size_t kMatrixEntries = 16;
constexpr double kSecondsPerNanosecond = 1e-9;

// A trailing comma or a line end left in the last field is not a field of its own.
void dropLineEndField(std::vector<std::string>& fields)
{
    // Splitting an empty line gives one empty field, so a blank line ends up with no fields at
    // all. Only one field is dropped: "1,2,," still keeps an empty third field.
    if (fields.empty())
        return;
    const std::string& last = fields.back();
    if (last.empty() || last == "\r" || last == "\n")
        fields.pop_back();
}

// A field that is not a number reads as 0, because the result of parseDouble is deliberately not
// looked at. The index must be in range.
double fieldValue(const std::vector<std::string>& fields, std::size_t index)
{
    double value = 0.0;
    parseDouble(fields[index], value);
    return value;
}

// The rotation block and translation of 16 row-major entries starting at first.
Pose3f poseFromRowMajorMatrix(const std::vector<std::string>& fields, std::size_t first)
{
    // Only the first three rows are read, twelve of the sixteen entries; the last row is taken for
    // granted. With first = 1, the translation comes from fields 4, 8 and 12.
    Pose3f pose = Pose3f::identity();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            pose.r(row, column) = static_cast<float>(fieldValue(fields, first + 4 * row + column));
        pose.m[9 + row] = static_cast<float>(fieldValue(fields, first + 4 * row + 3));
    }
    return pose;
}

StampedPose parseQuaternionRow(const std::vector<std::string>& fields)
{
    // Field 0 is the time, so value i sits in field i + 1: three for the translation, then the
    // quaternion with w last. The caller has already made sure of eight fields.
    float v[7];
    for (std::size_t i = 0; i < 7; ++i)
        v[i] = static_cast<float>(fieldValue(fields, i + 1));
    StampedPose sample;
    // The time stays a double, while the pose values are narrowed to float.
    sample.timestamp = fieldValue(fields, 0);
    sample.pose = Pose3f::fromTranslationAndQuaternion({v[0], v[1], v[2]}, {v[3], v[4], v[5], v[6]});
    return sample;
}

// Whether the field starts with a number that is not finite: NaN, an infinity, or a value
// beyond the double range.
bool spellsNonFiniteNumber(const std::string& field)
{
    // strtod is used because it accepts "nan" and "inf" and returns an infinity for "1e999", where
    // stream extraction merely fails. If it consumes nothing, as for "abc", end equals begin and
    // the field does not count as a number.
    const char* begin = field.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    return end != begin && !std::isfinite(value);
}

// The fields a data line of the layout needs.
std::size_t fieldsNeeded(TrajectoryFormat format)
{
    switch (format) {
    case TrajectoryFormat::MatrixSeconds:
        return 1 + kMatrixEntries;
    case TrajectoryFormat::QuaternionComma:
    case TrajectoryFormat::QuaternionSpace:
        return 8;
    case TrajectoryFormat::MatrixNanoseconds:
        return 2 + kMatrixEntries;
    }
    // Reached for a value outside the enumeration; readTrajectoryRows takes 0 as an unknown
    // layout.
    return 0;
}

} // namespace

std::istream& readLineAnyEnding(std::istream& stream, std::string& line, std::size_t maxLength)
{
    line.clear();
    // The true argument keeps the sentry from skipping leading white space, which would swallow
    // blank lines and indentation. On a stream already at its end the sentry sets failbit, which
    // ends a reading loop.
    std::istream::sentry guard(stream, true);
    if (!guard)
        return stream;
    std::streambuf* buffer = stream.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // A last line without a line end sets only eofbit, so the stream still tests true and
            // the caller handles that line. The next call then fails.
            if (line.empty())
                stream.setstate(std::ios::eofbit | std::ios::failbit);
            else
                stream.setstate(std::ios::eofbit);
            return stream;
        }
        if (c == '\n')
            return stream;
        if (c == '\r') {
            // Looks at the next byte without taking it, so CR LF counts as one line end and a lone
            // CR does not eat the start of the next line.
            if (buffer->sgetc() == '\n')
                buffer->sbumpc();
            return stream;
        }
        // Tested after the line ends, so a line of exactly maxLength bytes is still accepted. The
        // bad bit tells this case apart from the normal end of input.
        if (line.size() >= maxLength) {
            stream.setstate(std::ios::failbit | std::ios::badbit);
            return stream;
        }
        line += static_cast<char>(c);
    }
}

std::vector<std::string> splitFields(const std::string& line, char delimiter)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(delimiter, start);
        // The rest after the last delimiter is always a field, even when empty: "a,,b" gives three
        // fields and "a," gives two.
        if (end == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

bool parseDouble(const std::string& field, double& value)
{
    std::istringstream in(field);
    in >> value;
    if (in.fail()) {
        // A failed extraction can leave an extreme value behind, for instance on overflow, so 0 is
        // set explicitly.
        value = 0.0;
        return false;
    }
    return true;
}

std::size_t readTrajectoryRows(TrajectoryFormat format, std::istream& stream,
                               std::vector<StampedPose>& out)
{
    // An unknown layout is turned away before the stream is touched.
    const std::size_t needed = fieldsNeeded(format);
    if (needed == 0)
        return 0;
    const char delimiter = format == TrajectoryFormat::QuaternionSpace ? ' ' : ',';
    // The clear must come before the seek, because seekg does nothing on a stream whose failbit is
    // set, as it is after an earlier read to the end.
    stream.clear();
    stream.seekg(0);
    std::size_t count = 0;
    std::string line;
    while (readLineAnyEnding(stream, line)) {
        std::vector<std::string> fields = splitFields(line, delimiter);
        dropLineEndField(fields);
        // Header rules apply until a pose has been appended, not just to the first line.
        // Afterwards a time field such as "abc" reads as 0 and its line is kept.
        if (count == 0) {
            double ignored = 0.0;
            if (fields.empty() || fields[0].rfind("#", 0) == 0 || !parseDouble(fields[0], ignored))
                continue;
        }
        if (fields.size() < needed)
            continue;
        // A time that spells a number beyond the finite ones ("nan", "inf", "1e999") places its
        // pose nowhere: the line is skipped rather than taken as a pose at time 0.
        if (spellsNonFiniteNumber(fields[0]))
            continue;
        StampedPose sample;
        switch (format) {
        case TrajectoryFormat::MatrixSeconds:
            sample.timestamp = fieldValue(fields, 0);
            sample.pose = poseFromRowMajorMatrix(fields, 1);
            break;
        case TrajectoryFormat::QuaternionComma:
        case TrajectoryFormat::QuaternionSpace:
            sample = parseQuaternionRow(fields);
            break;
        case TrajectoryFormat::MatrixNanoseconds:
            // Scales to seconds: 1500000000 becomes 1.5. Field 1 is skipped, so the matrix starts
            // at field 2.
            sample.timestamp = fieldValue(fields, 0) * kSecondsPerNanosecond;
            sample.pose = poseFromRowMajorMatrix(fields, 2);
            break;
        }
        out.push_back(sample);
        ++count;
    }
    return count;
}

bool openTrajectoryTextFile(std::ifstream& file, const std::string& path, std::string* error)
{
    auto refuse = [&](const std::string& why) {
        if (error)
            *error = path + ": " + why;
        return false;
    };
    // Passing an error code selects the overloads that report failure through it instead of
    // throwing.
    std::error_code failed;
    // Devices and pipes (/dev/zero) never end: only regular files are read.
    if (!std::filesystem::is_regular_file(path, failed))
        return refuse(std::filesystem::exists(path, failed) ? "not a regular file"
                                                            : "cannot be opened");
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    if (failed)
        return refuse("cannot be opened");
    if (size > kMaxTrajectoryFileBytes)
        return refuse("larger than " + std::to_string(kMaxTrajectoryFileBytes >> 20) + " MiB");
    // Binary mode delivers the line ends untouched; readLineAnyEnding deals with them.
    file.open(path, std::ios::binary);
    if (!file)
        return refuse("cannot be opened");
    return true;
}

bool readTrajectoryTextFile(std::vector<StampedPose>& out, TrajectoryFormat format,
                            const std::string& path, std::string* error)
{
    std::ifstream file;
    if (!openTrajectoryTextFile(file, path, error))
        return false;
    // Rows are collected here first, so a failure halfway leaves out unchanged. A file without
    // data lines still succeeds and appends nothing.
    std::vector<StampedPose> poses;
    readTrajectoryRows(format, file, poses);
    if (file.bad()) {
        if (error)
            *error = path + ": a line longer than " +
                     std::to_string(kMaxTrajectoryLineBytes >> 10) + " KiB";
        return false;
    }
    out.insert(out.end(), poses.begin(), poses.end());
    return true;
}

std::string matrix3dToText(const double m[9])
{
    // The stream's default precision applies, so values are written with six significant digits.
    std::ostringstream text;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            text << m[row + 3 * column] << ' ';
        text << '\n';
    }
    return text.str();
}

void matrix4fFromJsonArray(const kvjson::Json& array, float out[16])
{
    // The array is row by row and out is column by column, so item 3, the end of the first row,
    // lands in out[12]. Items beyond the sixteenth are ignored; if at() throws on a short array,
    // the earlier entries have already been written.
    const kvjson::Json::array& items = array.arrayItems();
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t column = 0; column < 4; ++column)
            out[row + 4 * column] = static_cast<float>(items.at(4 * row + column).numberValue());
}
