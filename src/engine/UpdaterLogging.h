#pragma once

#include <QLoggingCategory>

// Notes for whoever runs the updater from a terminal or reads its journal: what the user does
// not need to act on stays out of the windows and the installation log.
Q_DECLARE_LOGGING_CATEGORY(updaterLog)
