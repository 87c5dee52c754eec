import QtQuick
import Kelvaro

// A busy sign that moves in steps: eight dots, one lit, advancing a few times a second. A
// smooth spinner asks for a frame at the display's rate; this one redraws only on each step.
Item {
    id: spinner

    property bool running: true
    property color color: Theme.info
    property int stepsPerSecond: 8
    property int step: 0

    implicitWidth: 32
    implicitHeight: 32
    Accessible.role: Accessible.Animation

    Timer {
        interval: 1000 / spinner.stepsPerSecond
        repeat: true
        running: spinner.running && spinner.visible
        onTriggered: spinner.step = (spinner.step + 1) % 8
    }

    // The dots reach the spinner by its id (qmllint of Qt 6.4 cannot follow it).
    // qmllint disable unqualified
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real angle: index * Math.PI / 4
            readonly property int behind: (spinner.step - index + 8) % 8
            width: spinner.width / 6
            height: width
            radius: width / 2
            x: spinner.width / 2 + Math.sin(angle) * (spinner.width / 2 - width / 2) - width / 2
            y: spinner.height / 2 - Math.cos(angle) * (spinner.height / 2 - height / 2) - height / 2
            color: spinner.color
            opacity: spinner.running ? Math.max(0.15, 1 - behind * 0.2) : 0.3
        }
    }
    // qmllint enable unqualified
}
