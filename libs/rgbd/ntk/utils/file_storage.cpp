/*
 * Opens YAML and XML text as OpenCV storage and moves matrices, vectors, numbers and flags in and
 * out of it. openFileStorageForReading() bounds the size and passes the bytes to
 * openFileStorageText(), which checks header, suffix, nesting and form before the parser runs.
 * Matrix reads meet in readMatFromNode(), which compares the stated size with the stored element
 * count before the matrix is built. What these checks refuse is raised as ntk::exception, naming
 * the path, the field or the bad matrix.
 */
#include "file_storage.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/file_system.h>

#include <opencv2/core.hpp>

#include <QFile>
#include <QFileInfo>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace ntk {

namespace {

// Value given to a real entry whose kind is neither integer nor real.
constexpr double kUnreadableReal = 1e300;

// Channel count of an element-type text such as "d", "f" or "3f"; 0 when it is not one.
int channelsOfElementType(const std::string& type)
{
    // The last character is the depth letter and the digits before it are the channel count: "f"
    // gives 1, "3f" gives 3, and "0f" gives 0, which the caller refuses.
    static const std::string kDepthCodes = "ucwsifdh";
    if (type.empty() || kDepthCodes.find(type.back()) == std::string::npos)
        return 0;
    if (type.size() == 1)
        return 1;
    int channels = 0;
    for (std::size_t i = 0; i + 1 < type.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(type[i])))
            return 0;
        // The limit is tested after each digit, so a long run of digits cannot overflow the int.
        channels = channels * 10 + (type[i] - '0');
        if (channels > CV_CN_MAX)
            return 0;
    }
    return channels;
}

[[noreturn]] void failYamlEntry(const char* name)
{
    ntk_throw_exception(std::string("Could not read ") + name + " from yaml file.");
}

cv::FileNode requireYamlEntry(const cv::FileNode& node, const char* name)
{
    // A node of the wrong kind is refused before the lookup by key, so the caller gets the same
    // message as for a missing entry.
    if (!node.isMap())
        failYamlEntry(name);
    cv::FileNode entry = node[name];
    if (entry.empty() || entry.isNone())
        failYamlEntry(name);
    return entry;
}

[[noreturn]] void failFile(const QString& path, const std::string& reason)
{
    ntk_throw_exception(path.toStdString() + ": " + reason);
}

bool startsWith(const std::string& text, size_t from, const char* prefix)
{
    // `from` may equal the text's length, as for a text of blanks only; the comparison then simply
    // fails. A larger value would make compare() throw.
    return text.compare(from, std::strlen(prefix), prefix) == 0;
}

// Why the text is refused, or empty. YAML: flow brackets nest at most kMaxFileStorageNesting deep
// and block indentation stays below kMaxFileStorageNesting levels of a few columns; XML: elements
// nest at most that deep. Binary and base64 nodes are refused in both.
std::string refusal(const std::string& text, bool xml)
{
    // The whole text is searched, so these words are refused inside quoted strings and comments
    // too.
    if (text.find("!!binary") != std::string::npos || text.find("$base64$") != std::string::npos
        || text.find("!binary") != std::string::npos)
        return "binary data is not accepted";
    if (text.find('\0') != std::string::npos)
        return "not a text file";
    constexpr size_t kMaxIndent = 4 * kMaxFileStorageNesting;
    int depth = 0;
    size_t indent = 0;
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            lineStart = true;
            indent = 0;
            continue;
        }
        // Only blanks before the first other character of a line count as indentation, and the
        // newline resets the count.
        if (lineStart && c == ' ') {
            if (++indent > kMaxIndent)
                return "nested too deeply";
            continue;
        }
        lineStart = false;
        if (xml) {
            if (c != '<' || i + 1 >= text.size())
                continue;
            // A closing tag lowers the depth; declarations, comments and self-closing elements
            // leave it alone; other tags raise it. "<a><b/></a>" goes to 1, stays at 1 and returns
            // to 0.
            const char next = text[i + 1];
            if (next == '/')
                --depth;
            else if (next != '?' && next != '!') {
                const size_t close = text.find('>', i);
                if (close == std::string::npos || text[close - 1] != '/')
                    ++depth;
            }
        } else if (c == '[' || c == '{') {
            // Brackets in quoted strings count here as well; yamlFormRefusal() is the check that
            // tells them apart.
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
        if (depth > kMaxFileStorageNesting)
            return "nested too deeply";
    }
    return std::string();
}

