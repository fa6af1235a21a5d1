/*
 * Defines the logging category that the updater's terminal and journal notes go to.
 */
#include "UpdaterLogging.h"

Q_LOGGING_CATEGORY(updaterLog, "vesk.updater")
