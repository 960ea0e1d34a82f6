/*
 * Classifies the messages of one mailbox scan from their TOP answers, then applies the preview
 * window's decisions to the records. The caller feeds each answer line to TopLine. Lines beginning
 * with a blank or tab are appended to the pending header, and that header is acted on only when a
 * later line shows it has ended. A stamp header that needs the validating server makes TopLine
 * return false with nothing changed; the caller asks about PendingStamp, hands the outcome to
 * SupplyValidation and feeds the same line again. The empty line runs ClassifyUnstamped and then
 * QueueChallenge, and body lines matter only while a delivery-failure report's address is still
 * sought. TStampScanner unfolds headers the same way so that stamps can be gathered ahead of the
 * classifier.
 */
#include "Classification.h"

#include "Account.h"
#include "SessionHost.h"
#include "JXUtil.h"
#include "MailAddress.h"
#include "Sentlist.h"
#include "StampCache.h"
#include "StringListFix.h"
#include "UDPSocket.h"

#include <QScopeGuard>

namespace {

// Stored as the sender when From yields no usable address; ClassifyUnstamped compares its lowered
// form "noaddress", and DetectBounce never treats it as a report sender.
const QByteArray NoAddress = "NOADDRESS";

// Compared byte for byte by SplitStampHeader, so a header whose name differs only in letter case
// is an ordinary header.
const QByteArray StampHeader = "x-KESTRELVANE";
const QByteArray ReturnPostHeader = "x-KVNReturnPost";

// Whether the text begins with the word, ignoring the case of A-Z.
bool beginsWith(const QByteArray &text, const QByteArray &word)
{
    // The size test makes a text shorter than the word fail, whatever CompareLeading does with the
    // leading part the two share.
    return text.size() >= word.size() && CompareLeading(text, word) == 0;
}

bool isContinuation(const QByteArray &line)
{
    // An empty line is never a continuation: it ends the headers.
    return !line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t');
}

// The address of a challenge list entry "<address>subject".
QByteArray entryAddress(const QByteArray &entry)
{
    // Trimmed so that this key, once case-folded in indexChallenges, matches
    // FoldCase(message.Sender) in ReconcileChallengeList for the same sender.
    return TrimText(TextBefore(TextAfter(entry, '<'), '>'));
}

// A challenge list entry "<address>subject", allocated to its size: a scan
// keeps one for each held message of a new sender.
QByteArray challengeEntry(const QByteArray &address, const QByteArray &subject)
{
    QByteArray entry;
    entry.reserve(address.size() + subject.size() + 2);
    entry.append('<').append(address).append('>').append(subject);
    return entry;
}

bool isReportSubject(const QByteArray &subject)
{
    // The subject must begin with the phrase: a subject that is only the
    // start of one ("Mail") is no report.
    for (const char *phrase :
         {"Mail Delivery Failed", "Mail Delivery Failure", "Message Delivery Failure", "Delivery Status Notification"})
        if (beginsWith(subject, phrase))
            return true;
    // Unlike the phrases above, these two must be the whole subject, not its start.
    return CompareText(subject, "[Kestrelvane] Test Recruitment") == 0
        || CompareText(subject, "Returned Mail: See transcript for details") == 0;
}

bool isReportSender(const QByteArray &sender, const QByteArray &subject)
{
    // A Postmaster or Mailer-Daemon sender is a report whatever the subject; a mailbounce sender
    // counts only with a "failure notice" subject.
    if (CompareLeading(sender, "Postmaster") == 0 || CompareLeading(sender, "Mailer-Daemon") == 0)
        return true;
    return CompareLeading(sender, "mailbounce") == 0 && beginsWith(subject, "failure notice");
}

} // namespace

