/*
 * Writes one matrix through cv::FileStorage under a key derived from the file name, then checks
 * that the file on disk has content.
 */
#include "MatYaml.h"

#include <QFileInfo>

#include <cctype>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

// A name OpenCV accepts as a top-level key, made from the file's base name.
std::string entryName(const QString& path)
{
    // Only the last suffix is dropped: "depth.raw.yml" gives "depth.raw", which becomes
    // "depth_raw" below.
    std::string name = QFileInfo(path).completeBaseName().toStdString();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    // A leading digit gets a prefix, so "0001.yml" is stored under "_0001".
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])))
        name = "_" + name;
    return name;
}

} // namespace

void writeMatYaml(const QString& path, const cv::Mat& image)
{
    const std::string file = path.toStdString();
    cv::FileStorage storage(file, cv::FileStorage::WRITE);
    if (!storage.isOpened())
        throw std::runtime_error("cannot write " + file);
    storage << entryName(path) << image;
    // Closes the file, so the size check below sees the flushed content.
    storage.release();
    if (QFileInfo(path).size() == 0)
        throw std::runtime_error("nothing was written to " + file);
}

} // namespace testsupport
