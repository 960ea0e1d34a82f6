// KestrelvaneClient.Ini and the option groups that the settings take effect
// through: the user's choice, the message handling and the automatic
// responses.
#include "ClientForm.h"
#include "Controls.h"

#include "Account.h"

#include "BuildConfig.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "IniFile.h"
#include "JXEditValue.h"
#include "ProgramFolder.h"
#include "ChallengeProgress.h"
#include "Recruiter.h"
#include "SkinManager.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>

namespace {

const QString Server = QStringLiteral("SERVER");
const QString Local = QStringLiteral("LOCAL");
const QString PortTest = QStringLiteral("PTEST");

const QString HostKey = QStringLiteral("Host");
const QString AuthPortKey = QStringLiteral("AuthPort");
const QString ForwardPortKey = QStringLiteral("ForewardPort");
const QString VerifyPortKey = QStringLiteral("Verify Port");
const QString TrustPortKey = QStringLiteral("Trust Port");
const QString UserChoicesKey = QStringLiteral("UserChoices");
const QString MsgHandlingKey = QStringLiteral("Msg Handling");
const QString AppendKey = QStringLiteral("AppendToOutgoing");
const QString ResponseKey = QStringLiteral("Response Messages");
const QString HoldtimeKey = QStringLiteral("Holdtime");
const QString AddHeaderKey = QStringLiteral("AddHeader");
const QString NoDeleteBounceKey = QStringLiteral("NoDeleteBounce");
const QString RecruitFileKey = QStringLiteral("Recruitment Message File");
const QString RecruitTypeKey = QStringLiteral("RecruitMsgType");
const QString FlagKey = QStringLiteral("Flag");
const QString SkinKey = QStringLiteral("Current Skin");

// The view mode of each "Msg Handling" item.
constexpr quint8 ViewModes[] = {1, 1, 2, 0, 0};

// What each user choice sets the two option groups to; -1 leaves a group.
struct Choice
{
    int msgHandling;
    int responseMsgs;
};
constexpr Choice Choices[] = {{1, 2}, {1, 0}, {0, 0}, {4, -1}};

constexpr int ChallengeResponseItem = 2;

QString settingsFile()
{
    return kv::programFile(QString(kv::files::ClientIni));
}

} // namespace

void TClient::LoadSettings()
{
    if (SettingsChanged)
        SaveSettings();
    UpdatingControls = true;
    kv::IniFile ini(settingsFile());
    // Each value goes into its control at once: the choice sets the two
    // groups, which then take their own keys.
    evWrenfoldHost->SetValueText(ini.readString(Server, HostKey, QString::fromLatin1(kv::build::CentralHost)));
    AuthPort = ini.readInteger(Server, AuthPortKey, 2600);
    ForwardPort = ini.readInteger(Server, ForwardPortKey, 2601);
    VerifyPort = ini.readInteger(Server, VerifyPortKey, 2602);
    TrustPort = ini.readInteger(Server, TrustPortKey, 2603);
    rgUserChoices->SetItemIndex(ini.readInteger(Local, UserChoicesKey, 0));
    rgBadMessagehandling->SetItemIndex(ini.readInteger(Local, MsgHandlingKey, 1));
    cbAppendToOutgoing->setChecked(ini.readBool(Local, AppendKey, true));
    rgResponseMsgs->SetItemIndex(ini.readInteger(Local, ResponseKey, 2));
    evHoldTime->SetValueInt(ini.readInteger(Local, HoldtimeKey, 3));
    cbAddHeader->setChecked(ini.readBool(Local, AddHeaderKey, false));
    cbNoDeleteBounce->setChecked(ini.readBool(Local, NoDeleteBounceKey, false));
    RecruitFile = ini.readString(Local, RecruitFileKey, QString(kv::files::RecruitMessage));
    RecruitMsgType = ini.readInteger(Local, RecruitTypeKey, 1);
    PortTestPassed = ini.readBool(PortTest, FlagKey, false);
    m_settingsLoaded = true;
    // The skin's change notice saves the file: missing keys get their
    // defaults at every start.
    sSkinManager1->SetSkinName(ini.readString(Local, SkinKey, QString::fromLatin1(kv::DefaultSkinName)));
    SettingsChanged = false;
    ShowPortStatus();
    // Also when the loaded item was selected already.
    rgBadMessageHandlingClick();
    UpdatingControls = false;
}

