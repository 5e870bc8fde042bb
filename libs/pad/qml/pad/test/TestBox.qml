import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: boxes, frames and labels side by side.
Rectangle {
    id: page
    readonly property real themePadding: padding
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Row {
        anchors.centerIn: parent
        spacing: page.themePadding
        Frame { width: 120; height: 120; FancyLabel { width: 110; height: 40; text: "Frame" } }
        Rect { width: 120; height: 120; color: "slateblue" }
        Frame { width: 120; height: 120; tint: "dodgerblue"; shading: 0.5 }
        PressedText { text: "Pad"; color: "#80FFFFFF" }
    }
}
