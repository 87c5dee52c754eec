import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// Draws the pairing screen's state: the QR code to scan, or the success card once paired.
Item {
    id: pairingScreen
    objectName: "PairingScreen"
    required property PairingScreenState screenState
    readonly property bool paired: screenState.isPaired
    readonly property color green: "#43A047"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12

        LogoTitle {
            Layout.alignment: Qt.AlignHCenter
            logoSize: 90
            cornerRadius: 16
            titleSize: 28
            rowSpacing: 12
        }
        Label {
            objectName: "subtitle"
            Layout.alignment: Qt.AlignHCenter
            text: pairingScreen.paired ? "पेयरिंग सफल हो गई है!" : "Scan this QR code with your mobile app to pair"
            color: pairingScreen.paired ? pairingScreen.green : "grey"
            font.pixelSize: 15
        }

        // Success card while the dashboard opens.
        Card {
            objectName: "successCard"
            visible: pairingScreen.paired
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 282
            Layout.preferredHeight: 282
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    running: pairingScreen.paired
                    Material.accent: pairingScreen.green
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "\u2714"
                    color: pairingScreen.green
                    Accessible.name: "Paired"
                    font.pixelSize: 40
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "सफलतापूर्वक कनेक्ट हो गया!"
                    font.bold: true
                    font.pixelSize: 16
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "डैशबोर्ड खोला जा रहा है..."
                    color: "grey"
                    font.pixelSize: 12
                }
            }
        }

        BusyIndicator {
            objectName: "preparing"
            visible: !pairingScreen.paired && pairingScreen.screenState.sessionId === ""
            running: visible
            Accessible.name: "Preparing the QR code"
            Layout.alignment: Qt.AlignHCenter
        }

        Card {
            id: qrCard
            objectName: "qrCard"
            visible: !pairingScreen.paired && pairingScreen.screenState.sessionId !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 282
            Layout.preferredHeight: 282
            Image {
                objectName: "qrCode"
                anchors.centerIn: parent
                width: 250
                height: 250
                sourceSize.width: 250
                sourceSize.height: 250
                smooth: false
                cache: false
                source: qrCard.visible ? pairingScreen.screenState.qrImageSource : ""
                Accessible.role: Accessible.Graphic
                Accessible.name: "Pairing QR code"
                Accessible.description: pairingScreen.screenState.qrData
            }
        }

        Label {
            objectName: "status"
            Layout.alignment: Qt.AlignHCenter
            text: pairingScreen.screenState.statusText
            font.pixelSize: 14
        }

        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            objectName: "regenerate"
            visible: !pairingScreen.paired
            flat: true
            Layout.alignment: Qt.AlignHCenter
            text: "Regenerate QR Code"
            onClicked: pairingScreen.screenState.regenerate()
        }
    }
}
