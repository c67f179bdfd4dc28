#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "ovry/intercepts/OvIntercept.h"

namespace ovry {

// The base of the loggers: an intercept that turns the traffic of a connection into text. Every
// block received or sent becomes a data text (its bytes one byte to one character, with line
// breaks made visible when ReplaceCRLF) with a time text (the local date and time, empty without
// LogTime), and Connect / Disconnect become the status texts "Connected." / "Disconnected." (a
// Disconnect beyond the connections connected, as a second one for the same connection, logs
// nothing).
// A logger never changes the buffer; an inactive one only passes the data on.
//
// Data is logged in the form nearest the application: Connect and Receive call the base first,
// Disconnect and Send last.
//
// Failures: a failure to log a sent block or the connect status raises from Send / Connect, before
// the block is written. A failure to log a received block or the disconnect status never raises:
// the bytes have left the kernel already and must reach the connection, so the logger keeps the
// error (LastError), switches itself off and lets the data pass.
//
// Threads: the intercept operations run on the thread of each connection the logger serves;
// Active and LastError may be read and set from any thread. Descendants that write to one place
// for several connections lock around each write.
class TOvLogBase : public TOvConnectionIntercept {
public:
  explicit TOvLogBase(TComponent* AOwner = nullptr);

  void Connect(TComponent* AConnection) override;
  void Disconnect() override;
  void Receive(TOvBytes& VBuffer) override;
  void Send(TOvBytes& VBuffer) override;

  bool Active() const { return FActive.load(); }
  // While loading only stores the value; otherwise opens (switching on) or closes (switching off)
  // the log and then stores it. Raises what Open raises (the value then stays off).
  virtual void SetActive(bool AValue);
  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool AValue) { FLogTime = AValue; }
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

  // Opens and closes the log's target; nothing here.
  virtual void Open() {}
  virtual void Close() {}

  // AString with every CR LF replaced by "<EOL>", then every CR left by "<CR>" and every LF left by
  // "<LF>" (the texts of the message table).
  static std::string ReplaceCR(const std::string& AString);

  // The message of the failure that switched the logger off, or empty; LastException is that
  // failure itself (null when none). ClearLastError forgets it.
  std::string LastError() const;
  std::exception_ptr LastException() const;
  void ClearLastError();

  // The current local date and time as the log writes it: "2026-12-24 18:05:07.042".
  static std::string TimeText();

protected:
  void Loaded() override;
  // Raise to refuse; ATime is empty without LogTime.
  virtual void LogStatus(const std::string& AText) = 0;
  virtual void LogReceivedData(const std::string& ATime, const std::string& AData) = 0;
  virtual void LogSentData(const std::string& ATime, const std::string& AData) = 0;

  // The time text of a line now: TimeText(), or empty without LogTime.
  std::string LineTime() const;
  // ABuffer as a data text (see the class comment).
  std::string DataText(const TOvBytes& ABuffer) const;
  // Keeps the exception being handled as LastError and switches the logger off (failures of
  // closing are dropped). Call it inside a catch block.
  void SwitchOffAfterFailure();

private:
  std::atomic<bool> FActive{false};
  std::atomic<int32_t> FOpenConnections{0};
  bool FLogTime = true;
  bool FReplaceCRLF = true;
  mutable std::mutex FErrorLock;
  std::exception_ptr FLastException;
  std::string FLastError;
};

}  // namespace ovry
