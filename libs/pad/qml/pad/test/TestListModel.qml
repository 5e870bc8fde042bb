import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: a selector over a list of strings.
Rectangle {
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Selector { anchors.centerIn: parent; values: ["Small", "Medium", "Large"]; currentIndex: 1 }
}
