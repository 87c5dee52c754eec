import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// A centred icon with a bold line and a grey line under it: empty lists, states, hints.
// Both lines wrap within the notice's width, never wider than 340 nor than its parent.
ColumnLayout {
    id: notice

    property string icon
    property color iconColor: Theme.textHint
    property string title
    property string text
    readonly property real lineWidth: Math.min(340, parent ? parent.width - 2 * Theme.margin : 340)

    spacing: 8
    Icon {
        Layout.alignment: Qt.AlignHCenter
        name: notice.icon
        size: 48
        color: notice.iconColor
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: Math.min(implicitWidth, notice.lineWidth)
        text: notice.title
        textFormat: Text.PlainText
        font.bold: true
        font.pixelSize: Theme.fontTitle
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: Math.min(implicitWidth, notice.lineWidth)
        visible: text !== ""
        text: notice.text
        textFormat: Text.PlainText
        color: Theme.textHint
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
