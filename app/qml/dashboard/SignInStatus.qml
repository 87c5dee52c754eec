import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// Paired, but the cloud cannot be used as the account: what is wrong, and the way back.
RowLayout {
    id: status

    required property DashboardScreenState dashboardState

    visible: dashboardState.needsRePair
    spacing: 6

    Icon { name: "warning"; size: 16; color: "#E65100" }
    Label {
        objectName: "signInStatus"
        Layout.fillWidth: true
        text: status.dashboardState.signInStatus
        color: "#E65100"
        font.pixelSize: 12
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    Button {
        Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
        objectName: "rePair"
        text: "QR कोड से पुनः कनेक्ट करें (Re-Pair)"
        font.pixelSize: 11
        flat: true
        onClicked: status.dashboardState.rePair()
    }
}
