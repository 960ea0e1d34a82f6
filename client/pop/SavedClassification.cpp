#include "SavedClassification.h"

#include "Exceptions.h"
#include "JXUtil.h"
#include "StringListFix.h"

#include <QFile>
#include <QHash>
#include <QMutex>

namespace {

const char Quote = '"';
const char QuoteStandIn = '\x1f';

// Field text in an error message: short, and nothing that breaks a log line.
QString shown(const QByteArray &text)
{
    QByteArray cut = text.left(40);
    for (char &c : cut)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    return QString::fromLatin1(cut) + (text.size() > cut.size() ? QStringLiteral("...") : QString());
}

qint64 readInteger(const QByteArray &piece, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 value = piece.trimmed().toLongLong(&ok, 10);
    if (!ok || value < low || value > high)
        throw kv::EConvertError(QLatin1Char('\'') + shown(piece) + QStringLiteral("' is not a valid integer value"));
    return value;
}

// A number (true when not 0), or "True" / "False" in any letter case.
bool readBoolean(const QByteArray &piece)
{
    const QByteArray word = piece.trimmed();
    if (word.compare("true", Qt::CaseInsensitive) == 0)
        return true;
    if (word.compare("false", Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const qint64 value = word.toLongLong(&ok, 10);
    if (!ok)
        throw kv::EConvertError(QLatin1Char('\'') + shown(piece) + QStringLiteral("' is not a valid boolean value"));
    return value != 0;
}

// Cuts the next quoted field: what stands before its opening quote is dropped.
QByteArray cutQuoted(QByteArray &rest)
{
    QByteArray piece;
    CutToken(rest, Quote, piece);
    CutToken(rest, Quote, piece);
    return UnquoteField(piece);
}

QByteArray cutField(QByteArray &rest)
{
    QByteArray piece;
    CutToken(rest, ',', piece);
    return piece;
}

rMessage parseLine(QByteArray rest)
{
    rMessage message;
    message.Sender = cutQuoted(rest);
    cutField(rest);
    message.UID = cutQuoted(rest);
    cutField(rest);
    message.Subject = cutQuoted(rest);
    cutField(rest);
    message.ClientNumber = qint32(readInteger(cutField(rest), INT32_MIN, INT32_MAX));
    message.Size = readInteger(cutField(rest), INT64_MIN, INT64_MAX);
    const QByteArray classPiece = cutField(rest);
    message.Class = classPiece.isEmpty() ? 'X' : classPiece.at(0);
    message.DeleteMark = readBoolean(cutField(rest));
    message.SeenInPreview = readBoolean(rest);
    return message;
}

// A message not classified yet (character 0), or one whose stamp got no
// answer, is written with an empty class, which reads back as 'X': read
// again with TOP. A raw 0 would cut the line.
QByteArray classText(const rMessage &m)
{
    return m.Class == '\0' || IsProvisional(m) ? QByteArray() : QByteArray(1, m.Class);
}

QByteArray booleanText(bool value)
{
    return value ? QByteArrayLiteral("-1") : QByteArrayLiteral("0");
}

// The text last formatted for each file, with the records it came from: a
// scan that leaves the records as they were (the usual second check) takes
// it again instead of formatting every record anew. The file is still
// compared with it before anything is written.
QByteArray formattedText(const QString &path, const TDynamicMessageArray &messages)
{
    struct rFormatted
    {
        TDynamicMessageArray messages;
        QByteArray text;
    };
    static QMutex lock;
    static QHash<QString, rFormatted> last;
    QMutexLocker locker(&lock);
    if (messages.isEmpty()) {
        last.remove(path);
        return {};
    }
    rFormatted &entry = last[path];
    if (entry.messages != messages || entry.text.isEmpty()) {
        entry.text = FormatSavedClassification(messages);
        entry.messages = messages;
    }
    return entry.text;
}

} // namespace

QByteArray QuoteField(const QByteArray &text)
{
    QByteArray quoted = text;
    for (char &c : quoted) {
        if (c == Quote)
            c = QuoteStandIn;
        else if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    return Quote + quoted + Quote;
}

QByteArray UnquoteField(const QByteArray &text)
{
    QByteArray plain = text;
    return plain.replace(QuoteStandIn, Quote);
}

QByteArray FormatSavedClassification(const TDynamicMessageArray &messages)
{
    // Sized first: the text is kept after the save, and one grown line by
    // line holds up to twice its length. The fixed fields take at most 64.
    qsizetype size = 0;
    for (const rMessage &m : messages)
        size += m.Sender.size() + m.UID.size() + m.Subject.size() + 64;
    QByteArray text;
    text.reserve(size);
    for (const rMessage &m : messages) {
        if (m.Sender.isEmpty() || m.Class == ' ')
            continue;
        text += QuoteField(m.Sender) + ',' + QuoteField(m.UID) + ',' + QuoteField(m.Subject) + ','
            + QByteArray::number(m.ClientNumber) + ',' + QByteArray::number(m.Size) + ',' + classText(m) + ','
            + booleanText(m.DeleteMark) + ',' + booleanText(m.SeenInPreview) + "\r\n";
    }
    return text;
}

TDynamicMessageArray ParseSavedClassification(const QByteArrayList &lines, QStringList *errors)
{
    TDynamicMessageArray messages(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines.at(i).isEmpty())
            continue;
        try {
            messages[i] = parseLine(lines.at(i));
        } catch (const kv::Exception &e) {
            if (errors)
                errors->append(QStringLiteral("line %1: %2").arg(i + 1).arg(e.message()));
        }
    }
    return messages;
}

QString SavedClassificationPath(const QString &accountName)
{
    return AccountFilePath(accountName, QStringLiteral(".pvw"));
}

void LoadSavedClassification(const QString &accountName, TDynamicMessageArray &heldMessages, const ErrorSink &log)
{
    if (!heldMessages.isEmpty())
        return;
    const QString path = SavedClassificationPath(accountName);
    TSaveStringList lines;
    QString error;
    if (lines.loadFromFile(path, &error) == kv::ReadStatus::Failed) {
        if (log)
            log(fileReadErrorText(path, error));
        return;
    }
    QStringList errors;
    heldMessages = ParseSavedClassification(lines.lines(), &errors);
    if (log)
        for (const QString &text : std::as_const(errors))
            log(path + QStringLiteral(": skipped ") + text);
}

bool SaveClassification(const QString &accountName, const TDynamicMessageArray &heldMessages)
{
    const QString path = SavedClassificationPath(accountName);
    if (heldMessages.isEmpty()) {
        formattedText(path, heldMessages); // forgets the file's last text
        QFile::remove(path);
        return true;
    }
    return WriteAccountFile(path, formattedText(path, heldMessages));
}
