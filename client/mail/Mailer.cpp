#include "Mailer.h"

#include "Dialogs.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "Files.h"
#include "IniFile.h"
#include "JXUtil.h"
#include "MailMessage.h"
#include "ReturnPostage.h"
#include "Sentlist.h"
#include "SmtpTransport.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <exception>

namespace {

constexpr int MaxPerBatch = 50;
constexpr qsizetype MaxAddressLength = 50;

const QString SectionFile = QStringLiteral("File");
const QString SectionServer = QStringLiteral("Server");
// A scramble that holds a line end or NUL cannot stand in an INI line as it
// is; it is stored in hex behind this marker, which no scramble of a typed
// (ASCII) password can begin with.
const QByteArray HexMarker = "=HEX:";

const QString FailureMessage = QStringLiteral(
    "Unable to Send Recruitment or Challenge messages.\r\nCheck Outgoing Server Authentication Settings.");
const QString NoLoginMessage
    = QStringLiteral("Username && password not yet captured this session. \r\nDo a Preview or Download email first. "
                     "\r\n\r\nOr to use manual authentication settings click the \r\n")
    + QLatin1Char('"') + QStringLiteral("Load or Modify Recruitment Message") + QLatin1Char('"')
    + QStringLiteral(" button.");
// %1: how the mail program logs in.
const QString UnreadableLoginMessage
    = QStringLiteral("Your mail program logs in with %1, which gives Kestrelvane no password, so challenge and "
                     "recruitment mail cannot use the account's own login.\r\n\r\nTo send it, give the outgoing "
                     "server's login with the ")
    + QLatin1Char('"') + QStringLiteral("Load or Modify Recruitment Message") + QLatin1Char('"')
    + QStringLiteral(" button, or let your mail program log in with a normal password.");
// Recruit.Ini: the day the missing login was last shown on screen.
const QString NoLoginShownKey = QStringLiteral("NoLoginShown");

// The outgoing servers the user has been told offer no STARTTLS, in this run
// of the client: told once, not at every batch, and told again only when a
// batch has got through to the server in between.
QSet<QString> &serversToldNoTls()
{
    static QSet<QString> servers;
    return servers;
}

// Message boxes show "&&" as one "&" (captions of controls do so by themselves).
QString shown(const QString &text)
{
    return QString(text).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

bool beginsWith(const QByteArray &text, const char *phrase)
{
    const QByteArray p(phrase);
    return text.size() >= p.size() && CompareText(text.left(p.size()), p) == 0;
}

QByteArray storedPassword(const QByteArray &password)
{
    const QByteArray scrambled = ScramblePassword(password);
    if (scrambled.contains('\r') || scrambled.contains('\n') || scrambled.contains('\0'))
        return HexMarker + scrambled.toHex();
    return scrambled;
}

QByteArray passwordFromStore(const QByteArray &stored)
{
    if (stored.startsWith(HexMarker))
        return UnscramblePassword(QByteArray::fromHex(stored.mid(HexMarker.size())));
    return UnscramblePassword(stored);
}

// The text as the editor window keeps it (line ends as LF, a no-break
// space as a blank), so that a batch without the window sends the bytes the
// window would.
QString EditorText(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    for (QChar &c : text) {
        if (c == QLatin1Char('\r') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char('\n');
        else if (c == QChar::Nbsp)
            c = QLatin1Char(' ');
    }
    return text;
}

struct rEntry
{
    QByteArray name;
    QByteArray address;
    QByteArray subject;
};

rEntry parseEntry(const QByteArray &entry)
{
    rEntry result;
    const qsizetype open = entry.indexOf('<');
    if (open < 0) {
        result.name = entry;
        return result;
    }
    result.name = entry.left(open);
    const qsizetype close = entry.indexOf('>', open + 1);
    const QByteArray inside = close < 0 ? entry.mid(open + 1) : entry.mid(open + 1, close - open - 1);
    result.address = TrimText(RemoveChars(inside, ",")).trimmed();
    result.subject = close < 0 ? QByteArray() : entry.mid(close + 1);
    // Nothing of the held mail may add a header line.
    result.address = HeaderSafe(result.address);
    result.subject = HeaderSafe(result.subject);
    return result;
}

} // namespace

TMailer::TMailer(rRecruiterSetup setup) : m_setup(std::move(setup))
{
    FAppDir = m_setup.AppDir;
    FSmtpHost = m_setup.SmtpHost;
    FPort = m_setup.Port;
    FMessageFile = m_setup.MessageFile;
    FHoldDays = m_setup.HoldDays;
}

TMailer::~TMailer() = default;

void TMailer::Create()
{
    LoadRecruitSettings();
    QString error;
    // A missing file leaves the message empty, so the user can write one.
    LoadMessageFile(&error);
    ReadEdits();
    Settings.Format = m_setup.Format == 0 ? 0 : 1;
    if (View)
        View->ShowSettings(Settings);
}

// What the user has typed in the editor counts from here on.
void TMailer::ReadEdits()
{
    if (View)
        View->ReadEdits(&Settings, &Message);
}

void TMailer::ShowMessage(bool fromFile)
{
    if (View)
        View->ShowMessage(Message, fromFile);
}

void TMailer::Log(const QString &line) const
{
    if (m_setup.Log)
        m_setup.Log(QStringLiteral("Mailer: ") + line);
}

QString TMailer::MessagePath() const
{
    return QDir(FAppDir).absoluteFilePath(FMessageFile);
}

void TMailer::LoadRecruitSettings()
{
    kv::IniFile ini(FAppDir + QLatin1Char('/') + kv::files::RecruitIni);
    FMessageFile = ini.readString(SectionFile, QStringLiteral("File"), FMessageFile);
    Settings.Format = ini.readInteger(SectionFile, QStringLiteral("Format"), 1) == 0 ? 0 : 1;
    const int authenticate = ini.readInteger(SectionServer, QStringLiteral("Authenticate"), 1);
    Settings.Authenticate = authenticate >= 0 && authenticate <= 2 ? authenticate : 1;
    Settings.ServerName = ini.readString(SectionServer, QStringLiteral("Name"));
    Settings.UserName = ini.readString(SectionServer, QStringLiteral("UserName"));
    Settings.Password = QString::fromLatin1(
        passwordFromStore(ini.readString(SectionServer, QStringLiteral("Password")).toLatin1()));
    if (View)
        View->ShowSettings(Settings);
}

void TMailer::SaveRecruitSettings()
{
    const QString path = FAppDir + QLatin1Char('/') + kv::files::RecruitIni;
    // The file holds a password: only its owner may read it. A new file is
    // made so by the write itself, and the writes keep its mode.
    const QFileDevice::Permissions ownerOnly = kv::OwnerOnlyFile;
    if (QFile::exists(path))
        QFile::setPermissions(path, ownerOnly);
    ReadEdits();
    kv::IniFile ini(path);
    kv::IniFile::Batch batch(ini);
    ini.writeString(SectionFile, QStringLiteral("File"), FMessageFile);
    ini.writeInteger(SectionFile, QStringLiteral("Format"), Settings.Format);
    ini.writeInteger(SectionServer, QStringLiteral("Authenticate"), Settings.Authenticate);
    ini.writeString(SectionServer, QStringLiteral("Name"), Settings.ServerName);
    ini.writeString(SectionServer, QStringLiteral("UserName"), Settings.UserName);
    ini.writeString(SectionServer, QStringLiteral("Password"),
                    QString::fromLatin1(storedPassword(Settings.Password.toLatin1())));
    batch.commit();
    QFile::setPermissions(path, ownerOnly);
}

bool TMailer::LoadMessageFile(QString *error)
{
    QFile file(MessagePath());
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open file \"") + QDir::toNativeSeparators(file.fileName())
            + QStringLiteral("\". ") + file.errorString();
        return false;
    }
    Message = EditorText(MailText(file.readAll()));
    ShowMessage(true);
    return true;
}

