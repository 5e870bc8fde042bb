import QtQuick 2.15
import pad 0.1

// A raised edge laid over a control.
Rectangle {
    radius: 8
    opacity: 0.2
    smooth: true
    gradient: Gradient {
        GradientStop { position: 0; color: "white" }
        GradientStop { position: 0.1; color: "#00000000" }
        GradientStop { position: 0.9; color: "#00000000" }
        GradientStop { position: 1; color: "black" }
    }
}
