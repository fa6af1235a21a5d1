#pragma once

#include <QObject>

class VeskUpdaterEngine;

// The last window of a run that reached the installation: the outcome and the installation log.
class VeskSummaryDialog : public QObject
{
    Q_OBJECT

public:
    explicit VeskSummaryDialog(VeskUpdaterEngine *engine);

private slots:
    void restartVesk();

private:
    VeskUpdaterEngine *engine;
};
