import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

Box {}
