#pragma once
// The text of "Information.rtf" as a person reads it. The maker writes the
// file with a word processor, so it is usually RTF: control words and the
// groups that hold no text (font and colour tables, style sheets, document
// information, pictures, "\*" destinations) are skipped, "\par" and "\line"
// end a line, "\'hh" is a Windows-1252 character and "\uN" a Unicode one
// (its fallback characters skipped). A file that is not RTF is plain text:
// UTF-8 when it is valid UTF-8, else Windows-1252. Lines end in '\n'.

#include <QByteArray>
#include <QString>

bool IsRtf(const QByteArray &data);
QString RtfToText(const QByteArray &data);
