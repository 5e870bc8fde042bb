import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// The description of one command of a Commands panel (not drawn by itself).
Box {
    id: command
    visible: false
    property string name: ""
    property string description: ""
    property string group: ""
    property string banner: ""
    property string runLabel: "Run"
    property string backLabel: "Back"
    property bool hasRunButton: true
    property bool hasRunButtonDescription: false
    property string runButtonDescriptionText: "Description"
    property color runButtonDescriptionTextColor: "red"
    property bool hasBackButton: false
    property bool showHeader: true
    property bool autoHide: true
    property Item parameters: Box {}
    property bool isSelected: false
    property int runButtonWidth: 128 * scaling
    property int backButtonWidth: 128 * scaling
    property int buttonSpacing: padding
    property int parametersWidth: 0
    property int parametersHeight: 0
    signal run()
    signal selected()
    signal back()
    signal deselected()
    Component.onCompleted: {
        Pad.trace("Command", name, "completed")
        if (debugging)
            console.log("PARAMETERS:", parameters, parameters ? parameters.parent : null)
    }
}
