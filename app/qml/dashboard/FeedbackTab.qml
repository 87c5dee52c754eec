import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// A suggestion, a bug report or a request to contact the developers.
ScrollView {
    id: feedbackView

    required property FeedbackTabState tab
    readonly property bool contact: tab.category === "contact_dev"
    readonly property color themeColor: Theme.categoryColor(tab.category)

    objectName: "feedbackTab"
    contentWidth: availableWidth
    clip: true

    readonly property KeepFocusInView keeper: KeepFocusInView { flickable: feedbackView.contentItem as Flickable }

    ColumnLayout {
        width: Math.min(feedbackView.availableWidth, 820)
        x: (feedbackView.availableWidth - width) / 2
        spacing: 12

        Item { Layout.preferredHeight: 2 }

        Rectangle {
            objectName: "feedbackHeader"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            implicitHeight: header.implicitHeight + 28
            radius: Theme.radius
            color: Qt.lighter(feedbackView.themeColor, 1.85)
            border.color: feedbackView.themeColor
            Behavior on color { ColorAnimation { duration: 250 } }
            Behavior on border.color { ColorAnimation { duration: 250 } }
            RowLayout {
                id: header
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 12
                Icon {
                    Layout.alignment: Qt.AlignTop
                    name: feedbackView.tab.category === "bug" ? "bug_report" : feedbackView.contact ? "handshake" : "lightbulb"
                    size: 30
                    color: feedbackView.themeColor
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label { Layout.fillWidth: true; text: feedbackView.tab.headerTitle; font.bold: true; font.pixelSize: Theme.fontTitle; wrapMode: Text.Wrap }
                    Label { Layout.fillWidth: true; text: feedbackView.tab.headerText; wrapMode: Text.Wrap; color: Theme.textMuted }
                }
            }
        }

        Label {
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Layout.fillWidth: true
            text: "आप किस उद्देश्य से संदेश भेजना चाहते हैं?"
            font.bold: true
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            spacing: 8
            // Delegates reach the tab through the view's id (qmllint of Qt 6.4 cannot follow it).
            // qmllint disable unqualified
            Repeater {
                model: [
                    { key: "suggestion", label: "सुझाव या नया विचार (Suggestion)" },
                    { key: "bug", label: "समस्या या बग रिपोर्ट (Bug Report)" },
                    { key: "contact_dev", label: "डेवलपर से संपर्क / नया प्रोजेक्ट (Contact Developer)" }
                ]
                RadioButton {
                    id: chip
                    required property var modelData
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    text: chip.modelData.label
                    checked: feedbackView.tab.category === chip.modelData.key
                    onClicked: feedbackView.tab.category = chip.modelData.key
                    Keys.onReturnPressed: chip.clicked()
                    Keys.onEnterPressed: chip.clicked()
                    Item { anchors.fill: parent; visible: chip.visualFocus; FocusRing { outset: -2 } }
                }
            }
            // qmllint enable unqualified
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            implicitHeight: phoneBox.implicitHeight + 24
            radius: 10
            color: feedbackView.contact ? Theme.contactSurface : Theme.surfaceSubtle
            border.color: feedbackView.contact ? feedbackView.themeColor : Theme.border
            border.width: feedbackView.contact ? 2 : 1
            ColumnLayout {
                id: phoneBox
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: Theme.margin
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Icon { name: "phone"; color: feedbackView.themeColor }
                    Label { Layout.fillWidth: true; text: feedbackView.tab.phoneLabel; font.bold: true; wrapMode: Text.Wrap }
                }
                Label { Layout.fillWidth: true; text: feedbackView.tab.phoneHelp; color: Theme.textHint; font.pixelSize: Theme.fontCaption; wrapMode: Text.Wrap }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "+91"; font.bold: true }
                    TextField {
                        objectName: "phone"
                        Layout.fillWidth: true
                        placeholderText: "98765 43210"
                        inputMethodHints: Qt.ImhDialableCharactersOnly
                        text: feedbackView.tab.phone
                        onTextEdited: feedbackView.tab.phone = text
                        Accessible.name: feedbackView.tab.phoneLabel
                    }
                }
            }
        }

        Label { Layout.leftMargin: Theme.margin; Layout.rightMargin: Theme.margin; Layout.fillWidth: true; text: feedbackView.tab.descriptionLabel; font.bold: true; wrapMode: Text.Wrap }
        TextArea {
            id: message
            objectName: "message"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Layout.minimumHeight: Math.max(font.pixelSize * 1.5 * 4, hint.implicitHeight) + topPadding + bottomPadding
            Layout.maximumHeight: font.pixelSize * 1.5 * 7 + topPadding + bottomPadding
            wrapMode: TextEdit.Wrap
            text: feedbackView.tab.message
            onTextChanged: if (text !== feedbackView.tab.message) feedbackView.tab.message = text
            Accessible.name: feedbackView.tab.descriptionLabel
            Accessible.description: feedbackView.tab.descriptionHint
            // Tab and Shift+Tab leave the box as they leave any field; a message needs no tab
            // character, and without this the send button cannot be reached forward.
            Keys.onTabPressed: message.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
            Keys.onBacktabPressed: message.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
            // The hint wraps as the text does; the style's own placeholder stays on one line and is cut.
            Label {
                id: hint
                objectName: "messageHint"
                x: message.leftPadding
                y: message.topPadding
                width: message.width - message.leftPadding - message.rightPadding
                visible: message.text === "" && message.preeditText === ""
                text: feedbackView.tab.descriptionHint
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: message.font
                color: message.placeholderTextColor
                Accessible.ignored: true
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Icon { name: "attach_file"; color: Theme.textHint }
            Label { Layout.fillWidth: true; text: feedbackView.tab.attachmentLabel; wrapMode: Text.Wrap }
            ActionButton {
                objectName: "addScreenshots"
                text: "+ जोड़ें (+ Add)"
                flat: true
                onClicked: feedbackView.tab.pickScreenshots()
            }
        }
        Row {
            Layout.leftMargin: Theme.margin
            visible: feedbackView.tab.screenshots.length > 0
            spacing: 8
            // qmllint disable unqualified
            Repeater {
                model: feedbackView.tab.screenshots
                Item {
                    id: thumbnail
                    required property int index
                    required property string modelData
                    width: 80
                    height: 80
                    Image {
                        anchors.fill: parent
                        source: "file://" + thumbnail.modelData
                        fillMode: Image.PreserveAspectCrop
                        sourceSize.width: 160
                        sourceSize.height: 160
                        asynchronous: true
                        Accessible.role: Accessible.Graphic
                        Accessible.name: thumbnail.modelData.split("/").pop()
                    }
                    RoundButton {
                        id: remove
                        Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        Item { anchors.fill: parent; visible: remove.visualFocus; FocusRing { innerRadius: 11 } }
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        anchors.top: parent.top
                        anchors.right: parent.right
                        width: 22
                        height: 22
                        padding: 0
                        text: "\u2715"
                        font.pixelSize: 10
                        Accessible.name: "Remove " + thumbnail.modelData.split("/").pop()
                        onClicked: feedbackView.tab.removeScreenshot(thumbnail.index)
                    }
                }
            }
            // qmllint enable unqualified
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Icon { Layout.alignment: Qt.AlignTop; name: "lock"; size: 16; color: Theme.successText }
            Label {
                Layout.fillWidth: true
                text: "गोपनीयता आश्वासन: आपके द्वारा भेजा गया संदेश सीधे हमारी तकनीकी टीम को प्राप्त होता है। यह अन्य किसी उपयोगकर्ता को नहीं दिखता।"
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontCaption
                color: Theme.textSecondary
            }
        }

        ActionButton {
            id: send
            objectName: "send"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            enabled: !feedbackView.tab.isSubmitting
            busy: feedbackView.tab.isSubmitting
            iconName: feedbackView.contact ? "handshake" : "send"
            text: feedbackView.tab.isSubmitting ? "भेज रहे हैं..." : feedbackView.tab.sendText
            font.bold: true
            Material.background: feedbackView.themeColor
            Material.foreground: Theme.textOnAccent
            onClicked: feedbackView.tab.submit()
        }
        Item { Layout.preferredHeight: 16 }
    }

    FeedbackSuccessDialog { id: thanks }
    Connections {
        target: feedbackView.tab
        function onSuccessDialogRequested(contactRequest: bool) {
            thanks.contactRequest = contactRequest
            thanks.open()
        }
    }
}
