import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// A finished transfer: a saved file opens with a click (or Enter once focused); a failed one
// only says so.
Rectangle {
    id: card

    required property string fileName
    required property bool failed
    required property string subtitleText
    signal openFile()

    implicitHeight: row.implicitHeight + 16
    radius: 10
    color: Theme.surface
    border.color: card.activeFocus ? Theme.focusRing : Theme.border
    border.width: card.activeFocus ? 2 : 1
    activeFocusOnTab: !card.failed
    Accessible.role: card.failed ? Accessible.ListItem : Accessible.Link
    Accessible.name: card.fileName + (card.failed ? " Failed" : " Saved")
    Accessible.description: card.subtitleText
    Accessible.onPressAction: if (!card.failed) card.openFile()
    Keys.onReturnPressed: if (!card.failed) card.openFile()
    Keys.onEnterPressed: if (!card.failed) card.openFile()
    Keys.onSpacePressed: if (!card.failed) card.openFile()

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 10
        spacing: 10
        Icon { name: card.failed ? "error_outline" : "check_circle"; color: card.failed ? Theme.failure : Theme.success; size: 24 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: card.fileName
                textFormat: Text.PlainText
                color: card.failed ? Theme.text : Theme.info
                font.underline: !card.failed
                elide: Text.ElideRight
            }
            Label {
                objectName: "subtitle"
                Layout.fillWidth: true
                text: card.subtitleText
                textFormat: Text.PlainText
                color: Theme.textHint
                font.pixelSize: Theme.fontCaption
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Icon {
            visible: !card.failed
            name: "open_in_new"
            size: 18
            color: Theme.info
            HoverHandler { id: hover }
            ToolTip.visible: hover.hovered
            ToolTip.text: "फ़ाइल खोलें (Open File)"
        }
        Label {
            text: card.failed ? "Failed" : "Saved"
            color: card.failed ? Theme.failure : Theme.successText
            font.bold: true
        }
    }
    HoverHandler {
        enabled: !card.failed
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        enabled: !card.failed
        onTapped: {
            card.forceActiveFocus(Qt.MouseFocusReason)
            card.openFile()
        }
    }
}
