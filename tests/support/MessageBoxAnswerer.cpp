/*
 * A 10 ms timer started in the constructor drives poll(), which records the first visible
 * QMessageBox among the top-level widgets and then clicks one of its buttons; texts() lists the
 * recorded texts in the order the boxes were met.
 */
#include "MessageBoxAnswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

MessageBoxAnswerer::MessageBoxAnswerer()
{
    connect(&timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    timer.start(10);
}

QStringList MessageBoxAnswerer::texts() const
{
    QStringList result;
    for (const Seen &box : boxes)
        result.append(box.text);
    return result;
}

void MessageBoxAnswerer::poll()
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible())
            continue;
        QPushButton *defaultButton = box->defaultButton();
        QStringList buttonTexts;
        for (const QAbstractButton *button : box->buttons())
            buttonTexts.append(button->text());
        boxes.append({box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                      defaultButton ? box->standardButton(defaultButton) : QMessageBox::NoButton,
                      buttonTexts});
        // A queued answer is used up even when the box lacks that button; button() then gives
        // null, and the default or first button is pressed instead.
        QAbstractButton *press = nullptr;
        if (!answers.isEmpty())
            press = box->button(answers.takeFirst());
        if (!press)
            press = defaultButton ? defaultButton : box->buttons().value(0);
        if (press)
            press->click();
        // At most one box is handled per tick, so a box shown after this one is found on a later
        // tick.
        return;
    }
}