// ------------------------------------------------------------------ sending

bool TMailer::IsMailableAddress(const QByteArray &address)
{
    return address.count('@') == 1 && address.size() <= MaxAddressLength && !address.contains('\r')
        && !address.contains('\n') && !address.contains('[') && !address.contains(']') && !address.contains('\0')
        && !address.contains('=') && !address.startsWith('@') && !address.endsWith('@')
        && !beginsWith(address, "Postmaster") && !beginsWith(address, "Mailer-Daemon");
}

QCoro::Task<bool> TMailer::ConnectSmtp(QString *error)
{
    rSmtpServer server;
    server.Host = FSmtpHost;
    server.Port = FPort;
    server.ImplicitTls = m_setup.ImplicitTls;
    server.RequireTls = m_setup.RequireTls;
    ReadEdits();
    switch (Settings.Authenticate) {
    case 1: {
        const qsizetype open = FCredentials.indexOf('<');
        const qsizetype close = FCredentials.indexOf('>', open + 1);
        // A user name alone is no login either (a password the server
        // refused, or none given yet).
        if (open < 0 || close < 0 || close + 1 >= FCredentials.size()) {
            ShowNoLoginNotice();
            *error = QStringLiteral("no login captured this session");
            if (!m_setup.UnreadableLogin.isEmpty())
                *error += QStringLiteral(": the mail program logs in with %1, which the client cannot read")
                              .arg(m_setup.UnreadableLogin);
            co_return false;
        }
        server.Authenticate = true;
        server.UserName = FCredentials.mid(open + 1, close - open - 1);
        server.Password = FCredentials.mid(close + 1);
        break;
    }
    case 2:
        server.Authenticate = true;
        server.Host = Settings.ServerName.trimmed();
        server.UserName = Settings.UserName.toUtf8();
        server.Password = Settings.Password.toUtf8();
        break;
    default:
        break;
    }
    if (server.Host.isEmpty()) {
        *error = QStringLiteral("no outgoing server is set");
        co_return false;
    }
    m_transport = std::make_unique<TSmtpTransport>(server);
    Log(QStringLiteral("connecting to ") + server.Host + QLatin1Char(':') + QString::number(server.Port)
        + (server.Authenticate ? QStringLiteral(" with login") : QString()));
    const rSmtpResult result = co_await m_transport->Connect();
    const QString serverName = server.Host + QLatin1Char(':') + QString::number(server.Port);
    if (!result.Ok()) {
        *error = serverName + QStringLiteral(": ") + result.Error;
        m_transport.reset();
        if (result.Kind == rSmtpResult::srNoEncryption && !serversToldNoTls().contains(serverName)) {
            serversToldNoTls().insert(serverName);
            kv::dialogs().showMessage(QStringLiteral("Unable to Send Recruitment or Challenge messages.\r\n")
                                      + QStringLiteral("The outgoing server ") + server.Host
                                      + QStringLiteral(" offers no encryption (STARTTLS), and the password is never "
                                                       "sent unencrypted."));
        }
        co_return false;
    }
    serversToldNoTls().remove(serverName);
    co_return true;
}

