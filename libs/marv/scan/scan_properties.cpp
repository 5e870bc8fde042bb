// The scan's properties file: box, processed-mesh transform, scene kind and intrinsics
// overrides, kept in "properties.ini" through QSettings (INI format). One QSettings object is not
// for concurrent use, even to read: every access holds the scan lock exclusively.

#include "scan.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_system.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cctype>
#include <cmath>
#include <cstring>

namespace marv {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kNoTransform = 1e-5f;

// Box keys in the order they are written, with the defaults of a file that lacks them.
struct BoxKey
{
    const char* key;
    float defaultValue;
};
// The loops pair these entries by position with x, y, z, width, height, depth, rx, ry, rz, so a
// reordering must be matched in readBoundingBoxLocked and setBoundingBox.
const BoxKey kBoxKeys[9] = {
    {"bounding-box-x", -0.5f},     {"bounding-box-y", -0.5f},      {"bounding-box-z", -1.4f},
    {"bounding-box-width", 1.0f},  {"bounding-box-height", 1.0f},  {"bounding-box-depth", 1.0f},
    {"bounding-box-rx", 0.0f},     {"bounding-box-ry", 0.0f},      {"bounding-box-rz", 0.0f},
};

const char* const kTransformKeys[4] = {"processed-mesh-transform-rx", "processed-mesh-transform-ry",
                                       "processed-mesh-transform-rz", "processed-mesh-transform-ty"};
const char* const kScannerIdKey = "scanner-id";
const char* const kBoxHeightPercentKey = "BoundingBox/center-y-as-height-percent";
// The position in this array is the SceneKind value and the text is what the file stores, so
// reordering would make saved names read back as other ids.
const char* const kScannerNames[5] = {"body", "room", "half-room", "open-space", "small-object"};

// Scan configuration keys copied unchanged, and the box keys renamed on import.
const char* const kCopiedKeys[9] = {
    "DepthSensor/focal-x", "DepthSensor/focal-y", "DepthSensor/center-x", "DepthSensor/center-y",
    "ColorSensor/focal-x", "ColorSensor/focal-y", "ColorSensor/center-x", "ColorSensor/center-y",
    "BoundingBox/center-y-as-height-percent",
};
const char* const kRenamedKeys[6][2] = {
    {"BoundingBox/size-x", "bounding-box-width"},  {"BoundingBox/size-y", "bounding-box-height"},
    {"BoundingBox/size-z", "bounding-box-depth"},  {"BoundingBox/offset-x", "bounding-box-x"},
    {"BoundingBox/offset-y", "bounding-box-y"},    {"BoundingBox/offset-z", "bounding-box-z"},
};
const char* const kRotationKeys[3][2] = {
    {"BoundingBox/rx", "bounding-box-rx"}, {"BoundingBox/ry", "bounding-box-ry"}, {"BoundingBox/rz", "bounding-box-rz"},
};

// Intrinsics overrides: key, matrix row, column.
struct IntrinsicsKey
{
    const char* key;
    int row;
    int col;
};
// Focal lengths sit on the diagonal and the centre in the third column, the usual pinhole layout:
// focal-y goes to row 1, column 1 and center-y to row 1, column 2.
const IntrinsicsKey kDepthKeys[4] = {
    {"DepthSensor/focal-x", 0, 0}, {"DepthSensor/focal-y", 1, 1}, {"DepthSensor/center-x", 0, 2}, {"DepthSensor/center-y", 1, 2}};
const IntrinsicsKey kColorKeys[4] = {
    {"ColorSensor/focal-x", 0, 0}, {"ColorSensor/focal-y", 1, 1}, {"ColorSensor/center-x", 0, 2}, {"ColorSensor/center-y", 1, 2}};

// A number stored as text; a text that is no number reads as 0.
float textNumber(const QSettings& settings, const char* key, const char* defaultText)
{
    // The default is text too, so a missing key takes the same path: with "-1" it reads as -1,
    // while "abc" in the file reads as 0.
    return settings.value(key, QString(defaultText)).toString().toFloat();
}

// Applies the positive values of `keys` to a 3x3 double matrix; true when one was applied.
bool applyKeys(const QSettings& settings, const IntrinsicsKey (&keys)[4], cv::Mat& intrinsics)
{
    bool changed = false;
    for (const IntrinsicsKey& k : keys) {
        const float value = textNumber(settings, k.key, "-1");
        // Written as a negated comparison so that NaN is skipped along with zero, negatives and
        // the -1 of a missing key.
        if (!(value > 0.0f))
            continue;
        // at<double> does not convert: on a matrix of another type or size it would write to the
        // wrong place. The test runs only once there is a value to apply, so a calibration without
        // such a matrix does no harm when nothing is overridden.
        if (intrinsics.rows != 3 || intrinsics.cols != 3 || intrinsics.type() != CV_64F)
            return changed;
        intrinsics.at<double>(k.row, k.col) = double(value);
        changed = true;
    }
    return changed;
}

// Largest properties file read: a few dozen keys.
constexpr qint64 kMaxPropertiesBytes = 1 << 20;
// QSettings' type id of a float, the only typed value the scan writes ("@Variant(" + type + the
// float's four bytes).
constexpr unsigned char kFloatVariant[4] = {0, 0, 0, 0x87};

// Bytes of the escaped text `t` (the INI escapes: \0 and octal, \x and hex, \ and a letter),
// or false when an escape is malformed.
bool unescape(const QByteArray& t, QByteArray& out)
{
    static const char kSimple[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
                                      {'t', '\t'}, {'v', '\v'}, {'"', '"'},  {'\\', '\\'}, {'\'', '\''}, {'?', '?'}};
    out.clear();
    for (int i = 0; i < t.size(); ++i) {
        if (t[i] != '\\') {
            out.append(t[i]);
            continue;
        }
        if (++i >= t.size())
            return false;
        const char c = t[i];
        if (c == 'x') {
            int value = 0, digits = 0;
            // At most two digits are taken, so the value fits one byte: \x87 gives 8 * 16 + 7 =
            // 135.
            while (i + 1 < t.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(t[i + 1]))) {
                value = value * 16 + QByteArray(1, t[++i]).toInt(nullptr, 16);
                ++digits;
            }
            if (!digits)
                return false;
            out.append(char(value));
        } else if (c >= '0' && c <= '7') {
            int value = c - '0', digits = 1;
            while (i + 1 < t.size() && digits < 3 && t[i + 1] >= '0' && t[i + 1] <= '7') {
                value = value * 8 + (t[++i] - '0');
                ++digits;
            }
            // Three octal digits can exceed a byte: \777 is 511 and is cut to 255, while \207 is 2
            // * 64 + 7 = 135.
            out.append(char(value & 0xFF));
        } else {
            bool known = false;
            for (const auto& e : kSimple)
                if (e[0] == c) {
                    out.append(e[1]);
                    known = true;
                }
            if (!known)
                return false;
        }
    }
    return true;
}

