import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: a bar docked at each edge.
Rectangle {
    id: page
    readonly property real themePadding: padding
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Grid {
        anchors.centerIn: parent
        columns: 2; spacing: page.themePadding
        Repeater {
            model: [Edge.Top, Edge.Bottom, Edge.Left, Edge.Right]
            Dock { width: 200; height: 150; edge: modelData; docked: Rectangle { anchors.fill: parent; color: "dodgerblue" } Label { anchors.fill: parent; text: Pad.edgeName(modelData) } }
        }
    }
}
