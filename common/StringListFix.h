#pragma once
// The string list behind every list file of the product (Invitations.lst,
// ToDelete.lst, Whitelist.lst): 8-bit lines, compared without regard to the
// case of A-Z, saved whole in one atomic write that is flushed to disk.

#include "Ascii.h"
#include "Exceptions.h"
#include "Files.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <algorithm>

// A list file that exists but cannot be read. Raised by the savers that would
// otherwise replace the user's list with their own copy.
KV_DECLARE_EXCEPTION(EFileReadError, kv::Exception)
// A list file that could not be written (a full disk); the old file is kept.
// The user has been told through kv::setWriteFailureHandler already.
KV_DECLARE_EXCEPTION(EFileWriteError, kv::Exception)

// Compares without regard to the case of A-Z; bytes otherwise by value.
int CompareText(const QByteArray &a, const QByteArray &b);
// CompareText for any texts with size() and at(), so that a look-up can
// compare a key kept in pieces without joining them.
template <typename A, typename B>
int CompareTextOf(const A &a, const B &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int d = kv::asciiLower(static_cast<unsigned char>(a.at(i))) - kv::asciiLower(static_cast<unsigned char>(b.at(i)));
        if (d != 0)
            return d;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
// Trims leading and trailing blanks and control characters.
QByteArray TrimText(const QByteArray &text);
// The same text as TrimText, as a view into the given one.
QByteArrayView TrimmedView(QByteArrayView text);
// Lower-cases A-Z only: texts that CompareText finds equal are equal in this
// form, so it serves as a hash key.
QByteArray FoldCase(QByteArrayView text);
// Lower-cases A-Z and trims as TrimText does.
QByteArray LowerTrimmed(const QByteArray &text);
// A byte below 32 or DEL: a CR or LF would split a list file's line.
bool HasControlCharacter(QByteArrayView text);

class TSaveStringList
{
public:
    enum class Duplicates { Accept, Ignore };

    explicit TSaveStringList(bool sorted = false, Duplicates duplicates = Duplicates::Accept);
    virtual ~TSaveStringList() = default;

    qsizetype count() const { return m_lines.size(); }
    bool isEmpty() const { return m_lines.isEmpty(); }
    const QByteArray &at(qsizetype index) const { return m_lines.at(index); }
    const QByteArrayList &lines() const { return m_lines; }

    // Into its sorted place when the list is sorted (after equal lines). A
    // duplicate that is ignored is not added; its index is returned.
    qsizetype add(const QByteArray &line);
    void removeAt(qsizetype index) { m_lines.removeAt(index); }
    void replace(qsizetype index, const QByteArray &line) { m_lines.replace(index, line); }
    void clear() { m_lines.clear(); }
    void sort();
    // First line equal to the text without regard to case; -1 when none.
    qsizetype indexOf(const QByteArray &line) const;
    bool contains(const QByteArray &line) const { return indexOf(line) >= 0; }

    // Every line followed by CR LF.
    QByteArray text() const;
    // A line ends at CR, LF or CR LF; a text whose only line is empty gives
    // an empty list.
    void setText(const QByteArray &text);
    // Replaces the content as adding the lines one by one would, in
    // O(N log N): sorted (equal lines in their given order) and, when
    // duplicates are ignored, only the first of equal lines kept.
    void setLines(QByteArrayList lines);

    // Missing gives an empty list; Failed leaves the list as it was.
    kv::ReadStatus loadFromFile(const QString &fileName, QString *error = nullptr);
    // Raises EFileWriteError "file write error on: " + the file name; the old
    // file is then kept whole.
    void saveToFile(const QString &fileName) const;

private:
    QByteArrayList m_lines;
    bool m_sorted;
    Duplicates m_duplicates;
};

// The message of EFileReadError for a file.
QString fileReadErrorText(const QString &fileName, const QString &reason);
