import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: buttons in four tints.
Rectangle {
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Buttons {
        anchors.centerIn: parent
        columns: 4; rows: 2; spacing: 8
        Button { text: "Blue"; tint: "dodgerblue" }
        Button { text: "Red"; tint: "red" }
        Button { text: "Green"; tint: "green" }
        Button { text: "Grey"; tint: "grey" }
        Button { text: "Lit"; lit: true }
        Button { text: "Blink"; blinking: true; tint: "red" }
        Button { text: "Auto"; autofire: true; tint: "green" }
        Button { text: "Off"; disabled: true }
    }
}
