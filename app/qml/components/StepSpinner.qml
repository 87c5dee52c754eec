import QtQuick
import Kelvaro

// A busy sign that moves in steps: a ring of eight dots, fading behind the brightest, turned
// one dot fifteen times a second. A smooth spinner asks for a frame at the display's rate;
// this one redraws only on each step, still often enough that the window never looks frozen.
// Stopped, it stays as a dimmed still ring.
Item {
    id: spinner

    property bool running: true
    property color color: Theme.info
    property int stepsPerSecond: 15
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

    Item {
        anchors.fill: parent
        rotation: spinner.step * 45
        opacity: spinner.running ? 1 : 0.3

        Repeater {
            model: 8
            Rectangle {
                required property int index
                readonly property real angle: index * Math.PI / 4
                width: parent.width / 6
                height: width
                radius: width / 2
                x: parent.width / 2 + Math.sin(angle) * (parent.width - width) / 2 - width / 2
                y: parent.height / 2 - Math.cos(angle) * (parent.height - height) / 2 - height / 2
                // The dots reach the spinner by its id (qmllint of Qt 6.4 cannot follow it).
                // qmllint disable unqualified
                color: spinner.color
                // qmllint enable unqualified
                opacity: Math.max(0.15, 1 - (8 - index) % 8 * 0.15)
            }
        }
    }
}