void TClient::SaveSettings()
{
    // Before the settings are loaded the controls hold no user's values.
    if (!m_settingsLoaded)
        return;
    kv::IniFile ini(settingsFile());
    kv::IniFile::Batch batch(ini);
    ini.writeString(Server, HostKey, evWrenfoldHost->text());
    ini.writeInteger(Server, AuthPortKey, AuthPort);
    ini.writeInteger(Server, ForwardPortKey, ForwardPort);
    ini.writeInteger(Server, VerifyPortKey, VerifyPort);
    ini.writeInteger(Server, TrustPortKey, TrustPort);
    ini.writeInteger(Local, UserChoicesKey, rgUserChoices->ItemIndex());
    ini.writeInteger(Local, MsgHandlingKey, rgBadMessagehandling->ItemIndex());
    ini.writeBool(Local, AppendKey, cbAppendToOutgoing->isChecked());
    ini.writeInteger(Local, ResponseKey, rgResponseMsgs->ItemIndex());
    ini.writeInteger(Local, HoldtimeKey, evHoldTime->AsInteger());
    ini.writeBool(Local, AddHeaderKey, cbAddHeader->isChecked());
    ini.writeBool(Local, NoDeleteBounceKey, cbNoDeleteBounce->isChecked());
    ini.writeString(Local, RecruitFileKey, RecruitFile);
    ini.writeInteger(Local, RecruitTypeKey, RecruitMsgType);
    // [PTEST] belongs to Configure's port test.
    ini.writeString(Local, SkinKey, sSkinManager1->SkinName());
    if (!batch.commit())
        WriteErrorLog(QStringLiteral("Settings not saved: ") + ini.lastError());
}

void TClient::sSkinManager1AfterChange()
{
    SaveSettings();
}

void TClient::ShowPortStatus()
{
    lPortStatus->setText(AuthPort == 80 ? QStringLiteral("Using UDP Port 80")
                                        : QStringLiteral("Normal UDP ports 2600-2603"));
}

rSessionSettings TClient::SessionSettings() const
{
    rSessionSettings settings;
    settings.ProgramFolder = FilesFolder();
    settings.ViewMode = ViewMode;
    settings.MsgHandlingItem = MsgHandlingItem();
    settings.ResponseMsgsItem = ResponseMsgsItem();
    settings.HoldDays = HoldDays();
    settings.AddHeader = AddHeaderChecked();
    settings.NoDeleteBounce = NoDeleteBounceChecked();
    settings.PreviewAvailable = PreviewAvailable();
    return settings;
}

bool TClient::PreviewAvailable() const
{
    const int item = MsgHandlingItem();
    return item == 0 || item == 1;
}

void TClient::rgBadMessageHandlingClick()
{
    const int item = rgBadMessagehandling->ItemIndex();
    if (item >= 0)
        ViewMode = ViewModes[item];
}

void TClient::rgUserChoicesClick()
{
    const int item = rgUserChoices->ItemIndex();
    if (item < 0)
        return;
    // Kept as it was: a load sets the choice with the flag already up.
    const bool updating = UpdatingControls;
    UpdatingControls = true;
    const Choice &choice = Choices[item];
    rgBadMessagehandling->SetItemIndex(choice.msgHandling);
    if (choice.responseMsgs >= 0)
        rgResponseMsgs->SetItemIndex(choice.responseMsgs);
    UpdatingControls = updating;
}

