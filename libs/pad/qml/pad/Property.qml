import QtQuick 2.15
import pad 0.1

// A named value control of a PropertySheet.
Box {
    property string name: ""
    property Item value: Box {}
}
