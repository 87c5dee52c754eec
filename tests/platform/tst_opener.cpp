// Opening files and folders through the desktop's command, and the pickers.
#include "test_main.h"
#include "await.h"

#include "opener/process_opener.h"
#include "pickers/dialog_pickers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTimer>

using namespace kelvaro::platform;
using kelvaro::test::await;

namespace {
// Tests opening a path through an external command and choosing a folder in a dialog. Small shell
// scripts stand in for the desktop's command: their path goes into KELVARO_OPENER before the
// opener is built, and they record their arguments or exit with a chosen code. The picker tests
// show a real file dialog and answer it from a timer, while await is waiting for the result.
QString writeScript(const QString &name, const QString &body) {
    const QString path = QDir::tempPath() + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write script");
    file.write(("#!/bin/sh\n" + body).toUtf8());
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
    return path;
}
} // namespace

class TestOpener : public QObject {
    Q_OBJECT
private slots:
    void pathArrivesAsOneArgument() {
        const QString record = QDir::tempPath() + QStringLiteral("/opened.txt");
        // The script ends each argument with a bar, so a path split in two would be recorded as
        // a|b| and not as one piece.
        qputenv("KELVARO_OPENER", writeScript("record.sh", QStringLiteral("printf '%s|' \"$@\" > '%1'\n").arg(record)).toLocal8Bit());
        // The command substitution, the semicolon and the trailing space stay intact only if no
        // shell parses the path and nothing trims it.
        const QString folder = QDir::tempPath() + QStringLiteral("/Survey $(touch x); rm -rf ~ ");
        QVERIFY(QDir().mkpath(folder));
        ProcessOpener opener;
        await(opener.open(folder));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), folder + u'|');
    }

    // Three separate causes must all end in an error: a command that exits with 3, a command that
    // cannot be started, and a path that does not exist although the command itself would succeed.
    void failuresAreReported_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("pathExists");
        QTest::newRow("handler fails") << writeScript("fail.sh", "exit 3\n") << true;
        QTest::newRow("no handler") << QStringLiteral("/nonexistent/opener") << true;
        QTest::newRow("missing path") << writeScript("ok.sh", "exit 0\n") << false;
    }
    void failuresAreReported() {
        QFETCH(QString, command);
        QFETCH(bool, pathExists);
        qputenv("KELVARO_OPENER", command.toLocal8Bit());
        ProcessOpener opener;
        const QString path = pathExists ? QDir::tempPath() : QDir::tempPath() + QStringLiteral("/missing");
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, await(opener.open(path)));
    }

    void folderPickerReturnsChoiceOrNothing() {
        DialogPickers pickers;
        const QString folder = QDir::tempPath() + QStringLiteral("/Media Root");
        QVERIFY(QDir().mkpath(folder));
        // Answer the dialog the way a user would, once it is up.
        const auto answer = [&](bool accept) {
            // The timer has to be armed before pickFolder is called, because the test is then held
            // in await. The lambda copies what it uses, since the accept parameter is gone by the
            // time it fires.
            QTimer::singleShot(50, [=] {
                for (QWidget *widget : QApplication::topLevelWidgets()) {
                    // Only a visible file dialog is answered, so other top-level widgets and a
                    // dialog already closed by the first pick are left alone.
                    if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible()) {
                        dialog->setDirectory(folder); // in folder mode the open folder is the choice
                        QDialog *asDialog = dialog; // accept() is public on QDialog
                        accept ? asDialog->accept() : asDialog->reject();
                    }
                }
            });
        };
        answer(true);
        // A missing result becomes the text (cancelled), which can never equal the folder and so
        // fails with a readable message.
        QCOMPARE(await(pickers.pickFolder(QDir::tempPath(), QStringLiteral("Select Folder"))).value_or("(cancelled)"), folder);
        answer(false);
        // Rejecting the dialog must give no value at all, which is different from an empty path.
        QCOMPARE(await(pickers.pickFolder(QDir::tempPath(), QStringLiteral("Select Folder"))), std::nullopt);
    }
};

KELVARO_TEST_MAIN(TestOpener)
#include "tst_opener.moc"
