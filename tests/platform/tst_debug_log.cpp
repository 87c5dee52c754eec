// The debug log file: every message goes into it, and it is rotated by size.
#include "test_main.h"

#include "kelvaro/platform/log.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

class TestDebugLog : public QObject {
    Q_OBJECT

private slots:
    void rotatesBySizeAndKeepsAFewFiles() {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(dir);
        // Left by an earlier run: appended to, and counted against the size.
        QFile earlier(dir + "/kelvaro.log");
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write(QByteArray(900, 'e') + '\n');
        earlier.close();

        constexpr qint64 limit = 4096;
        QCOMPARE(kelvaro::installDebugLog(limit), dir + "/kelvaro.log");
        const QString line = QString(100, u'x');
        for (int i = 0; i < 500; ++i)
            qCInfo(lcApp).noquote() << QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0')) + line;

        const auto read = [&](const QString &name) {
            QFile file(dir + "/" + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QStringList names = QDir(dir).entryList({"kelvaro.log*"}, QDir::Files, QDir::Name);
        QCOMPARE(names, (QStringList{"kelvaro.log", "kelvaro.log.1", "kelvaro.log.2", "kelvaro.log.3"}));
        for (const QString &name : names)
            QVERIFY2(QFileInfo(dir + "/" + name).size() <= limit, qPrintable(name));
        // The newest lines are in the current file, the ones before it in .1, and so on.
        QVERIFY(read("kelvaro.log").contains("line 0499 "));
        const QByteArray current = read("kelvaro.log");
        const int firstCurrent = current.mid(current.indexOf("line ") + 5, 4).toInt();
        QVERIFY(read("kelvaro.log.1").contains(QStringLiteral("line %1 ").arg(firstCurrent - 1, 4, 10, QLatin1Char('0')).toUtf8()));
        QVERIFY(!read("kelvaro.log.3").contains("eeee"));  // the earliest lines were dropped
    }
};

KELVARO_TEST_MAIN(TestDebugLog)
#include "tst_debug_log.moc"