// True when one element of a value is something the scan writes: plain text, an escaped "@", or a
// float variant. QSettings would rebuild any other "@" form as the Qt type it names (images,
// bitmaps, lists of any length).
bool plainElement(QByteArray element)
{
    // Quotes come off before the test, so a quoted variant is judged by the same rules as a bare
    // one.
    element = element.trimmed();
    if (element.startsWith('"') && element.endsWith('"') && element.size() >= 2)
        element = element.mid(1, element.size() - 2);
    if (!element.startsWith('@') || element.startsWith("@@"))
        return true;
    if (!element.startsWith("@Variant(") || !element.endsWith(')'))
        return false;
    QByteArray bytes;
    // The prefix is nine characters and the closing bracket one, hence 9 and size - 10. For
    // example @Variant(\0\0\0\x87?\x80\0\0) unescapes to eight bytes, 00 00 00 87 and 3F 80 00 00
    // (the float 1.0), and passes; another length or type id is refused.
    return unescape(element.mid(9, element.size() - 10), bytes) && bytes.size() == 8
           && std::memcmp(bytes.constData(), kFloatVariant, 4) == 0;
}

// Refuses a properties file that is too large or holds values of other types than the scan
// writes; QSettings is never given such a file.
void checkPropertiesFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return;
    const std::string name = QDir::toNativeSeparators(path).toStdString();
    if (!file.open(QIODevice::ReadOnly))
        ntk_throw_exception(name + ": cannot be opened");
    if (file.size() > kMaxPropertiesBytes)
        ntk_throw_exception(name + ": file too large");
    const QByteArray text = ntk::readAtMost(file, kMaxPropertiesBytes + 1);
    for (const QByteArray& rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#') || line.startsWith('['))
            continue;
        const int equals = line.indexOf('=');
        if (equals < 0)
            continue;
        // A value is one element or a comma-separated list of them; commas inside quotes or
        // after a backslash belong to the element.
        const QByteArray value = line.mid(equals + 1);
        QList<QByteArray> elements{QByteArray()};
        bool quoted = false;
        // For example a, "b,c", d\,e splits into three elements: the comma in b,c is inside quotes
        // and the one in d\,e follows a backslash. An escaped quote is taken together with its
        // backslash and does not toggle `quoted`.
        for (int i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '\\' && i + 1 < value.size()) {
                elements.back().append(c).append(value[++i]);
                continue;
            }
            if (c == '"')
                quoted = !quoted;
            if (c == ',' && !quoted)
                elements.append(QByteArray());
            else
                elements.back().append(c);
        }
        for (const QByteArray& element : elements)
            if (!plainElement(element))
                ntk_throw_exception(name + ": the value of " + line.left(equals).trimmed().toStdString()
                                    + " is not a number or a text");
    }
}

} // namespace