QByteArray KeptSubject(const QByteArray &text)
{
    // A subject within the bound is returned as it is, sharing its data with the header.
    if (text.size() <= MaxSubjectBytes)
        return text;
    // Up to a blank in its second half, so that no encoded word or UTF-8
    // character is cut where there are words.
    QByteArrayView kept = QByteArrayView(text).first(MaxSubjectBytes);
    // lastIndexOf gives -1 where there is no blank, so the later of the two blanks wins. With a
    // bound of 200, a last blank at byte 150 keeps 150 bytes, while a last blank at byte 80 (not
    // past 100) leaves the cut at 200.
    const qsizetype blank = std::max(kept.lastIndexOf(' '), kept.lastIndexOf('\t'));
    if (blank > MaxSubjectBytes / 2)
        kept = kept.first(blank);
    // A copy of its own: the long text's memory goes with the header.
    return kept.toByteArray();
}

const char *ClassText(char cls)
{
    // Both 'B' and 'b' read "Bad Mail"; any letter not listed reads "Unknown".
    switch (cls) {
    case 'A': return "new Challenge";
    case 'a': return "new Recruit";
    case 'B':
    case 'b': return "Bad Mail";
    case 'C': return "Commercial";
    case 'F': return "Force Download";
    case 'G': return "Good Mail";
    case 'I': return "Information";
    case 'P': return "Pending";
    case 'Q': return "Questionable";
    case 'R': return "Response";
    case 'S': return "Self-Reference";
    case 'W': return "Whitelist";
    case 'X': return "Used";
    default: return "Unknown";
    }
}

bool MayDeleteOnServer(const rMessage &message, TMsgHandling msgHandling)
{
    return msgHandling != mhBypass && !message.StampUnchecked;
}

QByteArray BouncedAddress(const QByteArray &line)
{
    const qsizetype at = line.indexOf('@');
    if (at < 0)
        return {};
    const qsizetype blank = line.lastIndexOf(' ', at);
    // The piece starts at the blank itself, hence the trim; with no blank before the '@' it starts
    // at the line's beginning.
    QByteArray address = TrimText(line.mid(blank < 0 ? 0 : blank, 60));
    address = TextBefore(address, ' ');
    address = TextBefore(address, '>');
    if (address.contains('<'))
        address = TextAfter(address, '<');
    return TrimText(address);
}

// ---------------------------------------------------------------------------

TClientClassifyEnvironment::TClientClassifyEnvironment(TSessionHost *host, TAccount *account, rHooks hooks)
    : m_host(host)
    , m_hostGuard(host ? host->HostObject() : nullptr)
    , m_account(account)
    , m_hooks(std::move(hooks))
{
}

TSessionHost *TClientClassifyEnvironment::host() const
{
    // The guard watches the host's QObject and becomes null once that object is destroyed, so the
    // raw pointer is never handed out after that.
    return m_hostGuard ? m_host : nullptr;
}

bool TClientClassifyEnvironment::IsWhitelisted(const QByteArray &address)
{
    TSessionHost *client = host();
    // Without a host no address is whitelisted, so the message is classified as from an unknown
    // sender.
    return client && client->IsWhitelisted(address);
}

void TClientClassifyEnvironment::BeginWhitelistPass()
{
    if (TSessionHost *client = host())
        client->BeginWhitelistPass();
}

void TClientClassifyEnvironment::EndWhitelistPass()
{
    if (TSessionHost *client = host())
        client->EndWhitelistPass();
}

void TClientClassifyEnvironment::AddToWhitelist(const QByteArray &address)
{
    if (TSessionHost *client = host())
        client->AddToWhitelist(address);
}

QCoro::Task<QByteArray> TClientClassifyEnvironment::RequestValidation(QByteArray stamp)
{
    TSessionHost *client = host();
    // The exception reaches whoever awaits the task; AskValidation handles it there.
    if (!client)
        throw kv::Exception(QStringLiteral("The client has ended"));
    // The account is made current before the request goes out, so the question is asked for this
    // session's account.
    client->SetCurrentAccount(m_account.data());
    co_return co_await client->RequestValidation(stamp);
}

