import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: sliders in four tints, horizontal and vertical.
Rectangle {
    id: page
    readonly property real themePadding: padding
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Column {
        anchors.centerIn: parent
        spacing: page.themePadding
        Slider { caption: "Blue"; value: 0.25 }
        Slider { caption: "Red"; tint: "red"; value: 0.5 }
        Slider { caption: "Green"; tint: "green"; value: 0.75 }
        Slider { caption: "Off"; disabled: true; value: 1 }
        Slider { width: 48; height: 160; orientation: Qt.Vertical; caption: "Up"; value: 0.5 }
    }
}
