import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: a fitted list with a custom delegate.
Rectangle {
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    FittedList {
        anchors.centerIn: parent
        spacing: 8
        model: ["Starting", "Recording", "Reviewing"]
        delegate: Frame { width: 150; height: 64; FancyLabel { anchors.fill: parent; text: modelData } }
    }
}
