#pragma once

// Publishing to the process-wide hub in one call, under the names the application's outlet
// observes ("status", "progress", "error", "message", "help", "log", ...).

#include <QString>
#include <QStringList>

namespace cv {
class Mat;
}

namespace ntk {

class Mesh;

namespace hub {

void setStatus(const QString& text);
void resetStatus();
// Progress of the running operation, 0 to 1.
void setProgress(double value);
void resetProgress();
// Status, then progress.
void setStatusAndProgress(const QString& text, double value);
// Empty status, then progress 0.
void finish();
// "error-display-on-desktop" when `displayOnDesktop` is set, else "error".
void setError(const QString& text, bool displayOnDesktop = false);
// "message-display-on-desktop" when `displayOnDesktop` is set, else "message".
void setMessage(const QString& text, bool displayOnDesktop = false);
void setHelp(const QString& text);
void setString(const QString& name, const QString& text);
void setImage(const QString& name, const cv::Mat& matrix);
void setMesh(const QString& name, const Mesh& mesh);
void setLog(const QStringList& lines);
// Every appended line arrives, however fast lines are appended.
void appendLog(const QString& line);
void resetLog();
void sendCommand(const QString& text);

// Registers the Qt type names of hub values ("Real", "String", "Strings", "Image", "Mesh",
// "MeshConstPtr", "cv::Mat1w") for queued signals; call once at start-up.
void registerMetaTypes();

} // namespace hub
} // namespace ntk
