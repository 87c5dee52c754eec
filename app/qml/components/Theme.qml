pragma Singleton
import QtQuick

// The program's colours and sizes, in one place. The frame hands the accent and the light
// theme to the window, so every control, popup and dialog draws with the same ones.
QtObject {
    // The light theme's seed; buttons, links and selected tabs take it as their accent.
    readonly property color accent: "#1976D2"
    readonly property color window: "white"
    readonly property int themeAnimationMs: 200

    // Text.
    readonly property color text: "#212121"
    readonly property color textSecondary: "#616161"
    readonly property color textMuted: "#424242"
    readonly property color textHint: "#757575"
    readonly property color textOnAccent: "white"

    // Surfaces and lines.
    readonly property color surface: "white"
    readonly property color surfaceMuted: "#F5F5F5"
    readonly property color surfaceSubtle: "#FAFAFA"
    readonly property color border: "#E0E0E0"
    readonly property color divider: "#EEEEEE"
    // The focus ring: a dark line outside a white one (see FocusRing).
    readonly property color focusRing: "#0D2A5C"
    readonly property color focusRingInner: "white"

    // What a colour says: success, warning, failure, information.
    readonly property color success: "#43A047"
    readonly property color successText: "#2E7D32"
    readonly property color successSurface: "#E8F5E9"
    readonly property color successGlow: "#A5D6A7"
    readonly property color successCard: "#F1F8E9"
    readonly property color successCardBorder: "#C5E1A5"
    readonly property color warning: "#EF6C00"
    readonly property color warningIcon: "#FF8F00"
    // Amber small text that still reads on white (4.5:1 or more).
    readonly property color warningText: "#A35200"
    readonly property color warningSurface: "#FFF8E1"
    readonly property color warningBorder: "#FFC107"
    readonly property color lockIcon: "#FFA000"
    readonly property color failure: "#D32F2F"
    readonly property color failureText: "#C62828"
    readonly property color failureSurface: "#FFEBEE"
    readonly property color info: "#1565C0"
    readonly property color infoDot: "#1E88E5"
    readonly property color infoSurface: "#E3F2FD"
    readonly property color infoBorder: "#90CAF9"
    readonly property color savedBorder: "#64B5F6"
    readonly property color folder: "#F9A825"

    // Count chips of a survey card.
    readonly property color photoChip: "#E3F2FD"
    readonly property color photoChipText: "#1565C0"
    readonly property color videoChip: "#F3E5F5"
    readonly property color videoChipText: "#6A1B9A"

    // The Indian number plate.
    readonly property color plate: "#FFEB3B"
    readonly property color plateBorder: "#C7A600"
    readonly property color plateTag: "#0D47A1"

    // The feedback form's kinds of message.
    readonly property color suggestion: "#1976D2"
    readonly property color bug: "#D32F2F"
    readonly property color contact: "#3949AB"
    readonly property color contactSurface: "#E8EAF6"
    readonly property color heart: "#E53935"
    function categoryColor(category: string): color {
        return category === "bug" ? bug : category === "contact_dev" ? contact : suggestion
    }

    // Sizes.
    readonly property int margin: 12
    readonly property int radius: 12
    readonly property int smallRadius: 6
    readonly property int fontSmall: 11
    readonly property int fontCaption: 12
    readonly property int fontBody: 14
    readonly property int fontTitle: 16
    readonly property int fontDialogTitle: 17
    readonly property int fontHeading: 20
    readonly property int iconSize: 20
}
