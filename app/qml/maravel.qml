import QtQuick 2.15
import pad 0.1
import marv 0.1

// The program's window: the workflow bar over the page of the current step.
Rectangle {
    id: root
    objectName: "root"
    width: 1280 * scaling
    height: 800 * scaling
    color: "#303038"

    // Read by the framework's components and script library.
    property bool debugging: false
    property bool tracing: false

    signal currentStepChanged(int step, string name)

    // Asked by the application when a new scan starts: back to the recording step.
    function startNewScan() { workflow.gotoStep(1); controller.newScan() }
    function gotoStep(step) { workflow.gotoStep(step) }
    function nextStep() { workflow.nextStep() }

    Workflow {
        id: workflow
        objectName: "workflow"
        anchors.fill: parent
        tabsSize: 48 * scaling
        onStepChanged: root.currentStepChanged(index, name)

        Tab {
            name: "Starting"; icon: "image://gfx/maravel/maravel.svg"
            Image {
                anchors.centerIn: parent
                width: 128 * scaling; height: 128 * scaling
                sourceSize: Qt.size(width, height)
                source: "image://gfx/maravel/maravel.svg"
            }
        }
        MultiTab {
            objectName: "preparing"
            currentIndex: 0
            Tab {
                name: "Recording"; icon: "image://gfx/pad/view.svg"
                HubImageFrame {
                    objectName: "sensorImage"
                    anchors.left: parent.left; anchors.top: parent.top; anchors.margins: offset
                    width: parent.width / 3; height: width / aspectRatio
                    target: "color"; caption: "Sensor"
                }
                SceneItem {
                    objectName: "scene"
                    anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom
                    anchors.margins: offset
                    width: parent.width * 2 / 3 - 3 * offset
                }
            }
            Tab { name: "Loading"; icon: "image://gfx/pad/eye-on.svg" }
        }
        Tab { name: "Reviewing"; icon: "image://gfx/pad/eye-on.svg" }
        Tab { name: "Reconstructing"; icon: "image://gfx/pad/wireframe.svg" }
        Tab { name: "Processing"; icon: "image://gfx/pad/shaded.svg" }
        Tab { name: "Editing"; icon: "image://gfx/pad/box/box-expand.svg" }
        Tab { name: "Sharing"; icon: "image://gfx/pad/colored.svg" }
    }
}