QCoro::Task<> TClient::cbUseChallengeRespClick()
{
    if (rgResponseMsgs->ItemIndex() != ChallengeResponseItem || UpdatingControls)
        co_return;
    QPointer<TClient> self(this);
    kv::Question question;
    question.id = QStringLiteral("ChallengeConfirm");
    question.text = QStringLiteral("Use of this option requires that you select\r\n"
                                   "\"Display Good Mail, Hold Bad Mail on Server\"\r\n"
                                   "under Message Handling Instructions.\r\n"
                                   "Do you wish to make this change?");
    question.buttons = QStringList{QStringLiteral("Yes"), QStringLiteral("No")};
    question.icon = kv::Question::Icon::Warning;
    const int answer = co_await kv::dialogs().askAsync(question);
    if (!self)
        co_return;
    // A box closed without an answer counts as No.
    if (answer == 0)
        rgBadMessagehandling->SetItemIndex(1);
    else
        rgResponseMsgs->SetItemIndex(0);
    repaint();
}

int TClient::MsgHandlingItem() const
{
    return rgBadMessagehandling->ItemIndex();
}

int TClient::ResponseMsgsItem() const
{
    return rgResponseMsgs->ItemIndex();
}

int TClient::HoldDays() const
{
    // A bad setting must not expire all held mail at once.
    return std::max(evHoldTime->AsInteger(), 1);
}

bool TClient::AddHeaderChecked() const
{
    return cbAddHeader->isChecked();
}

bool TClient::NoDeleteBounceChecked() const
{
    return cbNoDeleteBounce->isChecked();
}

bool TClient::AppendToOutgoingChecked() const
{
    return cbAppendToOutgoing->isChecked();
}

QString TClient::CentralHost() const
{
    return evWrenfoldHost->text().trimmed();
}

QString TClient::RecruitMessagePath()
{
    if (RecruitFile.isEmpty())
        RecruitFile = QString(kv::files::RecruitMessage);
    return QDir(ProgramFolder).absoluteFilePath(RecruitFile);
}

void TClient::TurnOffResponseMessages()
{
    rgResponseMsgs->SetItemIndex(0);
}

rRecruiterSetup TClient::RecruiterSetup(const TAccount &account)
{
    rRecruiterSetup setup;
    setup.AppDir = ProgramFolder;
    setup.SmtpHost = account.SMTPHost;
    setup.Port = account.OldSMTPPort;
    const TServerSecurity security = relay::securityFromText(account.SMTPSecurity, account.OldSMTPPort);
    setup.ImplicitTls = security == TServerSecurity::Tls;
    setup.RequireTls = security == TServerSecurity::StartTls;
    setup.MessageFile = RecruitFile;
    setup.Format = RecruitMsgType;
    setup.HoldDays = HoldDays();
    setup.Progress = OpenChallengeProgress;
    setup.Log = [client = QPointer<TClient>(this)](const QString &line) {
        if (client)
            client->Log(line);
    };
    return setup;
}

QCoro::Task<> TClient::bRecruitmentClick()
{
    QPointer<TClient> self(this);
    if (!CurrentAccount) {
        kv::dialogs().showMessage(QStringLiteral("An email account must be installed first."));
        co_return;
    }
    const rRecruiterSetup setup = RecruiterSetup(*CurrentAccount);
    QString file;
    int format = RecruitMsgType;
    const bool edited = co_await EditRecruitment(setup, &file, &format);
    if (self && edited) {
        RecruitFile = file;
        RecruitMsgType = format;
    }
}

QCoro::Task<> TClient::Button1Click()
{
    if (!CurrentAccount) {
        kv::dialogs().showMessage(QStringLiteral("No Accounts Active"));
        co_return;
    }
    // The account's own login, never another account's.
    const rRecruiterSetup setup = RecruiterSetup(*CurrentAccount);
    const QByteArray address = CurrentAccount->EMailAddress.toUtf8();
    const QByteArray login = CurrentAccount->CapturedLogin();
    co_await SendTestRecruitment(setup, address, login);
}
