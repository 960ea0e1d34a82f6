#include "ClientWhitelist.h"

#include "Exceptions.h"

TClientWhitelist::TClientWhitelist(std::function<QString()> folder, std::function<void(const QString &)> report)
    : m_folder(std::move(folder)), m_report(std::move(report))
{
}

void TClientWhitelist::LoadWhitelist()
{
    if (!m_list) {
        m_list = std::make_unique<TWhitelist>(m_folder());
        // A damaged file is reported and kept; the list goes on as it was.
        m_list->setErrorReporter(m_report);
    }
    m_list->LoadWhitelist();
}

void TClientWhitelist::SaveWhitelist()
{
    if (!m_list)
        return;
    try {
        m_list->SaveWhitelist();
    } catch (const EFileWriteError &) {
        // The user was told of the file once; the edits stay pending.
    } catch (const kv::Exception &e) {
        m_report(QStringLiteral("Whitelist: ") + e.message());
    }
}

void TClientWhitelist::AddToWhitelist(const QByteArray &address)
{
    if (!m_list)
        LoadWhitelist();
    try {
        m_list->AddToWhitelist(address);
    } catch (const EFileWriteError &) {
        // The user was told of the file once; the edits stay pending.
    } catch (const kv::Exception &e) {
        m_report(QStringLiteral("Whitelist: ") + e.message());
    }
}

bool TClientWhitelist::IsWhitelisted(const QByteArray &address)
{
    return m_list && m_list->IsWhitelisted(address);
}

void TClientWhitelist::BeginPass()
{
    if (m_list)
        m_list->BeginPass();
}

void TClientWhitelist::EndPass()
{
    if (m_list)
        m_list->EndPass();
}

void TClientWhitelist::FreeWhitelist()
{
    if (m_list && m_list->Changed())
        SaveWhitelist();
    m_list.reset();
}
