#pragma once
// The program's exception classes. Every failure the programs raise derives
// from kv::Exception, so handlers can catch by class and log the message.

#include <QByteArray>
#include <QString>
#include <exception>

namespace kv {

class Exception : public std::exception
{
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }
    // Class name as the error log shows it.
    virtual const char *className() const { return "Exception"; }

private:
    QString m_message;
    QByteArray m_utf8;
};

#define KV_DECLARE_EXCEPTION(Name, Base)                                    \
    class Name : public Base                                                \
    {                                                                       \
    public:                                                                 \
        using BaseType = Base;                                              \
        using BaseType::BaseType;                                           \
        const char *className() const override { return #Name; }            \
    };

// Text that is not a number where one was expected.
KV_DECLARE_EXCEPTION(EConvertError, Exception)
// Silent abort: unwinds the current operation without any message.
KV_DECLARE_EXCEPTION(EAbort, Exception)

} // namespace kv