bool keyCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Why a YAML text is not of the form our writers produce, or empty: the "%YAML:1.x" header line,
// printable ASCII only, and lines that are "---", a key ("name:" and a value, keys of letters,
// digits, "_" and "-", indented by spaces), a block sequence item ("- " and a value), or the
// continuation of a flow sequence. OpenCV's parser loops forever on some texts outside this form.
std::string yamlFormRefusal(const std::string& text, size_t start)
{
    // The header prefix has 8 characters, so start + 8 is the digit after the dot. The length is
    // tested before that character is read.
    if (!(startsWith(text, start, "%YAML:1.") || startsWith(text, start, "%YAML 1.")) || start + 8 >= text.size()
        || !std::isdigit(static_cast<unsigned char>(text[start + 8])))
        return "not a YAML 1.x file";
    for (const char c : text)
        if (!(c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c < 0x7F)))
            return "not a text file";
    // Scanning begins at the newline that ends the header line; a text without one has no further
    // lines to check.
    size_t pos = text.find('\n', start);
    // Carried from line to line: while a bracket is open, a line is a continuation and needs no
    // key or dash.
    int flowDepth = 0;
    while (pos != std::string::npos && pos < text.size()) {
        const size_t lineStart = pos + 1;
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Left on the newline that ends this line, so the next round starts just after it; npos
        // ends the loop.
        pos = lineEnd < text.size() ? lineEnd : std::string::npos;
        size_t i = 0;
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i == line.size() || line[i] == '#')
            continue;
        if (flowDepth == 0) {
            if (line.compare(i, std::string::npos, "---") == 0 || line.compare(i, std::string::npos, "...") == 0)
                continue;
            if (line.compare(i, 2, "- ") == 0 || line.compare(i, std::string::npos, "-") == 0) {
                // Steps over the dash only, so the item's value goes through the quote and bracket
                // scan below.
                i += 1;
            } else {
                size_t k = i;
                while (k < line.size() && keyCharacter(line[k]))
                    ++k;
                // A key needs at least one character, then a colon, then a blank or the end of the
                // line. "a: 1" and "a:" pass; "a:1" and ": 1" are refused.
                if (k == i || k >= line.size() || line[k] != ':' || (k + 1 < line.size() && line[k + 1] != ' '))
                    return "not a YAML file of this program";
                i = k + 1;
            }
        }
        // Starts anew on each line, so a quoted text has to close on the line where it opened.
        // Brackets between quotes do not change the depth.
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && (c == '[' || c == '{'))
                ++flowDepth;
            else if (!quoted && (c == ']' || c == '}'))
                --flowDepth;
            // Tested after each character, because a final count alone would accept "] [", which
            // dips to -1 and ends at 0.
            if (flowDepth < 0)
                return "not a YAML file of this program";
        }
        if (quoted)
            return "not a YAML file of this program";
    }
    // A sequence still open at the end means that the text was cut short or its brackets do not
    // match.
    if (flowDepth != 0)
        return "not a YAML file of this program";
    return std::string();
}

} // namespace

// Call it only from within a catch block: the bare throw raises the exception being handled, and
// with none active it ends the process. ntk::exception is caught ahead of its base std::exception
// and passes unchanged, so a text that already names the path is not prefixed twice.
void rethrowAsNtkException(const QString& path)
{
    try {
        throw;
    } catch (const ntk::exception&) {
        throw;
    } catch (const std::exception& e) {
        failFile(path, e.what());
    } catch (...) {
        failFile(path, "unreadable");
    }
}