QCoro::Task<rValidation> AskValidation(QCoro::Task<QByteArray> request)
{
    rValidation outcome;
    try {
        outcome.Reply = co_await std::move(request);
        outcome.Answered = true;
    } catch (const ERequestTooLong &) {
        outcome.Answered = true;
        outcome.Reply.clear();
    } catch (const kv::EAbort &) {
        // An abort is passed on, so a cancelled scan is not mistaken for a silent server.
        throw;
    } catch (const std::exception &e) {
        // Answered stays false, and the error text is kept for the log line SupplyValidation
        // writes.
        outcome.Reply = e.what();
    }
    co_return outcome;
}

// Without the client, the settings file's defaults.
static rSessionSettings SettingsOf(const TSessionHost *client)
{
    // Read afresh for each question, so a setting the user changes during the scan takes effect
    // from the next message.
    return client ? client->SessionSettings() : rSessionSettings();
}

TMsgHandling TClientClassifyEnvironment::MsgHandlingItem() const
{
    return SettingsOf(host()).MsgHandlingItem;
}

TResponseMessages TClientClassifyEnvironment::ResponseMsgsItem() const
{
    return SettingsOf(host()).ResponseMsgsItem;
}

int TClientClassifyEnvironment::HoldDays() const
{
    return SettingsOf(host()).HoldDays;
}

bool TClientClassifyEnvironment::NoDeleteBounce() const
{
    return SettingsOf(host()).NoDeleteBounce;
}

QByteArray TClientClassifyEnvironment::AccountAddress() const
{
    return m_account ? m_account->EMailAddress.toLatin1() : QByteArray();
}

int TClientClassifyEnvironment::AccountSerial() const
{
    return m_account ? m_account->Serial : 0;
}

void TClientClassifyEnvironment::Log(const QString &line)
{
    if (m_hooks.Log)
        m_hooks.Log(line);
}

bool TClientClassifyEnvironment::LogWanted() const
{
    // Without a LogWanted hook every line is logged.
    return !m_hooks.LogWanted || m_hooks.LogWanted();
}

void TClientClassifyEnvironment::AnswerEnded()
{
    if (m_hooks.AnswerEnded)
        m_hooks.AnswerEnded();
}

void TClientClassifyEnvironment::EndLocalCommands()
{
    if (m_hooks.EndLocalCommands)
        m_hooks.EndLocalCommands();
}

bool SplitStampHeader(const QByteArray &header, QByteArray &name, QByteArray &value)
{
    // The stamp headers are named exactly, letter case included.
    name = TextBefore(header, ':');
    // The name is everything before the first ':'; the value is everything after it, trimmed.
    if (name != StampHeader && name != ReturnPostHeader)
        return false;
    value = TrimText(TextAfter(header, ':'));
    return true;
}

void TStampScanner::Line(const QByteArray &line, QByteArrayList &stamps)
{
    if (m_at == At::Over)
        return;
    // The first line is the status line: anything but "+OK" ends the answer and marks it failed.
    if (m_at == At::Status) {
        m_failed = !beginsWith(line, "+OK");
        m_at = m_failed ? At::Over : At::Headers;
        return;
    }
    // "." ends the answer in any state, so a last header still being unfolded is completed first.
    if (line == ".") {
        flush(stamps);
        m_at = At::Over;
        return;
    }
    if (m_at == At::Body)
        return;
    // A leading ".." is the POP dot-stuffing of a line that starts with ".", so one dot is
    // removed.
    const QByteArray text = line.startsWith("..") ? line.mid(1) : line;
    if (!m_header.isEmpty() && isContinuation(text)) {
        m_header += text;
        return;
    }
    // Any line that is not a continuation completes the header before it; the empty line then
    // starts the body, where stamps are no longer looked for.
    flush(stamps);
    if (text.isEmpty())
        m_at = At::Body;
    else
        m_header = text;
}

void TStampScanner::flush(QByteArrayList &stamps)
{
    QByteArray name;
    QByteArray value;
    // Only the two stamp headers add a value, one for each completed header.
    if (!m_header.isEmpty() && SplitStampHeader(m_header, name, value))
        stamps.append(value);
    m_header.clear();
}

// ---------------------------------------------------------------------------

