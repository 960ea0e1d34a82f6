#pragma once
// The client's settings as values, with their defaults and KestrelvaneClient.Ini's
// keys. The window's pages show them and write each edit back at once, so
// whoever reads a setting reads it here, never from a control.

#include "SessionModes.h"

#include <QString>

#include <algorithm>
#include <optional>

// What a "UserChoices" item sets the two groups of the Settings page to.
struct rUserChoice
{
    TMsgHandling MsgHandling;
    // None: "Response Messages" stays as it is.
    std::optional<TResponseMessages> ResponseMsgs;
};

struct TClientSettings
{
    // What the pages show before the file is loaded: no item chosen, boxes
    // empty and unchecked.
    static TClientSettings Unloaded();
    // The file's values; a missing key takes its default, an item number
    // beyond its group the group's last item, one below it none.
    // A file that is there but cannot be read gives the defaults and sets
    // *error; every save to it then fails, so it is never replaced by them.
    static TClientSettings Load(const QString &file, QString *error = nullptr);
    // Writes every key but the port test's flag, which belongs to Configure.
    bool Save(const QString &file, QString *error) const;

    // [SERVER]
    QString CentralHostText; // "Host", as typed
    int AuthPort = 2600;
    int ForwardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
    // [LOCAL]
    TUserChoice UserChoices = ucFull;
    TMsgHandling MsgHandling = mhHoldBad;
    bool AppendToOutgoing = true;
    TResponseMessages ResponseMsgs = rmChallenge;
    int Holdtime = 3;
    bool AddHeader = false;
    bool NoDeleteBounce = false;
    QString RecruitFile;
    int RecruitMsgType = 1;
    QString Skin;
    // [PTEST]
    bool PortTestPassed = false;

    // A bad setting must not expire all held mail at once.
    int HoldDays() const { return std::max(Holdtime, 1); }
    QString CentralHost() const { return CentralHostText.trimmed(); }
    bool PreviewAvailable() const { return MsgHandling == mhDeleteBad || MsgHandling == mhHoldBad; }
    // "Bypass": no filter and no stamp on sent mail.
    bool Bypass() const { return MsgHandling == mhBypass; }
    static rUserChoice ChoiceOf(TUserChoice choice);
    // Sets the two groups as the choice has them (the choice itself is set
    // apart: a load takes the groups from the file).
    void ApplyChoice(TUserChoice choice);
    // How the POP session shows mail. With no "Msg Handling" item, as the
    // choice's item shows it, the view the groups had as the file was loaded.
    TViewMode ViewMode() const;
};
