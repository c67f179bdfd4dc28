#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ovry/platform/OvComponent.h"
#include "ovry/rtl/Collection.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReply.h"

namespace ovry {

class TOvCommand;
class TOvCommandHandler;
class TOvCommandHandlers;
class TOvContext;

using TOvCommandEvent = std::function<void(TOvCommand* ASender)>;
using TOvAfterCommandHandlerEvent = std::function<void(TOvCommandHandlers* ASender, TOvContext* AContext)>;
// May rewrite AData, the received line, before the handlers see it.
using TOvBeforeCommandHandlerEvent =
    std::function<void(TOvCommandHandlers* ASender, std::string& AData, TOvContext* AContext)>;
using TOvCommandHandlersExceptionEvent = std::function<void(const std::string& ACommand, TOvContext* AContext)>;

// Class reference over command handlers: they are collection items, so this is the collection
// item class reference; a class given here must be TOvCommandHandler or a descendant.
using TOvCommandHandlerClass = TCollectionItemClass;

// One command of a line protocol: the command word (matched without regard to ASCII case), how
// its parameters are split, the replies for success and failure, fixed response lines, and whether
// to disconnect afterwards. OnCommand does the work on a TOvCommand made for each received line.
//
// A handler lives in a TOvCommandHandlers collection and takes its reply class, its reply-text
// table and its ParseParams default from there when it is created (TOvReplyRFC, no table and true
// without a collection). Handlers are configured before their owner runs; matching and executing
// only read them, so one handler serves many connection threads at once.
class TOvCommandHandler : public TCollectionItem {
public:
  explicit TOvCommandHandler(TCollection* ACollection = nullptr);
  ~TOvCommandHandler() override;

  // Whether AData is this handler's command: the command word alone, or followed by CmdDelimiter
  // and the parameters (with the zero delimiter: followed directly by them). A match runs
  // DoCommand. Raises what DoCommand lets through.
  virtual bool Check(const std::string& AData, TOvContext* AContext);
  // Runs the command for the line AData on AContext's connection: parameters, OnCommand, the
  // reply (the exception reply with the exception's message when OnCommand raises), the response
  // lines, and the disconnect when asked for (also after a failure). Blocks on the connection's
  // writes. An exception is re-raised when replies are not performed or no exception reply has a
  // code, and always when it does not derive from std::exception.
  virtual void DoCommand(const std::string& AData, TOvContext* AContext, const std::string& AUnparsedParams);
  // Clears AParams and splits AUnparsedParams into it at every ParamDelimiter; pieces are trimmed
  // when the delimiter is not a blank, and empty pieces are dropped.
  virtual void DoParseParams(const std::string& AUnparsedParams, TStrings* AParams);
  // Name() equal to ACommand without regard to ASCII case.
  bool NameIs(const std::string& ACommand) const;

  // The zero character: no delimiter.
  char16_t CmdDelimiter() const { return FCmdDelimiter; }
  void SetCmdDelimiter(char16_t AValue) { FCmdDelimiter = AValue; }
  const std::string& Command() const { return FCommand; }
  void SetCommand(const std::string& AValue) { FCommand = AValue; }
  // Free for the caller; not owned.
  TObject* Data() const { return FData; }
  void SetData(TObject* AValue) { FData = AValue; }
  // Help text lines. Setting copies AValue.
  TStrings* Description() const { return FDescription.get(); }
  void SetDescription(TStrings* AValue) { FDescription->Assign(AValue); }
  bool Disconnect() const { return FDisconnect; }
  void SetDisconnect(bool AValue) { FDisconnect = AValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  // Sent when OnCommand raises; without a code the collection's exception reply is used.
  TOvReply* ExceptionReply() const { return FExceptionReply.get(); }
  void SetExceptionReply(TOvReply* AValue) { FExceptionReply->Assign(AValue); }
  // Appended to the command word in a help listing.
  const std::string& HelpSuperScript() const { return FHelpSuperScript; }
  void SetHelpSuperScript(const std::string& AValue) { FHelpSuperScript = AValue; }
  bool HelpVisible() const { return FHelpVisible; }
  void SetHelpVisible(bool AValue) { FHelpVisible = AValue; }
  // Until set: the handler's class name followed by its item ID.
  std::string Name() const;
  void SetName(const std::string& AValue);
  // Sent when the command succeeds; code 200 for RFC reply classes.
  TOvReply* NormalReply() const { return FNormalReply.get(); }
  void SetNormalReply(TOvReply* AValue) { FNormalReply->Assign(AValue); }
  char16_t ParamDelimiter() const { return FParamDelimiter; }
  void SetParamDelimiter(char16_t AValue) { FParamDelimiter = AValue; }
  bool ParseParams() const { return FParseParams; }
  void SetParseParams(bool AValue) { FParseParams = AValue; }
  const TOvReplyClass* ReplyClass() const { return FReplyClass; }
  // Fixed lines sent after the reply, dot-stuffed and ended by a "." line. Setting copies AValue.
  TStrings* Response() const { return FResponse.get(); }
  void SetResponse(TStrings* AValue) { FResponse->Assign(AValue); }
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t AValue) { FTag = AValue; }
  // The collection that holds the handler; null when it is in none.
  TOvCommandHandlers* Handlers() const;

  // From another handler: every published property, OnCommand included.
  void Assign(TPersistent* ASource) override;

