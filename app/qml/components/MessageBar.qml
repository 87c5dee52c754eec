import QtQuick
import QtQuick.Controls
import Kelvaro

// A short message at the foot of the window. Its colour follows from its kind; this is the
// one place that maps kinds to colours.
Rectangle {
    id: bar

    property string text
    property int kind: Navigator.Success

    function colorFor(kind: int): color {
        switch (kind) {
        case Navigator.Warning: return "#EF6C00"  // orange: missing input, a warning
        case Navigator.Failure: return "#D32F2F"  // red: a failure
        default: return "#43A047"                 // green: a success
        }
    }

    // Shows the message for `durationMs`, replacing one already shown.
    function show(message: string, messageKind: int, durationMs: int) {
        bar.text = message
        bar.kind = messageKind
        bar.visible = true
        hideTimer.interval = durationMs
        hideTimer.restart()
    }

    visible: false
    color: colorFor(kind)
    radius: 6
    width: Math.min(parent ? parent.width - 32 : 360, label.implicitWidth + 48)
    height: label.implicitHeight + 28

    Accessible.role: Accessible.AlertMessage
    Accessible.name: bar.text

    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, bar.width - 32)
        text: bar.text
        color: "white"
        font.pixelSize: 14
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
