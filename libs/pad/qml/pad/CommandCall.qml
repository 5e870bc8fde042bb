import QtQuick 2.15
import pad 0.1

Box {}
