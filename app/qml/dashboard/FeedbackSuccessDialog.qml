import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// The thank-you after a message was sent.
Dialog {
    id: dialog

    property bool contactRequest: false

    objectName: "feedbackSuccessDialog"
    modal: true
    // The keyboard is the dialog's while it is open: Return answers "Done", Esc closes it.
    focus: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 380, 420)

    header: RowLayout {
        spacing: 8
        Icon {
            Layout.topMargin: 16
            Layout.leftMargin: 20
            name: dialog.contactRequest ? "handshake" : "favorite"
            color: dialog.contactRequest ? Theme.contact : Theme.heart
            size: 26
        }
        Label {
            Layout.topMargin: 16
            Layout.rightMargin: 20
            Layout.fillWidth: true
            text: dialog.contactRequest ? "अनुरोध प्राप्त हुआ!" : "बहुत-बहुत धन्यवाद!"
            font.bold: true
            font.pixelSize: Theme.fontDialogTitle
            wrapMode: Text.Wrap
        }
    }
    contentItem: ColumnLayout {
        spacing: 12
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.contactRequest
                  ? "हमारी टीम जल्द ही आपसे आपके प्रोजेक्ट के संबंध में चर्चा करने के लिए संपर्क करेगी।"
                  : "आपका संदेश सीधे हमारी इंजीनियरिंग टीम तक पहुँच गया है! हम आपके इनपुट पर सक्रिय रूप से काम करेंगे ताकि Kelvaro आपके लिए और भी बेहतर बन सके।"
        }
        Pane {
            Layout.fillWidth: true
            padding: 8
            background: Rectangle { radius: 8; color: dialog.contactRequest ? Theme.successSurface : Theme.infoSurface }
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                Icon { name: dialog.contactRequest ? "phone" : "rocket_launch"; color: dialog.contactRequest ? Theme.successText : Theme.info }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: dialog.contactRequest ? Theme.successText : Theme.info
                    text: dialog.contactRequest
                          ? "डेवलपर आपके फ़ोन / WhatsApp नंबर पर संपर्क करेंगे।"
                          : "हम आपके सुझावों के आधार पर निरंतर नए सुधार जारी करते हैं!"
                }
            }
        }
    }
    footer: RowLayout {
        Item { Layout.fillWidth: true }
        ActionButton {
            objectName: "done"
            focus: true
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            text: "ठीक है (Done)"
            highlighted: true
            onClicked: dialog.close()
        }
    }
}