TClassifier::TClassifier(TMessageList &list, TSentlist &ledger, TStampCache &stamps, TSaveStringList &challengeList,
                         TClassifyEnvironment &env)
    : m_list(list)
    , m_ledger(ledger)
    , m_stamps(stamps)
    , m_challengeList(challengeList)
    , m_env(env)
{
}

void TClassifier::BeginMessage(qsizetype slot)
{
    // Only state that belongs to one message is cleared; the validation outcomes and the
    // silent-server flag belong to the whole scan and are kept.
    CurrentSender.clear();
    CurrentSubject.clear();
    ChallengeEntry.clear();
    SubjectSeen = AddressSeen = StampAccepted = HeadersEnded = BounceFound = ReturnPostage = Decided = false;
    m_list.CurrentIndex = qint32(slot);
    m_answer = Answer::Status;
    m_header.clear();
    m_pendingStamp.clear();
    m_refeed = false;
}

rMessage *TClassifier::record()
{
    return &m_list.Slot(m_list.CurrentIndex);
}

void TClassifier::accept(rMessage &message)
{
    // Accepted once: a second stamp or test must not hand out a new number.
    if (message.ClientNumber == 0)
        m_list.Accept(message);
}

void TClassifier::markForDeletion(rMessage &message)
{
    // Every deletion mark goes through MayDeleteOnServer, so "Bypass" and unchecked stamps block
    // all of them.
    if (MayDeleteOnServer(message, m_env.MsgHandlingItem()))
        message.DeleteMark = true;
}

bool TClassifier::TopLine(const QByteArray &line)
{
    // std::exchange reads and clears the flag together: a line fed again is logged only once, and
    // the QString is built only when the log wants it.
    const bool refed = std::exchange(m_refeed, false);
    if (!refed && m_env.LogWanted())
        m_env.Log(QString::fromLatin1(line));
    if (m_answer == Answer::Over)
        return true;
    if (m_answer == Answer::Status) {
        // On an error status the session's own command list ends, and the slot keeps whatever it
        // held.
        if (!beginsWith(line, "+OK")) {
            // No record for a message the server would not show.
            m_answer = Answer::Over;
            m_env.EndLocalCommands();
            return true;
        }
        const qsizetype slot = m_list.CurrentIndex;
        // A fresh record replaces the slot's contents. It starts as 'B', with the size from the
        // slot's LIST line and the slot's UID.
        rMessage fresh;
        fresh.Size = ListLineSize(m_list.Lines.value(slot));
        fresh.Class = 'B';
        fresh.UID = m_list.UidOf(slot);
        ++m_list.MessageCount;
        m_list.Slot(slot) = fresh;
        m_answer = Answer::Lines;
        return true;
    }
    const QByteArray text = line.startsWith("..") ? line.mid(1) : line;
    // "." is never unfolded, and once the headers have ended no line is.
    if (line != "." && !HeadersEnded && !m_header.isEmpty() && isContinuation(text)) {
        m_header += text;
        return true;
    }
    // While a stamp awaits validation the header stays pending and the line is left untaken. When
    // the caller feeds the line again it reaches this point once more and the header is acted on
    // with the outcome now known.
    if (!flushHeader()) {
        m_refeed = true;
        return false;
    }
    if (line == ".") {
        m_answer = Answer::Over;
        m_env.AnswerEnded();
        return true;
    }
    // A message decided with both From and Subject seen skips the rest of its answer, the empty
    // line included, so endHeaders never runs for a stamp-accepted message.
    if (Decided && SubjectSeen && AddressSeen)
        return true;
    if (HeadersEnded)
        bodyLine(text);
    else if (text.isEmpty())
        endHeaders();
    else
        m_header = text;
    return true;
}

bool TClassifier::flushHeader()
{
    if (m_header.isEmpty())
        return true;
    if (!takeHeader(m_header))
        return false;
    m_header.clear();
    return true;
}

