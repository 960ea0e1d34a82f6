#pragma once
// Waiting for the end of the programs that the code under test starts
// detached (the client, the updater, Announce): what a stand-in program
// writes is all there once it has ended, so a check that a program was not
// started needs no fixed wait.

#include <QString>

namespace kvtest {

// Makes this process the subreaper of its descendants: a program started
// detached comes to it once its starter has gone. Once per test program.
bool adoptStartedPrograms();

// True once no program of the folder that this process has adopted (or
// started) still runs; false after timeoutMs. Their zombies stay until the
// test ends, as reaping one could take a QProcess's child from it.
bool startedProgramsEnded(const QString &folder, int timeoutMs = 10000);

} // namespace kvtest
