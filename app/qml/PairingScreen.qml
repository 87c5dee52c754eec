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

    // Centred while it fits; in a window shorter than the column (a large scale factor on a
    // small screen) it scrolls, so nothing is cut.
    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: Math.max(column.implicitHeight + 24, availableHeight)
        clip: true
        // Shown whenever there is more below, so the cut-off QR code does not look like all.
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

        readonly property KeepFocusInView keeper: KeepFocusInView { flickable: scroller.contentItem as Flickable }

        ColumnLayout {
            id: column
            x: (scroller.availableWidth - width) / 2
            y: Math.max(12, (scroller.contentHeight - implicitHeight) / 2)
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
                Layout.maximumWidth: scroller.availableWidth - 2 * Theme.margin
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: pairingScreen.paired ? "पेयरिंग सफल हो गई है!" : "Scan this QR code with your mobile app to pair"
                color: pairingScreen.paired ? Theme.success : Theme.textHint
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
                        Material.accent: Theme.success
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "\u2714"
                        color: Theme.success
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
                        color: Theme.textHint
                        font.pixelSize: Theme.fontCaption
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
                Layout.maximumWidth: scroller.availableWidth - 2 * Theme.margin
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: pairingScreen.screenState.statusText
                font.pixelSize: 14
            }

            ProblemStrip {
                objectName: "problem"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(360, scroller.availableWidth - 2 * Theme.margin)
                text: pairingScreen.screenState.problem
                failure: pairingScreen.screenState.problemIsFailure
            }

            ActionButton {
                objectName: "regenerate"
                visible: !pairingScreen.paired
                Layout.alignment: Qt.AlignHCenter
                iconName: "refresh"
                outlined: true
                flat: true
                highlighted: true
                text: "Regenerate QR Code"
                onClicked: pairingScreen.screenState.regenerate()
            }
        }
    }
}
