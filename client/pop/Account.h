#pragma once
// One installed mail account: its real servers, its local ports, and the two
// listeners that relay the mail program's connections to those servers.
// Data only: its owner frees it, with what lives on it, through FreeAccount
// (PopData.h); a session learns of its end from destroyed().

#include "MessageList.h"
#include "SessionModes.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class TBBSocket;
class TPopData;

class TAccount : public QObject
{
    Q_OBJECT
public:
    explicit TAccount(QObject *parent = nullptr) : QObject(parent) {}

    int LocalSMTPPort = 0;
    int LocalPOPPort = 0;
    QString SMTPHost;
    QString POPHost;
    int OldPOPPort = 110;
    int OldSMTPPort = 25;
    // "POP Security" and "SMTP Security" as the file has them ("None",
    // "STARTTLS", "TLS" or empty).
    QString POPSecurity;
    QString SMTPSecurity;
    TBBSocket *SmtpListener = nullptr;
    TBBSocket *PopListener = nullptr;
    // Set and cleared by the session itself.
    QPointer<TPopData> PopSession;
    QString AccountName;
    QString EMailAddress;
    int Serial = 0;
    // The mail held on the server as the last scan and the preview window
    // left it; outlives the sessions and is saved in the account's ".pvw".
    TDynamicMessageArray HeldMessages;

    // POP session state kept on the account (PopData.cpp); each belongs to
    // the session that set it and goes with that session.
    // The login the server accepted: "<user>" + password, for the mailer.
    QByteArray CapturedLogin() const { return LoginSession.isNull() ? QByteArray() : Login; }
    int PreviewPhase() const { return PhaseSession.isNull() ? ppIdle : Phase; }
    QByteArray Login;
    QPointer<TPopData> LoginSession;
    TPreviewPhase Phase = ppIdle;
    QPointer<TPopData> PhaseSession;
};
