#pragma once
// The modes that the settings choose and the POP session follows. The
// settings file and the pages keep the first four as the items of their
// groups, in order; the code names them here instead of comparing numbers.

#include <QtGlobal>

// "UserChoices": the Choices page's preset for the two groups below.
enum TUserChoice : int {
    ucNone = -1,   // no item chosen
    ucFull = 0,    // hold bad mail, challenge/response
    ucManual = 1,  // hold bad mail, no responses
    ucPrivate = 2, // delete bad mail, no responses
    ucBypass = 3,  // no filter
};

// "Msg Handling": what becomes of held mail.
enum TMsgHandling : int {
    mhNone = -1,     // no item chosen
    mhDeleteBad = 0, // "Display Good mail, Automatically delete Badmail"
    mhHoldBad = 1,   // "Display Good mail, Hold Bad mail on server"
    mhShowBad = 2,   // "Display Bad mail, Hold Good mail on server"
    mhShowAll = 3,   // "Display All, Mark message subject lines ..."
    mhBypass = 4,    // "Bypass: Display All (no filter), No stamp on send."
};

// "Response Messages": what the senders of held mail get.
enum TResponseMessages : int {
    rmNone = -1,       // no item chosen
    rmNoResponse = 0,  // "None"
    rmRecruitment = 1, // "Send Message to Non-Good Mail Senders"
    rmChallenge = 2,   // "Use Challenge/Response with Whitelist"
};

// The messages the mail program is shown (from "Msg Handling"). Any other
// value shows everything.
enum TViewMode : quint8 {
    vmAll = 0,      // every message, by the server's number
    vmAccepted = 1, // the accepted messages
    vmHeld = 2,     // the others
};

// How the mail program is shown under a "Msg Handling" item; with no item,
// the accepted mail.
constexpr TViewMode ViewModeOf(TMsgHandling handling)
{
    switch (handling) {
    case mhShowBad:
        return vmHeld;
    case mhShowAll:
    case mhBypass:
        return vmAll;
    case mhNone:
    case mhDeleteBad:
    case mhHoldBad:
        break;
    }
    return vmAccepted;
}

// A preview that the tray icon asked for, as one session takes it through.
enum TPreviewPhase : quint8 {
    ppIdle = 0,
    ppPending = 1,  // the mail program keeps its view; its QUIT opens the preview
    ppQuitSeen = 2, // that QUIT has come
    ppOpening = 3,  // the preview window is being opened
};
