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
    width: Math.min(parent ? parent.width - 32 : 380, 460)
    closePolicy: Popup.CloseOnEscape
    // The keyboard is the dialog's while it is open: Return answers its default button
    // (Confirm), Esc closes it.
    focus: true
    onClosed: tab.storageSetupDialogClosed()

    header: ColumnLayout {
        spacing: 2
        RowLayout {
            Layout.topMargin: 16
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 8
            Icon { name: "folder"; color: Theme.folder; size: 24 }
            Label {
                Layout.fillWidth: true
                text: "फ़ोटो व वीडियो कहाँ सेव करें?"
                font.bold: true
                font.pixelSize: Theme.fontDialogTitle
                wrapMode: Text.Wrap
            }
        }
        Label { Layout.leftMargin: 52; text: "Media Storage Location"; color: Theme.textHint; font.pixelSize: Theme.fontCaption }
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
            background: Rectangle { radius: Theme.smallRadius; color: Theme.surfaceMuted; border.color: Theme.border }
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                Label { text: "सेव लोकेशन (Selected Location):"; font.pixelSize: Theme.fontCaption; color: Theme.textSecondary }
                PathText {
                    objectName: "dialogPath"
                    Layout.fillWidth: true
                    path: dialog.tab.dialogPath
                }
            }
        }
    }

    // Browse, then Confirm, in one row: each text wraps to a second line rather than the
    // buttons stacking.
    footer: RowLayout {
        spacing: 8
        ActionButton {
            objectName: "browse"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.leftMargin: 12
            Layout.bottomMargin: 8
            text: "फ़ोल्डर बदलें (Browse)"
            flat: true
            onClicked: dialog.tab.browseFromDialog()
        }
        ActionButton {
            objectName: "confirm"
            focus: true
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            text: "यहीं सेव करें (Confirm & Continue)"
            highlighted: true
            onClicked: dialog.tab.confirmStorageSetup()
        }
    }
}