void openFileStorageText(cv::FileStorage& storage, const std::string& text, const QString& path)
{
    // Tested here as well as in openFileStorageForReading(), since this function can also be
    // called with text from elsewhere.
    if (int64_t(text.size()) > kMaxFileStorageBytes)
        failFile(path, "file too large");
    // The parser is chosen from the content: the header must be the one the name promises.
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    const bool yamlHeader = startsWith(text, start, "%YAML");
    const bool xmlHeader = startsWith(text, start, "<?xml");
    const QString suffix = QFileInfo(path).suffix().toLower();
    bool xml = xmlHeader;
    // A known suffix must agree with the header, so a ".yml" file with XML content is refused. For
    // other suffixes the header alone decides.
    if (suffix == "yml" || suffix == "yaml") {
        if (!yamlHeader)
            failFile(path, "not a YAML file");
        xml = false;
    } else if (suffix == "xml") {
        if (!xmlHeader)
            failFile(path, "not an XML file");
    } else if (!yamlHeader && !xmlHeader) {
        failFile(path, "neither a YAML nor an XML file");
    }
    if (xml) {
        // Our writers' XML: a declaration, then everything inside one opencv_storage element.
        const size_t declarationEnd = text.find("?>", start);
        // Trailing blanks are skipped so that the closing tag must be the last thing in the text.
        // A file cut off partway lacks it and is refused.
        size_t end = text.size();
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
            --end;
        const char* kClose = "</opencv_storage>";
        if (declarationEnd == std::string::npos || text.find("<opencv_storage>", declarationEnd) == std::string::npos
            || end < std::strlen(kClose) || text.compare(end - std::strlen(kClose), std::strlen(kClose), kClose) != 0)
            failFile(path, "not a complete XML storage file");
    }
    std::string reason = refusal(text, xml);
    // The form check is for YAML only, and runs only when the first pass found nothing, so the
    // earlier reason is the one reported.
    if (reason.empty() && !xml)
        reason = yamlFormRefusal(text, start);
    if (!reason.empty())
        failFile(path, reason);
    try {
        // MEMORY makes OpenCV take the string as the content itself and not as a file name.
        storage.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    } catch (...) {
        rethrowAsNtkException(path);
    }
    // open() can also fail without throwing, so the state is tested as well.
    if (!storage.isOpened())
        failFile(path, "cannot be parsed");
}

void openFileStorageForReading(cv::FileStorage& storage, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        failFile(path, "cannot be opened");
    if (file.size() > kMaxFileStorageBytes)
        failFile(path, "file too large");
    // Asking for one byte above the limit lets the size test in openFileStorageText() tell a file
    // that just fits from a longer one, even if size() had reported less.
    const QByteArray bytes = readAtMost(file, kMaxFileStorageBytes + 1);
    openFileStorageText(storage, std::string(bytes.constData(), size_t(bytes.size())), path);
}

void readMatFromNode(const cv::FileNode& node, cv::Mat& mat)
{
    const char* const kBadMatrix = "Bad CvMat obj.";
    if (!node.isMap())
        ntk_throw_exception(kBadMatrix);
    const cv::FileNode rows = node["rows"];
    const cv::FileNode cols = node["cols"];
    const cv::FileNode type = node["dt"];
    const cv::FileNode data = node["data"];
    // The kinds are checked before the conversions below, so that a real or a text is not taken as
    // a size.
    if (!rows.isInt() || !cols.isInt() || !type.isString())
        ntk_throw_exception(kBadMatrix);
    // Held as long long and multiplied with overflow checks, since two int sizes and a channel
    // count can exceed what an int holds.
    const long long rowCount = static_cast<int>(rows);
    const long long colCount = static_cast<int>(cols);
    const int channels = channelsOfElementType(static_cast<std::string>(type));
    if (rowCount < 0 || colCount < 0 || channels == 0)
        ntk_throw_exception(kBadMatrix);
    // The data list is checked before any allocation, so that a forged size cannot ask for more
    // memory than the file provides.
    long long expected = 0;
    // The count is in single numbers, not elements: 4 rows by 3 columns of "2f" need 4 * 3 * 2 =
    // 24 entries in the data list.
    if (__builtin_mul_overflow(rowCount, colCount, &expected) || __builtin_mul_overflow(expected, channels, &expected))
        ntk_throw_exception(kBadMatrix);
    // A lone value counts as one entry and a missing or empty node as none, so a matrix with 0
    // rows may come without data.
    const long long available = data.isSeq() ? static_cast<long long>(data.size())
                                             : (data.empty() || data.isNone() ? 0 : 1);
    if (expected != available)
        ntk_throw_exception(kBadMatrix);
    // Read into a local matrix, so `mat` keeps its earlier content when a check fails.
    cv::Mat stored;
    try {
        // OpenCV's own failure is replaced by the common message, so callers meet one text for a
        // bad matrix whatever the cause.
        cv::read(node, stored, cv::Mat());
    } catch (const std::exception&) {
        ntk_throw_exception(kBadMatrix);
    }
    if (stored.dims > 2 || stored.rows != rowCount || stored.cols != colCount)
        ntk_throw_exception(kBadMatrix);
    // Shares the data that was just read; the elements are not copied.
    mat = stored;
}