  TOvCommandEvent OnCommand;

protected:
  // Command, or Name when Command is empty.
  std::string GetDisplayName() const override;

private:
  char16_t FCmdDelimiter = u' ';
  std::string FCommand;
  TObject* FData = nullptr;
  std::unique_ptr<TStringList> FDescription = std::make_unique<TStringList>();
  bool FDisconnect = false;
  bool FEnabled = true;
  std::unique_ptr<TOvReply> FExceptionReply;
  std::string FHelpSuperScript;
  bool FHelpVisible = true;
  std::string FName;
  bool FNameSet = false;
  std::unique_ptr<TOvReply> FNormalReply;
  char16_t FParamDelimiter = u' ';
  bool FParseParams = true;
  const TOvReplyClass* FReplyClass = nullptr;
  std::unique_ptr<TStringList> FResponse = std::make_unique<TStringList>();
  int32_t FTag = 0;
};

// The command table of a command server or command client: handlers in order, matched against
// each received line. HandleCommand runs on many connection threads at once; it only reads the
// table, so the table must not change while its owner runs.
class TOvCommandHandlers : public TOwnedCollection {
public:
  // ABase owns the table; AReplyClass is the class of the handlers' replies, AReplyTexts (may be
  // null) their table of default texts, AExceptionReply (may be null) the owner's exception
  // reply, all referenced. AHandlerClass (null: TOvCommandHandler) must be TOvCommandHandler or a
  // descendant; raises EOvException (SItemClassNotCreatable) otherwise.
  TOvCommandHandlers(TOvComponent* ABase, const TOvReplyClass* AReplyClass, TOvReplies* AReplyTexts,
                     TOvReply* AExceptionReply = nullptr, const TOvCommandHandlerClass* AHandlerClass = nullptr);
  ~TOvCommandHandlers() override;

  // A new handler at the end, owned by the table.
  TOvCommandHandler* Add();
  TOvCommandHandler* Items(int32_t AIndex) const;

  // Offers VCommand (after OnBeforeCommandHandler, which may rewrite it) to the enabled handlers
  // in order, as many as there were when the call began, until one takes it; OnAfterCommandHandler
  // follows in every case. Returns whether a handler took the line. Raises what the handler lets
  // through.
  virtual bool HandleCommand(TOvContext* AContext, std::string& VCommand);
  // Raises OnCommandHandlersException; nothing in the library calls it.
  void DoOnCommandHandlersException(const std::string& ACommand, TOvContext* AContext);

  TOvComponent* Base() const { return FBase; }
  const TOvReplyClass* ReplyClass() const { return FReplyClass; }
  TOvReplies* ReplyTexts() const { return FReplyTexts; }
  TOvReply* ExceptionReply() const { return FExceptionReply; }
  bool ParseParamsDefault() const { return FParseParamsDef; }
  void SetParseParamsDefault(bool AValue) { FParseParamsDef = AValue; }
  bool PerformReplies() const { return FPerformReplies; }
  void SetPerformReplies(bool AValue) { FPerformReplies = AValue; }

  TOvAfterCommandHandlerEvent OnAfterCommandHandler;
  TOvBeforeCommandHandlerEvent OnBeforeCommandHandler;
  TOvCommandHandlersExceptionEvent OnCommandHandlersException;

private:
  TOvComponent* FBase;
  TOvReply* FExceptionReply;
  bool FParseParamsDef = true;
  bool FPerformReplies = true;
  const TOvReplyClass* FReplyClass;
  TOvReplies* FReplyTexts;
};

// One execution of a command: the received line, its parameters, the reply to send (a reply of
// the handler's class, without code until OnCommand or the handler's NormalReply gives it one),
// response lines, and whether to disconnect afterwards. Lives for one DoCommand call, on the
// connection's thread.
class TOvCommand : public TObject {
public:
  explicit TOvCommand(TOvCommandHandler* AOwner);
  ~TOvCommand() override;
  TOvCommand(const TOvCommand&) = delete;
  TOvCommand& operator=(const TOvCommand&) = delete;

  // Sends Reply now (with its default text filled in) as formatted lines in one write, and turns
  // PerformReply off so that it is not sent again automatically. Blocks on the connection's write
  // and raises what it raises.
  void SendReply();

  TOvCommandHandler* CommandHandler() const { return FCommandHandler; }
  TStrings* Params() const { return FParams.get(); }
  const std::string& RawLine() const { return FRawLine; }
  TOvContext* Context() const { return FContext; }
  const std::string& UnparsedParams() const { return FUnparsedParams; }
  bool Disconnect() const { return FDisconnect; }
  void SetDisconnect(bool AValue) { FDisconnect = AValue; }
  bool PerformReply() const { return FPerformReply; }
  void SetPerformReply(bool AValue) { FPerformReply = AValue; }
  // Sends Response (and its "." line) even when it has no lines.
  bool SendEmptyResponse() const { return FSendEmptyResponse; }
  void SetSendEmptyResponse(bool AValue) { FSendEmptyResponse = AValue; }
  // Setting copies AValue.
  TOvReply* Reply() const { return FReply.get(); }
  void SetReply(TOvReply* AValue) { FReply->Assign(AValue); }
  TStrings* Response() const { return FResponse.get(); }
  void SetResponse(TStrings* AValue) { FResponse->Assign(AValue); }

protected:
  // Raises the handler's OnCommand with this command, when assigned.
  virtual void DoCommand();

private:
  friend class TOvCommandHandler;

  TOvCommandHandler* FCommandHandler;
  bool FDisconnect;
  std::unique_ptr<TStringList> FParams = std::make_unique<TStringList>();
  bool FPerformReply = true;
  std::string FRawLine;
  std::unique_ptr<TOvReply> FReply;
  std::unique_ptr<TStringList> FResponse = std::make_unique<TStringList>();
  TOvContext* FContext = nullptr;
  std::string FUnparsedParams;
  bool FSendEmptyResponse = false;
};

}  // namespace ovry
