/*
 * Reads the metadata files of a frame directory into the info record, and derives camera poses and
 * a frame name from it. Loading settles the calibration first, because the pose and motion files
 * are used only when there is one. The text readers write their target only after a successful
 * parse, so a malformed file leaves the earlier value. The colour pose queries start from a depth
 * camera pose and move it to the colour camera, preferring the frame's own intrinsics to the
 * calibration's.
 */
#include "rgbd_image_info.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_streams.h>

#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace ntk {

namespace {

// NaN compares unequal even to itself, so the unset state has to be tested with std::isnan, not
// with ==.
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

bool isFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

bool openText(std::ifstream& in, const QString& path)
{
    openInputStreamUtf8(in, path.toUtf8().constData(), std::ios::in);
    return static_cast<bool>(in);
}

// First whitespace-delimited word of a text file; false when there is none.
bool readWord(const QString& path, std::string& word)
{
    std::ifstream in;
    if (!openText(in, path))
        return false;
    std::string w;
    if (!(in >> w))
        return false;
    word = w;
    return true;
}

// A number outside the range of int makes the extraction fail and leaves `value` alone. Text after
// the number is ignored: "4711 ms" gives 4711.
bool readInt(const QString& path, int& value)
{
    std::ifstream in;
    if (!openText(in, path))
        return false;
    int v;
    if (!(in >> v))
        return false;
    value = v;
    return true;
}

// Strips blanks only. A tab stays in the text, so a key with a tab beside it matches none of the
// known keys.
std::string trimSpaces(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// "0" and "1" (and "false"/"true"); anything else leaves the flag unchanged.
void readFlag(const std::string& value, bool& flag)
{
    if (value == "0" || value == "false")
        flag = false;
    else if (value == "1" || value == "true")
        flag = true;
}

// Reads a serial or grabber type word; unsafe words are refused.
void readPathWord(const QString& path, const char* what, std::string& target)
{
    std::string word;
    if (!readWord(path, word))
        return;
    // A refused word leaves `target` as it was, "unknown" in a fresh record. The serial matters
    // most here, since frameName() builds on it.
    if (!isSafePathComponent(word)) {
        ntk_log_warning("Ignoring the %s of %s: not usable in a file name.", what,
                        path.toUtf8().constData());
        return;
    }
    target = word;
}

} // namespace

bool isSafePathComponent(const std::string& word)
{
    // ".." is refused anywhere in the word: "a..b" fails while "a.b" passes.
    if (word.empty() || word == "." || word.find("..") != std::string::npos)
        return false;
    // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and cause every non-ASCII word to be refused.
    for (unsigned char c : word)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Fills the intrinsics with NaN, the unset state that hasFrameSpecificRgbIntrinsics() recognises
// by element (0,0).
RGBDImageInfo::RGBDImageInfo()
    : frameSpecificUndistortedRgbIntrinsics(3, 3, CV_64F, cv::Scalar(kUnset))
{
}

RGBDImageInfo::RGBDImageInfo(const RGBDImageInfo& other)
{
    *this = other;
}

// Written out because assigning a cv::Mat shares its pixels, and the intrinsics must be
// independent in each record. The copy constructor relies on this operator too, so a new member
// has to be added here or copies would not carry it over.
RGBDImageInfo& RGBDImageInfo::operator=(const RGBDImageInfo& other)
{
    if (this == &other)
        return *this;
    directory = other.directory;
    estimatedPose = other.estimatedPose;
    sensorMotion = other.sensorMotion;
    serial = other.serial;
    timestamp = other.timestamp;
    grabberType = other.grabberType;
    calibration = other.calibration; // shared, never copied
    frameSpecificUndistortedRgbIntrinsics = other.frameSpecificUndistortedRgbIntrinsics.clone();
    minDepth = other.minDepth;
    maxDepth = other.maxDepth;
    depthImageFromSensor = other.depthImageFromSensor;
    colorImageFromSensor = other.colorImageFromSensor;
    sensorProvidesIntermittentColor = other.sensorProvidesIntermittentColor;
    sensorNeverProvidesColor = other.sensorNeverProvidesColor;
    version = other.version;
    return *this;
}

RGBDImageInfo::~RGBDImageInfo() = default;

bool RGBDImageInfo::hasFrameSpecificRgbIntrinsics() const
{
    return !frameSpecificUndistortedRgbIntrinsics.empty()
           && !std::isnan(frameSpecificUndistortedRgbIntrinsics.at<double>(0, 0));
}

std::string RGBDImageInfo::frameName() const
{
    const char* suffix = colorImageFromSensor && version > 1 ? "-color" : "";
    char timestampText[32];
    // Eight is a minimum width that includes the sign: 42 gives "00000042", the default -1 gives
    // "-0000001", and longer numbers are not cut.
    std::snprintf(timestampText, sizeof(timestampText), "%08d", timestamp);
    return serial + "-" + timestampText + suffix;
}

Pose3D RGBDImageInfo::depthPose() const
{
    if (calibration && calibration->depth_pose)
        return *calibration->depth_pose;
    return Pose3D();
}

// Returns a reference into the shared calibration or into this record, so it is valid only while
// that owner lives. With neither source set, the caller gets the NaN matrix.
const cv::Mat& RGBDImageInfo::rgbIntrinsics() const
{
    if (!hasFrameSpecificRgbIntrinsics() && calibration)
        return calibration->rgb_intrinsics;
    return frameSpecificUndistortedRgbIntrinsics;
}

Pose3D RGBDImageInfo::rgbPose() const
{
    if (!calibration)
        return Pose3D();
    Pose3D pose = depthPose();
    pose.setFromOpencvCamera(rgbIntrinsics(), calibration->R, calibration->T);
    return pose;
}

// Without camera parameters or a calibration the estimated pose comes back unchanged, still that
// of the depth camera.
Pose3D RGBDImageInfo::estimatedRgbPose() const
{
    Pose3D pose = estimatedPose;
    if (pose.hasCameraParams() && calibration)
        pose.setFromOpencvCamera(rgbIntrinsics(), calibration->R, calibration->T);
    return pose;
}

// Parses "key = value" lines. Lines starting with ';', lines without '=' (section headings, for
// example) and unknown keys are skipped, and a key that appears twice takes its last usable value.
void RGBDImageInfo::readSensorProperties(const QString& path)
{
    std::ifstream in;
    if (!openText(in, path))
        return;
    std::string line;
    while (std::getline(in, line)) {
        // Files with CRLF line ends leave a '\r' after getline; "1\r" would not be recognised as a
        // flag value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trimSpaces(line.substr(0, equals));
        const std::string value = trimSpaces(line.substr(equals + 1));
        if (key == "depthImageFromSensor")
            readFlag(value, depthImageFromSensor);
        else if (key == "colorImageFromSensor")
            readFlag(value, colorImageFromSensor);
        else if (key == "sensorProvidesIntermittentColor")
            readFlag(value, sensorProvidesIntermittentColor);
        else if (key == "sensorNeverProvidesColor")
            readFlag(value, sensorNeverProvidesColor);
        else if (key == "frameSpecificUndistortedRgbIntrinsics") {
            // The four numbers are the two focal lengths, then the principal point: "525 526 319.5
            // 239.5" sets fx = 525, fy = 526, cx = 319.5 and cy = 239.5. The identity supplies the
            // remaining elements, including the 1 at (2,2).
            cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
            std::istringstream numbers(value);
            numbers >> k.at<double>(0, 0) >> k.at<double>(1, 1) >> k.at<double>(0, 2) >> k.at<double>(1, 2);
            // A line with fewer than four numbers leaves the intrinsics unset.
            if (!numbers.fail())
                frameSpecificUndistortedRgbIntrinsics = k;
        }
    }
}

void RGBDImageInfo::loadFromDir(const QString& dir, const Ptr<RGBDCalibration>& givenCalibration)
{
    directory = dir;

    Ptr<RGBDCalibration> usedCalibration = givenCalibration;
    if (!usedCalibration && isFile(dir + "/calibration.yml")) {
        usedCalibration = Ptr<RGBDCalibration>(new RGBDCalibration());
        usedCalibration->loadFromFile(dir + "/calibration.yml");
    }
    // Assigned even when null, so a calibration from an earlier load does not survive. If
    // loadFromFile() throws, this line is not reached and the earlier one stays.
    calibration = usedCalibration;

    if (isFile(dir + "/serial"))
        readPathWord(dir + "/serial", "serial", serial);
    if (isFile(dir + "/grabber-type"))
        readPathWord(dir + "/grabber-type", "grabber type", grabberType);
    if (isFile(dir + "/timestamp"))
        readInt(dir + "/timestamp", timestamp);
    // A directory without a version file counts as version 1, although a fresh record starts at 2;
    // its frame names therefore carry no "-color" suffix.
    if (isFile(dir + "/version"))
        readInt(dir + "/version", version);
    else
        version = 1;

    // The calibration is needed because its R and T relate the two cameras; without it the pose in
    // the file could not be carried over to the depth camera.
    if (isFile(dir + "/rgb_pose.avs") && calibration) {
        Pose3D pose;
        pose.loadFromAvsFile(dir + "/rgb_pose.avs");
        estimatedPose = pose;
        // The file holds the colour camera's pose: back to the depth camera.
        estimatedPose.setFromOpencvCameraDirect(calibration->depth_intrinsics, calibration->R,
                                                calibration->T);
    }

    if (isFile(dir + "/sensor_properties.txt"))
        readSensorProperties(dir + "/sensor_properties.txt");

    // Read into a local object first, so a file that breaks off halfway does not leave a
    // half-filled motion in the record.
    if (isFile(dir + "/sensor_motion.txt") && calibration) {
        std::ifstream in;
        SensorMotion motion;
        if (openText(in, dir + "/sensor_motion.txt") && motion.readFrom(in))
            sensorMotion = motion;
    }
}

} // namespace ntk
