import QtQuick 2.15
import pad 0.1

// The application's row of steps: a tab container whose tabs are chevrons pointing to the next
// step. The icon of the current step is recoloured with the tint, the others' with white.
Tabs {
    id: workflow
    tint: "dodgerblue"
    property int chevronOffset: 24 * scaling
    signal stepChanged(int index, string name)
    onTabChanged: stepChanged(index, name)
    function gotoStep(n) { gotoTab(n) }
    function nextStep() { nextTab() }
    // A colour in a URL query must have its hash encoded, or it starts the fragment.
    function recolorQuery(color) { return "?invert=true&recolor=" + encodeURIComponent(String(color)) }

    tabsDelegate: Item {
        id: step
        objectName: "step"
        readonly property Item stepPage: workflow.page(index)
        readonly property bool current: ListView.isCurrentItem
        readonly property int stepCount: ListView.view ? ListView.view.count : 1
        readonly property alias iconSource: icon.source
        readonly property alias chevron: chevron
        property bool hovered: false
        height: ListView.view ? ListView.view.height : 48
        width: Math.max(2 * workflow.chevronOffset + icon.width + label.width + 4,
                        ListView.view ? (ListView.view.width + (stepCount - 1) * workflow.chevronOffset) / stepCount : 0)
        Component.onCompleted: ListView.view.spacing = -workflow.chevronOffset
        Chevron {
            id: chevron
            width: step.width
            height: step.height
            anchors.right: parent.right
            direction: Direction.East
            pixelOffset: workflow.chevronOffset
            drawTail: index !== 0
            drawHead: index !== step.stepCount - 1
            borderWidth: 2
            color: step.hovered ? (step.current ? "#70000000" : "#10FFFFFF") : (step.current ? "#80000000" : "#40000000")
            borderColor: step.current ? "#80000000" : "#40000000"
            Behavior on color { ColorAnimation { duration: step.current ? 400 : 200 } }
        }
        Box {
            anchors.fill: parent
            anchors.leftMargin: 1.25 * workflow.chevronOffset
            anchors.rightMargin: 0.75 * workflow.chevronOffset
            Item {
                anchors.centerIn: parent
                width: icon.width + 6 + label.width + 4
                height: label.height
                Image {
                    id: icon
                    anchors.left: parent.left
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 3
                    width: 24 * scaling
                    height: 24 * scaling
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    source: step.stepPage && step.stepPage.icon !== ""
                            ? step.stepPage.icon + workflow.recolorQuery(step.current ? workflow.tint : "white") : ""
                    opacity: step.current || step.hovered ? 1 : 0.5
                    Behavior on opacity { NumberAnimation { duration: 1000 } }
                }
                PressedText {
                    id: label
                    anchors.left: icon.right
                    anchors.leftMargin: 6
                    text: step.stepPage ? step.stepPage.name : ""
                    font.italic: true
                    font.pixelSize: 20 * scaling
                    color: step.current ? workflow.tint : (step.hovered ? "white" : "lightgrey")
                    shadowColor: step.current ? "#00000000" : "#20000000"
                    Behavior on color { ColorAnimation { duration: 250 } }
                }
            }
        }
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            onEntered: step.hovered = true
            onExited: step.hovered = false
            onClicked: workflow.gotoStep(index)
        }
    }
}
