import QtQuick 2.15
import pad 0.1

// The commands of a page, stacked on its left; disabled while a task runs.
Column {
    spacing: offset
    width: 160 * scaling
    property bool idle: !controller.busy
}