void readFileStorageField(const cv::FileStorage& storage, const char* name, cv::Mat& mat)
{
    // A storage that is not open yields an empty node and so ends in the same failure as a missing
    // field.
    const cv::FileNode node = storage.isOpened() ? storage[name] : cv::FileNode();
    if (node.empty() || node.isNone())
        ntk_throw_exception(std::string("Could not read field ") + name + " from yml file.");
    readMatFromNode(node, mat);
}

void writeFileStorageMat(cv::FileStorage& storage, const char* name, const cv::Mat& mat)
{
    // The name has to come before the value, because the storage takes the first item as the key
    // of the next.
    storage << name << mat;
}

void writeYamlVec3(cv::FileStorage& storage, const char* name, const cv::Vec<float, 3>& value)
{
    // Stored as a matrix of one row and three columns, a shape that readYamlVec3() accepts.
    const cv::Mat row = (cv::Mat_<float>(1, 3) << value[0], value[1], value[2]);
    storage << name << row;
}

void writeYamlReal(cv::FileStorage& storage, const char* name, double value)
{
    storage << name << value;
}

void writeYamlBool(cv::FileStorage& storage, const char* name, bool value)
{
    // Written as an integer, which readYamlBool() reads back through its integer branch.
    storage << name << (value ? 1 : 0);
}

void readYamlVec3(const cv::FileNode& node, const char* name, cv::Vec<float, 3>& value)
{
    const cv::FileNode entry = requireYamlEntry(node, name);
    cv::Mat stored;
    try {
        readMatFromNode(entry, stored);
    } catch (const ntk::exception&) {
        // Replaces the general matrix message with one that names the entry.
        failYamlEntry(name);
    }
    // Counts numbers whatever the shape: 1x3, 3x1 and a single element of three channels all pass,
    // while 1x2 fails. Numbers after the third are ignored.
    if (stored.total() * static_cast<std::size_t>(stored.channels()) < 3)
        failYamlEntry(name);
    // One channel and one row, so that indexes 0 to 2 reach the first three numbers in storage
    // order for all accepted shapes.
    const cv::Mat flat = stored.reshape(1, 1);
    if (flat.depth() == CV_32F) {
        value = cv::Vec<float, 3>(flat.at<float>(0), flat.at<float>(1), flat.at<float>(2));
    } else {
        cv::Mat asDouble;
        // Other element types go through double, and only the three needed values are converted,
        // before narrowing to float.
        flat.colRange(0, 3).convertTo(asDouble, CV_64F);
        value = cv::Vec<float, 3>(static_cast<float>(asDouble.at<double>(0)),
                                  static_cast<float>(asDouble.at<double>(1)),
                                  static_cast<float>(asDouble.at<double>(2)));
    }
}

void readYamlReal(const cv::FileNode& node, const char* name, double& value)
{
    const cv::FileNode entry = requireYamlEntry(node, name);
    // A whole number such as 5 is accepted for a real. An entry that is present but is neither
    // kind gives the marker value instead of an exception; only a missing or empty one throws.
    if (entry.isInt())
        value = static_cast<int>(entry);
    else if (entry.isReal())
        value = static_cast<double>(entry);
    else
        value = kUnreadableReal;
}

void readYamlBool(const cv::FileNode& node, const char* name, bool& value)
{
    const cv::FileNode entry = requireYamlEntry(node, name);
    // A real is rounded first, so 0.4 gives false and 0.5 gives true. An entry of another kind
    // counts as true.
    if (entry.isInt())
        value = static_cast<int>(entry) != 0;
    else if (entry.isReal())
        value = std::round(static_cast<double>(entry)) != 0.0;
    else
        value = true;
}

} // namespace ntk
