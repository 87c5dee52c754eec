// Draws the logo (JPEG) and the tray icon (PNG) of the program:
//   make_assets <output folder>
// or the desktop icon at each size of the icon theme, as <size>x<size>/apps/kelvaro.png:
//   make_assets --icons <output folder>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// A camera body with a lens and a "K" on it, in white on the given background.
void drawMark(QPainter &p, const QRectF &box, const QColor &ink) {
    const double s = box.width();
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    QPainterPath body;
    body.addRoundedRect(QRectF(box.x() + 0.14 * s, box.y() + 0.30 * s, 0.72 * s, 0.50 * s), 0.08 * s, 0.08 * s);
    body.addRoundedRect(QRectF(box.x() + 0.36 * s, box.y() + 0.22 * s, 0.28 * s, 0.12 * s), 0.03 * s, 0.03 * s);
    p.drawPath(body.simplified());
    const QPointF centre(box.x() + 0.5 * s, box.y() + 0.55 * s);
    p.setBrush(QColor(0x0D, 0x47, 0xA1));
    p.drawEllipse(centre, 0.19 * s, 0.19 * s);
    p.setPen(ink);
    QFont font(QStringLiteral("Noto Sans"));
    font.setBold(true);
    font.setPixelSize(int(0.24 * s));
    p.setFont(font);
    p.drawText(QRectF(centre.x() - 0.19 * s, centre.y() - 0.19 * s, 0.38 * s, 0.38 * s), Qt::AlignCenter,
               QStringLiteral("K"));
}

// The program's icon: the mark on a rounded blue square, drawn for `size` pixels rather
// than scaled, so that small sizes stay sharp.
QImage appIcon(int size) {
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x19, 0x76, 0xD2));
    const double unit = size / 64.0;
    const QRectF square(2 * unit, 2 * unit, 60 * unit, 60 * unit);
    p.drawRoundedRect(square, 12 * unit, 12 * unit);
    drawMark(p, square, Qt::white);
    return icon;
}

int themeIcons(const QString &out) {
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        if (!QDir().mkpath(folder) || !appIcon(size).save(folder + QStringLiteral("/kelvaro.png"), "PNG")) {
            std::fprintf(stderr, "make_assets: cannot write the %dx%d icon into %s\n", size, size, qPrintable(folder));
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--icons") == 0)
        return themeIcons(QString::fromLocal8Bit(argv[2]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_assets <output folder>\n       make_assets --icons <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);

    QImage logo(512, 512, QImage::Format_RGB32);
    {
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient sky(0, 0, 512, 512);
        sky.setColorAt(0, QColor(0x42, 0xA5, 0xF5));
        sky.setColorAt(1, QColor(0x15, 0x65, 0xC0));
        p.fillRect(logo.rect(), sky);
        drawMark(p, QRectF(0, 0, 512, 512), Qt::white);
    }
    const QImage icon = appIcon(64);
    const bool ok = logo.save(out + QStringLiteral("/kelvaro_logo.jpg"), "JPG", 90) &&
                    icon.save(out + QStringLiteral("/app_icon.png"), "PNG");
    return ok ? 0 : 1;
}
