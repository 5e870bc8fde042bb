import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: a bar docked aside and over its content.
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
        Dock { width: 280; height: 280; docking: Docking.Aside; docked: Rectangle { anchors.fill: parent; color: "dodgerblue" } Rectangle { anchors.fill: parent; color: "grey" } }
        Dock { width: 280; height: 280; docking: Docking.Over; docked: Rectangle { anchors.fill: parent; color: "#80FF0000" } Rectangle { anchors.fill: parent; color: "grey" } }
    }
}
