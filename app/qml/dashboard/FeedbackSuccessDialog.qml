import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The thank-you after a message was sent.
Dialog {
    id: dialog

    property bool contactRequest: false

    objectName: "feedbackSuccessDialog"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 380, 420)

    header: RowLayout {
        spacing: 8
        Icon {
            Layout.topMargin: 16
            Layout.leftMargin: 20
            name: dialog.contactRequest ? "handshake" : "favorite"
            color: dialog.contactRequest ? "#3949AB" : "#E53935"
            size: 26
        }
        Label {
            Layout.topMargin: 16
            text: dialog.contactRequest ? "अनुरोध प्राप्त हुआ!" : "बहुत-बहुत धन्यवाद!"
            font.bold: true
            font.pixelSize: 17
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
            background: Rectangle { radius: 8; color: dialog.contactRequest ? "#E8F5E9" : "#E3F2FD" }
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                Icon { name: dialog.contactRequest ? "phone" : "rocket_launch"; color: dialog.contactRequest ? "#2E7D32" : "#1565C0" }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: dialog.contactRequest ? "#2E7D32" : "#1565C0"
                    text: dialog.contactRequest
                          ? "डेवलपर आपके फ़ोन / WhatsApp नंबर पर संपर्क करेंगे।"
                          : "हम आपके सुझावों के आधार पर निरंतर नए सुधार जारी करते हैं!"
                }
            }
        }
    }
    footer: Flow {
        padding: 12
        layoutDirection: Qt.RightToLeft
        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            text: "ठीक है (Done)"
            highlighted: true
            onClicked: dialog.close()
        }
    }
}
