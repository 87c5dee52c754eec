import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// The program's button. Its text is drawn exactly as written ("&" is a character, the case
// is the text's own) and wraps to a second line rather than being cut; an optional icon from
// the icon font stands before it. It shows a hand cursor and a focus ring; Return and Enter
// press it as Space does, and so does a screen reader's press (Qt 6.4 does neither by itself).
Button {
    id: control

    // A Material icon by name ("folder", "refresh", ...); none when empty.
    property string iconName
    // Drawn with a border in the text's colour, as the way out of something.
    property bool outlined: false
    // A small busy sign in place of the icon while the action runs.
    property bool busy: false
    // A flat button is drawn in the accent, so it reads as an action and not as a line of
    // text; an outlined one keeps the foreground it was given (the red way out).
    readonly property color textColor: !enabled ? Material.hintTextColor
        : flat && (highlighted || !outlined) ? Material.accentColor
        : highlighted ? Material.primaryHighlightedTextColor : Material.foreground

    font.capitalization: Font.MixedCase
    Accessible.name: text
    Accessible.onPressAction: {
        control.forceActiveFocus(Qt.OtherFocusReason)
        control.clicked()
    }
    // One press, one click: a held key does not repeat the action.
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) control.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) control.clicked() }

    contentItem: RowLayout {
        spacing: 6
        Item { Layout.fillWidth: true }
        StepSpinner {
            visible: control.busy
            running: visible
            implicitWidth: 18
            implicitHeight: 18
            color: control.textColor
        }
        Icon {
            visible: control.iconName !== "" && !control.busy
            name: control.iconName
            size: 18
            color: control.textColor
        }
        Label {
            objectName: "buttonText"
            Layout.fillWidth: true
            // Rounded up: the layout gives whole pixels, and a fraction less would wrap the last letter.
            Layout.maximumWidth: Math.ceil(implicitWidth)
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.textColor
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Item { Layout.fillWidth: true }
    }

    Rectangle {
        visible: control.outlined
        anchors.fill: parent
        anchors.topMargin: control.topInset
        anchors.bottomMargin: control.bottomInset
        radius: 4
        color: "transparent"
        border.color: control.textColor
    }
    // Around the drawn button, not the whole control with its insets.
    Item {
        visible: control.visualFocus
        anchors.fill: parent
        anchors.topMargin: control.topInset
        anchors.bottomMargin: control.bottomInset
        anchors.leftMargin: control.leftInset
        anchors.rightMargin: control.rightInset
        FocusRing { innerRadius: 2 }
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
