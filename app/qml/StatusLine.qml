import QtQuick 2.15
import pad 0.1

// The running task's name and progress, along the bottom of the window, while the hub has a
// status; the help text above it when there is one.
Column {
    spacing: offset / 2
    width: 480 * scaling
    Label {
        objectName: "helpText"
        width: parent.width
        visible: text !== ""
        text: feedback.help
        font.pixelSize: 16 * scaling
    }
    StatusBar {
        objectName: "statusBar"
        width: parent.width; height: 40 * scaling
        visible: feedback.status !== ""
        caption: feedback.status
        value: feedback.progress
    }
}
