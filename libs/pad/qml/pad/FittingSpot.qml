import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// A slot that shows one item at a time and gives it the size of the slot.
Box {
    id: spot
    // Children declared inside a spot are refused: items come in through insert.
    default property alias declared: holder.data
    Item {
        id: holder
        visible: false
        onChildrenChanged: if (children.length > 0) Pad.error("Use the insert function to populate a spot.")
    }
    Box { id: trash; enabled: false; visible: false; clip: true }
    Box {
        id: slot
        objectName: "slot"
        anchors.fill: parent
        property Item previousParent: trash
        property var previousRect: Pad.emptyRect()
        property Item item: placeholder
        Item { id: placeholder }
    }
    readonly property alias item: slot.item

    function giveBack() {
        var current = slot.item
        if (debugging)
            console.log("PREVIOUS:", current)
        current.parent = slot.previousParent
        Pad.setItemRect(current, slot.previousRect)
    }
    function take(item) {
        if (debugging)
            console.log("INSERT:", item)
        slot.previousParent = item.parent ? item.parent : trash
        slot.previousRect = Pad.itemRect(item)
        item.parent = slot
    }

    function insert(item) {
        giveBack()
        take(item)
        Pad.setItemBounds(item, 0, 0, slot.width, slot.height)
        slot.item = item
    }
    onWidthChanged: slot.item.width = width
    onHeightChanged: slot.item.height = height
    Component.onCompleted: Pad.trace("FittingSpot/Box", objectName, "completed")
}