bool TClassifier::takeHeader(const QByteArray &header)
{
    if (beginsWith(header, "Subject:")) {
        ParseSubject(header);
    } else if (beginsWith(header, "From:")) {
        ParseFrom(header);
    } else if (!StampAccepted && beginsWith(header, "x-Failed-Recipients") && m_env.ResponseMsgsItem() == rmChallenge) {
        if (CheckBouncedChallenge(LowerTrimmed(TextAfter(header, ' '))))
            Decided = true;
    } else {
        QByteArray name;
        QByteArray value;
        if (SplitStampHeader(header, name, value))
            return takeStampHeader(name, value);
    }
    return true;
}

bool TClassifier::takeStampHeader(const QByteArray &name, const QByteArray &value)
{
    const TStampResult result = ValidateStamp(value);
    // Returning before anything changes lets the same header be taken again later.
    if (result == srPending)
        return false;
    rMessage &message = *record();
    if (result == srNoAnswer) {
        message.StampUnchecked = true;
        // Nothing is marked before the stamp is checked: a mark would settle
        // the record and let the next session delete it unchecked.
        message.DeleteMark = false;
        return true;
    }
    // A refused stamp changes nothing, so the record keeps its default 'B' unless later headers
    // decide it.
    if (result != srValid && result != srCommercial)
        return true;
    if (name == ReturnPostHeader) {
        // Return postage is not accepted here; because StampAccepted stays false,
        // ClassifyUnstamped deals with it at the end of the headers.
        ReturnPostage = true;
        message.Class = 'R';
        return true;
    }
    accept(message);
    message.Class = result == srCommercial ? 'C' : 'G';
    // A confirmed stamp settles the message whatever another header left.
    message.StampUnchecked = false;
    Decided = StampAccepted = true;
    return true;
}

void TClassifier::endHeaders()
{
    const qsizetype slot = m_list.CurrentIndex;
    // ClassifyUnstamped comes first because it may accept a whitelisted sender or mark the record,
    // which stops QueueChallenge from challenging it.
    ClassifyUnstamped(slot);
    QueueChallenge(slot);
    HeadersEnded = true;
    // The flags are left unset so that TopLine keeps passing body lines on to bodyLine in search
    // of the bounced address.
    if (BounceFound)
        return;
    // A message with no From address is marked for deletion.
    if (!AddressSeen)
        markForDeletion(*record());
    AddressSeen = SubjectSeen = Decided = true;
}

void TClassifier::bodyLine(const QByteArray &line)
{
    if (!BounceFound || !line.contains('@'))
        return;
    // Once the bounced address is matched, the search stops; the record was reclassified by
    // CheckBouncedChallenge.
    if (CheckBouncedChallenge(BouncedAddress(line))) {
        Decided = true;
        BounceFound = false;
    }
}

void TClassifier::ParseFrom(const QByteArray &header)
{
    CurrentSender.clear();
    const QByteArray value = HeaderAddress(TextAfter(header, ':'));
    // A longer address cannot be real, and cut it would be another one, which
    // the whitelist could match or a challenge go to.
    if (value.contains('@') && value.size() <= MaxAddressBytes) {
        // Built a character at a time: copied to its size, as it is kept.
        CurrentSender = QByteArrayView(value).toByteArray();
        AddressSeen = true;
    } else {
        // AddressSeen stays false, so endHeaders marks the message for deletion.
        CurrentSender = NoAddress;
    }
    record()->Sender = CurrentSender;
}

void TClassifier::ParseSubject(const QByteArray &header)
{
    // The text after the first blank, for example "Subject: Hi there" gives "Hi there", bounded by
    // KeptSubject.
    CurrentSubject = KeptSubject(TextAfter(header, ' '));
    record()->Subject = CurrentSubject;
    SubjectSeen = true;
}