void TMailer::ShowNoLoginNotice()
{
    const QString text = m_setup.UnreadableLogin.isEmpty() ? shown(NoLoginMessage)
                                                           : UnreadableLoginMessage.arg(m_setup.UnreadableLogin);
    if (m_batch) {
        kv::IniFile ini(FAppDir + QLatin1Char('/') + kv::files::RecruitIni);
        const int today = TodayDayNumber();
        if (ini.readInteger(SectionServer, NoLoginShownKey, 0) == today)
            return;
        ini.writeInteger(SectionServer, NoLoginShownKey, today);
    }
    kv::dialogs().showMessage(text);
}

QCoro::Task<> TMailer::DisconnectSmtp()
{
    if (!m_transport)
        co_return;
    co_await m_transport->Disconnect();
    m_transport.reset();
}

QCoro::Task<TMailer::tSendResult> TMailer::SendMessageTo(QByteArray fromAddress, QByteArray toAddress,
                                                               QByteArray subject)
{
    // Never about a delivery report or one of our own mails, never from a
    // mailer daemon.
    if (toAddress.isEmpty() || beginsWith(subject, "Mail Delivery Failed") || beginsWith(subject, "[Kestrelvane]")
        || beginsWith(subject, "Delivery Status Notification") || beginsWith(fromAddress, "Postmaster")
        || beginsWith(fromAddress, "Mailer-Daemon")) {
        Log(QStringLiteral("not mailed: ") + QString::fromLatin1(toAddress));
        co_return srRefused;
    }
    // An address no mail can or should go to is recorded as if mailed, so
    // that its held mail expires like any other.
    if (!IsMailableAddress(toAddress)) {
        Log(QStringLiteral("not mailed, recorded: ") + QString::fromLatin1(toAddress));
        co_return srUnmailable;
    }
    if (!m_transport)
        co_return srLost;
    rMailMessage message;
    message.From = fromAddress;
    message.To = toAddress;
    message.Subject = QStringLiteral("[Kestrelvane] ") + MailText(subject);
    ReadEdits();
    message.Body = Message;
    message.Html = m_sendHtml || Settings.Format == 1;
    // Arguments of an awaited call are kept in named objects: temporaries
    // there are not safe with every compiler.
    const QByteArray sender = HeaderSafe(fromAddress);
    const QByteArray text = BuildMailMessage(message);
    auto sending = m_transport->Send(sender, toAddress, text);
    const rSmtpResult result = co_await std::move(sending);
    if (result.Ok()) {
        Log(QStringLiteral("mailed ") + QString::fromLatin1(toAddress));
        co_return srSent;
    }
    Log(QStringLiteral("not sent to ") + QString::fromLatin1(toAddress) + QStringLiteral(": ") + result.Error);
    co_return result.Kind == rSmtpResult::srRefused ? srFailed : srLost;
}

