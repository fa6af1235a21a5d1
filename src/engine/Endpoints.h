#pragma once

#include <QtGlobal>

// Where the updater talks to, and how long it waits. Kept in one place on purpose: the
// update server and the package servers are deployed against these values.
namespace Endpoints {

inline const char *const UpdateServerHost = VESK_UPDATE_HOST;
inline constexpr quint16 UpdateServerPort = 443;
inline constexpr quint16 PackagePort = 80;

// Each wait of the exchange with the update server: connect, write, every piece of the answer.
inline constexpr int ServerWaitMs = 30000;
// The whole exchange with the update server, connect, send and receive together: a server that
// sends a byte now and then must not hold the updater, which shows no window yet, for longer.
inline constexpr int ServerExchangeMs = 60000;
// Bounds what the update server can make the updater hold that it has not read yet, also while
// the connection stays open after the answer.
inline constexpr qint64 ServerReadBufferBytes = 64 * 1024;
// The client normally prints its query within a second; one that hangs must not hold the
// updater for good, so it is ended after this and counts as one that printed nothing.
inline constexpr int ClientWaitMs = 60000;
// What the client may print in its update query mode: far more than any query of installed
// components, which the update server takes up to 64 KiB of.
inline constexpr qint64 ClientOutputBytes = 4 * 1024 * 1024;
// How long the client may take, after an installation, to prove that it starts and reports the
// new versions.
inline constexpr int TrialWaitMs = 30000;
// Bounds the memory a fast package server can fill before the body reaches the disk.
inline constexpr qint64 DownloadBufferBytes = 256 * 1024;

} // namespace Endpoints
