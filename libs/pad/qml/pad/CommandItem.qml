import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// A row of the Commands list: the command's name; a click chooses it, or closes the panel when
// it is the chosen one.
Box {
    id: item
    readonly property bool selected: ListView.view ? ListView.view.currentIndex === index : false
    width: ListView.view ? ListView.view.width : 0
    height: 48 * scaling
    Text {
        anchors.centerIn: parent
        text: model.name
        font.pixelSize: 14 * scaling
        color: item.selected || hoverArea.containsMouse ? "dodgerblue" : "#a0ffffff"
        Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.OutExpo } }
    }
    function click() {
        Pad.trace("CommandItem/MouseArea", "model.name:" + model.name, "clicked")
        var view = item.ListView.view
        view.currentIndex = view.currentIndex === index ? -1 : index
    }
    MouseArea {
        id: hoverArea
        anchors.fill: parent
        hoverEnabled: true
        onEntered: Pad.trace("CommandItem/MouseArea", "model.name:" + model.name, "entered")
        onExited: Pad.trace("CommandItem/MouseArea", "model.name:" + model.name, "exited")
        onClicked: item.click()
        MouseArea {
            anchors.fill: parent
            hoverEnabled: false
            onPressed: Pad.trace("CommandItem/MouseArea", "model.name:" + model.name, "pressed")
            onReleased: Pad.trace("CommandItem/MouseArea", "model.name:" + model.name, "released")
            onClicked: item.click()
        }
    }
}
