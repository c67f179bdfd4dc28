#pragma once

// The one header to start from: the public headers a program needs, for every part of OvryCore.
// Each header also compiles on its own, for a program that wants only a few of them. A test checks
// that every public header is reached from here; left out on purpose is ovry/rtl/TryFinally.h, a
// cleanup helper of the library's own implementation.

// TCP clients, connections and replies
#include "ovry/tcp/OvTCPClient.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvCmdTCPClient.h"

// TCP servers, command servers and the single-connection server
#include "ovry/servers/OvTCPServer.h"
#include "ovry/servers/OvCmdTCPServer.h"
#include "ovry/servers/OvCommandHandlers.h"
#include "ovry/servers/OvSimpleServer.h"
#include "ovry/servers/OvServerIOHandlerStack.h"
#include "ovry/servers/OvServerErrors.h"

// I/O handlers (what a connection reads and writes through)
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/iohandlers/OvIOHandlerStream.h"
#include "ovry/iohandlers/OvTCPStream.h"
#include "ovry/iohandlers/OvIOHandlerReplay.h"

// TLS
#include "ovry/tls/OvIOHandlerTLS.h"
#include "ovry/tls/OvServerIOHandlerTLS.h"
#include "ovry/tls/OvTLSContext.h"
#include "ovry/tls/OvTLSErrors.h"

// UDP and multicast
#include "ovry/udp/OvUDPClient.h"
#include "ovry/udp/OvUDPServer.h"
#include "ovry/udp/OvIPMCastClient.h"
#include "ovry/udp/OvIPMCastServer.h"

// Raw sockets, ping and trace route
#include "ovry/raw/OvIcmpClient.h"
#include "ovry/raw/OvTraceRoute.h"
#include "ovry/raw/OvRawHeaders.h"
#include "ovry/raw/OvRawFunctions.h"

// SOCKS proxies
#include "ovry/proxies/OvSocks.h"
#include "ovry/proxies/OvProxyErrors.h"

// Intercepts: loggers, simulation logs, the throttler
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/intercepts/OvLogDebug.h"
#include "ovry/intercepts/OvLogEvent.h"
#include "ovry/intercepts/OvLogFile.h"
#include "ovry/intercepts/OvLogStream.h"
#include "ovry/intercepts/OvInterceptSimLog.h"
#include "ovry/intercepts/OvInterceptThrottler.h"
#include "ovry/intercepts/OvSharedInterceptLink.h"

// Threads, schedulers and main-thread synchronisation
#include "ovry/threads/OvThread.h"
#include "ovry/threads/OvThreadComponent.h"
#include "ovry/threads/OvSync.h"
#include "ovry/threads/OvContext.h"
#include "ovry/threads/OvSchedulerOfThreadDefault.h"
#include "ovry/threads/OvSchedulerOfThreadPool.h"
#include "ovry/threads/OvThreadErrors.h"

// Socket bindings and addresses
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/sockets/OvIPAddress.h"

// Buffers, thread-safe values, errors and messages
#include "ovry/core/OvBuffer.h"
#include "ovry/core/OvThreadSafe.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"

// The platform layer: the socket stack, addresses, bytes, encodings, time, exceptions, messages
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/platform/OvTimeouts.h"
#include "ovry/platform/OvTime.h"
#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvSocketErrors.h"
#include "ovry/platform/OvResourceStrings.h"

// Components, lists, streams, locks, threads and their messages underneath
#include "ovry/rtl/Component.h"
#include "ovry/rtl/Strings.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"
#include "ovry/rtl/RTLConsts.h"
