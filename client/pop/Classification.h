#pragma once
// What becomes of each message on the server: while the mailbox scan reads
// the header lines of its TOP answer, the classifier gives the message its
// class, accepts it (the mail program will see it) or holds it, marks it for
// deletion, and queues its sender for a challenge. It rests on the stamp
// headers, which the validating server confirms and the stamp cache
// remembers, on the whitelist, on the challenge ledger, on delivery-failure
// reports and on the user's settings. After the scan it carries out the
// preview window's decisions and applies the whitelist once more.
//
// One classifier serves one scan of one session. Header lines are unfolded
// before they are read (a header continued on lines that begin with a blank
// or a tab is one header), so a header takes effect when the next header
// line, the empty line or the end of the answer arrives.

#include "MessageList.h"
#include "SessionModes.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class TAccount;
class TSessionHost;
class TSaveStringList;
class TSentlist;
class TStampCache;

// What a record keeps of a message's From and Subject, whatever the server
// sends: an address longer than SMTP carries (RFC 5321) is no address, and a
// subject is cut after its last whole word within the bound.
inline constexpr qsizetype MaxAddressBytes = 254;
inline constexpr qsizetype MaxSubjectBytes = 200;

// The subject text as a record keeps it.
QByteArray KeptSubject(const QByteArray &text);

// Message classes: the letter in rMessage::Class.
const char *ClassText(char cls);

// Whether the message may be deleted on the server in this session: never
// under "Bypass", never while its stamp is unchecked. Every deletion of the
// session asks this.
bool MayDeleteOnServer(const rMessage &message, TMsgHandling msgHandling);

// The address that a body line of a delivery-failure report names: from the
// last blank before the first '@', up to 60 characters, without what follows
// a blank or '>' and what precedes '<'.
QByteArray BouncedAddress(const QByteArray &line);

// What the classifier needs of the client, the account and the session.
class TClassifyEnvironment
{
public:
    virtual ~TClassifyEnvironment() = default;

    virtual bool IsWhitelisted(const QByteArray &address) = 0;
    virtual void AddToWhitelist(const QByteArray &address) = 0;
    // Around a walk over every record that runs without a break: the
    // whitelist file need not be tested again for each look-up.
    virtual void BeginWhitelistPass() {}
    virtual void EndWhitelistPass() {}
    // The validating server's reply for a stamp header's value, asked with
    // the session's account as the current one, awaited on the event loop.
    // Raises when no answer came.
    virtual QCoro::Task<QByteArray> RequestValidation(QByteArray stamp) = 0;

    virtual TMsgHandling MsgHandlingItem() const = 0;
    virtual TResponseMessages ResponseMsgsItem() const = 0;
    virtual int HoldDays() const = 0;
    virtual bool NoDeleteBounce() const = 0;
    virtual QByteArray AccountAddress() const = 0;
    virtual int AccountSerial() const = 0;

    virtual void Log(const QString &line) = 0;
    // Whether Log shows anything: the text of every header line is built
    // only then.
    virtual bool LogWanted() const { return true; }
    // The TOP answer has ended ("."): the runner's done event.
    virtual void AnswerEnded() = 0;
    // An error answer: the session's own command list ends.
    virtual void EndLocalCommands() = 0;
};

// The whitelist file tested once for a walk that runs without giving way to
// the event loop, instead of once for every look-up.
class TWhitelistPass
{
public:
    explicit TWhitelistPass(TClassifyEnvironment &env) : m_env(env) { m_env.BeginWhitelistPass(); }
    ~TWhitelistPass() { m_env.EndWhitelistPass(); }
    TWhitelistPass(const TWhitelistPass &) = delete;
    TWhitelistPass &operator=(const TWhitelistPass &) = delete;

private:
    TClassifyEnvironment &m_env;
};

// The environment over the client that runs the session (its settings are
// read as each question comes, as the user may change them during a scan)
// and the session's account. The session supplies its log and its two
// runner hooks.
class TClientClassifyEnvironment : public TClassifyEnvironment
{
public:
    struct rHooks
    {
        std::function<void(const QString &)> Log;
        std::function<void()> AnswerEnded;
        std::function<void()> EndLocalCommands;
        // Without it every line is logged.
        std::function<bool()> LogWanted;
    };

    TClientClassifyEnvironment(TSessionHost *host, TAccount *account, rHooks hooks);

    bool IsWhitelisted(const QByteArray &address) override;
    void AddToWhitelist(const QByteArray &address) override;
    void BeginWhitelistPass() override;
    void EndWhitelistPass() override;
    QCoro::Task<QByteArray> RequestValidation(QByteArray stamp) override;
    TMsgHandling MsgHandlingItem() const override;
    TResponseMessages ResponseMsgsItem() const override;
    int HoldDays() const override;
    bool NoDeleteBounce() const override;
    QByteArray AccountAddress() const override;
    int AccountSerial() const override;
    void Log(const QString &line) override;
    bool LogWanted() const override;
    void AnswerEnded() override;
    void EndLocalCommands() override;

private:
    // The host while it lives.
    TSessionHost *host() const;

    TSessionHost *m_host;
    QPointer<QObject> m_hostGuard;
    QPointer<TAccount> m_account;
    rHooks m_hooks;
};

