#pragma once
// The POP session's own commands to the server. The session describes them
// as a list; its runner (LocalCommands.cpp) sends one after the other, hands
// the server's lines to a line handler of the session instead of to the mail
// program, and waits for each to be complete before the next one goes out.

#include <QtGlobal>

enum TLocalCMD : quint8 {
    lcEnd = 0,     // end of the list
    lcGetStats = 1, // STAT
    lcGetList = 2, // LIST
    lcTop = 3,     // no action of its own
    lcUIDL = 4,    // UIDL
    lcVerify = 5,  // TOP of every message
    lcDelete = 6,  // DELE of the message in DeleteNumber
    lcQuit = 7,    // QUIT
    lcCleanup = 8, // one server line, nothing sent
};

const char *LocalCmdName(TLocalCMD cmd);
