import QtQuick 2.15
import pad 0.1

// The cover of a disabled page.
Rectangle {
    anchors.fill: parent
    color: "#80000000"
    PressedText { anchors.centerIn: parent; text: "Disabled"; color: "#80FFFFFF" }
}
