import QtQuick
import QtQuick.Controls
import Kelvaro

Item {
    id: dashboard
    objectName: "DashboardScreen"
    required property DashboardScreenState screenState

    Label {
        anchors.centerIn: parent
        text: dashboard.screenState.title
        font.pixelSize: 22
        font.bold: true
    }
}
