#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace kelvaro::test {

// An HTTP peer on loopback that gives each request the next scripted answer, including the
// ones a well-behaved server never gives: a connection closed in the middle of the body, or
// an answer held back until the test lets it go on.
class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        QByteArray head;        // status line and headers, without the blank line
        QByteArray body;
        qint64 closeAfter = -1; // hang up after this many body bytes
        bool holdHead = false;  // send nothing until release()
        qint64 pauseAfter = -1; // send this many body bytes, then wait for release()
    };

    ScriptedHttpServer();

    void enqueue(Answer answer) { _answers.append(std::move(answer)); }
    QUrl url(const QString &path) const;
    // Request lines received so far ("GET /path HTTP/1.1").
    QList<QByteArray> requests() const { return _requests; }
    // Request heads received so far: the request line and the headers.
    QList<QByteArray> requestHeads() const { return _heads; }
    // Lets a held answer go on to its next pause or its end.
    void release();

    static Answer ok(const QByteArray &body, const QByteArray &extraHeaders = {});
    static Answer status(int code, const QByteArray &reason, const QByteArray &body);

private:
    void onConnection();
    void sendNext();

    QTcpServer _server;
    QList<Answer> _answers;
    QList<QByteArray> _requests;
    QList<QByteArray> _heads;
    // The answer being sent on a held connection.
    QPointer<QTcpSocket> _held;
    Answer _current;
    int _stage = 0; // 0: head not sent, 1: sent up to the pause, 2: done
};

} // namespace kelvaro::test
