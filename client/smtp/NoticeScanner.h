#pragma once
// Puts the notice about the product into an outgoing message as its data
// passes from the mail program to the server (after DATA: dot-stuffed lines,
// ended by CR LF "." CR LF), block by block.
//
// Where the notice goes:
//   - a plain-text part: the plain notice at its end, just before the
//     boundary line that ends it, or before the final "." when the message
//     is a single text/plain part;
//   - an HTML part: the HTML notice just before "</BODY>" when the part has
//     a "<BODY" line before it, else just before "</HTML>".
// In multipart/alternative both the plain and the HTML version get their
// notice; elsewhere only the first text part of the message does. Once per
// message, never twice of a kind.
//
// Only parts the notice cannot damage: text/plain or text/html with no
// Content-Transfer-Encoding, 7bit or 8bit (a notice would be invalid in
// base64 and quoted-printable), not an attachment, and nothing inside
// multipart/signed or multipart/encrypted (it would break the signature),
// nor inside an attached message. A message without a Content-Type gets
// none, and so does a part with two of them (readers differ on which counts).
// Headers are read unfolded and without their comments, so a boundary
// parameter on a continuation line counts; a boundary line matches only
// exactly ("--" + boundary, or with "--" after it, trailing blanks aside).
//
// Lines end at LF (CR LF in SMTP). A line is examined only once it is whole:
// the bytes of an unfinished line are held back until the rest arrives, so
// the result never depends on where the blocks were cut. A line longer than
// MaxLineLength is passed on unexamined, again whatever the cuts.

#include "SmtpDataEnd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

struct rNoticeTexts
{
    QByteArray plain;
    QByteArray html;
};

// The client's two notices, with the address of the maker's web site.
QByteArray NoticePlain();
QByteArray NoticeHtml();

class TNoticeScanner
{
public:
    static constexpr qsizetype MaxLineLength = 64 * 1024;

    explicit TNoticeScanner(rNoticeTexts texts = {NoticePlain(), NoticeHtml()});

    // Takes the block's bytes up to the end of the message data (all of
    // them, unless the line "." ends inside the block) and gives what may go
    // on to the server now, notices inserted. *consumed tells how many bytes
    // of the block were message data; those after them are not.
    QByteArray Feed(QByteArrayView block, qsizetype *consumed = nullptr);
    // The line "." has passed: the message data is complete.
    bool Finished() const { return m_finished; }
    // The bytes of an unfinished line held back, for a connection that ends
    // before the message does.
    QByteArray TakeHeld();
    int NoticesInserted() const { return m_inserted; }

private:
    enum class Kind { None, Plain, Html };
    struct rMultipart
    {
        QByteArray boundary;
        bool alternative = false;
        bool opaque = false; // signed or encrypted, or inside such
        bool noticeGiven = false;
    };
    struct rHeaders
    {
        QByteArray contentType;
        QByteArray transferEncoding;
        QByteArray disposition;
        // Content-Type headers before the last one.
        QByteArrayList earlierTypes;
        // The header that continuation lines extend.
        enum class Field { None, ContentType, TransferEncoding, Disposition } current = Field::None;
        QByteArray *field(Field which);
    };

    // last: the line "." that ends the data.
    void ScanLine(QByteArray &line, qsizetype contentLength, bool last);
    void HeaderLine(const QByteArray &content);
    void EndOfHeaders();
    bool BoundaryLine(QByteArray &line, const QByteArray &content);
    void NoticeGiven(Kind kind);
    void CloseInnermost();

    rNoticeTexts m_texts;
    TSmtpDataEnd m_dataEnd;
    QByteArray m_held;
    bool m_skippingLongLine = false;
    bool m_finished = false;
    int m_inserted = 0;

    bool m_inHeaders = true;
    rHeaders m_headers;
    QList<rMultipart> m_multiparts;
    // The part whose body is passing, when it may get a notice.
    Kind m_candidate = Kind::None;
    bool m_bodySeen = false;
    bool m_plainGiven = false;
    bool m_htmlGiven = false;
    bool m_done = false; // the message has had its notices
};
