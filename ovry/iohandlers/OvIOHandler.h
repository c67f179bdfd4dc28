#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ovry/core/OvBuffer.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerErrors.h"
#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/platform/OvTimeouts.h"
#include "ovry/rtl/ClassRef.h"

namespace ovry {

class TStream;
class TStrings;
class TOvIOHandler;

// Class reference of TOvIOHandler and its descendants; they are built from an owner.
using TOvIOHandlerClass = TClassRef<TOvIOHandler, TComponent*>;

// The transport-independent, buffered reading and writing layer of a connection. A connection
// talks only to its I/O handler; the handler pulls raw bytes from its transport through a few
// abstract operations, passes them through the connection's intercept chain, queues them in
// InputBuffer, and serves every kind of read from there: bytes, numbers in network byte order,
// characters and strings in an encoding, lines with a terminator, length limit and time-out,
// dot-terminated captures, and streams of a given length or up to the close. Every write becomes
// a byte array that goes through Write(TOvBytes...): into the write buffer while buffering is
// on, else through the intercept chain to the transport.
//
// Descendants supply the transport (ReadDataFromSource, WriteDataToTarget, SourceIsAvailable,
// CheckForError, RaiseError, CheckForDisconnect, Readable). A descendant that overrides one
// overload of Write, WriteLn or ReadLn brings the others back with a using-declaration.
//
// Time-outs are in milliseconds (the setters also take std::chrono durations): an ATimeout of
// Ov_TimeoutDefault (-1) means ReadTimeout, Ov_TimeoutInfinite (-2) no limit, Ov_TimeoutPoll (0)
// a single poll; a ReadTimeout of -1 or Ov_TimeoutNone (0) itself means no limit. Reads block
// until their bytes are there, the time-out passes (EOvReadTimeout; but ReadLn and ReadLnSplit
// return an empty line and set ReadLnTimedout instead, see there) or the peer closes
// (EOvConnClosedGracefully once the buffered bytes are used up); bytes received before an error
// stay in InputBuffer and can still be read.
// Text operations use the given encoding, else DefStringEncoding (never null, ASCII at first).
//
// Threads: a handler is read by one thread at a time (the connection's). Writes, the write
// buffer, Open and Close share one re-entrant lock, so other threads may write and close while
// one thread reads: a write (a whole string list or stream included) never lands inside another
// thread's, and a close never frees a write buffer under a writer. A thread that reads while
// others may close says so with BeginReading/EndReading; a Close on another thread then leaves
// the input buffer to that reader. The class registry is thread-safe.
//
// C++ runs a base destructor after the derived part is gone: a descendant that must close its
// transport calls Close in its own destructor. The base destructor closes a handler that is still
// open (which tells the intercept chain); one that is closed already is left as it is.
class TOvIOHandler : public TOvComponent {
public:
  explicit TOvIOHandler(TComponent* AOwner = nullptr);
  ~TOvIOHandler() override;

  // --- Class registry (process-wide)

  // Makes AClass the default class for MakeDefaultIOHandler and registers it.
  static void SetDefaultClass(const TOvIOHandlerClass* AClass);
  // The default class; null while none is set.
  static const TOvIOHandlerClass* DefaultClass();
  // Adds AClass to the registered classes unless it is there already.
  static void RegisterIOHandler(const TOvIOHandlerClass* AClass);
  // A new instance of the default class, owned by AOwner (by the caller when AOwner is null).
  // Raises EOvException (RSIOHandlerTypeNotInstalled) when no default class is set.
  static TOvIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
  // A new instance of the most recently registered class that is ABaseType or derives from it,
  // owned by AOwner (by the caller when AOwner is null); null when none is registered.
  static TOvIOHandler* TryMakeIOHandler(const TOvIOHandlerClass* ABaseType, TComponent* AOwner = nullptr);
  // As TryMakeIOHandler; raises EOvException (RSIOHandlerTypeNotInstalled) when none is registered.
  static TOvIOHandler* MakeIOHandler(const TOvIOHandlerClass* ABaseType, TComponent* AOwner = nullptr);

