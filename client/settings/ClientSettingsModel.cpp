#include "ClientSettingsModel.h"

#include "BuildConfig.h"
#include "FileNames.h"
#include "IniFile.h"
#include "SkinManager.h"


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

// Indexed by TUserChoice.
constexpr rUserChoice Choices[] = {
    {mhHoldBad, rmChallenge},
    {mhHoldBad, rmNoResponse},
    {mhDeleteBad, rmNoResponse},
    {mhBypass, std::nullopt},
};

// An item of a group of options, as the page's group takes a number.
template <typename Item>
Item itemOf(int value, Item last)
{
    return Item(std::clamp(value, -1, int(last)));
}

} // namespace

TClientSettings TClientSettings::Unloaded()
{
    TClientSettings settings;
    settings.UserChoices = ucNone;
    settings.MsgHandling = mhNone;
    settings.AppendToOutgoing = false;
    settings.ResponseMsgs = rmNone;
    settings.Holdtime = 0;
    settings.RecruitFile = QString(kv::files::RecruitMessage);
    settings.Skin = QString::fromLatin1(kv::DefaultSkinName);
    return settings;
}

TClientSettings TClientSettings::Load(const QString &file, QString *error)
{
    kv::IniFile ini(file);
    TClientSettings settings;
    settings.CentralHostText = ini.readString(Server, HostKey, QString::fromLatin1(kv::build::CentralHost));
    settings.AuthPort = ini.readInteger(Server, AuthPortKey, 2600);
    settings.ForwardPort = ini.readInteger(Server, ForwardPortKey, 2601);
    settings.VerifyPort = ini.readInteger(Server, VerifyPortKey, 2602);
    settings.TrustPort = ini.readInteger(Server, TrustPortKey, 2603);
    settings.UserChoices = itemOf(ini.readInteger(Local, UserChoicesKey, ucFull), ucBypass);
    settings.MsgHandling = itemOf(ini.readInteger(Local, MsgHandlingKey, mhHoldBad), mhBypass);
    settings.AppendToOutgoing = ini.readBool(Local, AppendKey, true);
    settings.ResponseMsgs = itemOf(ini.readInteger(Local, ResponseKey, rmChallenge), rmChallenge);
    settings.Holdtime = ini.readInteger(Local, HoldtimeKey, 3);
    settings.AddHeader = ini.readBool(Local, AddHeaderKey, false);
    settings.NoDeleteBounce = ini.readBool(Local, NoDeleteBounceKey, false);
    settings.RecruitFile = ini.readString(Local, RecruitFileKey, QString(kv::files::RecruitMessage));
    settings.RecruitMsgType = ini.readInteger(Local, RecruitTypeKey, 1);
    settings.PortTestPassed = ini.readBool(PortTest, FlagKey, false);
    settings.Skin = ini.readString(Local, SkinKey, QString::fromLatin1(kv::DefaultSkinName));
    if (error)
        *error = ini.readError();
    return settings;
}

bool TClientSettings::Save(const QString &file, QString *error) const
{
    kv::IniFile ini(file);
    kv::IniFile::Batch batch(ini);
    ini.writeString(Server, HostKey, CentralHostText);
    ini.writeInteger(Server, AuthPortKey, AuthPort);
    ini.writeInteger(Server, ForwardPortKey, ForwardPort);
    ini.writeInteger(Server, VerifyPortKey, VerifyPort);
    ini.writeInteger(Server, TrustPortKey, TrustPort);
    ini.writeInteger(Local, UserChoicesKey, UserChoices);
    ini.writeInteger(Local, MsgHandlingKey, MsgHandling);
    ini.writeBool(Local, AppendKey, AppendToOutgoing);
    ini.writeInteger(Local, ResponseKey, ResponseMsgs);
    ini.writeInteger(Local, HoldtimeKey, Holdtime);
    ini.writeBool(Local, AddHeaderKey, AddHeader);
    ini.writeBool(Local, NoDeleteBounceKey, NoDeleteBounce);
    ini.writeString(Local, RecruitFileKey, RecruitFile);
    ini.writeInteger(Local, RecruitTypeKey, RecruitMsgType);
    ini.writeString(Local, SkinKey, Skin);
    if (batch.commit())
        return true;
    if (error)
        *error = ini.lastError();
    return false;
}

rUserChoice TClientSettings::ChoiceOf(TUserChoice choice)
{
    return Choices[std::clamp(int(choice), int(ucFull), int(ucBypass))];
}

void TClientSettings::ApplyChoice(TUserChoice choice)
{
    if (choice == ucNone)
        return;
    const rUserChoice groups = ChoiceOf(choice);
    MsgHandling = groups.MsgHandling;
    if (groups.ResponseMsgs)
        ResponseMsgs = *groups.ResponseMsgs;
}

TViewMode TClientSettings::ViewMode() const
{
    if (MsgHandling == mhNone && UserChoices != ucNone)
        return ViewModeOf(ChoiceOf(UserChoices).MsgHandling);
    return ViewModeOf(MsgHandling);
}
