#pragma once
// A stand-in for the central server on loopback UDP, on a thread of its own.
//
// It listens on four ephemeral ports of 127.0.0.1, one per request kind
// (Auth, Foreward, Verify, Trust), logs every datagram both ways, checks the
// framing of each request (decimal sequence number, one blank, text, no line
// end, at most 512 bytes) and answers like a working server unless scripted
// otherwise:
//   "PORTTEST"             -> "OK" (on every port)
//   "AUTHORIZE"            -> "KV<n>,0 127.0.0.1"
//   "STAMP <code>:<rcpts>" -> "x-KESTRELVANE: KVS<n>:127.0.0.1"
//   "VALIDATE <...>"       -> "OK"
//   a host on the Trust port -> "OK" for 127.0.0.1 and localhost, else "NO"
//   anything else          -> "ERROR"
//
// Test builds take 127.0.0.1 as the built-in central host (kv::build::
// CentralHost), so the client's trust queries reach the double too.
//
// Scripts pick the answer of a request by its kind and text. A match is an
// exact request text, a prefix ending in '*', or "*" alone for any text.
//
//   server.script(Kind::Auth, "AUTHORIZE", {"DENIED", Answer::silence(),
//                 Answer::authorization("C1", 30, "127.0.0.1")});
//   server.always(Kind::Trust, "evil.example", "NO");
//   server.script(Kind::Verify, "VALIDATE *",
//                 {Answer::reply("OK").withSequence(-1).then("CS")});
//   server.script(Kind::Auth, "AUTHORIZE", {Answer::reply("C1,0 h").held()});
//   ... server.release();

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace kvtest {

// Where a reply datagram comes from.
enum class Origin {
    Own, // the port the request went to
    OtherPort, // another port of 127.0.0.1
    OtherAddress, // 127.0.0.2
};

// The datagrams the double sends for one request; empty is silence.
class Answer
{
public:
    struct Datagram
    {
        QByteArray text;
        bool raw = false; // text is the whole datagram, no number put in front
        int sequenceOffset = 0; // added to the request's number
        int delayMs = 0; // after the request came in
        Origin origin = Origin::Own;
        bool held = false; // sent at release(), not before
    };

    Answer() = default;
    Answer(const char *text) : Answer(reply(text)) {}
    Answer(const QByteArray &text) : Answer(reply(text)) {}

    // "<seq> <text>"
    static Answer reply(const QByteArray &text);
    static Answer silence() { return {}; }
    // "<seq>" alone, and "<seq> " with nothing after the blank.
    static Answer sequenceOnly();
    static Answer sequenceAndBlank();
    // Exactly these bytes.
    static Answer raw(const QByteArray &datagram);
    // "Code,Pause StampHost", the pause in tenths of a second.
    static Answer authorization(const QByteArray &code, int pauseTenths, const QByteArray &stampHost);

    // These shape the datagram added last.
    Answer &after(int ms);
    Answer &withSequence(int offset);
    Answer &from(Origin origin);
    // Kept back until the test calls release().
    Answer &held();
    // Appends the other answer's datagrams.
    Answer &then(const Answer &more);

    const QList<Datagram> &datagrams() const { return m_datagrams; }

private:
    QList<Datagram> m_datagrams;
};

// The stamp line a stamp server issues.
QByteArray stampLine(const QByteArray &stamp, const QByteArray &validatingHost);

class CentralServerDouble
{
public:
    enum class Kind { Auth, Foreward, Verify, Trust };
    static QString kindName(Kind kind);

    CentralServerDouble();
    ~CentralServerDouble();
    CentralServerDouble(const CentralServerDouble &) = delete;
    CentralServerDouble &operator=(const CentralServerDouble &) = delete;

    bool isListening() const;
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port(Kind kind) const;

    // Writes [SERVER] "Host" and the four ports into a KestrelvaneClient.Ini.
    bool writeClientIni(const QString &path) const;

    // One answer per matching request, in order; used up, the script stands
    // aside. Scripts come before standing answers, older scripts first.
    void script(Kind kind, const QByteArray &match, const QList<Answer> &answers);
    void script(Kind kind, const QList<Answer> &answers) { script(kind, "*", answers); }
    // The answer to every matching request from now on; a later one for the
    // same match replaces it.
    void always(Kind kind, const QByteArray &match, const Answer &answer);
    // Drops scripts and standing answers.
    void clearScripts();
    // Sends every held datagram now; how many were held.
    int release();
    // Held datagrams not yet released.
    int heldCount() const;

    struct Request
    {
        Kind kind;
        QByteArray datagram;
        QByteArray sequence; // before the first blank
        QByteArray text; // after it
        QString framingError; // empty when the request is framed right
        quint16 fromPort = 0;
        qint64 atMs = 0; // since the double started
    };
    struct LogEntry
    {
        bool incoming = true;
        Kind kind;
        QByteArray peerAddress;
        quint16 peerPort = 0;
        QByteArray localAddress;
        quint16 localPort = 0;
        QByteArray datagram;
        qint64 atMs = 0;
    };

    QList<LogEntry> log() const;
    QList<Request> requests() const;
    QList<Request> requests(Kind kind) const;
    // Request texts of the kind, sequence numbers cut off.
    QByteArrayList texts(Kind kind) const;
    int count(Kind kind) const;
    // Every framing fault seen, as "<kind> <datagram>: <fault>".
    QStringList framingErrors() const;
    void clearLog();

    // Waits, the event loop running, until that many requests of the kind
    // have come in.
    bool waitForRequests(Kind kind, int count, int timeoutMs = 5000) const;

    // Called on the double's thread with each log line as it happens.
    void setEcho(std::function<void(const QString &line)> echo);
    static QString describe(const LogEntry &entry);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace kvtest
