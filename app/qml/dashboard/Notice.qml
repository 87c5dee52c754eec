import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A centred icon with a bold line and a grey line under it: empty lists, states, hints.
ColumnLayout {
    id: notice

    property string icon
    property color iconColor: "grey"
    property string title
    property string text

    spacing: 8
    Icon {
        Layout.alignment: Qt.AlignHCenter
        name: notice.icon
        size: 48
        color: notice.iconColor
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 340
        text: notice.title
        font.bold: true
        font.pixelSize: 16
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 340
        visible: text !== ""
        text: notice.text
        color: "grey"
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
