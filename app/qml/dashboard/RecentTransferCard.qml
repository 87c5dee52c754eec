import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A finished transfer: a saved file opens with a click; a failed one only says so.
Rectangle {
    id: card

    required property string fileName
    required property bool failed
    required property string subtitleText
    signal openFile()

    implicitHeight: row.implicitHeight + 16
    radius: 10
    color: "white"
    border.color: "#E0E0E0"
    Accessible.role: card.failed ? Accessible.ListItem : Accessible.Link
    Accessible.name: card.fileName + (card.failed ? " Failed" : " Saved")
    Accessible.onPressAction: if (!card.failed) card.openFile()

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 10
        spacing: 10
        Icon { name: card.failed ? "error_outline" : "check_circle"; color: card.failed ? "#D32F2F" : "#43A047"; size: 24 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: card.fileName
                color: card.failed ? "#212121" : "#1565C0"
                font.underline: !card.failed
                elide: Text.ElideRight
            }
            Label { Layout.fillWidth: true; text: card.subtitleText; color: "grey"; font.pixelSize: 12; elide: Text.ElideRight }
        }
        Icon {
            visible: !card.failed
            name: "open_in_new"
            size: 18
            color: "#1565C0"
            HoverHandler { id: hover }
            ToolTip.visible: hover.hovered
            ToolTip.text: "फ़ाइल खोलें (Open File)"
        }
        Label {
            text: card.failed ? "Failed" : "Saved"
            color: card.failed ? "#D32F2F" : "#2E7D32"
            font.bold: true
        }
    }
    TapHandler {
        enabled: !card.failed
        onTapped: card.openFile()
    }
}
