import QtQuick 2.15
import pad 0.1

// One row of a PropertySheet: the property's name, then its value control.
Row {
    id: view
    property Item target
    property int nameWidth: 64
    property int valueWidth: target && target.value ? target.value.width : 0
    property int fontSizeHint: 16
    // A row has a padding of its own: the theme's comes from the engine's root context.
    spacing: pad.themeValue(view, "padding") / 2
    width: nameWidth + spacing + valueWidth
    height: 48
    visible: target ? target.visible : true
    Text {
        width: view.nameWidth
        height: view.height
        font.pixelSize: view.fontSizeHint * scaling
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Qt.rgba(0.8, 0.8, 0.8, 0.8)
        text: view.target ? view.target.name : ""
    }
    Item {
        id: valueBox
        width: view.valueWidth
        height: view.height
    }
    Component.onCompleted: {
        if (!target || !target.value)
            return
        var control = target.value
        control.parent = valueBox
        control.anchors.verticalCenter = valueBox.verticalCenter
        control.anchors.left = valueBox.left
        control.height = valueBox.height
    }
}