TStampResult TClassifier::ValidateStamp(const QByteArray &stamp)
{
    // A stamp first answered "CS" is cached too and counts as valid since.
    if (m_stamps.Lookup(stamp))
        return srValid;
    if (stamp.isEmpty())
        return srRefused;
    if (m_serverSilent)
        return srNoAnswer;
    // No outcome yet: the stamp is remembered for PendingStamp and the caller must supply one.
    const auto given = m_validations.constFind(stamp);
    if (given == m_validations.constEnd()) {
        m_pendingStamp = stamp;
        return srPending;
    }
    const rValidation outcome = *given;
    // Each outcome is used once; a refused stamp met again in the scan is asked about again, while
    // accepted ones are found in the cache.
    m_validations.erase(given);
    if (!outcome.Answered)
        return srNoAnswer;
    if (outcome.Reply == "OK") {
        m_stamps.AddStamp(stamp);
        return srValid;
    }
    if (outcome.Reply == "CS") {
        m_stamps.AddStamp(stamp);
        return srCommercial;
    }
    return srRefused;
}

void TClassifier::SupplyValidation(const QByteArray &stamp, const rValidation &outcome)
{
    // Only the stamp being waited for clears the pending value; an outcome for another stamp is
    // simply stored.
    if (stamp == m_pendingStamp)
        m_pendingStamp.clear();
    if (!outcome.Answered) {
        m_env.Log(QStringLiteral("VALIDATE: no answer: ") + QString::fromUtf8(outcome.Reply)
                  + QStringLiteral("; the scan's other stamps are not asked about"));
        m_serverSilent = true;
    }
    m_validations.insert(stamp, outcome);
}

void TClassifier::ClassifyUnstamped(qsizetype slot)
{
    // A return-postage stamp does not set StampAccepted, so it still goes through the checks
    // below.
    if (StampAccepted && !ReturnPostage)
        return;
    DetectBounce();
    rMessage &message = m_list.Slot(slot);
    // A whitelisted sender's return postage is marked for deletion; any other message from such a
    // sender is accepted as 'W'.
    if (m_env.IsWhitelisted(CurrentSender)) {
        if (ReturnPostage) {
            markForDeletion(message);
        } else {
            message.Class = 'W';
            accept(message);
            StampAccepted = true;
        }
        Decided = true;
        return;
    }
    const QByteArray address = LowerTrimmed(CurrentSender);
    // The deletion mark does not end the method: return postage and the ledger tests below still
    // run for such a message.
    if (address.isEmpty() || address == "noaddress")
        markForDeletion(message);
    if (ReturnPostage) {
        // Return postage from a sender in the ledger answers a challenge; from anyone else it is
        // accepted with class 'R'.
        if (m_ledger.Contains(address)) {
            // The answer to a challenge has done its work.
            m_env.AddToWhitelist(address);
            m_ledger.RemoveEntry(address);
            markForDeletion(message);
        } else {
            accept(message);
        }
    } else if (message.StampUnchecked) {
        // Its stamp may yet be good: the sender's ledger line stays as it is.
        message.Class = ClassForUnknown();
    } else if (m_ledger.AgeInDays(address) > m_env.HoldDays()) {
        markForDeletion(message);
        m_ledger.RemoveEntry(address);
    } else {
        message.Class = ClassForUnknown();
    }
}

void TClassifier::QueueChallenge(qsizetype slot)
{
    // A record marked for deletion counts as a bounce in DetectBounce, so a message that
    // ClassifyUnstamped marked gets no challenge.
    if (StampAccepted || ReturnPostage || DetectBounce() || m_ledger.Contains(CurrentSender))
        return;
    rMessage &message = m_list.Slot(slot);
    const QByteArray own = TrimText(m_env.AccountAddress());
    if (!own.isEmpty() && CompareText(CurrentSender, own) == 0) {
        message.Class = 'S';
        markForDeletion(message);
    } else if (CurrentSender.contains('=')) {
        // List and forwarding services send from such addresses: held, never
        // challenged, never deleted.
        message.Class = 'S';
        return;
    } else {
        message.Class = ClassForUnknown();
    }
    // A stamp that got no answer is no refusal: the sender is neither
    // challenged nor recruited nor recorded until the next check settles it.
    if (message.StampUnchecked)
        return;
    ChallengeEntry = challengeEntry(CurrentSender, CurrentSubject);
    m_challengeList.add(ChallengeEntry);
}

