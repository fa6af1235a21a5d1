#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <QList>

// Answers the message boxes that code under test shows, so that no test hangs on a box: every
// few milliseconds it looks for a visible message box, records its title and text, and presses
// the next queued button (or, when the queue is empty, the box's default or first button).
class MessageBoxAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        QStringList buttonTexts; // as shown, in the box's order
    };

    MessageBoxAnswerer();

    void answer(QMessageBox::StandardButton button) { answers.append(button); }
    const QList<Seen> &seen() const { return boxes; }
    QStringList texts() const;

private:
    void poll();

    QTimer timer;
    QList<QMessageBox::StandardButton> answers;
    QList<Seen> boxes;
};
