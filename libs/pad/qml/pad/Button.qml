import QtQuick 2.15
import pad 0.1

// A push button: a framed cap with a caption and an optional face picture; hover, lit, blinking
// and autofire (pressed every 100 ms while held) states.
Box {
    id: button
    width: 64 * scaling
    height: 64 * scaling
    property alias text: caption.text
    property alias font: caption.font
    property alias elide: caption.elide
    property color tint: "dodgerblue"
    property bool blinking: false
    property int fontPixelSize: 0.3 * height
    property bool lit: false
    property real depthScale: 0.95
    property alias face: faceImage.source
    property alias maximumLineCount: caption.maximumLineCount
    property alias horizontalAlignment: caption.horizontalAlignment
    property alias wrapMode: caption.wrapMode
    property bool disabled: false
    property bool autofire: false
    readonly property int elideMaximumLineCount: caption.elideMaximumLineCount
    readonly property bool down: clickArea.pressed
    readonly property bool over: hoverArea.containsMouse
    signal pressed()

    function click() { button.pressed() }

    Frame { anchors.fill: parent }
    Frame {
        id: cap
        objectName: "cap"
        width: button.width
        height: button.height
        anchors.centerIn: parent
        outlineOpacity: 0.1
        tint: button.tint
        shading: 0.25 + (button.over ? 0.25 : 0) + (button.lit ? 0.25 : 0)
        scale: button.down ? button.depthScale : 1
        Label {
            id: caption
            anchors.fill: parent
            font.pixelSize: button.fontPixelSize
            elide: Text.ElideRight
            maximumLineCount: elideMaximumLineCount
        }
    }
    Image {
        id: faceImage
        anchors.fill: cap
        anchors.margins: 2
        smooth: true
        fillMode: Image.PreserveAspectFit
        opacity: 0.75
        sourceSize.width: cap.width
        sourceSize.height: cap.height
    }
    Bevel { anchors.fill: cap }

    MouseArea {
        id: hoverArea
        anchors.fill: parent
        hoverEnabled: !button.disabled
        enabled: !button.disabled
        onClicked: button.click()
        MouseArea {
            id: clickArea
            anchors.fill: parent
            hoverEnabled: false
            enabled: !button.disabled
            onClicked: button.click()
        }
    }
    Timer {
        id: autofireTimer
        interval: 100
        repeat: true
        triggeredOnStart: false
        running: button.autofire && button.down && !button.disabled
        onTriggered: button.pressed()
    }
    SequentialAnimation {
        running: button.blinking
        loops: Animation.Infinite
        PropertyAction { target: button; property: "lit"; value: true }
        PauseAnimation { duration: 500 }
        PropertyAction { target: button; property: "lit"; value: false }
        PauseAnimation { duration: 500 }
    }

    states: [
        State { name: "disabled"; when: button.disabled; PropertyChanges { target: cap; tint: "grey" } },
        State { name: "pressed"; when: !button.lit && button.down },
        State { name: "lit-pressed"; when: button.lit && button.down },
        State { name: "entered"; when: !button.lit && button.over },
        State { name: "lit-entered"; when: button.lit && button.over },
        State { name: "exited"; when: !button.lit },
        State { name: "lit-exited"; when: button.lit }
    ]
}
