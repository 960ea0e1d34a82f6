#pragma once
// The end-of-session work of the POP session and the ledger marks that the
// scan applies: held mail whose challenge is over is read again, queued
// senders' mail is marked for deletion, new senders get their challenge or
// recruitment mail (or are only recorded), and the marked messages are
// deleted on the server one DELE at a time. It owns the ToDelete.lst keys that
// the QUIT took over; the rest it reaches through TEndSession.

#include "SessionWork.h"

#include <QByteArrayList>
#include <qcoro/qcorotask.h>

class QObject;
class TMessageList;
struct rMessage;

// What the end of the session asks of its session beyond TSessionWork.
class TEndSession : public TSessionWork
{
public:
    // Guarded across the waits: the session may go meanwhile.
    virtual QObject *SessionObject() = 0;
    // "<user>" + password, as the server accepted them.
    virtual const QByteArray &Credentials() const = 0;
    virtual const QByteArray &UnreadableLogin() const = 0;
};

class TEndOfSession
{
public:
    explicit TEndOfSession(TEndSession &session) : m_session(session) {}

    // Held records whose challenge is over become 'X' (read again).
    void ExpirePending();
    void MarkToDelete(qsizetype slot);
    void MarkPending(qsizetype slot);
    // Drops the ledger lines of accounts that are gone; once per session.
    void PruneSentlist();
    void MarkAllToDelete(bool save);
    // Drops the entries whose sender's mail is marked for deletion; true
    // when entries remain.
    bool PruneChallengeList();
    QCoro::Task<> SendResponses();
    QCoro::Task<> DeleteMarked();
    // The session deletes the message on the server at its end.
    bool WillDelete(const rMessage &message) const;

private:
    TMessageList &list() const;

    TEndSession &m_session;
    // The account's ToDelete.lst keys that this session's QUIT took over.
    QByteArrayList m_takenKeys;
    bool m_sentlistPruned = false;
};
