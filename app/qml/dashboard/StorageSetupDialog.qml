import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// Asked once after pairing: where the photos and videos go.
Dialog {
    id: dialog

    required property SettingsTabState tab

    objectName: "storageSetupDialog"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 380, 420)
    closePolicy: Popup.CloseOnEscape
    onClosed: tab.storageSetupDialogClosed()

    header: ColumnLayout {
        spacing: 2
        RowLayout {
            Layout.topMargin: 16
            Layout.leftMargin: 20
            spacing: 8
            Icon { name: "folder"; color: "#F9A825"; size: 24 }
            Label { text: "फ़ोटो व वीडियो कहाँ सेव करें?"; font.bold: true; font.pixelSize: 17 }
        }
        Label { Layout.leftMargin: 52; text: "Media Storage Location"; color: "grey"; font.pixelSize: 12 }
    }

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: "मोबाइल से सिंक होने वाले सभी सर्वे की फोटो और वीडियो आपके कंप्यूटर पर इस फ़ोल्डर में अपने-आप गाड़ी नंबर के अनुसार सुरक्षित सेव होंगी।"
            wrapMode: Text.Wrap
        }
        Pane {
            Layout.fillWidth: true
            padding: 8
            background: Rectangle { radius: 6; color: "#F5F5F5"; border.color: "#E0E0E0" }
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                Label { text: "सेव लोकेशन (Selected Location):"; font.pixelSize: 12; color: "#616161" }
                TextEdit {
                    objectName: "dialogPath"
                    Layout.fillWidth: true
                    text: dialog.tab.dialogPath
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    footer: Flow {
        padding: 12
        spacing: 8
        layoutDirection: Qt.RightToLeft
        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            text: "यहीं सेव करें (Confirm & Continue)"
            highlighted: true
            onClicked: dialog.tab.confirmStorageSetup()
        }
        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            text: "फ़ोल्डर बदलें (Browse)"
            flat: true
            onClicked: dialog.tab.browseFromDialog()
        }
    }
}