void Scan::openPropertiesFile(const QString& file)
{
    // Must run first: it throws on a refused file before the folder is created and before
    // m_properties is replaced, so the earlier settings object stays in use.
    checkPropertiesFile(file);
    QDir(QFileInfo(file).absolutePath()).mkpath(".");
    m_properties.reset(new QSettings(file, QSettings::IniFormat));
}

// Reads the box from the properties, not from m_boundingBox, so values brought in by
// importSettings show here although the box held in memory has not changed.
BoundingBox Scan::readBoundingBox() const
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    return readBoundingBoxLocked();
}

// For callers that already hold the lock, which is not recursive; readBoundingBox is the locking
// form. Without an open properties file it returns a default-constructed box, not the defaults of
// kBoxKeys.
BoundingBox Scan::readBoundingBoxLocked() const
{
    BoundingBox box;
    if (!m_properties)
        return box;
    float values[9];
    // Each key falls back separately: a file that holds only a bounding-box-width of 2 gives width
    // 2 and the eight other defaults.
    for (int i = 0; i < 9; ++i)
        values[i] = m_properties->value(kBoxKeys[i].key, kBoxKeys[i].defaultValue).toFloat();
    box.box = ntk::Box3f(values[0], values[1], values[2], values[3], values[4], values[5]);
    box.rx = values[6];
    box.ry = values[7];
    box.rz = values[8];
    return box;
}

void Scan::setBoundingBox(const BoundingBox& box)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    m_boundingBox = box;
    if (!m_properties)
        return;
    // Same order as kBoxKeys, which the loop below pairs by index. setValue only queues the
    // changes; syncProperties tells whether they reached the file.
    const float values[9] = {box.box.x, box.box.y, box.box.z, box.box.width, box.box.height,
                             box.box.depth, box.rx, box.ry, box.rz};
    for (int i = 0; i < 9; ++i)
        m_properties->setValue(kBoxKeys[i].key, values[i]);
}

bool Scan::syncProperties()
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return false;
    m_properties->sync();
    // sync() returns nothing, so a failed write shows only in the status read after it.
    return m_properties->status() == QSettings::NoError;
}

ProcessedMeshTransform Scan::processedMeshTransformParameters() const
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    ProcessedMeshTransform t;
    if (!m_properties)
        return t;
    t.rx = m_properties->value(kTransformKeys[0], 0.0f).toFloat();
    t.ry = m_properties->value(kTransformKeys[1], 0.0f).toFloat();
    t.rz = m_properties->value(kTransformKeys[2], 0.0f).toFloat();
    t.ty = m_properties->value(kTransformKeys[3], 0.0f).toFloat();
    return t;
}

void Scan::writeProcessedMeshTransform(const ProcessedMeshTransform& t)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return;
    m_properties->setValue(kTransformKeys[0], t.rx);
    m_properties->setValue(kTransformKeys[1], t.ry);
    m_properties->setValue(kTransformKeys[2], t.rz);
    m_properties->setValue(kTransformKeys[3], t.ty);
}

