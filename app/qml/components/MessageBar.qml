import QtQuick
import QtQuick.Controls
import Kelvaro

// A short message at the foot of the window. Its colour follows from its kind; this is the
// one place that maps kinds to colours. While the item in `avoid` (the control the user just
// used) sits where the bar would cover it, the bar stands at the top instead.
Rectangle {
    id: bar

    property string text
    property int kind: Navigator.Success
    property Item avoid: null
    readonly property int edgeMargin: 24
    // Set when the bar is shown, so it does not jump while it stays up.
    property bool atTop: false

    function colorFor(kind: int): color {
        switch (kind) {
        case Navigator.Warning: return Theme.warning  // orange: missing input, a warning
        case Navigator.Failure: return Theme.failure  // red: a failure
        default: return Theme.success                 // green: a success
        }
    }

    // True when the bar at the foot of the window would overlap `item`.
    function wouldCover(item: Item): bool {
        if (!item || !bar.parent)
            return false
        const area = item.mapToItem(bar.parent, 0, 0, item.width, item.height)
        const footTop = bar.parent.height - bar.edgeMargin - bar.height
        return area.y + area.height > footTop && area.y < bar.parent.height - bar.edgeMargin
    }

    // Shows the message for `durationMs`, replacing one already shown.
    function show(message: string, messageKind: int, durationMs: int) {
        bar.text = message
        bar.kind = messageKind
        bar.atTop = wouldCover(bar.avoid)
        bar.visible = true
        hideTimer.interval = durationMs
        hideTimer.restart()
    }

    visible: false
    color: colorFor(kind)
    radius: 6
    width: Math.min(parent ? parent.width - 32 : 360, label.implicitWidth + 48)
    height: label.implicitHeight + 28
    y: !parent ? 0 : atTop ? edgeMargin : parent.height - edgeMargin - height

    Accessible.role: Accessible.AlertMessage
    Accessible.name: bar.text

    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, bar.width - 32)
        text: bar.text
        textFormat: Text.PlainText
        color: Theme.textOnAccent
        font.pixelSize: Theme.fontBody
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        horizontalAlignment: Text.AlignHCenter
    }
    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
