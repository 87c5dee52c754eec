import QtQuick
import Kelvaro

// The keyboard's mark on the focused control: a dark ring around a white one, so that one of
// the two stands out against any button colour (blue, red, white) and any page behind it.
// It fills its parent, widened by `outset` (negative: drawn inside).
Rectangle {
    id: ring

    property real outset: 2
    property real innerRadius: 4

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -outset
    radius: innerRadius + outset
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing

    Rectangle {
        anchors.fill: parent
        anchors.margins: ring.border.width
        radius: Math.max(0, ring.radius - ring.border.width)
        color: "transparent"
        border.width: 2
        border.color: Theme.focusRingInner
    }
}
