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
    // Longest edge after the colouring's subdivision, metres.
    readonly property real minColorResolution: 0.005

    signal currentStepChanged(int step, string name)

    // What the window's first frame does not show, in `Deferred` loaders: the pages of the other
    // steps and the status and notice overlays, hidden at launch. Each is built when first needed
    // or, before that, when the application asks, right after the first frame.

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
            id: preparing
            objectName: "preparing"
            currentIndex: 0
            Tab {
                name: "Recording"; icon: "image://gfx/pad/view.svg"
                active: preparing.active
                // The alternatives of a step are not sized by a page list: fill the page area.
                width: workflow.width; height: workflow.height - workflow.tabsSize
                // The hub keeps only the images someone observes: until the page is built, these
                // keep the newest frame's for its frames (a folder played in lock-step shows its
                // first frame once, before Record).
                HubImage { target: "color"; visible: false }
                HubImage { target: "marvfu"; visible: false }
                Deferred {
                    anchors.fill: parent; needed: parent !== null && parent.active
                    Item {
                        CommandColumn {
                            id: recordingCommands
                            anchors.left: parent.left; anchors.bottom: parent.bottom; anchors.margins: offset
                            Button {
                                objectName: "recordButton"; width: parent.width; height: 48 * scaling
                                text: controller.recording ? "Stop" : "Record"; tint: controller.recording ? "red" : "dodgerblue"
                                disabled: !recordingCommands.idle
                                onPressed: controller.recording ? controller.stopRecording() : controller.startRecording()
                            }
                            Button {
                                objectName: "newScanButton"; width: parent.width; height: 48 * scaling
                                text: "New Scan"; disabled: !recordingCommands.idle || controller.recording
                                onPressed: controller.finalizeCurrentScanAndStartNewScan()
                            }
                            Button {
                                objectName: "openScanButton"; width: parent.width; height: 48 * scaling
                                text: "Open Scan"; disabled: !recordingCommands.idle || controller.recording
                                onPressed: preparing.currentIndex = 1
                            }
                        }
                        HubImageFrame {
                            objectName: "sensorImage"
                            anchors.left: parent.left; anchors.top: parent.top; anchors.margins: offset
                            width: parent.width / 3; height: width / aspectRatio
                            target: "color"; caption: controller.sensor.status
                        }
                        // While recording, and until there is a model, the live view is the modeler's own
                        // rendering (the preview's depth before Record), at the sensor's rate.
                        readonly property bool showModel: !controller.recording && controller.meshFaces > 0
                        ScanView {
                            objectName: "scene"
                            visible: parent.showModel
                            anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom
                            anchors.margins: offset
                            width: parent.width * 2 / 3 - 3 * offset
                        }
                        HubImageFrame {
                            objectName: "liveView"
                            visible: !parent.showModel
                            anchors.right: parent.right; anchors.top: parent.top; anchors.margins: offset
                            width: parent.width * 2 / 3 - 3 * offset; height: width / aspectRatio
                            target: "marvfu"
                            // Advice for the person holding the sensor.
                            message: controller.recording ? feedback.advice : ""
                        }
                    }
                }
            }
            Tab {
                name: "Loading"; icon: "image://gfx/pad/eye-on.svg"
                active: preparing.active
                width: workflow.width; height: workflow.height - workflow.tabsSize
                Deferred {
                    anchors.fill: parent; needed: parent !== null && parent.active
                    Item {
                        CommandColumn {
                            anchors.left: parent.left; anchors.bottom: parent.bottom; anchors.margins: offset
                            Button {
                                objectName: "backToRecordingButton"; width: parent.width; height: 48 * scaling
                                text: "Record"; onPressed: preparing.currentIndex = 0
                            }
                        }
                        FileChooser {
                            objectName: "openScanChooser"
                            anchors.fill: parent; anchors.leftMargin: 180 * scaling; anchors.margins: offset
                            shown: workflow.currentIndex === 1 && preparing.currentIndex === 1
                            title: "Open a scan: a .mrvs folder or a .zip archive"
                            selector.folder: controller.documentsFolder
                            selector.nameFilters: ["Scans (*.mrvs *.zip)", "All files (*)"]
                            selector.packageSuffixes: ["mrvs"]
                            onChosen: controller.openScan(path)
                            onCancelled: preparing.currentIndex = 0
                        }
                    }
                }
            }
        }
        Tab {
            name: "Reviewing"; icon: "image://gfx/pad/eye-on.svg"
            Deferred {
                anchors.fill: parent; needed: parent !== null && parent.active
                Item {
                    ScanView { objectName: "reviewScene"; anchors.fill: parent; anchors.leftMargin: 180 * scaling }
                }
            }
        }
        Tab {
            name: "Reconstructing"; icon: "image://gfx/pad/wireframe.svg"
            Deferred {
                anchors.fill: parent; needed: parent !== null && parent.active
                Item {
                    CommandColumn {
                        anchors.left: parent.left; anchors.top: parent.top; anchors.margins: offset
                        Button {
                            objectName: "reconstructButton"; width: parent.width; height: 48 * scaling
                            text: "Reconstruct"; disabled: !parent.idle
                            onPressed: controller.reconstruct()
                        }
                    }
                    ScanView { objectName: "reconstructScene"; anchors.fill: parent; anchors.leftMargin: 180 * scaling }
                }
            }
        }
        Tab {
            name: "Processing"; icon: "image://gfx/pad/shaded.svg"
            Deferred {
                anchors.fill: parent; needed: parent !== null && parent.active
                Item {
                    CommandColumn {
                        anchors.left: parent.left; anchors.top: parent.top; anchors.margins: offset
                        Button {
                            objectName: "cleanButton"; width: parent.width; height: 48 * scaling
                            text: "Clean"; disabled: !parent.idle
                            onPressed: controller.cleanMesh()
                        }
                        Button {
                            objectName: "fillHolesButton"; width: parent.width; height: 48 * scaling
                            text: "Fill Holes"; disabled: !parent.idle
                            onPressed: controller.fillHoles()
                        }
                        Button {
                            objectName: "simplifyButton"; width: parent.width; height: 48 * scaling
                            text: "Simplify"; disabled: !parent.idle
                            onPressed: controller.simplifyMesh(20000)
                        }
                    }
                    ScanView { objectName: "processScene"; anchors.fill: parent; anchors.leftMargin: 180 * scaling }
                }
            }
        }
        Tab {
            name: "Editing"; icon: "image://gfx/pad/box/box-expand.svg"
            Deferred {
                anchors.fill: parent; needed: parent !== null && parent.active
                Item {
                    CommandColumn {
                        anchors.left: parent.left; anchors.top: parent.top; anchors.margins: offset
                        Button {
                            objectName: "moveBoxUpButton"; width: parent.width; height: 48 * scaling
                            text: "Box Up"; onPressed: controller.moveReconstructionBoundingBox(0, 0.05, 0)
                        }
                        Button {
                            objectName: "growBoxButton"; width: parent.width; height: 48 * scaling
                            text: "Grow Box"; onPressed: controller.scaleReconstructionBoundingBox(1.1)
                        }
                        Button {
                            objectName: "planeCutButton"; width: parent.width; height: 48 * scaling
                            text: "Cut Plane"; disabled: !parent.idle
                            onPressed: controller.planeCut(0.0)
                        }
                        // The colourise command's choices, lit when on.
                        Button {
                            id: highestQuality
                            objectName: "highestQualityChoice"; width: parent.width; height: 48 * scaling
                            text: "Highest Quality"; lit: true; tint: "white"
                            onPressed: lit = !lit
                        }
                        Button {
                            id: firstFrameFirst
                            objectName: "firstFrameChoice"; width: parent.width; height: 48 * scaling
                            text: "Prioritize First Frame"; lit: true; tint: "white"
                            disabled: !highestQuality.lit
                            onPressed: lit = !lit
                        }
                        Button {
                            objectName: "colorizeButton"; width: parent.width; height: 48 * scaling
                            text: "Colorize"; disabled: !parent.idle
                            onPressed: controller.colorize(highestQuality.lit, firstFrameFirst.lit, root.minColorResolution)
                        }
                        Button {
                            objectName: "inpaintButton"; width: parent.width; height: 48 * scaling
                            text: "Inpaint Colorless"; disabled: !parent.idle
                            onPressed: controller.inpaintMissingColors()
                        }
                        Button {
                            objectName: "simpleColorizeButton"; width: parent.width; height: 48 * scaling
                            text: "Simple Colors"; disabled: !parent.idle
                            onPressed: controller.simpleColorize(true, root.minColorResolution)
                        }
                        Button {
                            objectName: "seamlessColorizeButton"; width: parent.width; height: 48 * scaling
                            text: "Seamless"; disabled: !parent.idle
                            onPressed: controller.seamlessColorize()
                        }
                    }
                    ScanView { objectName: "editScene"; anchors.fill: parent; anchors.leftMargin: 180 * scaling }
                }
            }
        }
        Tab {
            id: sharing
            name: "Sharing"; icon: "image://gfx/pad/colored.svg"
            // What the chooser asks a place for: "ply", "obj", "scan" ("" while it is closed).
            property string choosing: ""
            Deferred {
                anchors.fill: parent; needed: parent !== null && parent.active
                Item {
                    CommandColumn {
                        anchors.left: parent.left; anchors.top: parent.top; anchors.margins: offset
                        Button {
                            objectName: "exportPlyButton"; width: parent.width; height: 48 * scaling
                            text: "Export PLY"; disabled: !parent.idle; lit: sharing.choosing === "ply"
                            onPressed: sharing.choosing = "ply"
                        }
                        Button {
                            objectName: "exportObjButton"; width: parent.width; height: 48 * scaling
                            text: "Export OBJ"; disabled: !parent.idle; lit: sharing.choosing === "obj"
                            onPressed: sharing.choosing = "obj"
                        }
                        Button {
                            objectName: "saveScanButton"; width: parent.width; height: 48 * scaling
                            text: "Save Scan"; disabled: !parent.idle; lit: sharing.choosing === "scan"
                            onPressed: sharing.choosing = "scan"
                        }
                    }
                    ScanView { objectName: "shareScene"; anchors.fill: parent; anchors.leftMargin: 180 * scaling }
                    FileChooser {
                        objectName: "shareChooser"
                        anchors.fill: parent; anchors.leftMargin: 180 * scaling; anchors.margins: offset
                        shown: workflow.currentIndex === 6 && sharing.choosing !== ""
                        title: sharing.choosing === "scan" ? "Save the scan as a .mrvs folder or a .zip archive"
                                                           : "Export the model as " + sharing.choosing.toUpperCase()
                        selector.saving: true
                        selector.folder: sharing.choosing === "scan" ? controller.documentsFolder : controller.exportFolder
                        selector.defaultSuffix: sharing.choosing === "scan" ? "mrvs" : sharing.choosing
                        selector.nameFilters: sharing.choosing === "scan" ? ["Scans (*.mrvs *.zip)"]
                                                                          : ["Models (*." + sharing.choosing + ")", "All files (*)"]
                        selector.packageSuffixes: sharing.choosing === "scan" ? ["mrvs"] : []
                        onChosen: {
                            var what = sharing.choosing
                            var done = what === "scan" ? controller.saveScanAs(path)
                                                       : controller.exportMeshAs(path, what === "ply" ? "per-vertex" : "texture")
                            if (done)
                                sharing.choosing = ""
                        }
                        onCancelled: sharing.choosing = ""
                    }
                }
            }
        }
    }

    // Right of the pages' command columns, clear of the notices in the corner.
    Deferred {
        anchors.left: parent.left; anchors.bottom: parent.bottom
        anchors.leftMargin: 180 * scaling + offset; anchors.bottomMargin: offset
        needed: feedback.status !== "" || feedback.help !== ""
        StatusLine { objectName: "statusLine" }
    }
    Deferred {
        anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: offset
        needed: feedback.unreadNotices > 0
        Notices {}
    }
}
