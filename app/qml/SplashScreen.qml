import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    objectName: "SplashScreen"
    property QtObject screenState

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        Image {
            objectName: "logo"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 120
            Layout.preferredHeight: 120
            sourceSize: Qt.size(120, 120)
            source: "image://rounded/24/kelvaro/assets/images/kelvaro_logo.jpg"
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Kelvaro Computer"
            font.pixelSize: 32
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Photo & Video Sync Server"
            font.pixelSize: 16
            color: "grey"
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
    }
}
