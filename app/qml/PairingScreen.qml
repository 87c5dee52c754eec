import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Draws the pairing screen's state: the QR code to scan, or the success card once paired.
Item {
    objectName: "PairingScreen"
    property QtObject screenState
    readonly property bool paired: screenState ? screenState.isPaired : false
    readonly property color green: "#43A047"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12

        Image {
            objectName: "logo"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 90
            Layout.preferredHeight: 90
            sourceSize: Qt.size(90, 90)
            source: "image://rounded/16/kelvaro/assets/images/kelvaro_logo.jpg"
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Kelvaro Computer"
            font.pixelSize: 28
            font.bold: true
        }
        Label {
            objectName: "subtitle"
            Layout.alignment: Qt.AlignHCenter
            text: paired ? "पेयरिंग सफल हो गई है!" : "Scan this QR code with your mobile app to pair"
            color: paired ? green : "grey"
            font.pixelSize: 15
        }

        // Success card while the dashboard opens.
        Rectangle {
            objectName: "successCard"
            visible: paired
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 282
            Layout.preferredHeight: 282
            radius: 16
            color: "white"
            border.color: "#E0E0E0"
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    running: paired
                    Material.accent: green
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "\u2714"
                    color: green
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
            visible: !paired && screenState !== null && screenState.sessionId === ""
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }

        Rectangle {
            objectName: "qrCard"
            visible: !paired && screenState !== null && screenState.sessionId !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 282
            Layout.preferredHeight: 282
            radius: 16
            color: "white"
            border.color: "#E0E0E0"
            Image {
                objectName: "qrCode"
                anchors.centerIn: parent
                width: 250
                height: 250
                sourceSize: Qt.size(250, 250)
                smooth: false
                cache: false
                source: parent.visible && screenState ? screenState.qrImageSource : ""
            }
        }

        Label {
            objectName: "status"
            Layout.alignment: Qt.AlignHCenter
            text: screenState ? screenState.statusText : ""
            font.pixelSize: 14
        }

        Button {
            objectName: "regenerate"
            visible: !paired
            flat: true
            Layout.alignment: Qt.AlignHCenter
            text: "Regenerate QR Code"
            onClicked: screenState.regenerate()
        }
    }
}
