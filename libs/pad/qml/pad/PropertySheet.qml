import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// Named value controls in two columns: names on the left, controls on the right.
Frame {
    id: sheet
    default property alias properties: holder.data
    property bool smallStyle: false
    // Positioners and texts have a padding of their own: inside them the theme's is reached here.
    readonly property real themePadding: padding
    readonly property int nameWidth: (smallStyle ? 170 : 142) * scaling
    readonly property int valueWidth: holder.children.length > 0 ? Pad.property_max(holder.children, 'value', 'width') : 0
    readonly property int cellHeight: (smallStyle ? 32 : 48) * scaling
    readonly property int columns: 2
    readonly property int rows: holder.children.length
    width: column.width + padding
    height: column.height + 2 * padding
    Item { id: holder; visible: false }
    Column {
        id: column
        anchors.centerIn: parent
        spacing: sheet.themePadding / 2
        width: sheet.valueWidth + sheet.nameWidth + spacing * (sheet.columns - 1)
        height: sheet.rows * sheet.cellHeight + spacing * Math.max(0, sheet.rows - 1)
        Repeater {
            model: sheet.rows
            PropertyView {
                nameWidth: sheet.nameWidth
                height: sheet.cellHeight
                spacing: column.spacing
                fontSizeHint: sheet.smallStyle ? 14 : 16
                target: holder.children[index]
            }
        }
    }
}