  // --- Lifecycle

  // Starts afresh: clears both buffers and the close flag, then Opened is true. While open, the
  // input buffer keeps its storage when it runs empty, so that receives do not allocate.
  virtual void Open();
  // Tells the intercept chain (Disconnect), then (also when that raises) Opened is false and the
  // write buffer is emptied. The input buffer stays readable; its storage is freed once it is
  // empty.
  virtual void Close();
  // Marks the connection as closed by the peer.
  virtual void CloseGracefully();
  // The calling thread is the handler's only reader until EndReading, while other threads may
  // write and close (the command client's listening thread). A Close on another thread meanwhile
  // leaves the input buffer, which this thread may be receiving into, to this thread: it frees
  // the buffer's storage at its next receive or in EndReading.
  void BeginReading();
  void EndReading();
  // Called by servers on a freshly accepted connection; nothing here.
  virtual void AfterAccept();
  // Open, and either the peer has not closed or unread input remains.
  virtual bool Connected();
  // Closes the handler when the transport has closed; raises EOvConnClosedGracefully when
  // ARaiseExceptionIfDisconnected and the connection is closed and either AIgnoreBuffer or the
  // input buffer is empty.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) = 0;
  // Waits up to AMSec ms (negative: no limit) for input from the transport. False here at once.
  virtual bool Readable(int32_t AMSec = -1);

  // --- Input

