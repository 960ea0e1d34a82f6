// Stand-in for the settings file and the Advanced page: only the keys that
// the start-up needs.
#include "ClientForm.h"

#include "BuildConfig.h"
#include "FileNames.h"
#include "IniFile.h"
#include "ProgramFolder.h"

void TClient::LoadSettings()
{
    if (SettingsChanged)
        SaveSettings();
    kv::IniFile ini(kv::programFile(QString(kv::files::ClientIni)));
    MsgHandling = ini.readInteger(QStringLiteral("LOCAL"), QStringLiteral("Msg Handling"), 1);
    HoldTime = ini.readInteger(QStringLiteral("LOCAL"), QStringLiteral("Holdtime"), 3);
    PortTestPassed = ini.readBool(QStringLiteral("PTEST"), QStringLiteral("Flag"), false);
    SettingsChanged = false;
    m_settingsLoaded = true;
    // Written back at every start, so missing keys get their defaults.
    SaveSettings();
}

void TClient::SaveSettings()
{
    kv::IniFile ini(kv::programFile(QString(kv::files::ClientIni)));
    kv::IniFile::Batch batch(ini);
    ini.writeInteger(QStringLiteral("LOCAL"), QStringLiteral("Msg Handling"), MsgHandling);
    ini.writeInteger(QStringLiteral("LOCAL"), QStringLiteral("Holdtime"), HoldTime);
    batch.commit();
}

void TClient::TabSheet2Enter() {}

void TClient::TabSheet2Exit() {}

bool TClient::PreviewAvailable() const
{
    return MsgHandling == 0 || MsgHandling == 1;
}

int TClient::MsgHandlingItem() const { return MsgHandling; }
int TClient::ResponseMsgsItem() const { return 2; }
int TClient::HoldDays() const { return HoldTime; }
bool TClient::AddHeaderChecked() const { return false; }
bool TClient::NoDeleteBounceChecked() const { return false; }
bool TClient::AppendToOutgoingChecked() const { return true; }
QString TClient::CentralHost() const { return QString::fromLatin1(kv::build::CentralHost); }