// Results of ValidateStamp.
enum TStampResult : quint8 {
    srValid = 0,
    srRefused = 2,
    srNoAnswer = 3,
    srCommercial = 4,
    // The stamp's validating server must be asked first (PendingStamp).
    srPending = 5,
};

// What came of asking the validating server about one stamp.
struct rValidation
{
    // False: no answer (the stamp stays unchecked).
    bool Answered = false;
    QByteArray Reply;
};

// Awaits the request and turns its failure into no answer; a request too long
// for one datagram is answered with a refusal (it can never be checked).
QCoro::Task<rValidation> AskValidation(QCoro::Task<QByteArray> request);

// A stamp header's name ("x-KESTRELVANE" or "x-KVNReturnPost", letter case
// included) and its trimmed value; false for any other unfolded header.
bool SplitStampHeader(const QByteArray &header, QByteArray &name, QByteArray &value);

// Reads a TOP answer ahead of the classifier: where it ends, and the stamps
// of its headers, unfolded as the classifier unfolds them.
class TStampScanner
{
public:
    // One line of the answer without its line end, status line first; the
    // value of each stamp header it completes is appended to stamps.
    void Line(const QByteArray &line, QByteArrayList &stamps);
    // The answer is whole: its "." or an error status line has come.
    bool Ended() const { return m_at == At::Over; }
    bool Failed() const { return m_failed; }

private:
    void flush(QByteArrayList &stamps);

    enum class At { Status, Headers, Body, Over } m_at = At::Status;
    bool m_failed = false;
    QByteArray m_header;
};

class TClassifier
{
public:
    TClassifier(TMessageList &list, TSentlist &ledger, TStampCache &stamps, TSaveStringList &challengeList,
                TClassifyEnvironment &env);

    // Header state of the message being read, cleared by BeginMessage.
    QByteArray CurrentSender;
    QByteArray CurrentSubject;
    QByteArray ChallengeEntry;
    bool SubjectSeen = false;
    bool AddressSeen = false;
    // Accepted by a stamp or by the whitelist.
    bool StampAccepted = false;
    bool HeadersEnded = false;
    // A delivery-failure report whose bounced address is still looked for.
    bool BounceFound = false;
    bool ReturnPostage = false;
    bool Decided = false;

    // The TOP loop, before each TOP: the answer that follows is the one of
    // the message in this slot.
    void BeginMessage(qsizetype slot);
    // Each line of the TOP answer, without its line end, status line first.
    // False when the line was not taken because a stamp must be validated
    // first: the validating server is asked about PendingStamp, the outcome
    // given to SupplyValidation, and the same line fed again.
    bool TopLine(const QByteArray &line);
    QByteArray PendingStamp() const { return m_pendingStamp; }
    // Once one stamp of the scan got no answer, no further stamp is asked
    // about: the rest take the no-answer result at once.
    void SupplyValidation(const QByteArray &stamp, const rValidation &outcome);
    // A validation of this scan got no answer.
    bool ServerSilent() const { return m_serverSilent; }

    void ParseFrom(const QByteArray &header);
    void ParseSubject(const QByteArray &header);
    TStampResult ValidateStamp(const QByteArray &stamp);
    void ClassifyUnstamped(qsizetype slot);
    void QueueChallenge(qsizetype slot);
    char ClassForUnknown() const;
    bool DetectBounce();
    bool CheckBouncedChallenge(const QByteArray &address);
    void MarkSenderBad(const QByteArray &address);

    // After the scan: the preview window's decisions (a forced download, a
    // sender whitelisted, a challenge taken off or given), then the whitelist
    // once more. Both reload and save the ledger; its failures raise.
    void ApplyPreviewDecisions();
    void ForceAccept(qsizetype slot);
    void ConfirmWhitelisted(qsizetype slot);
    void ReconcileChallengeList(qsizetype slot);
    void ApplyWhitelist();

private:
    enum class Answer { Status, Lines, Over };

    rMessage *record();
    void accept(rMessage &message);
    void markForDeletion(rMessage &message);
    // False while a stamp waits for its validation (nothing changed then).
    bool takeHeader(const QByteArray &header);
    bool takeStampHeader(const QByteArray &name, const QByteArray &value);
    void endHeaders();
    void bodyLine(const QByteArray &line);
    bool flushHeader();
    // The challenge list by address, for a pass over every record: edits go
    // to the index, and the list is rebuilt from it once at the end.
    void indexChallenges();
    void settleChallenges();

    TMessageList &m_list;
    TSentlist &m_ledger;
    TStampCache &m_stamps;
    TSaveStringList &m_challengeList;
    TClassifyEnvironment &m_env;
    Answer m_answer = Answer::Status;
    // The header being unfolded; decided when the next line shows it ended.
    QByteArray m_header;
    // The stamp whose validation a line waits for, and the outcomes given.
    QByteArray m_pendingStamp;
    QHash<QByteArray, rValidation> m_validations;
    // A validation of this scan got no answer.
    bool m_serverSilent = false;
    // The line fed again after its stamp's validation is not logged again.
    bool m_refeed = false;
    struct rChallengeIndex
    {
        // Address with A-Z lowered: its entries in list order.
        QHash<QByteArray, QByteArrayList> byAddress;
        bool changed = false;
    };
    std::optional<rChallengeIndex> m_challengeIndex;
};
