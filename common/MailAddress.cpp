#include "MailAddress.h"

#include "Ascii.h"

#include <QList>

namespace {

// A blank, or the line end a folded header keeps.
bool isWhiteSpace(char c)
{
    return kv::isBlank(c) || c == '\r' || c == '\n';
}

// The end of the quoted string or comment that opens at `start` (the index
// after its closing character), or -1 when it is not closed. Comments nest;
// a backslash quotes the next character in both.
qsizetype closingOf(const QByteArray &text, qsizetype start)
{
    const bool comment = text.at(start) == '(';
    int depth = 0;
    for (qsizetype i = start; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '\\') {
            ++i;
        } else if (comment && c == '(') {
            ++depth;
        } else if (comment && c == ')') {
            if (--depth == 0)
                return i + 1;
        } else if (!comment && c == '"' && i > start) {
            return i + 1;
        }
    }
    return -1;
}

} // namespace

QByteArray HeaderAddress(const QByteArray &value)
{
    // The words of the first mailbox outside any angle brackets, and the text
    // inside them. A quote or parenthesis that is never closed is an
    // ordinary character, as the lenient readers of mail take it.
    QList<QByteArray> words;
    QByteArray word;
    QByteArray angle;
    bool inAngle = false;
    bool angleSeen = false;
    auto endWord = [&] {
        if (!word.isEmpty())
            words.append(word);
        word.clear();
    };
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        QByteArray &into = inAngle ? angle : word;
        if (c == '"' || c == '(') {
            const qsizetype end = closingOf(value, i);
            if (end > 0) {
                if (c == '"')
                    into += value.mid(i, end - i);
                else if (!inAngle)
                    endWord();
                i = end - 1;
                continue;
            }
        }
        if (inAngle) {
            if (c == '>')
                break;
            if (c == ':') // a source route ("<@relay:user@host>") goes
                angle.clear();
            else if (!isWhiteSpace(c) && c != '<')
                angle += c;
            continue;
        }
        if (c == '<') {
            inAngle = angleSeen = true;
            angle.clear();
        } else if (c == ',' || c == ';') {
            break; // the end of the first mailbox, or of a group
        } else if (c == ':') {
            words.clear(); // a group's name
            word.clear();
        } else if (isWhiteSpace(c)) {
            endWord();
        } else if (c != '>') {
            word += c;
        }
    }
    if (angleSeen)
        return angle;
    endWord();
    for (const QByteArray &w : std::as_const(words))
        if (w.contains('@'))
            return w;
    return words.isEmpty() ? QByteArray() : words.first();
}
