// The storage forms of a camera pose: XML element, YAML entries, ".avs" text and the one-line
// text summary.

#include "pose_3d.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/file_output.h>
#include <ntk/utils/file_storage.h>
#include <ntk/utils/file_streams.h>

#include <opencv2/core.hpp>

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cmath>

namespace ntk {

namespace {

// Angles are multiplied by this on the way to text and divided by it on the way back, so a stored
// 90 becomes about 1.5708 radians.
constexpr double kDegreesPerRadian = 180.0 / M_PI;
// Two focal lengths, two image centre coordinates, three translation components and three angles:
// 2 + 2 + 3 + 3.
constexpr int kAvsNumberCount = 10;
// Counts significant digits, not decimals, because it is used with the 'g' format: 1234.5678 is
// written as 1234.57.
constexpr int kSignificantDigits = 6;

} // namespace

// Stores the angles in radians, as eulerAngles() returns them, unlike the text forms. The child
// and attribute names must stay the same as in readXmlElement, which looks them up by name.
void Pose3D::writeXmlElement(xml::XmlNode& element) const
{
    writeXmlTextChild(element, "rotation", eulerAngles());
    writeXmlTextChild(element, "translation", cameraTranslation());
    writeXmlAttribute(element, "has_camera_params", m_hasCameraParams);
    writeXmlAttribute(element, "focal_x", m_focalX);
    writeXmlAttribute(element, "focal_y", m_focalY);
    writeXmlAttribute(element, "image_center_x", m_imageCenterX);
    writeXmlAttribute(element, "image_center_y", m_imageCenterY);
    writeXmlAttribute(element, "orthographic", m_orthographic);
}

void Pose3D::readXmlElement(const xml::XmlNode& element)
{
    cv::Vec3f rotation, translation;
    readXmlTextChild(element, "rotation", rotation);
    readXmlTextChild(element, "translation", translation);
    // applyTransformAfter multiplies onto the current transform, so the reset is what makes the
    // result equal to the stored pose; without it the pose held before would remain as a factor.
    resetCameraTransform();
    applyTransformAfter(translation, rotation);
    readXmlAttribute(element, "has_camera_params", m_hasCameraParams);
    readXmlAttribute(element, "focal_x", m_focalX);
    readXmlAttribute(element, "focal_y", m_focalY);
    readXmlAttribute(element, "image_center_x", m_imageCenterX);
    readXmlAttribute(element, "image_center_y", m_imageCenterY);
    readXmlAttribute(element, "orthographic", m_orthographic);
    // The intrinsics and the orthographic flag were assigned directly to the fields, so the
    // projection matrices must be rebuilt after the last of them is read.
    computeProjections();
}

void Pose3D::writeYaml(cv::FileStorage& storage) const
{
    writeYamlVec3(storage, "rotation", eulerAngles());
    writeYamlVec3(storage, "translation", cameraTranslation());
    writeYamlBool(storage, "has_camera_params", m_hasCameraParams);
    writeYamlReal(storage, "focal_x", m_focalX);
    writeYamlReal(storage, "focal_y", m_focalY);
    writeYamlReal(storage, "image_center_x", m_imageCenterX);
    writeYamlReal(storage, "image_center_y", m_imageCenterY);
    writeYamlBool(storage, "orthographic", m_orthographic);
}

// Follows the same order as readXmlElement: reset, compose the stored rotation and translation
// onto the identity, read the intrinsics, and rebuild the projections last.
void Pose3D::readYaml(const cv::FileNode& node)
{
    cv::Vec3f rotation, translation;
    readYamlVec3(node, "rotation", rotation);
    readYamlVec3(node, "translation", translation);
    resetCameraTransform();
    applyTransformAfter(translation, rotation);
    readYamlBool(node, "has_camera_params", m_hasCameraParams);
    readYamlReal(node, "focal_x", m_focalX);
    readYamlReal(node, "focal_y", m_focalY);
    readYamlReal(node, "image_center_x", m_imageCenterX);
    readYamlReal(node, "image_center_y", m_imageCenterY);
    readYamlBool(node, "orthographic", m_orthographic);
    computeProjections();
}

// The angles are converted from radians and come first, the reverse of the order in the .avs text,
// so the two forms cannot be parsed by the same code.
QString Pose3D::toString() const
{
    const cv::Vec3f angles = eulerAngles();
    const cv::Vec3f translation = cameraTranslation();
    QStringList numbers;
    for (int i = 0; i < 3; ++i)
        numbers << QString::number(angles[i] * kDegreesPerRadian, 'g', kSignificantDigits);
    for (int i = 0; i < 3; ++i)
        numbers << QString::number(translation[i], 'g', kSignificantDigits);
    return numbers.join(' ');
}

bool Pose3D::saveToAvsFile(const QString& path, QString* error) const
{
    FileOutput file;
    if (file.open(path)) {
        const cv::Vec3f translation = cameraTranslation();
        const cv::Vec3f angles = eulerAngles();
        std::ostream& out = file.stream();
        out << m_focalX << " " << m_focalY << "\n";
        out << m_imageCenterX << " " << m_imageCenterY << "\n";
        out << translation[0] << " " << translation[1] << " " << translation[2] << "\n";
        out << angles[0] * kDegreesPerRadian << " " << angles[1] * kDegreesPerRadian << " "
            << angles[2] * kDegreesPerRadian << "\n";
        // Success is reported only after the commit. A failed commit leaves this block and reaches
        // the same error report as a failed open.
        if (file.commit())
            return true;
    }
    ntk_log_error("%s.", localPath(file.error()).c_str());
    if (error)
        *error = file.error();
    return false;
}

void Pose3D::loadFromAvsFile(const QString& path)
{
    const QByteArray utf8Path = path.toUtf8();
    std::ifstream in;
    // A directory or a missing path is not a regular file, so the stream stays closed and the
    // check below throws.
    if (QFileInfo(path).isFile())
        openInputStreamUtf8(in, utf8Path.constData(), std::ios_base::openmode());
    if (!in.is_open() || !in)
        ntk_throw_exception("Could not open" + utf8Path.toStdString());
    double numbers[kAvsNumberCount];
    for (double& number : numbers) {
        // Extraction skips blanks and line breaks alike, so the division into four lines is not
        // checked, and anything after the tenth number is ignored. Text that is not a number fails
        // just as an early end does.
        if (!(in >> number))
            ntk_throw_exception("Could not read camera pose from " + utf8Path.toStdString());
    }
    // Everything is built in a separate pose and assigned at the end, so an exception thrown while
    // reading leaves this one as it was. The new pose starts at the identity, so no reset is
    // needed.
    Pose3D loaded;
    // The ten numbers do not say which kind of projection was used, so the pose is loaded as
    // perspective.
    loaded.setCameraParameters(numbers[0], numbers[1], numbers[2], numbers[3], false);
    const cv::Vec3f translation(static_cast<float>(numbers[4]), static_cast<float>(numbers[5]),
                                static_cast<float>(numbers[6]));
    const cv::Vec3f angles(static_cast<float>(numbers[7] / kDegreesPerRadian),
                           static_cast<float>(numbers[8] / kDegreesPerRadian),
                           static_cast<float>(numbers[9] / kDegreesPerRadian));
    loaded.applyTransformAfter(translation, angles);
    *this = loaded;
}

} // namespace ntk