// Composes three steps: move the box centre to the origin, rotate, then move back, raised by the
// lift. With the default box (corner -0.5, -0.5, -1.4, size 1) the centre is (0, 0, -0.9); ty = 10
// gives a lift of 0.1, so the last translation is (0, 0.1, -0.9).
ntk::Pose3D Scan::processedMeshTransform() const
{
    // Both calls take the lock themselves, so it must not be held here.
    const ProcessedMeshTransform t = processedMeshTransformParameters();
    const BoundingBox b = boundingBox();
    ntk::Pose3D pose;
    if (std::fabs(t.rx) < kNoTransform && std::fabs(t.ry) < kNoTransform && std::fabs(t.rz) < kNoTransform
        && std::fabs(t.ty) < kNoTransform)
        return pose;
    const cv::Vec3f centre(b.box.x + 0.5f * b.box.width, b.box.y + 0.5f * b.box.height, b.box.z + 0.5f * b.box.depth);
    const float lift = t.ty / 100.0f * b.box.height;
    const float toRadians = float(kPi / 180.0);
    // The order matters: rotating before the centre is at the origin would swing the mesh around
    // the origin of the scanning frame instead of turning it in place.
    pose.applyTransformAfter(-centre, cv::Vec3f(0, 0, 0));
    pose.applyTransformBefore(cv::Vec3f(0, 0, 0), cv::Vec3f(t.rx * toRadians, t.ry * toRadians, t.rz * toRadians));
    pose.applyTransformBefore(cv::Vec3f(centre[0], centre[1] + lift, centre[2]), cv::Vec3f(0, 0, 0));
    return pose;
}

int Scan::scannerId() const
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return UnknownScene;
    // The stored name is compared exactly, case included; a missing key, "unknown" or a name not
    // in the list gives UnknownScene (-1).
    const QString name = m_properties->value(kScannerIdKey, "unknown").toString();
    for (int id = 0; id < 5; ++id)
        if (name == kScannerNames[id])
            return id;
    return UnknownScene;
}

void Scan::setScannerId(int id)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return;
    // Ids outside 0 to 4 become "unknown", which scannerId reads back as -1; 3 is stored as
    // "open-space" and reads back as 3.
    m_properties->setValue(kScannerIdKey, id >= 0 && id < 5 ? QString(kScannerNames[id]) : QString("unknown"));
}

float Scan::boundingBoxYCenterAsHeightPercent() const
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return -1.0f;
    return textNumber(*m_properties, kBoxHeightPercentKey, "-1");
}

void Scan::setBoundingBoxYCenterAsHeightPercent(float value)
{
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (m_properties)
        m_properties->setValue(kBoxHeightPercentKey, QString("%1").arg(double(value)));
}

// Overwrites only the keys present in the configuration; the others keep their values. The changes
// go to the properties alone: a caller that wants the imported box in memory reads it with
// readBoundingBox and passes it to setBoundingBox.
void Scan::importSettings(const QString& configurationFile)
{
    const QFileInfo file(configurationFile);
    if (!file.isFile())
        return;
    const QSettings configuration(file.absoluteFilePath(), QSettings::IniFormat);
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return;
    for (const char* key : kCopiedKeys)
        if (configuration.contains(key))
            m_properties->setValue(key, configuration.value(key));
    for (const auto& keys : kRenamedKeys)
        if (configuration.contains(keys[0]))
            m_properties->setValue(keys[1], configuration.value(keys[0]));
    // 90 degrees is stored as about 1.5708 radians.
    for (const auto& keys : kRotationKeys)
        if (configuration.contains(keys[0]))
            m_properties->setValue(keys[1], double(configuration.value(keys[0]).toFloat()) * kPi / 180.0);
}

bool Scan::applyIntrinsicsOverrides(const ntk::Ptr<ntk::RGBDCalibration>& calibration) const
{
    if (!calibration)
        return false;
    std::lock_guard<std::shared_mutex> lock(m_lock);
    if (!m_properties)
        return false;
    bool changed = applyKeys(*m_properties, kDepthKeys, calibration->depth_intrinsics);
    // applyKeys stands left of || so that the colour keys are applied even when a depth key
    // already changed something; the other way round they would be skipped.
    changed = applyKeys(*m_properties, kColorKeys, calibration->rgb_intrinsics) || changed;
    if (changed)
        calibration->updatePoses();
    return changed;
}

} // namespace marv
