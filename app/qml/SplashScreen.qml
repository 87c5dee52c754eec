import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// The product name for two seconds while the program decides where to go.
Item {
    objectName: "SplashScreen"
    required property SplashScreenState screenState

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        LogoTitle {
            Layout.alignment: Qt.AlignHCenter
            title: "Kelvaro Computer"
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Photo & Video Sync Server"
            font.pixelSize: 16
            color: Theme.textHint
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
            Accessible.name: "Loading"
        }
    }
}
