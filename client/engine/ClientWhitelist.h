#pragma once
// The client's side of the whitelist that the POP sessions and the SMTP
// filter test and add to: one TWhitelist over Whitelist.lst in the client's
// folder, reloaded whenever another program has saved the file. Mail goes on
// when the file cannot be written: the failure is told once (the program's
// write-failure notice) and the edits stay pending in the list for the next
// save.

#include "Whitelist.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class TClientWhitelist
{
public:
    // folder: where Whitelist.lst is, asked when the list is first loaded.
    // report: a damaged file or a failed save.
    TClientWhitelist(std::function<QString()> folder, std::function<void(const QString &)> report);

    // Creates the list at its first call, then reads the file.
    void LoadWhitelist();
    void SaveWhitelist();
    // Loads the list first when there is none yet.
    void AddToWhitelist(const QByteArray &address);
    // False while no list is loaded.
    bool IsWhitelisted(const QByteArray &address);
    // TWhitelist::BeginPass and EndPass, when a list is loaded.
    void BeginPass();
    void EndPass();
    // Additions still pending after a failed save get one more try; then the
    // list goes.
    void FreeWhitelist();

private:
    std::function<QString()> m_folder;
    std::function<void(const QString &)> m_report;
    std::unique_ptr<TWhitelist> m_list;
};
