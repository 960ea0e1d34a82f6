// The Choices and Settings pages over the engine's settings: their load and
// show, the user's choice and the challenge/response question.
#include "ClientForm.h"
#include "Controls.h"

#include "Account.h"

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

void TClient::LoadSettings()
{
    if (SettingsChanged)
        SaveSettings();
    Engine->LoadSettings();
    // The skin's change notice saves the file: missing keys get their
    // defaults at every start.
    sSkinManager1->SetSkinName(Engine->Settings.Skin);
    SettingsChanged = false;
    ShowSettings();
}

void TClient::ShowSettings()
{
    const TClientSettings &settings = Engine->Settings;
    const bool updating = UpdatingControls;
    UpdatingControls = true;
    evWrenfoldHost->SetValueText(settings.CentralHostText);
    rgUserChoices->SetItemIndex(settings.UserChoices);
    rgBadMessagehandling->SetItemIndex(settings.MsgHandling);
    cbAppendToOutgoing->setChecked(settings.AppendToOutgoing);
    rgResponseMsgs->SetItemIndex(settings.ResponseMsgs);
    evHoldTime->SetValueInt(settings.Holdtime);
    cbAddHeader->setChecked(settings.AddHeader);
    cbNoDeleteBounce->setChecked(settings.NoDeleteBounce);
    ShowPortStatus();
    UpdatingControls = updating;
}

void TClient::sSkinManager1AfterChange()
{
    Engine->Settings.Skin = sSkinManager1->SkinName();
    SaveSettings();
}

void TClient::ShowPortStatus()
{
    lPortStatus->setText(Engine->Settings.AuthPort == 80 ? QStringLiteral("Using UDP Port 80")
                                        : QStringLiteral("Normal UDP ports 2600-2603"));
}

void TClient::rgUserChoicesClick()
{
    if (UpdatingControls)
        return;
    Engine->Settings.ApplyChoice(Engine->Settings.UserChoices);
    ShowSettings();
}

QCoro::Task<> TClient::cbUseChallengeRespClick()
{
    if (rgResponseMsgs->ItemIndex() != rmChallenge || UpdatingControls)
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
        Engine->Settings.MsgHandling = mhHoldBad;
    else
        Engine->Settings.ResponseMsgs = rmNoResponse;
    ShowSettings();
    repaint();
}

TMsgHandling TClient::MsgHandlingItem() const
{
    return Engine->Settings.MsgHandling;
}

TResponseMessages TClient::ResponseMsgsItem() const
{
    return Engine->Settings.ResponseMsgs;
}

int TClient::HoldDays() const
{
    return Engine->Settings.HoldDays();
}

bool TClient::AddHeaderChecked() const
{
    return Engine->Settings.AddHeader;
}

bool TClient::NoDeleteBounceChecked() const
{
    return Engine->Settings.NoDeleteBounce;
}

bool TClient::AppendToOutgoingChecked() const
{
    return Engine->Settings.AppendToOutgoing;
}

QString TClient::CentralHost() const
{
    return Engine->Settings.CentralHost();
}


rRecruiterSetup TClient::RecruiterSetup(const TAccount &account)
{
    return Engine->RecruiterSetup(account);
}

std::unique_ptr<TBatchProgress> TClient::OpenBatchProgress(int count)
{
    return OpenChallengeProgress(count);
}

QCoro::Task<> TClient::bRecruitmentClick()
{
    QPointer<TClient> self(this);
    if (!Engine->CurrentAccount) {
        kv::dialogs().showMessage(QStringLiteral("An email account must be installed first."));
        co_return;
    }
    const rRecruiterSetup setup = RecruiterSetup(*Engine->CurrentAccount);
    QString file;
    int format = Engine->Settings.RecruitMsgType;
    const bool edited = co_await EditRecruitment(setup, &file, &format);
    if (self && edited) {
        Engine->Settings.RecruitFile = file;
        Engine->Settings.RecruitMsgType = format;
    }
}

QCoro::Task<> TClient::Button1Click()
{
    return Engine->SendTestMail();
}
