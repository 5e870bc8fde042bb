import QtQuick 2.15
import pad 0.1

// A page of a tab container: as large as the page list that holds it; darkened by half while
// another page is current.
Surface {
    id: tab
    width: ListView.view ? ListView.view.width : 256 * scaling
    height: ListView.view ? ListView.view.height : 256 * scaling
    signal tabEntered()
    signal tabExited()
    signal spacePressed()
    function next() { if (ListView.view) ListView.view.incrementCurrentIndex() }
    function previous() { if (ListView.view) ListView.view.decrementCurrentIndex() }
    overlay: Shade { objectName: "shade"; anchors.fill: parent; active: !tab.active }
}
