#include "PreviewModel.h"

#include "Classification.h"
#include "StringListFix.h"
#include "UTF8Decoder.h"

#include <algorithm>

QString PreviewStatusText(const rMessage &message)
{
    QString text = IsProvisional(message) ? QStringLiteral("Waiting for Stamp Check")
                                          : QString::fromLatin1(ClassText(message.Class));
    if (message.DeleteMark)
        text += QStringLiteral("-DELETE");
    return text;
}

qsizetype TPreviewModel::HeldCount() const
{
    return std::count_if(m_messages.cbegin(), m_messages.cend(),
                         [](const rMessage &message) { return message.ClientNumber == 0; });
}

TPreviewModel::TPreviewModel(const TDynamicMessageArray &messages, int challengeMode)
    : m_messages(messages), m_opening(messages), m_challengeMode(challengeMode)
{
}

QString TPreviewModel::SenderText(qsizetype row) const
{
    return TUTF8Decoder::HeaderText(m_messages.at(row).Sender);
}

QString TPreviewModel::StatusText(qsizetype row) const
{
    return PreviewStatusText(m_messages.at(row));
}

QStringList TPreviewModel::PossibleStatusTexts() const
{
    QStringList texts;
    for (qsizetype row = 0; row < m_messages.size(); ++row)
        texts.append(StatusText(row));
    // The classes the groups give, and those the rows opened with.
    QByteArray classes = "AaBWF";
    for (const rMessage &m : m_opening)
        classes.append(m.Class);
    for (const char cls : std::as_const(classes)) {
        const QString text = QString::fromLatin1(ClassText(cls));
        texts << text << text + QStringLiteral("-DELETE");
    }
    texts.removeDuplicates();
    return texts;
}

QString TPreviewModel::SubjectText(qsizetype row, bool *undecoded) const
{
    const QByteArray subject = TrimText(m_messages.at(row).Subject);
    if (undecoded)
        *undecoded = false;
    try {
        return TUTF8Decoder::DecodeHeaderWord(subject);
    } catch (const EDecodeError &) {
        if (undecoded)
            *undecoded = true;
        return TUTF8Decoder::HeaderText(subject);
    }
}

rGroupState TPreviewModel::GroupState(qsizetype row, TPreviewGroup group) const
{
    const rMessage &m = m_messages.at(row);
    // The mail program already has the message: nothing to decide.
    if (m.ClientNumber != 0)
        return {};
    auto choice = [](bool yes) { return rGroupState{true, yes ? 0 : 1}; };
    switch (group) {
    case TPreviewGroup::Delete:
        return choice(m.DeleteMark);
    case TPreviewGroup::Challenge:
        if (m_challengeMode == 0 || m.Class == 'P' || m.Class == 'S' || m.DeleteMark)
            return {};
        // Nobody is challenged over a stamp that got no answer.
        return choice((m.Class == 'A' || m.Class == 'a') && !IsProvisional(m));
    case TPreviewGroup::Whitelist:
        return choice(m.Class == 'W');
    case TPreviewGroup::Force:
        return choice(m.Class == 'F');
    }
    return {};
}

void TPreviewModel::Choose(qsizetype row, TPreviewGroup group, bool yes)
{
    if (row < 0 || row >= m_messages.size() || !GroupState(row, group).Enabled)
        return;
    rMessage &m = m_messages[row];
    const char opening = m_opening.at(row).Class;
    switch (group) {
    case TPreviewGroup::Delete:
        m.DeleteMark = yes;
        // The sender of deleted mail is not challenged: the class says so.
        if (yes && (m.Class == 'A' || m.Class == 'a'))
            m.Class = 'B';
        break;
    case TPreviewGroup::Challenge:
        if (!yes)
            m.Class = 'B';
        else if (opening != 'B')
            m.Class = opening;
        else if (m_challengeMode == 1)
            m.Class = 'a';
        else if (m_challengeMode == 2)
            m.Class = 'A';
        // The user's own "YES" challenges the sender, unchecked stamp or not.
        if (yes)
            m.StampUnchecked = false;
        break;
    case TPreviewGroup::Whitelist:
    case TPreviewGroup::Force:
        if (yes) {
            m.Class = group == TPreviewGroup::Whitelist ? 'W' : 'F';
            m.DeleteMark = false;
        } else {
            m.Class = opening;
        }
        break;
    }
}

void TPreviewModel::MarkAllSeen()
{
    for (rMessage &m : m_messages)
        m.SeenInPreview = true;
}