char TClassifier::ClassForUnknown() const
{
    // "Show all" and "Bypass" leave unknown senders as 'B'. Otherwise both "no response" and
    // "challenge" give 'A', recruitment gives 'a', and "none" gives 'B'.
    const TMsgHandling handling = m_env.MsgHandlingItem();
    if (handling == mhShowAll || handling == mhBypass)
        return 'B';
    switch (m_env.ResponseMsgsItem()) {
    case rmNoResponse: return 'A';
    case rmRecruitment: return 'a';
    case rmChallenge: return 'A';
    case rmNone: break;
    }
    return 'B';
}

bool TClassifier::DetectBounce()
{
    // Both a real sender and a subject are needed before a message can be called a report.
    if (CurrentSender.isEmpty() || CurrentSender == NoAddress || CurrentSubject.isEmpty())
        return false;
    rMessage &message = *record();
    // An existing mark returns true without changes, which stops QueueChallenge.
    if (message.DeleteMark)
        return true;
    if (!isReportSubject(CurrentSubject) && !isReportSender(CurrentSender, CurrentSubject))
        return false;
    BounceFound = true;
    accept(message);
    message.Class = 'I';
    return true;
}

bool TClassifier::CheckBouncedChallenge(const QByteArray &address)
{
    // Only senders in the ledger were challenged, so only their bounces are acted on.
    if (!m_ledger.Contains(address))
        return false;
    // With NoDeleteBounce the ledger entry stays and every record from the address becomes 'B';
    // otherwise the ledger marks the entry and queues its deletion.
    if (m_env.NoDeleteBounce())
        MarkSenderBad(address);
    else
        m_ledger.MarkAndQueueDelete(address);
    rMessage &report = *record();
    markForDeletion(report);
    report.Class = 'I';
    // The report is withdrawn from the mail program again: an accepted report loses its number and
    // the visible count drops by one.
    if (report.ClientNumber != 0) {
        report.ClientNumber = 0;
        --m_list.VisibleCount;
    }
    return true;
}

void TClassifier::MarkSenderBad(const QByteArray &address)
{
    for (qsizetype i = 0; i < m_list.MessageArray.size(); ++i) {
        // Reading through a const view keeps the shared list from being detached for records that
        // are left unchanged.
        const rMessage &message = std::as_const(m_list.MessageArray).at(i);
        if (message.Class != 'B' && CompareText(message.Sender, address) == 0)
            m_list.MessageArray[i].Class = 'B';
    }
}

void TClassifier::ApplyPreviewDecisions()
{
    // A ledger that fails to load is logged, and the pass goes on.
    if (!m_ledger.LoadAndExpire(m_env.AccountSerial()))
        m_env.Log(m_ledger.LastError());
    {
        // One index of the challenge list for the whole pass, and one sort
        // at its end; one test of the whitelist file.
        indexChallenges();
        // The guard rebuilds the challenge list when the block ends, even by an exception. Since
        // the index exists throughout, ReconcileChallengeList neither builds nor settles one of
        // its own for each slot.
        auto settle = qScopeGuard([this] { settleChallenges(); });
        const TWhitelistPass pass(m_env);
        for (qsizetype slot = 0; slot < m_list.MessageArray.size(); ++slot) {
            // A forced record keeps its 'F', so ConfirmWhitelisted, which handles only 'W', leaves
            // it alone.
            if (m_list.MessageArray.at(slot).Class == 'F')
                ForceAccept(slot);
            ConfirmWhitelisted(slot);
            ReconcileChallengeList(slot);
        }
    }
    m_ledger.SaveIfChanged();
}

void TClassifier::ForceAccept(qsizetype slot)
{
    rMessage &message = m_list.MessageArray[slot];
    // The sender leaves both the ledger and its delete queue, and the deletion mark is cleared
    // before acceptance; Recount then brings the list's counts up to date.
    m_ledger.RemoveEntry(message.Sender);
    m_ledger.RemoveFromToDelete(message.Sender);
    message.DeleteMark = false;
    accept(message);
    m_list.Recount();
}

