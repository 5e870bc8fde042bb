import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: a selector over a list of strings.
Rectangle {
    width: 640; height: 480
    color: "black"
    Selector { anchors.centerIn: parent; values: ["Small", "Medium", "Large"]; currentIndex: 1 }
}
