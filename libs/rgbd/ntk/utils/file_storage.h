#pragma once

// Readers and writers of single named entries of an OpenCV file storage (YAML or XML): whole
// matrices, used by the calibration and bounding-box files, and the small typed entries of the
// YAML pose form (three-vectors, reals and booleans).

#include <cstdint>
#include <string>

class QString;

namespace cv {
class FileStorage;
class FileNode;
class Mat;
template <typename T, int cn> class Vec;
} // namespace cv

namespace ntk {

// Largest YAML or XML file read through the file storage, in bytes.
constexpr int64_t kMaxFileStorageBytes = int64_t(64) << 20;
// Deepest nesting of sequences, maps or elements accepted in such a file.
constexpr int kMaxFileStorageNesting = 64;

// Opens the YAML or XML text of the file `path` for reading. OpenCV's parser is not safe on
// arbitrary text, so only what our writers produce gets to it: at most kMaxFileStorageBytes, the
// header the file's extension promises ("%YAML" for ".yml" and ".yaml", an XML declaration and an
// "opencv_storage" element for ".xml"; either for other names), nesting within
// kMaxFileStorageNesting, no binary or base64 data. Any failure, the parser's included, raises
// ntk::exception with ": " + path + ": " + the reason.
void openFileStorageForReading(cv::FileStorage& storage, const QString& path);
// The same for text already read from `path`.
void openFileStorageText(cv::FileStorage& storage, const std::string& text, const QString& path);

// Inside a catch block: raises the exception being handled again as an ntk::exception; one that
// is not an ntk::exception gets the text ": " + path + ": " + its own text.
[[noreturn]] void rethrowAsNtkException(const QString& path);

// Replaces `mat` with the matrix stored under `name` at the top level of `storage`.
// Fails with "Could not read field <name> from yml file." when the entry is missing, and as
// readMatFromNode when it is not a matrix.
void readFileStorageField(const cv::FileStorage& storage, const char* name, cv::Mat& mat);

// Replaces `mat` with the two-dimensional matrix stored in `node` (its size and element type).
// Fails with "Bad CvMat obj." when the node is not such a matrix: not a map, rows or columns
// missing or negative, an unknown element type, or a data list whose length does not match.
void readMatFromNode(const cv::FileNode& node, cv::Mat& mat);

// Writes `mat` as a matrix entry named `name`.
void writeFileStorageMat(cv::FileStorage& storage, const char* name, const cv::Mat& mat);

// The typed entries of the YAML pose form.
// writeYamlVec3: a 1x3 matrix of 32-bit floats. writeYamlReal: a real. writeYamlBool: 0 or 1.
void writeYamlVec3(cv::FileStorage& storage, const char* name, const cv::Vec<float, 3>& value);
void writeYamlReal(cv::FileStorage& storage, const char* name, double value);
void writeYamlBool(cv::FileStorage& storage, const char* name, bool value);

// Readers of entries of the map `node`. A missing entry fails with
// "Could not read <name> from yaml file.".
// readYamlVec3: the first three elements of a matrix entry, taken as floats when the matrix holds
// floats and as doubles otherwise; a matrix with fewer elements, or no matrix, fails the same way.
void readYamlVec3(const cv::FileNode& node, const char* name, cv::Vec<float, 3>& value);
// readYamlReal: an integer entry is converted, a real used as it is, any other kind gives 1e300.
void readYamlReal(const cv::FileNode& node, const char* name, double& value);
// readYamlBool: an integer is true when non-zero, a real is rounded first, any other kind gives
// true.
void readYamlBool(const cv::FileNode& node, const char* name, bool& value);

} // namespace ntk
