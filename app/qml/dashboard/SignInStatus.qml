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

    Icon { name: "warning"; size: 16; color: Theme.warning }
    Label {
        objectName: "signInStatus"
        Layout.fillWidth: true
        text: status.dashboardState.signInStatus
        color: Theme.warning
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    ActionButton {
        objectName: "rePair"
        iconName: "qr_code_2"
        text: "QR कोड से पुनः कनेक्ट करें (Re-Pair)"
        font.pixelSize: 11
        flat: true
        onClicked: status.dashboardState.rePair()
    }
}