void TClassifier::ConfirmWhitelisted(qsizetype slot)
{
    // Looked at before it is changed (see TMessageList::MessageArray). Only
    // a held record: "Add to whitelist" in the preview window confirms the
    // sender once, and the record is accepted by that. An accepted 'W' (also
    // one whitelisted at an ordinary check) leaves the list to the user, so
    // an entry deleted in Replyward stays deleted.
    const rMessage &seen = std::as_const(m_list.MessageArray).at(slot);
    // Only a held, unmarked 'W' record whose sender is not yet whitelisted is confirmed.
    if (seen.Class != 'W' || seen.ClientNumber != 0 || seen.DeleteMark || m_env.IsWhitelisted(seen.Sender))
        return;
    rMessage &message = m_list.MessageArray[slot];
    // "NOADDRESS" or an empty sender would whitelist every message without
    // an address.
    if (message.Sender.contains('@')) {
        m_env.AddToWhitelist(message.Sender);
        m_ledger.RemoveEntry(message.Sender);
    }
    accept(message);
}

void TClassifier::ReconcileChallengeList(qsizetype slot)
{
    // Called outside ApplyPreviewDecisions, it builds its own index and settles it before
    // returning.
    const bool alone = !m_challengeIndex;
    if (alone)
        indexChallenges();
    const rMessage &message = m_list.MessageArray.at(slot);
    // A class the scan gave while the stamp was unchecked decides nothing,
    // neither for the sender's entries nor against them.
    if (IsProvisional(message)) {
        if (alone)
            settleChallenges();
        return;
    }
    // Each call removes or adds at most one entry. A sender with two entries whose record is now
    // 'G' loses only the first, and a challenged sender who already has an entry gets no second
    // one.
    const bool challenged = message.Class == 'A' || message.Class == 'a';
    // The sender's entries, first in list order first; a sender without any
    // is entered only when challenged.
    auto &byAddress = m_challengeIndex->byAddress;
    const QByteArray key = FoldCase(message.Sender);
    auto entries = byAddress.find(key);
    if (!challenged && entries != byAddress.end() && !entries->isEmpty()) {
        entries->removeFirst();
        m_challengeIndex->changed = true;
    } else if (challenged && (entries == byAddress.end() || entries->isEmpty())) {
        byAddress[key].append(challengeEntry(message.Sender, message.Subject));
        m_challengeIndex->changed = true;
    }
    if (alone)
        settleChallenges();
}

void TClassifier::indexChallenges()
{
    // emplace replaces any index left from before.
    m_challengeIndex.emplace();
    m_challengeIndex->byAddress.reserve(m_challengeList.count());
    for (const QByteArray &entry : m_challengeList.lines())
        m_challengeIndex->byAddress[FoldCase(entryAddress(entry))].append(entry);
}

void TClassifier::settleChallenges()
{
    // An unchanged index leaves the list untouched. A changed one replaces it with every group's
    // entries, each group in its own order.
    if (m_challengeIndex && m_challengeIndex->changed) {
        QByteArrayList entries;
        entries.reserve(m_challengeList.count() + 1);
        for (const QByteArrayList &group : std::as_const(m_challengeIndex->byAddress))
            entries += group;
        m_challengeList.setLines(std::move(entries));
    }
    m_challengeIndex.reset();
}

void TClassifier::ApplyWhitelist()
{
    const TWhitelistPass pass(m_env);
    // Changed only when accepted (see TMessageList::MessageArray).
    for (qsizetype i = 0; i < m_list.MessageArray.size(); ++i) {
        const rMessage &seen = std::as_const(m_list.MessageArray).at(i);
        // Accepted records, return postage ('R'), records without a sender and senders not on the
        // whitelist are skipped.
        if (seen.ClientNumber != 0 || seen.Class == 'R' || seen.Sender.isEmpty() || !m_env.IsWhitelisted(seen.Sender))
            continue;
        rMessage &message = m_list.MessageArray[i];
        accept(message);
        message.Class = 'W';
        m_ledger.RemoveEntry(message.Sender);
    }
}
