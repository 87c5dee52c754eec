import QtQuick

// Scrolls `flickable` so that the control the keyboard focuses inside it is in view: Tab may
// lead to a control below the fold or a card the list has scrolled away. Not an item, so it
// takes no room where it is declared.
QtObject {
    id: keeper

    required property Flickable flickable
    // Room left above and below the focused control.
    property real margin: 8

    function contains(item: Item): bool {
        for (let parent = item; parent; parent = parent.parent)
            if (parent === keeper.flickable.contentItem)
                return true
        return false
    }

    function reveal(item: Item) {
        const view = keeper.flickable
        if (!item || !keeper.contains(item))
            return
        const area = item.mapToItem(view.contentItem, 0, 0, item.width, item.height)
        const top = view.originY
        const bottom = Math.max(top, view.originY + view.contentHeight - view.height)
        if (area.y - keeper.margin < view.contentY)
            view.contentY = Math.max(top, area.y - keeper.margin)
        else if (area.y + area.height + keeper.margin > view.contentY + view.height)
            view.contentY = Math.min(bottom, Math.max(top, area.y + area.height + keeper.margin - view.height))
    }

    property Connections watcher: Connections {
        target: keeper.flickable ? keeper.flickable.Window.window : null
        function onActiveFocusItemChanged() {
            const item = keeper.flickable.Window.activeFocusItem
            // Only the keyboard's moves: a click is on a control the user already sees. Every
            // control and text box has a focus reason; a plain item has none.
            // qmllint disable
            const reason = item ? item.focusReason : undefined
            // qmllint enable
            if (reason === Qt.TabFocusReason || reason === Qt.BacktabFocusReason)
                keeper.reveal(item)
        }
    }
}
