import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// The surveyor's surveys, newest first, live from the cloud; a search box filters them.
Item {
    id: surveysView

    required property SurveysTabState tab

    objectName: "surveysTab"

    // The tab was opened from the keyboard: typing goes to the search. False when there is
    // no search to type into.
    function focusSearch(): bool {
        if (!search.visible)
            return false
        search.forceActiveFocus(Qt.TabFocusReason)
        return true
    }

    Notice {
        anchors.centerIn: parent
        visible: surveysView.tab.viewState === SurveysTabState.NoAccount
        icon: "qr_code_scanner"
        title: "No Account Paired"
        text: "Please pair from mobile app by scanning QR code"
    }

    ColumnLayout {
        anchors.fill: parent
        visible: surveysView.tab.viewState !== SurveysTabState.NoAccount
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            TextField {
                id: search
                objectName: "search"
                Layout.fillWidth: true
                placeholderText: "गाड़ी नंबर या नाम से खोजें..."
                leftPadding: 36
                rightPadding: 36
                text: surveysView.tab.searchText
                onTextEdited: surveysView.tab.searchText = text
                Accessible.name: placeholderText
                // Esc empties a search; on an empty one it is left to whoever else wants it.
                Keys.onEscapePressed: (event) => {
                    event.accepted = search.text !== ""
                    if (event.accepted)
                        surveysView.tab.clearSearch()
                }
                Icon { name: "search"; color: Theme.textHint; anchors.left: parent.left; anchors.leftMargin: 8; anchors.verticalCenter: parent.verticalCenter }
                ToolButton {
                    id: clearButton
                    Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Item { anchors.fill: parent; visible: clearButton.visualFocus; FocusRing { outset: -4; innerRadius: 12 } }
                    objectName: "clearSearch"
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    visible: surveysView.tab.searchQuery !== ""
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2715"
                    Accessible.name: "Clear search"
                    onClicked: surveysView.tab.clearSearch()
                }
            }
            // Only the surveys that are not all on this PC, with the search.
            CheckBox {
                id: incomplete
                objectName: "incompleteOnly"
                text: "अधूरे (Incomplete)"
                checked: surveysView.tab.incompleteOnly
                Accessible.name: text
                Keys.onReturnPressed: { incomplete.toggle(); incomplete.toggled() }
                Keys.onEnterPressed: { incomplete.toggle(); incomplete.toggled() }
                Item { anchors.fill: parent; visible: incomplete.visualFocus; FocusRing { outset: -4; innerRadius: 6 } }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
                onToggled: surveysView.tab.incompleteOnly = checked
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.border }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                anchors.centerIn: parent
                visible: surveysView.tab.viewState === SurveysTabState.Loading
                running: visible
                Accessible.name: "Loading surveys"
            }

            ColumnLayout {
                objectName: "surveysError"
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 420)
                visible: surveysView.tab.viewState === SurveysTabState.Failed
                spacing: 12
                Notice {
                    Layout.alignment: Qt.AlignHCenter
                    icon: surveysView.tab.permissionError ? "lock" : "error"
                    iconColor: surveysView.tab.permissionError ? Theme.lockIcon : Theme.failure
                    title: surveysView.tab.permissionError ? "क्लाउड सिंक के लिए लॉगिन आवश्यक है" : "सर्वे लोड करने में त्रुटि"
                    text: surveysView.tab.permissionError
                          ? "डेस्कटॉप पर Firebase लॉगिन सक्रिय नहीं है। मोबाइल ऐप में कंप्यूटर विवरण खोलकर \"Sync Auth to PC\" दबाएं या नीचे दिए बटन से QR कोड स्कैन करें।"
                          : surveysView.tab.errorText
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ActionButton {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: "refresh"
                        text: "पुनः प्रयास करें (Retry)"
                        onClicked: surveysView.tab.retry()
                    }
                    ActionButton {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: "qr_code_2"
                        text: "QR कोड से पुनः कनेक्ट करें (Re-Pair)"
                        onClicked: surveysView.tab.rePair()
                    }
                }
            }

            Notice {
                objectName: "surveysEmpty"
                anchors.centerIn: parent
                visible: surveysView.tab.viewState === SurveysTabState.Results && surveysView.tab.surveys.count === 0
                icon: "directions_car"
                title: surveysView.tab.emptyTitle
                text: surveysView.tab.emptyText
            }

            ListView {
                id: list
                objectName: "surveyList"
                anchors.fill: parent
                anchors.margins: 12
                visible: surveysView.tab.viewState === SurveysTabState.Results && count > 0
                clip: true
                spacing: 10
                model: surveysView.tab.surveys
                Accessible.role: Accessible.List
                Accessible.name: "Surveys"
                ScrollBar.vertical: ScrollBar {}
                // The delegate reaches the list and the tab by their ids (qmllint of Qt 6.4 cannot follow them).
                // qmllint disable unqualified
                delegate: SurveyCard {
                    id: surveyCard
                    width: list.width
                    onOpenFolder: surveysView.tab.openFolder(surveyCard.index)
                    onShown: surveysView.tab.cardShown(surveyCard.index)
                }
                // qmllint enable unqualified
            }
            KeepFocusInView { flickable: list }
        }
    }
}