  // AByteCount bytes (-1: whatever is buffered, waiting only when nothing is; 0: nothing, VBuffer
  // untouched), appended to VBuffer or written at its start.
  virtual void ReadBytes(TOvBytes& VBuffer, int32_t AByteCount, bool AAppend = true);
  // ABytes bytes decoded; ABytes <= 0 gives the empty string without reading.
  std::string ReadString(int32_t ABytes, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // AReadLinesCount lines added to ADest; a negative count is read from the connection first (32
  // bits, network order) and refused with EOvMaxCaptureLineExceeded when above MaxCapturedLines
  // (> 0). A time-out raises EOvReadTimeout; the lines read before stay in ADest.
  void ReadStrings(TStrings* ADest, int32_t AReadLinesCount = -1,
                   const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // One UTF-16 code unit. The bytes of one character are read, as many as its lead byte (or
  // unit) and the bytes after it call for; an ill-formed sequence gives U+FFFD and takes only its
  // maximal subpart (an invalid byte only itself). A character outside the Basic Multilingual
  // Plane comes as its two surrogates, from this call and the next.
  char16_t ReadChar(const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Numbers; AConvert converts from network byte order.
  uint8_t ReadByte();
  uint16_t ReadUInt16(bool AConvert = true);
  int16_t ReadInt16(bool AConvert = true);
  uint32_t ReadUInt32(bool AConvert = true);
  int32_t ReadInt32(bool AConvert = true);
  uint64_t ReadUInt64(bool AConvert = true);
  int64_t ReadInt64(bool AConvert = true);
  uint16_t ReadWord(bool AConvert = true) { return ReadUInt16(AConvert); }
  int16_t ReadSmallInt(bool AConvert = true) { return ReadInt16(AConvert); }
  uint32_t ReadLongWord(bool AConvert = true) { return ReadUInt32(AConvert); }
  int32_t ReadLongInt(bool AConvert = true) { return ReadInt32(AConvert); }

  // A line ending at ATerminator (empty: LF); with the LF terminator a CR before it is dropped
  // too. Neither is part of the result. AMaxLineLength < 0 means MaxLineLength, 0 no limit; a
  // longer line raises EOvReadLnMaxLineLengthExceeded (mlaRaise) or comes back in pieces of
  // AMaxLineLength bytes (mlaSplit, ReadLnSplit set). ATimeout -1 waits up to ReadTimeout for
  // each receive; ATimeout >= 0 bounds the whole read (0: one poll): when it passes, the result
  // is empty and ReadLnTimedout is set, and the part of the line received stays buffered: a
  // time-out raises nothing here (ReadLnWait, Capture and ReadLnRFC raise EOvReadTimeout).
  std::string ReadLn(const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  std::string ReadLn(const std::string& ATerminator, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  virtual std::string ReadLn(const std::string& ATerminator, int32_t ATimeout, int32_t AMaxLineLength = -1,
                             const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // ReadLn that ends quietly when the connection closes, or is reset or aborted, before a whole
  // line came: the result is empty and ReadLnClosed is set instead of EOvConnClosedGracefully or
  // the socket error being raised (a server's every connection ends that way, and an exception
  // costs far more than the request). What arrived of an unfinished line stays buffered.
  std::string ReadLnOrClose(const std::string& ATerminator, int32_t ATimeout, int32_t AMaxLineLength = -1,
                            const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Waits up to ATimeout ms (-1: ReadTimeout) for more bytes and queues them in InputBuffer, for
  // a caller that parses the buffered bytes itself: the count queued, 0 when the connection is
  // over (closed by the peer or here, reset or aborted), -1 on a time-out. Raises for neither.
  int32_t ReceiveOrClose(int32_t ATimeout);
  // ReadLn with MaxLineAction mlaSplit for this call; AWasSplit tells whether a piece came back.
  std::string ReadLnSplit(bool& AWasSplit, const std::string& ATerminator = "\n", int32_t ATimeout = Ov_TimeoutDefault,
                          int32_t AMaxLineLength = -1, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // The first line that is not blank, within AFailCount attempts, each line whole within
  // ReadTimeout (when > 0); raises EOvReadTimeout on a time-out and
  // EOvReadLnWaitMaxAttemptsExceeded when the attempts are used up.
  virtual std::string ReadLnWait(int32_t AFailCount = INT32_MAX,
                                 const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Reads AByteCount bytes into AStream (null: they are dropped). AByteCount -1 (unless
  // AReadUntilDisconnect) reads the length from the connection first: 64 bits with LargeStream,
  // else 32 bits, network order; a negative length from the connection raises
  // EOvIOHandlerStreamDataTooLarge before anything else is read. With AReadUntilDisconnect (or a
  // negative AByteCount of the caller's own) it reads until the peer closes, which then is no
  // error; with a known length a close raises EOvConnClosedGracefully. A stream sized in advance
  // for the caller's length is cut back to the bytes written when the read ends early.
  virtual void ReadStream(TStream* AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
  // Reads and drops AByteCount bytes (>= 0).
  void Discard(int64_t AByteCount);
  // Reads and drops everything until the peer closes.
  void DiscardAll();
  // Everything the peer sends until it closes, decoded. Never raises.
  virtual std::string AllData(const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Whether new input arrived within ATimeout ms; false when not Connected.
  virtual bool CheckForDataOnSource(int32_t ATimeout = Ov_TimeoutPoll);
  bool InputBufferIsEmpty() const { return FInputBuffer->Size() == 0; }
  // Extracts and returns everything buffered, decoded.
  std::string InputBufferAsString(const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Moves AByteCount buffered bytes (-1: all) to AStream.
  void InputBufferToStream(TStream* AStream, int32_t AByteCount = -1);

  // --- Output. Writing on a closed connection raises EOvConnClosedGracefully before anything is
  // sent; a transport error raises through RaiseError. Sends block until the transport took all.

  // ALength bytes of ABuffer from AOffset (-1: to its end), queued while buffering is on, else sent.
  virtual void Write(const TOvBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
  // Sends at once, bypassing the write buffer, through the intercept chain.
  void WriteDirect(const TOvBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
  // Text in an encoding; an empty text writes nothing.
  virtual void Write(const std::string& AOut, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Write(char16_t AValue, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Write(uint8_t AValue);
  // Numbers; AConvert converts to network byte order, else they go in host memory order.
  void Write(uint16_t AValue, bool AConvert = true);
  void Write(int16_t AValue, bool AConvert = true);
  void Write(uint32_t AValue, bool AConvert = true);
  void Write(int32_t AValue, bool AConvert = true);
  void Write(uint64_t AValue, bool AConvert = true);
  void Write(int64_t AValue, bool AConvert = true);
  // AOut followed by CR LF; WriteLn(AByteEncoding) writes CR LF alone.
  virtual void WriteLn(const std::string& AOut, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void WriteLn(const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Every line as WriteLn, after the line count (32 bits, network order) when AWriteLinesCount; in
  // one batch unless the caller is buffering already (on an error nothing of the list is sent).
  virtual void Write(TStrings* AValue, bool AWriteLinesCount = false,
                     const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // ASize bytes of AStream from its position (ASize < 0: to its end; 0: the whole stream from its
  // start), after their count when AWriteByteCount (64 bits with LargeStream, else 32 bits; a
  // size above 2147483647 then raises EOvIOHandlerRequiresLargeStream before anything is sent).
  // The stream is read in pieces of SendBufferSize bytes; EOvNoDataToRead when it ends early.
  virtual void Write(TStream* AStream, int64_t ASize = 0, bool AWriteByteCount = false);
  // Sends the file's bytes (no prefix) and returns their count; EOvFileNotFound when it is missing,
  // EFOpenError naming the file and the reason when it is there but cannot be sent (a folder, no
  // right to read it).
  // AEnableTransferFile lets descendants hand the file to the operating system. AByteCount >= 0
  // sends no more than that many bytes: a file that grows meanwhile adds nothing past them.
  virtual int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false, int64_t AByteCount = -1);

  // Write buffering: while on, writes are queued; with a threshold T > 0 they leave in pieces of
  // exactly T bytes and fewer than T stay queued, otherwise nothing leaves before a flush or close.
  // Opening again discards what is queued. Flushing more than is queued raises
  // EOvNotEnoughDataInBuffer. Close sends the rest and ends buffering; Cancel drops the rest and
  // ends it; Clear drops the rest and keeps it on.
  virtual void WriteBufferOpen(int32_t AThreshold = -1);
  virtual void WriteBufferFlush(int32_t AByteCount = -1);
  virtual void WriteBufferClose();
  virtual void WriteBufferCancel();
  virtual void WriteBufferClear();
  bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

  // --- Captures and line protocols. A body is a series of lines ending at a line that is exactly
  // the delimiter ("."); with dot transparency a received line starting ".." loses its first dot
  // and a sent line starting "." gets one more.

  // Lines up to the delimiter, into a stream (each followed by CR LF) or a string list. Raises
  // EOvMaxCaptureLineExceeded when more than MaxCapturedLines + 1 lines come (MaxCapturedLines > 0)
  // and EOvReadTimeout on a time-out; the lines stored before stay in ADest.
  void Capture(TStream* ADest, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Capture(TStream* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
               const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Capture(TStream* ADest, int32_t& VLineCount, const std::string& ADelim = ".",
               bool AUsesDotTransparency = true, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Capture(TStrings* ADest, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Capture(TStrings* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
               const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Capture(TStrings* ADest, int32_t& VLineCount, const std::string& ADelim = ".",
               bool AUsesDotTransparency = true, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // One line of a body: VMsgEnd is set on the delimiter line (returned unchanged); otherwise a
  // leading ".." loses a dot. Raises EOvReadTimeout on a time-out.
  std::string ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator, const std::string& ADelim = ".",
                        const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  std::string ReadLnRFC(bool& VMsgEnd, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // WriteLn with dot stuffing.
  virtual void WriteLnRFC(const std::string& AOut = "", const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Every line with WriteLnRFC, then "." when AWriteTerminator. Opens no write buffering.
  void WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator = true,
                       const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Waits for AString in the input and consumes everything before it, which is returned; the
  // match is removed too with ARemoveFromBuffer, and part of the result with AInclusive. Raises
  // EOvReadTimeout after ATimeout ms without new input, EOvConnClosedGracefully on a close, and
  // EOvReadLnMaxLineLengthExceeded when more than MaxLineLength (> 0) bytes come before a match.
  std::string WaitFor(const std::string& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                      const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr, int32_t ATimeout = Ov_TimeoutDefault);
  // A line typed at a terminal, up to LF: BS deletes, TAB expands to ATabWidth columns (<= 0:
  // kept), CR and ESC are ignored; with AEcho each key is echoed (as AMask when it is set) and
  // the line is ended with CR LF. Keys past AMaxLineLength (< 0: MaxLineLength) + 1 characters
  // are ignored (0: no limit).
  virtual std::string InputLn(const std::string& AMask = "", bool AEcho = true, int32_t ATabWidth = 8,
                              int32_t AMaxLineLength = -1,
                              const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);

  // --- Properties

  // Host and port as one text; its form belongs to the transport.
  std::string Destination() const { return GetDestination(); }
  virtual void SetDestination(const std::string& AValue);
  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& AValue);
  int32_t Port() const { return FPort; }
  virtual void SetPort(int32_t AValue);
  TOvConnectionIntercept* Intercept() const { return FIntercept; }
  // The outermost link of the intercept chain; referenced, cleared when it is destroyed.
  virtual void SetIntercept(TOvConnectionIntercept* AValue);
  int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int32_t AValue) { FMaxLineLength = AValue; }
  TOvMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TOvMaxLineAction AValue) { FMaxLineAction = AValue; }
  int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int32_t AValue) { FRecvBufferSize = AValue; }
  int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int32_t AValue) { FSendBufferSize = AValue; }
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue) { FConnectTimeout = AValue; }
  void SetConnectTimeout(std::chrono::milliseconds AValue) { SetConnectTimeout(TimeoutMS(AValue)); }
  bool ClosedGracefully() const { return FClosedGracefully; }
  TOvBuffer* InputBuffer() const { return FInputBuffer.get(); }
  bool LargeStream() const { return FLargeStream; }
  void SetLargeStream(bool AValue) { FLargeStream = AValue; }
  int32_t MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(int32_t AValue) { FMaxCapturedLines = AValue; }
  bool Opened() const { return FOpened; }
  int32_t ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(int32_t AValue) { FReadTimeOut = AValue; }
  void SetReadTimeout(std::chrono::milliseconds AValue) { SetReadTimeout(TimeoutMS(AValue)); }
  bool ReadLnTimedout() const { return FReadLnTimedOut; }
  // Whether the last ReadLnOrClose ended at the connection's close.
  bool ReadLnClosed() const { return FReadLnClosed; }
  int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }
  const std::shared_ptr<IOvTextEncoding>& DefStringEncoding() const { return FDefStringEncoding; }
  // Null stands for the library default.
  void SetDefStringEncoding(const std::shared_ptr<IOvTextEncoding>& AValue);

protected:
  // WriteFile's sending part for a file already checked to be there: streams it (AByteCount >= 0:
  // no more than that many bytes) and returns the bytes sent.
  int64_t StreamFile(const std::string& AFile, int64_t AByteCount);

  // --- Transport, supplied by descendants

  // Fills VBuffer (RecvBufferSize bytes long) from its start with received bytes; returns the
  // count, 0 when the peer closed, a negative value on error.
  virtual int32_t ReadDataFromSource(TOvBytes& VBuffer) = 0;
  // Receives up to ALength bytes into VData, with the results of ReadDataFromSource. Without an
  // intercept the handler receives this way, straight into the free room of the input buffer, so
  // that received bytes are not copied again. Here: ReadDataFromSource into the receive array,
  // then a copy; a transport that can receive into any memory overrides it.
  virtual int32_t ReadDataFromSourceInto(uint8_t* VData, int32_t ALength);
  // True when, for a wait of ATimeout ms before a receive, the wait can be left out because the
  // receive itself blocks until bytes arrive, the peer closes or another thread closes the
  // transport. Here: false (ReadFromSource always waits with Readable first).
  virtual bool ReceiveWaitsItself(int32_t ATimeout);
  // Sends up to ALength bytes of ABuffer from AOffset; returns the count sent (0: closed;
  // negative: error).
  virtual int32_t WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) = 0;
  // Whether the transport is there (for sockets: a binding with a handle).
  virtual bool SourceIsAvailable() = 0;
  // Turns a negative transport result into an error code (10060 for a time-out), raising for
  // errors that are not to be handled by the caller.
  virtual int32_t CheckForError(int32_t AErrorCode) = 0;
  // Raises the exception for an error code.
  virtual void RaiseError(int32_t AError) = 0;

  virtual std::string GetDestination() const;
  virtual void PerformCapture(TObject* ADest, int32_t& VLineCount, const std::string& ADelim,
                              bool AUsesDotTransparency, const std::shared_ptr<IOvTextEncoding>& AByteEncoding);

  // The one place where bytes enter the input buffer: waits up to ATimeout ms for the transport,
  // receives up to RecvBufferSize bytes, passes them through the intercept chain and queues what
  // the chain gives back. Returns the count queued, 0 when the connection closed, -1 on a
  // time-out that is not raised. A receive that the chain holds back entirely is no close: the
  // handler receives again.
  int32_t ReadFromSource(bool ARaiseExceptionIfDisconnected = true, int32_t ATimeout = Ov_TimeoutDefault,
                         bool ARaiseExceptionOnTimeout = true);
  // Makes AByteCount bytes available (raising EOvConnClosedGracefully when the peer closes first);
  // -1: whatever is there, receiving once when nothing is.
  void EnsureInputBytes(int32_t AByteCount);
  void InterceptReceive(TOvBytes& VBuffer);
  // The input buffer's removal handler: reports read progress.
  void BufferRemoveNotify(TObject* ASender, int32_t ABytes);
  // Raises EOvConnClosedGracefully, or, when a transport error closed the connection (a reset),
  // that error through RaiseError: a connection reset is never reported as a graceful close.
  [[noreturn]] void RaiseConnClosedGracefully();
  // The transport error that closed the connection, 0 when none did (reset by Open).
  int32_t CloseError() const { return FCloseError; }
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  // AByteEncoding, or DefStringEncoding when it is null.
  const std::shared_ptr<IOvTextEncoding>& Encoding(const std::shared_ptr<IOvTextEncoding>& AByteEncoding) const {
    return AByteEncoding ? AByteEncoding : FDefStringEncoding;
  }

  bool FLargeStream = false;
  // Set by the reading thread, read by writers on other threads (a command client's host).
  std::atomic<bool> FClosedGracefully{false};
  std::atomic<int32_t> FCloseError{0};
  int32_t FConnectTimeout = 0;
  std::string FDestination;
  std::string FHost;
  std::unique_ptr<TOvBuffer> FInputBuffer;
  TOvConnectionIntercept* FIntercept = nullptr;
  int32_t FMaxCapturedLines = -1;
  TOvMaxLineAction FMaxLineAction = TOvMaxLineAction::mlaRaise;
  int32_t FMaxLineLength = 16384;
  std::atomic<bool> FOpened{false};
  int32_t FPort = 0;
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  bool FReadLnClosed = false;
  int32_t FReadTimeOut = -1;
  int32_t FRecvBufferSize = 32768;
  int32_t FSendBufferSize = 32768;
  std::unique_ptr<TOvBuffer> FWriteBuffer;
  TOvBytes FFlushBytes;  // the array WriteBufferFlush sends from, kept while it is small
  // Held by writes, the write buffer, Open and Close (re-entrant: a write calls the others).
  TOvCriticalSection FWriteLock;
  int32_t FWriteBufferThreshold = 0;
  std::shared_ptr<IOvTextEncoding> FDefStringEncoding;

private:
  // A line terminator and the bytes of it and of CR in one encoding. Given is the terminator as
  // the caller gave it (empty for LF); DropsCR tells that it is LF, which takes a CR before it too.
  struct TLineTerminator {
    std::shared_ptr<IOvTextEncoding> Encoding;
    std::string Given;
    TOvBytes Bytes;
    TOvBytes CR;
    bool DropsCR = false;
    int32_t Unit = 1;  // the encoding's code unit: a match begins only at a multiple of it
  };

  // The terminator's bytes in AEncoding, encoded once for a series of line reads alike.
  const TLineTerminator& LineTerminator(const std::string& ATerminator, const std::shared_ptr<IOvTextEncoding>& AEncoding);
  void EncodeLineTerminator(const std::string& ATerminator, const std::shared_ptr<IOvTextEncoding>& AEncoding);
  int32_t ResolveTimeout(int32_t ATimeout) const;
  void FinishClose();
  void ReleaseInputStorage();
  // One receive into the input buffer (through the intercept chain when one is set): the
  // transport's count, and in VQueued what was queued.
  int32_t ReceiveIntoInput(int32_t& VQueued);
  int32_t ReadTimedOut(bool ARaise);
  // Where ATerminator's bytes are in the input buffer, searched from AStart; -1 when nowhere.
  int32_t FindTerminator(const TLineTerminator& ATerminator, int32_t AStart) const;
  // Where ABytes are in the input buffer at an offset that is a multiple of AUnit, searched from
  // AStart (a multiple of it too); -1 when nowhere.
  int32_t FindAligned(const TOvBytes& ABytes, int32_t AStart, int32_t AUnit) const;
  // The longest head of the input buffer of at most AMaxBytes that ends between two characters of
  // AEncoding; at least one whole character, so that a split line always moves on.
  int32_t CharacterCut(const IOvTextEncoding& AEncoding, int32_t AMaxBytes) const;
  std::string ExtractLine(int32_t APos, const TLineTerminator& ATerminator);
  // WriteDirect's work for a caller that holds FWriteLock, ALength checked against ABuffer.
  void SendLocked(const TOvBytes& ABuffer, int32_t ALength, int32_t AOffset);
  // ReadLn's work; AQuietClose ends it at a close as ReadLnOrClose does.
  std::string ReadLine(const std::string& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                       const std::shared_ptr<IOvTextEncoding>& AByteEncoding, bool AQuietClose);
  void DrainTo(TStream* AStream, int64_t& VRemaining, bool AUntilDisconnect);
  void ReadLengthPrefixedStream(TStream* AStream, int64_t ALength, bool AUntilDisconnect, bool APresize);
  std::string ReadBodyLine(const std::shared_ptr<IOvTextEncoding>& AEncoding, const std::string& ATerminator = "\n");

  // The receive array, reused for every receive that goes through it.
  TOvBytes FRecvBuffer;
  // How much room a receive straight into the input buffer reserves: it starts small, so that a
  // connection that receives little commits little memory, and doubles up to RecvBufferSize each
  // time a receive fills it.
  int32_t FRecvReserve = InitialRecvReserve;
  static constexpr int32_t InitialRecvReserve = 1024;
  TLineTerminator FLineTerminator;
  // The thread declared by BeginReading (none: whoever calls), and a close it is still to finish
  // on the input buffer.
  std::mutex FReaderLock;
  std::thread::id FReader;
  std::atomic<bool> FInputClosePending{false};
  // The second half of a surrogate pair that ReadChar decoded, for its next call.
  char16_t FPendingLowSurrogate = 0;
};

}  // namespace ovry