QCoro::Task<rBatchResult> TMailer::SendBatch(QByteArrayList list, QByteArray ownAddress, int mode,
                                                QByteArray credentials, int serial)
{
    rBatchResult result;
    FCredentials = credentials;
    m_batch = true;
    TSentlist ledger = m_setup.Ledger ? TSentlist(m_setup.Ledger, FHoldDays) : TSentlist(FAppDir, FHoldDays);
    ledger.LoadAndExpire(serial);
    std::unique_ptr<TBatchProgress> progress;
    std::exception_ptr failure;
    QString problem;
    bool messageMissing = false;
    const QByteArray today = QByteArray::number(TodayDayNumber());

    try {
        if (mode == mmRecruitment) {
            QString error;
            if (!LoadMessageFile(&error)) {
                problem = QStringLiteral("The recruitment message cannot be read: ") + error;
                messageMissing = true;
            }
        }
        // Record-only mode mails nobody and needs no server.
        if (problem.isEmpty() && mode != mmRecordOnly) {
            QString error;
            if (co_await ConnectSmtp(&error))
                result.Connected = true;
            else
                problem = QStringLiteral("No connection to the outgoing server: ") + error;
        }
        if (problem.isEmpty()) {
            m_sendHtml = mode == mmChallenge;
            if (list.size() > 9 && m_setup.Progress)
                progress = m_setup.Progress(int(list.size()));
            int failures = 0;
            int mailed = 0;
            for (qsizetype i = 0; i < list.size(); ++i) {
                const rEntry entry = parseEntry(list.at(i));
                if (beginsWith(entry.name, "Mail Delivery System") || beginsWith(entry.name, "Mail Delivery Subsystem")) {
                    ++result.Skipped;
                    continue;
                }
                if (entry.address.isEmpty() || CompareText(entry.address, ownAddress) == 0) {
                    ++result.Skipped;
                    continue;
                }
                bool endBatch = false;
                if (ledger.Contains(entry.address)) {
                    ++result.Skipped;
                } else if (mode == mmRecordOnly) {
                    ledger.AddEntry(entry.address, today, entry.subject);
                    ++result.Recorded;
                } else {
                    if (mode == mmChallenge) {
                        Message = EditorText(TReturnPostage::BuildChallengeHtml(
                            MailText(entry.subject), MailText(entry.address), MailText(ownAddress), FHoldDays));
                        ShowMessage(false);
                    }
                    const tSendResult sent = co_await SendMessageTo(ownAddress, entry.address, entry.subject);
                    if (sent == srSent) {
                        ledger.AddEntry(entry.address, today, entry.subject);
                        ++result.Mailed;
                        ++result.Recorded;
                        ++mailed;
                        // Kept before the next mail goes out: a crash costs
                        // at most the one mail in flight a second sending.
                        ledger.SaveIfChanged();
                        // At most 50 mails a batch; the rest wait for the next.
                        if (mailed >= MaxPerBatch)
                            break;
                    } else if (sent == srUnmailable) {
                        ledger.AddEntry(entry.address, today, entry.subject);
                        ++result.NotMailed;
                        ++result.Recorded;
                    } else if (sent == srRefused) {
                        ++result.Skipped;
                    } else {
                        // Only a mail the server did not take counts as failed.
                        ++failures;
                        if (sent == srLost) {
                            problem = QStringLiteral("The outgoing server stopped answering.");
                            endBatch = true;
                        }
                    }
                }
                if (endBatch)
                    break;
                if (progress && progress->StepProgress()) {
                    result.Aborted = true;
                    break;
                }
            }
            result.Failed = failures;
            if (problem.isEmpty() && failures == list.size() && list.size() > 1)
                kv::dialogs().showMessage(FailureMessage);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (progress)
        progress->Close();
    co_await DisconnectSmtp();
    m_sendHtml = false;
    if (!problem.isEmpty()) {
        result.Error = problem;
        Log(problem);
        kv::appendErrorLog(FAppDir, QStringLiteral("Mailer: ") + problem);
        if (messageMissing)
            kv::dialogs().showMessage(QStringLiteral("Unable to Send Recruitment or Challenge messages.\r\n") + problem);
    }
    ledger.SaveIfChanged();
    if (failure)
        std::rethrow_exception(failure);
    Log(QStringLiteral("batch done: %1 mailed, %2 recorded (%3 of them without a mail), %4 failed, %5 passed over")
            .arg(result.Mailed)
            .arg(result.Recorded)
            .arg(result.NotMailed)
            .arg(result.Failed)
            .arg(result.Skipped));
    co_return result;
}
