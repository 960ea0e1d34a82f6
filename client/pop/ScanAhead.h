#pragma once
// The scan reads on while a stamp waits for its validation. The TOP answers
// of the messages after it wait here, in server order, for the classifier,
// and the stamps they carry are asked about meanwhile, a few at a time, so
// that the round trips to the validating servers overlap the TOPs. The
// classifier still reads one message at a time in server order and takes
// each outcome when it reaches the stamp: the scan comes out as if each
// stamp had been asked about in turn, the one-time-out rule included.

#include "Await.h"
#include "Classification.h"

#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// Held messages, and validations under way, at most at a time.
inline constexpr qsizetype HeldMessageLimit = 16;
inline constexpr int ValidationsAheadLimit = 16;
// Messages to read before the scan asks whether the server takes its TOPs
// a window at a time: below this the question costs more than it saves.
inline constexpr qsizetype PipelineFromMessages = 32;

// A message of the scan that the classifier has not finished.
struct rHeldMessage
{
    qsizetype Slot = 0;
    // The account's saved record stands for it: no TOP was sent.
    bool Reuse = false;
    // The classifier has begun the message, and taken Fed of its lines.
    bool Begun = false;
    qsizetype Fed = 0;
    // The TOP answer's lines so far, without line ends.
    QByteArrayList Lines;
    // The answer is whole; Failed: its status line is an error.
    bool Ended = false;
    bool Failed = false;
    // Stamps of its headers not asked about yet.
    QByteArrayList Stamps;
};

// Validations asked for before the classifier needs them, by stamp. Each
// runs on as a coroutine of its own; its outcome waits here until taken.
class TValidationsAhead
{
public:
    using TRequest = std::function<QCoro::Task<rValidation>(const QByteArray &stamp)>;

    explicit TValidationsAhead(TRequest request);

    // Starts the request unless the stamp has been asked about already.
    void Ask(const QByteArray &stamp);
    bool Asked(const QByteArray &stamp) const { return m_asks.contains(stamp); }
    // Requests without their outcome yet.
    int Open() const { return *m_open; }
    // The outcome once it has come, and the stamp is forgotten; none before.
    std::optional<rValidation> Take(const QByteArray &stamp);
    // Until the outcome of a stamp asked about has come.
    QCoro::Task<> WaitFor(QByteArray stamp);

private:
    struct rAsk
    {
        bool Came = false;
        rValidation Outcome;
        kv::AsyncEvent Done;
    };
    // Outlives the session when need be: it only fills its own record.
    static QCoro::Task<> run(std::shared_ptr<rAsk> ask, std::shared_ptr<int> open, QCoro::Task<rValidation> request);

    TRequest m_request;
    QHash<QByteArray, std::shared_ptr<rAsk>> m_asks;
    std::shared_ptr<int> m_open;
};

// The reading ahead of one scan.
struct rScanAhead
{
    explicit rScanAhead(TValidationsAhead::TRequest request) : Validations(std::move(request)) {}

    // The messages the classifier has not finished, in server order. The
    // last one may be the message whose TOP answer is under way.
    QList<rHeldMessage> Held;
    TValidationsAhead Validations;
    // The answer of the TOP under way.
    TStampScanner Answer;
    // A validation of this scan has been answered: stamps are asked about
    // ahead only then, so that a silent server costs one request.
    bool ServerAnswered = false;
    // The server takes several commands at a time (CAPA PIPELINING): TOPs
    // go out while earlier answers are under way, each message waiting in
    // Held for its answer. Answers come in the order of the TOPs.
    bool Pipelined = false;
    // The scan has come to its first message to read (and asked then).
    bool CapabilitiesAsked = false;
    // TOPs sent whose answer has not ended.
    int Unanswered = 0;
    // An answer of the window was an error: no TOP goes out after it, and
    // the messages after it are not read.
    bool TopFailed = false;
};
