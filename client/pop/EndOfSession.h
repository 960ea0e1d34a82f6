#pragma once
// The end-of-session work of the POP session and the ledger marks that the
// scan applies: held mail whose challenge is over is read again, queued
// senders' mail is marked for deletion, new senders get their challenge or
// recruitment mail (or are only recorded), and the marked messages are
// deleted on the server one DELE at a time.
//
// It owns the ToDelete.lst keys that the session's QUIT took over and
// whether the ledger was pruned; the messages, the ledger and the challenge
// list it works on are the session's.

#include <QByteArrayList>
#include <qcoro/qcorotask.h>

class TMessageList;
class TPopData;
struct rMessage;

class TEndOfSession
{
public:
    explicit TEndOfSession(TPopData &session) : m_session(session) {}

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

    TPopData &m_session;
    // The account's ToDelete.lst keys that this session's QUIT took over.
    QByteArrayList m_takenKeys;
    bool m_sentlistPruned = false;
};
