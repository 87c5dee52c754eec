import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// A lasting problem the surveyor must know about (the LAN server could not start, a sign-in
// that could not be removed): a strip in the failure's or the warning's colours, its text
// wrapping at any width, gone when there is nothing to say.
Rectangle {
    id: strip

    property string text
    // A failure (red) or a warning (amber).
    property bool failure: true

    visible: text !== ""
    implicitHeight: visible ? row.implicitHeight + 2 * 8 : 0
    color: failure ? "#FFEBEE" : Theme.warningSurface
    border.color: failure ? Theme.failure : Theme.warningBorder
    border.width: 1

    Accessible.role: Accessible.AlertMessage
    Accessible.name: strip.text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8
        Icon {
            Layout.alignment: Qt.AlignTop
            size: 18
            name: strip.failure ? "error" : "warning"
            color: strip.failure ? Theme.failure : Theme.warningIcon
        }
        Label {
            Layout.fillWidth: true
            text: strip.text
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: strip.failure ? Theme.failureText : Theme.text
            font.pixelSize: Theme.fontCaption
        }
    }
}
