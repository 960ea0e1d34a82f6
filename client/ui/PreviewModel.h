#pragma once
// What the preview window shows and decides, without the window: one row per
// held message (sender, status, subject) and the four YES/NO groups of the
// selected row. The model keeps its own copy of the records, so a session
// that is freed while the window is open takes nothing of it away.

#include "MessageList.h"

#include <QList>
#include <QString>

enum class TPreviewGroup { Delete, Challenge, Whitelist, Force };
inline constexpr TPreviewGroup PreviewGroups[] = {TPreviewGroup::Delete, TPreviewGroup::Challenge,
                                                  TPreviewGroup::Whitelist, TPreviewGroup::Force};

struct rGroupState
{
    bool Enabled = false;
    // 0 "YES", 1 "NO", -1 no choice (a disabled group has none).
    int ItemIndex = -1;
    friend bool operator==(const rGroupState &, const rGroupState &) = default;
};

class TPreviewModel
{
public:
    // challengeMode is the "Response Messages" item: 0 none, 1 recruitment,
    // 2 challenge/response.
    TPreviewModel(const TDynamicMessageArray &messages, int challengeMode);

    qsizetype Count() const { return m_messages.size(); }
    // The messages held on the server: those the mail program sees are not.
    qsizetype HeldCount() const;
    const TDynamicMessageArray &Messages() const { return m_messages; }
    const TDynamicMessageArray &OpeningMessages() const { return m_opening; }
    const rMessage &Message(qsizetype row) const { return m_messages.at(row); }

    // The row's cells. The subject is decoded when it is one UTF-8 encoded
    // word; *undecoded is set when its encoded word does not read (the
    // subject is then shown as it came).
    QString SenderText(qsizetype row) const;
    QString StatusText(qsizetype row) const;
    QString SubjectText(qsizetype row, bool *undecoded = nullptr) const;
    // Every text the Status column can come to show while the window is open:
    // each row's own, and those its decisions can give it, with and without
    // "-DELETE".
    QStringList PossibleStatusTexts() const;
    // Not yet seen in a preview: the Status cell is yellow.
    bool Unseen(qsizetype row) const { return !m_messages.at(row).SeenInPreview; }

    rGroupState GroupState(qsizetype row, TPreviewGroup group) const;
    // The user's "YES" or "NO" in a group for the row. A disabled group
    // changes nothing. Deleting a message whose sender was to be challenged
    // takes the challenge back.
    void Choose(qsizetype row, TPreviewGroup group, bool yes);
    // OK: every message has now been seen in a preview.
    void MarkAllSeen();

private:
    TDynamicMessageArray m_messages;
    // For CANCEL, and the classes that "NO" returns a message to.
    TDynamicMessageArray m_opening;
    int m_challengeMode;
};

// The Status text of a record: its class's text, "-DELETE" after it when the
// record is marked for deletion. A record whose stamp got no answer yet says
// it waits for its check, whatever class the scan gave it meanwhile.
QString PreviewStatusText(const rMessage &message);
